// Program entry: the native-messaging host mode, or the desktop application.
#include <cstdio>
#include <string>
#include <vector>

#include "host/host.h"
#include "startup_args.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (qel::wants_native_host(args)) {
    qel::serve_native_messaging();
    return 0;
  }
  std::fprintf(stderr,
               "Qelvane for Desktop %s: the main window is not part of this build yet.\n"
               "Start with --native-host to answer host method requests on standard input.\n",
               qel::kHostVersion);
  return 0;
}
