// The settings and launch methods: settings paths, the home-folder pointer, the port probe and the
// launch of the desktop application.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/modules.h"
#include "host/params.h"
#include "host/settings.h"
#include "settings_methods_internal.h"

namespace qel {
namespace {

// Milliseconds since 1970 of the last write; null when missing, unreadable or before 1970.
Json change_stamp(const fs::path& path) {
  struct stat st {};
  // The sign is tested before the casts, since a negative time would wrap to a huge unsigned
  // number. Nanoseconds are cut to whole milliseconds, not rounded.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return nullptr;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

// An unsigned JSON integer from 1 to 65535.
std::optional<uint16_t> port_of(const Json* v) {
  // Floating-point numbers are refused even when whole, such as 8080.0. A Json built in C++ from a
  // signed int is refused too, so code passes values like 50889u.
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  uint64_t n = v->get<uint64_t>();
  // Checked at full width before narrowing; 65537 would otherwise turn into port 1.
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

bool probe_loopback(uint16_t port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    // Connect errors other than EINPROGRESS, such as a refusal, leave open false and go straight
    // to the close.
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      // A signal that interrupts poll starts the wait again with the full timeout.
      n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // Being ready does not mean being connected, since a failed attempt wakes poll as well.
      // SO_ERROR holds the outcome, and 0 means the connection was made.
      open = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace

Json settings_paths_answer() {
  // Read once, so all the home paths in one answer agree even if config.json changes meanwhile.
  // The paths are given whether or not the files exist.
  fs::path home = home_dir();
  return Json{{"homeDir", home.string()},
              {"defaultHomeDir", default_home_dir().string()},
              {"settingsPath", (home / "settings.json").string()},
              {"settingsMtime", change_stamp(home / "settings.json")},
              {"keysPath", (home / "keys.json").string()},
              {"keysMtime", change_stamp(home / "keys.json")},
              {"examplePath", (home / "settings.example.json").string()},
              {"pointerPath", config_json_path().string()},
              {"freeTierKey", std::string(kFreeTierKey)}};
}

HostResult get_settings_paths(std::string_view, const Json&) { return settings_paths_answer(); }

HostResult set_home_dir(const Json& params) {
  std::string path;
  // A path that is absent or not a string stays empty, and that clears the pointer below just as a
  // blank one does.
  if (const Json* p = param(params, "path"); p && p->is_string()) path = p->get<std::string>();
  std::error_code ec;
  fs::create_directories(app_data_dir(), ec);  // a failure shows in the write below

  Json config = Json::object();
  // Other keys of config.json are carried over. If the file cannot be read or is not an object,
  // the new one starts empty, so a damaged file does not stop the user from choosing a folder.
  if (auto old = read_json_file(config_json_path()); old && old->is_object()) config = *old;
  std::string trimmed = trim_unicode_ws(path);
  if (trimmed.empty()) {
    config.erase("homeDir");
  } else {
    config["homeDir"] = trimmed;
  }
  if (auto w = write_json_atomic(config_json_path(), config); !w) {
    return error("settings_failed: " + w.error());
  }
  // Built after the write, so home_dir picks up the new pointer from disk. The chosen folder
  // itself is not created here.
  return settings_paths_answer();
}

HostResult probe_port(std::string_view, const Json& params) {
  auto port = port_of(param(params, "port"));
  if (!port) return error("probe_port: port missing");
  // Waits up to 300 ms for a connection still in progress. A closed port is a normal answer with
  // open false; the error above is kept for a port that is absent or invalid.
  return Json{{"open", probe_loopback(*port, 300)}, {"port", *port}};
}

HostResult launch_app_from(const platform::SysResult<std::string>& exe, const Json& params,
                           platform::Processes& procs) {
  if (!exe.ok()) return error("launch_failed: " + os_error_text(exe.error.err));
  const Json* bg = param(params, "background");
  bool background = bg && bg->is_boolean() && bg->get<bool>();

  const Json* port_value = param(params, "extensionPort");
  // The fallback depends on extensionPort being absent, not on its being valid:
  // {"extensionPort":"x","desktopAppPort":50889} stores nothing.
  if (!port_value) port_value = param(params, "desktopAppPort");
  if (auto port = port_of(port_value)) {
    // A failed merge is not reported: the launch matters more than the remembered port.
    (void)merge_settings_file(settings_json_path(),
                              Json{{"desktopAppPort", *port}, {"extensionPort", *port}});
  }

  const std::string& path = *exe.value;
  // A path without a slash works too: rfind gives npos, and npos + 1 wraps to 0, so the whole path
  // is the name. This check comes after the merge, so a valid port is remembered even when the
  // launch is refused.
  std::string name = path.substr(path.rfind('/') + 1);
  if (!name.starts_with(kAppExecutableName)) {
    return error(
        "not_available: the desktop app is not installed as the native host (this is the plain "
        "Nalvor host)");
  }

  platform::SpawnRequest req;
  req.argv = {path};
  if (background) req.set_env.emplace_back("QEL_APP_WINDOW", "minimized");
  // First in a session of its own (it then outlives the caller's session and terminal), else in
  // a process group of its own.
  struct Attempt {
    // Decides how the child is started; new_group is set to its opposite below.
    bool new_session;
    // Only reported in the answer, to tell the caller which attempt worked.
    bool breakaway;
  } attempts[] = {{true, true}, {false, false}};
  platform::SysError last;
  for (const Attempt& a : attempts) {
    req.new_session = a.new_session;
    req.new_group = !a.new_session;
    auto started = procs.start_detached(req);
    if (started.ok()) {
      return Json{{"breakaway", a.breakaway}, {"launched", true}, {"path", path}, {"via", "spawn"}};
    }
    // Overwritten on each failure, so the error reported is that of the second attempt.
    last = started.error;
  }
  return error("launch_failed: " + os_error_text(last.err));
}

HostResult launch_app(const Json& params, HostContext& ctx) {
  // The path is that of the running executable, so this starts the same program again and succeeds
  // only where that is the desktop application. ctx.processes must be set, as it is dereferenced
  // here.
  return launch_app_from(platform::self_exe_path(), params, *ctx.processes);
}

namespace {

// Entries are called with the params and the context. launch_app already has that form and
// params_only adapts set_home_dir, while the other two expect a method name first and get it from
// a lambda.
constexpr HostMethod kMethods[] = {
    {"launch_app", launch_app},
    {"set_home_dir", params_only<set_home_dir>},
    {"probe_port", [](const Json& p, HostContext&) { return probe_port("probe_port", p); }},
    {"get_settings_paths",
     [](const Json& p, HostContext&) { return get_settings_paths("get_settings_paths", p); }},
};

}  // namespace

HostMethods settings_methods() { return kMethods; }

}  // namespace qel
