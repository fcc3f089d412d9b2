#include "tests/support/test_display.h"
#include "tests/support/client_list.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace qel::test {
namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string how_it_ended(int status) {
  return WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                           : "ended by signal " + std::to_string(WTERMSIG(status));
}

std::vector<Window> client_list(Display* d) {
  Atom clients = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(d, DefaultRootWindow(d), clients, 0, 4096, False, XA_WINDOW, &type,
                         &format, &n, &after, &data) == Success &&
      data && format == 32) {
    auto* ids = reinterpret_cast<unsigned long*>(data);
    out.assign(ids, ids + n);
  }
  if (data) XFree(data);
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// Starts a server that ends with the test process: threads of the process (detached watchers,
// overlay threads) may still hold connections while it exits, and a server killed before them
// would make Xlib end the process with an I/O error.
pid_t spawn_server(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  execvp(args[0], args.data());
  _exit(127);
}

// A process that removes `folder` once the returned descriptor is closed in every process that
// holds it: when the display goes, and also when its process ends without running its exit
// handlers (std::_Exit, a signal, a crash). Only forks that do not exec hold it. The remover runs
// in a session of its own, which ends neither with the test's process group nor with a
// terminal; its parent shell ends at once, so it is no child of the test process. -1 when it
// could not be started.
int remove_when_closed(const fs::path& folder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSID);
  const std::string dir = folder.string();
  const char* argv[] = {"sh", "-c", "(read _ <&3; rm -rf -- \"$0\") &", dir.c_str(), nullptr};
  pid_t pid = -1;
  const bool started =
      posix_spawnp(&pid, "sh", &actions, &attrs, const_cast<char**>(argv), environ) == 0;
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (!started) {
    ::close(fds[1]);
    return -1;
  }
  wait_exit(pid);
  return fds[1];
}

// Reads the display number Xvfb writes to -displayfd.
std::string read_display_number(int fd, std::chrono::seconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 100000};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) > 0) {
      char buf[32];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.find('\n') != std::string::npos) break;
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool has_wm(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (!d) return false;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  bool ok = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                               &format, &n, &after, &data) == Success &&
            n == 1;
  if (data) XFree(data);
  XCloseDisplay(d);
  return ok;
}

// openbox announces itself before its event loop runs, and a map request that reaches it in
// that moment can sit unread until some later event wakes it. A window of our own is mapped
// and the server poked (a root property change, which the manager listens to) until the
// manager has reparented it; windows mapped after that are managed at once.
bool wm_manages_windows(Display* d, std::chrono::seconds timeout) {
  Window root = DefaultRootWindow(d);
  XSetWindowAttributes attrs{};
  attrs.event_mask = StructureNotifyMask;
  Window w = XCreateWindow(d, root, 0, 0, 10, 10, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWEventMask, &attrs);
  XMapWindow(d, w);
  XFlush(d);
  Atom poke = XInternAtom(d, "_QEL_TEST_WM_POKE", False);
  auto poke_manager = [&] {
    long v = 0;
    XChangeProperty(d, root, poke, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&v), 1);
    XFlush(d);
  };
  bool managed = false;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!managed && std::chrono::steady_clock::now() < end) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(ConnectionNumber(d), &set);
    timeval tv{0, 50000};
    if (XPending(d) == 0) select(ConnectionNumber(d) + 1, &set, nullptr, nullptr, &tv);
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ReparentNotify && ev.xreparent.window == w && ev.xreparent.parent != root) {
        managed = true;
      }
    }
    if (!managed) poke_manager();
  }
  // The window goes again, and the manager is waited for until it has let go of it. The
  // connection stays open while the display lives: closing it would free its range of window ids
  // for the next client, whose first window a lagging manager could take for this one.
  XDestroyWindow(d, w);
  auto listed = [&] {
    for (Window c : client_list(d)) {
      if (c == w) return true;
    }
    return false;
  };
  while (managed && listed() && std::chrono::steady_clock::now() < end) {
    poke_manager();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XDeleteProperty(d, root, poke);
  XSync(d, False);
  return managed;
}

}  // namespace

