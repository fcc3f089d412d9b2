// Program entry: the native-messaging host mode, or the desktop application.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/run.h"
#include "ext/ext_endpoint.h"
#include "host/host.h"
#include "main/startup.h"
#include "mcp/mcp_client.h"
#include "platform/fd_io.h"
#include "startup_args.h"

namespace {

// A named, detached thread for the life of the process; the error names it.
qel::VoidResult start_named(const char* name, const char* what, void (*body)(qel::AppStateHandle, const std::atomic<bool>*),
                            const qel::AppStateHandle& state) {
  try {
    std::thread([name, body, state] {
      pthread_setname_np(pthread_self(), name);
      body(state, nullptr);
    }).detach();
  } catch (const std::system_error& e) {
    return qel::error(std::string(what) + ": " + e.what());
  }
  return qel::ok_status();
}

}  // namespace

int main(int argc, char** argv) {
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
  // The main window's switches are looked for among all arguments, the program's path included.
  std::vector<std::string> all(argv, argv + argc);
  auto starter = [](const qel::AppStateHandle& s, const std::string& name, const std::string& source) {
    return qel::start_macro_run_plain(s, name, source);
  };
  auto links = [](const qel::AppStateHandle& s) -> qel::VoidResult {
    if (auto r = start_named("mcp", "mcp thread", &qel::run_mcp_bridge_client, s); !r) return r;
    return start_named("ext-server", "ext server thread", &qel::run_extension_endpoint, s);
  };
  int code = qel::shell::run_desktop_app(all, starter, links);
  // The window is gone, but detached threads (a macro run, the links, the overlay and
  // display-border threads) may still be inside their work; they end with the process rather than
  // meet static objects being destroyed. Every log line and settings file is already written.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
