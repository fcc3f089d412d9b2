// Program entry: the native-messaging host mode, or the desktop application.
#include <string>
#include <vector>

#include "engine/run.h"
#include "host/host.h"
#include "main/startup.h"
#include "startup_args.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (qel::wants_native_host(args)) {
    qel::serve_native_messaging();
    return 0;
  }
  // The main window's switches are looked for among all arguments, the program's path included.
  std::vector<std::string> all(argv, argv + argc);
  return qel::shell::run_desktop_app(all, [](const qel::AppStateHandle& s, const std::string& name,
                                             const std::string& source) {
    return qel::start_macro_run_plain(s, name, source);
  });
}
