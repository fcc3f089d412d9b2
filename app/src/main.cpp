// Program entry: the native-messaging host mode, or the desktop application.
//
// The executable itself holds only the host: a browser may start it for every message, so it
// must answer quickly. The desktop application (window, macro engine, links) lives in
// libqelvane-desktop.so beside the executable and is loaded only to run it.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/fd_io.h"
#include "platform/heaps.h"
#include "qel/version.h"
#include "startup_args.h"

namespace {

constexpr const char* kDesktopModule = "libqelvane-desktop.so";

std::filesystem::path beside_executable(const char* name) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  return std::filesystem::path(std::string(buf, size_t(n))).parent_path() / name;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: a thread that allocates before the bound keeps a heap of its own.
  (void)qel::platform::share_heaps();
  // Every extension connection, capture and run holds descriptors; the usual soft limit of 1024
  // is far below what the system allows the program.
  (void)qel::platform::raise_open_file_limit();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (qel::wants_native_host(args)) {
    qel::serve_native_messaging();
    // Host methods may have started threads of their own (the overlay windows' thread); they end
    // with the process. Leaving without running static destructors keeps them from using state
    // that is being torn down while the process exits.
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Answered here, before the desktop module is loaded: no display, window or log file is needed
  // to print the help or to refuse a switch the program does not have.
  const qel::CommandLine line = qel::read_command_line(args);
  switch (line.ask) {
    case qel::CommandLine::Ask::kHelp: std::fputs(qel::usage_text().c_str(), stdout); return 0;
    case qel::CommandLine::Ask::kVersion:
      std::printf("%s %s\n", qel::kAppName, qel::kVersion);
      return 0;
    case qel::CommandLine::Ask::kRefused:
      std::fprintf(stderr, "qelvane: %s\nRun 'qelvane --help' for the options.\n",
                   line.refusal.c_str());
      return qel::kExitUsage;
    case qel::CommandLine::Ask::kStart: break;
  }
  const std::filesystem::path module = beside_executable(kDesktopModule);
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    std::fprintf(stderr, "qelvane: dlopen: %s\n", why ? why : module.c_str());
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "qel_desktop_main"));
  if (!entry) {
    std::fprintf(stderr, "qelvane: dlsym qel_desktop_main: %s\n", module.c_str());
    return 1;
  }
  int code = entry(argc, argv);
  // The window is gone, but detached threads (a macro run, the links, the overlay and
  // display-border threads) may still be inside their work; they end with the process rather than
  // meet static objects being destroyed. Every log line and settings file is already written.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