TestDisplay::TestDisplay(DisplayOptions opts) : opts_(opts) {
  char tmpl[] = "/tmp/qel-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  remover_ = remove_when_closed(home_);
  for (const char* sub : {"config", "data", "cache", "runtime", "Desktop"}) {
    fs::create_directories(home_ / sub);
  }
  fs::permissions(home_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
  setenv("TMPDIR", home_.c_str(), 1);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::string screen = std::to_string(opts_.width) + "x" + std::to_string(opts_.height) + "x24";
  std::vector<std::string> server = {"Xvfb",       "-displayfd", std::to_string(fds[1]),
                                     "-screen",    "0",          screen,
                                     "-noreset",   "-nolisten",  "tcp",
                                     "+extension", "RANDR",      "+extension",
                                     "COMPOSITE",  "+extension", "DAMAGE",
                                     "+extension", "XTEST",      "-ac"};
  if (!opts_.mit_shm) server.insert(server.end(), {"-extension", "MIT-SHM"});
  xvfb_ = ChildProgram::adopt(spawn_server(server), Ending::kAskFirst);
  close(fds[1]);
  if (!xvfb_.started()) {
    close(fds[0]);
    throw std::runtime_error("cannot start Xvfb (is the xvfb package installed?)");
  }
  // A loaded machine stretches a server's start (it compiles its keymap in a process of its own):
  // the wait ends as soon as it reports its number or ends, and the bound only gives up on a server
  // that hangs. A server that ended says how, for the log.
  std::string number = read_display_number(fds[0], std::chrono::seconds(90));
  close(fds[0]);
  if (number.empty()) {
    std::string why = "in 90 s";
    if (xvfb_.ended()) why = "and " + how_it_ended(*xvfb_.status());
    xvfb_.end(std::chrono::milliseconds(0));  // killed at once: it hangs
    throw std::runtime_error("Xvfb did not report a display number " + why);
  }
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);

  if (opts_.dpi > 0) {
    std::string path = (home_ / "xresources").string();
    FILE* f = fopen(path.c_str(), "w");
    if (f) {
      fprintf(f, "Xft.dpi: %d\n", opts_.dpi);
      fclose(f);
    }
    run({"xrdb", "-merge", path});
  }
  if (opts_.two_monitors) {
    int half = opts_.width / 2;
    run({"xrandr", "--setmonitor", "*LEFT",
         std::to_string(half) + "/" + std::to_string(half * 254 / 960) + "x" +
             std::to_string(opts_.height) + "/" + std::to_string(opts_.height * 286 / 1080) +
             "+0+0",
         "screen"});
    run({"xrandr", "--setmonitor", "RIGHT",
         std::to_string(opts_.width - half) + "/" + std::to_string(half * 254 / 960) + "x" +
             std::to_string(opts_.height) + "/" + std::to_string(opts_.height * 286 / 1080) + "+" +
             std::to_string(half) + "+0",
         "none"});
  }
  if (opts_.window_manager) {
    // Unless asked for the defaults, iconify and restore are not animated: the frame would
    // still be moving when a test reads it.
    std::vector<std::string> argv = {"openbox", "--sm-disable"};
    std::string rc = (home_ / "openbox-rc.xml").string();
    if (!opts_.wm_defaults) argv.insert(argv.end(), {"--config-file", rc});
    if (FILE* f = opts_.wm_defaults ? nullptr : fopen(rc.c_str(), "w")) {
      fputs(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
          "  <theme><animateIconify>no</animateIconify></theme>\n"
          "</openbox_config>\n",
          f);
      fclose(f);
    }
    wm_ = ChildProgram::adopt(spawn_server(argv), Ending::kAskFirst);
    if (!wm_.started() || !wait_until([&] { return has_wm(name_); }, std::chrono::seconds(20)) ||
        !(wm_probe_ = XOpenDisplay(name_.c_str())) ||
        !wm_manages_windows(wm_probe_, std::chrono::seconds(20))) {
      // The members end the servers as the constructor leaves: the connection goes first.
      if (wm_probe_) XCloseDisplay(wm_probe_);
      wm_probe_ = nullptr;
      throw std::runtime_error("openbox did not come up");
    }
  }
}

TestDisplay::~TestDisplay() {
  // Closed while its server still runs: Xlib ends the process on a connection the server dropped.
  if (wm_probe_) XCloseDisplay(wm_probe_);
  // Each server is asked to end, and one that has not after a minute is killed and named: a test
  // that hung here used to run into ctest's limit with nothing to tell it from a slow test.
  for (auto [server, what] : {std::pair{&wm_, "openbox"}, std::pair{&xvfb_, "Xvfb"}}) {
    if (!server->started() || server->ended()) continue;
    const int status = server->end(std::chrono::seconds(60));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      fprintf(stderr, "test display: %s (pid %d) did not end a minute after SIGTERM; killed\n",
              what, int(server->pid()));
  }
  std::error_code ec;
  fs::remove_all(home_, ec);
  if (remover_ >= 0) ::close(remover_);
}

TestDisplay& TestDisplay::shared(DisplayOptions opts) {
  // Never destroyed: threads and static objects may hold connections until the process is gone.
  // The servers end with the process (parent-death signal); only the temporary folder is removed
  // at exit. The display, and the connections it holds, stay reachable from this pointer.
  static TestDisplay* display = nullptr;
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (!display) {
    display = new TestDisplay(opts);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(display->home_, ec);
    });
  }
  return *display;
}

int TestDisplay::run(const std::vector<std::string>& argv) const {
  pid_t pid = spawn(argv);
  return pid < 0 ? -1 : wait_exit(pid);
}

}  // namespace qel::test
