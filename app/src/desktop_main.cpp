// The desktop application's entry, in libqelvane-desktop.so beside the executable: the window,
// the macro engine and the links, with everything they load (the JavaScript engine, the GUI).
#include <pthread.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/run.h"
#include "ext/ext_endpoint.h"
#include "shell/startup.h"
#include "mcp/mcp_client.h"

namespace {

// A named, detached thread for the life of the process; the error names it.
qel::VoidResult start_named(const char* name, const char* what,
                            void (*body)(qel::AppStateHandle, const std::atomic<bool>*),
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

extern "C" __attribute__((visibility("default"))) int qel_desktop_main(int argc, char** argv) {
  // The main window's switches are looked for among all arguments, the program's path included.
  std::vector<std::string> all(argv, argv + argc);
  auto starter = [](const qel::AppStateHandle& s, const std::string& name,
                    const std::string& source) {
    return qel::start_macro_run_plain(s, name, source);
  };
  auto links = [](const qel::AppStateHandle& s) -> qel::VoidResult {
    if (auto r = start_named("mcp", "mcp thread", &qel::run_mcp_bridge_client, s); !r) return r;
    return start_named("ext-server", "ext server thread", &qel::run_extension_endpoint, s);
  };
  return qel::shell::run_desktop_app(all, starter, links);
}
