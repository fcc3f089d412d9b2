// The built program's command line as a user at a terminal meets it: what it prints, on which
// stream, and with which exit status, with and without a display and beside a running window.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/app_process.h"
#include "tests/support/other_user.h"
#include "tests/support/test_display.h"

extern char** environ;

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Qelvane for Desktop 2.1.43";

// The program as a child with its standard output and error on pipes (standard input is the null
// device); killed by its pid when the test is done with it.
class Child {
 public:
  // `display`: false starts it with neither DISPLAY nor WAYLAND_DISPLAY in its environment.
  Child(const std::vector<std::string>& args, bool display) {
    // A start with a display may open the window and its links: on ports of its own.
    if (display) use_free_ports();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!display && (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY="))) continue;
      env.push_back(kv);
    }
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv = {app_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs, cenv;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto& kv : env) cenv.push_back(kv.data());
    cenv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data()) == 0)
      app_ = ChildProgram::adopt(pid);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    app_.end();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return app_.started(); }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

  // Reads both streams until `done` holds or the time is up; answers `done`.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      int r = ::poll(p, 2, int(std::min<long long>(left.count(), 100)));
      if (r < 0 && errno != EINTR) return done();
      bool open = false;
      for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out_ : err_;
        if (fd < 0) continue;
        open = true;
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? out_text_ : err_text_).append(buf, size_t(n));
        } else if (n == 0) {
          ::close(fd);
          fd = -1;
        }
      }
      if (!open) return done();
    }
    return true;
  }

  // Reads everything and waits for the exit status; nullopt when it did not end in time.
  std::optional<int> exit_status(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    read_until([&] { return out_ < 0 && err_ < 0; }, timeout);
    const std::optional<int> st =
        app_.wait(std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())));
    if (!st) return std::nullopt;
    status_ = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
    return status_;
  }

 private:
  ChildProgram app_;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  std::optional<int> status_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

uintmax_t log_size() {
  std::error_code ec;
  uintmax_t n = fs::file_size(app_data_folder() / "log.txt", ec);
  return ec ? 0 : n;
}

// The window titled `title` is mapped on the test display.
bool window_shown(const char* title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool found = false;
  // Windows vanish while the tree is walked (a start that ends, a window manager's frames): a
  // BadWindow then is no failure, and Xlib's default handler would end the test.
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::vector<Window> todo{DefaultRootWindow(d)};
  while (!todo.empty() && !found) {
    Window w = todo.back();
    todo.pop_back();
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      XWindowAttributes a;
      found = std::strcmp(name, title) == 0 && XGetWindowAttributes(d, w, &a) &&
              a.map_state == IsViewable;
      XFree(name);
    }
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n; ++i) todo.push_back(kids[i]);
      if (kids) XFree(kids);
    }
  }
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return found;
}

// Everything here is answered before any window, display or log file would be needed: without a
// display a start that went on would fail with the GUI's error (status 1) and write its log.
TEST(CommandLine, HelpVersionAndRefusalsAnswerWithoutADisplay) {
  TestDisplay::shared({.window_manager = true});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // parts of standard output
    std::vector<std::string> err;  // parts of standard error (empty: nothing at all)
  } cases[] = {
      {{"--help"},
       0,
       {"Usage: qelvane [--run FILE] [--selftest] [--targets]", "--native-host", "--version",
        "Exit status"},
       {}},
      {{"-h"}, 0, {"Usage: qelvane", "--run FILE"}, {}},
      {{"--selftest", "--frobnicate", "--help"}, 0, {"Usage: qelvane"}, {}},
      {{"--version"}, 0, {std::string(kTitle) + "\n"}, {}},
      {{"--frobnicate"}, 2, {}, {"qelvane: unknown option '--frobnicate'\n", "qelvane --help"}},
      {{"--run", "a.d.js", "--Selftest"}, 2, {}, {"unknown option '--Selftest'"}},
      {{"--run=a.d.js"}, 2, {}, {"unknown option '--run=a.d.js'", "--run FILE"}},
      {{"macro.d.js"}, 2, {}, {"unexpected argument 'macro.d.js'", "--run FILE"}},
      {{"-"}, 2, {}, {"unknown option '-'"}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    SCOPED_TRACE("qelvane" + joined);
    const uintmax_t log_before = log_size();
    Child app(c.args, /*display=*/false);
    ASSERT_TRUE(app.started());
    auto status = app.exit_status(20s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, c.status) << app.err();
    for (const auto& part : c.out) EXPECT_TRUE(contains(app.out(), part)) << app.out();
    if (c.out.empty()) {
      EXPECT_EQ(app.out(), "");
    }
    for (const auto& part : c.err) EXPECT_TRUE(contains(app.err(), part)) << app.err();
    if (c.err.empty()) {
      EXPECT_EQ(app.err(), "");
    }
    EXPECT_EQ(log_size(), log_before) << "the start went on as far as the log";
  }
  // The version printed is the one the host reports.
  AppProcess host({"--native-host"});
  EXPECT_EQ(host.call(R"({"id":1,"method":"get_version"})").value_or(""),
            R"({"id":1,"result":"2.1.43"})");
}

// A browser starts the host with arguments of its own, which the desktop's command line would
// refuse; they choose the native-messaging host before the command line is read.
TEST(CommandLine, BrowserArgumentsStillChooseTheNativeHost) {
  TestDisplay::shared({.window_manager = true});
  const std::vector<std::string> cases[] = {
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "--parent-window=0"},
      {"/home/u/.mozilla/native-messaging-hosts/com.qelvane.desktop.json", "qelvane@example.org"},
      {"--native-host", "--frobnicate"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    AppProcess app(args);
    EXPECT_EQ(app.call(R"({"id":3,"method":"get_version"})").value_or("no answer"),
              R"({"id":3,"result":"2.1.43"})");
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
  }
}

// A later start hands over to the running window. What it was asked to do besides is not done,
// and it says so with a failure status; a plain later start still ends quietly with 0.
TEST(CommandLine, ASecondStartSaysWhatItDidNotDo) {
  TestDisplay::shared({.window_manager = true});
  mark_machine_measured();
  fs::path macro = fs::path(std::getenv("HOME")) / "second start.d.js";
  std::ofstream(macro) << "qel.log('played by the second start');\n";
  Child first({}, /*display=*/true);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(wait_until([] { return window_shown(kTitle); }, 30s))
      << "no window titled " << kTitle;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;  // empty: nothing on standard error
  } cases[] = {
      {{"--run", macro.string()},
       3,
       {"qelvane: --run " + macro.string() +
        ": the macro was not played because Qelvane for Desktop is already "
        "running on this display (its window was brought to the front)"}},
      {{"--selftest"},
       3,
       {"qelvane: --selftest: the self-test was not run because Qelvane for Desktop is already "
        "running"}},
      {{"--targets"}, 0, {}},
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.front());
    Child second(c.args, /*display=*/true);
    ASSERT_TRUE(second.started());
    auto status = second.exit_status(20s);
    ASSERT_TRUE(status) << "the second start did not end";
    EXPECT_EQ(*status, c.status) << second.err();
    for (const auto& part : c.err) EXPECT_TRUE(contains(second.err(), part)) << second.err();
    if (c.err.empty()) {
      EXPECT_EQ(second.err(), "");
    }
    EXPECT_TRUE(window_shown(kTitle));
  }
  EXPECT_FALSE(first.exit_status(0ms)) << "the first window ended";
  EXPECT_FALSE(contains(app_log_text(), "played by the second start")) << app_log_text();
  EXPECT_FALSE(contains(app_log_text(), "second start.d.js started")) << app_log_text();
}

// A --run file that cannot be read: the window opens without a run, and the terminal that
// started it reads why, as the log does.
TEST(CommandLine, RunOfAFileThatCannotBeReadSaysSoOnStandardError) {
  TestDisplay::shared({.window_manager = true});
  mark_machine_measured();
  const fs::path home = std::getenv("HOME");
  const std::string cases[] = {(home / "no such folder" / "gone.d.js").string(), home.string()};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    const std::string prefix = "qelvane: --run " + path + ": ";
    Child app({"--run", path}, /*display=*/true);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.read_until(
        [&] { return contains(app.err(), "\n") && contains(app.err(), prefix); }, 30s))
        << app.err();
    std::string err = app.err().substr(app.err().find(prefix) + prefix.size());
    err = err.substr(0, err.find('\n'));
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(wait_until([] { return window_shown(kTitle); }, 30s)) << "no window";
    EXPECT_TRUE(
        wait_until([&] { return contains(app_log_text(), "--run " + path + ": " + err); }, 10s))
        << "the log names another reason: " << app_log_text();
    EXPECT_FALSE(app.exit_status(0ms)) << "the window closed: " << app.err();
  }
}

// Files found at start that once stopped it: a macro folder that is a link to itself, a homeDir in
// config.json that names such a link or is too long for any path (the start ended by SIGABRT),
// and a log.txt that is a FIFO (the start waited for a reader before its window, for ever). Each
// start now opens its window; a folder that cannot be used is named in the log.
TEST(CommandLine, StartsOnFilesThatOnceStoppedIt) {
  TestDisplay::shared({.window_manager = true});
  mark_machine_measured();
  const fs::path home = std::getenv("HOME");
  const fs::path data = app_data_folder();
  auto write_config = [&](const std::string& home_dir) {
    fs::create_directories(data);
    std::ofstream(data / "config.json") << json_text(Json{{"homeDir", home_dir}});
  };
  const std::string long_home = "/" + std::string(100000, 'a');
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string told;  // what the log says of the macro folder; empty: nothing to say
  };
  const Case cases[] = {
      {"the macro folder is a link to itself",
       [&] {
         fs::create_directories(home / "linked");
         fs::create_symlink("macros", home / "linked" / "macros");
         write_config((home / "linked").string());
       },
       "the macro folder " + (home / "linked" / "macros").string() +
           " cannot be used: Too many levels of symbolic links"},
      {"homeDir names a link to itself",
       [&] {
         fs::create_symlink(home / "loop", home / "loop");
         write_config((home / "loop").string());
       },
       "the macro folder " + (home / "loop" / "macros").string() +
           " cannot be used: Too many levels of symbolic links"},
      {"homeDir is 100,000 characters long", [&] { write_config(long_home); },
       "the macro folder " + long_home.substr(0, 120) + "\xE2\x80\xA6" + std::string(53, 'a') +
           "/macros (" + std::to_string(long_home.size() + 7) +
           " bytes) cannot be used: File name too long"},
      {"log.txt is a FIFO",
       [&] {
         fs::create_directories(data);
         ASSERT_EQ(::mkfifo((data / "log.txt").c_str(), 0600), 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(home / "linked", ec);
    fs::remove(home / "loop", ec);
    fs::remove(data / "config.json", ec);
    fs::remove(data / "log.txt", ec);
    c.make();
    {
      Child app({}, /*display=*/true);
      ASSERT_TRUE(app.started());
      EXPECT_TRUE(app.read_until([] { return window_shown(kTitle); }, 60s))
          << "no window: " << app.err();
      EXPECT_FALSE(app.exit_status(0ms)) << "the start ended: " << app.err();
      if (!c.told.empty()) {
        EXPECT_TRUE(wait_until([&] { return contains(app_log_text(), c.told); }, 10s))
            << app_log_text().substr(0, 4000);
      } else {
        EXPECT_TRUE(fs::is_fifo(data / "log.txt")) << "the FIFO was replaced";
      }
    }
    EXPECT_TRUE(wait_until([] { return !window_shown(kTitle); }, 30s));
  }
  std::error_code ec;
  fs::remove_all(home / "linked", ec);
  fs::remove(home / "loop", ec);
  fs::remove(data / "config.json", ec);
  fs::remove(data / "log.txt", ec);
}

// Another local user who takes a name this program might use for its single instance before it
// starts (the per-user abstract socket name of earlier versions, answering "ok" to every request)
// does not keep the window from opening; a second start of this user still finds the first.
TEST(CommandLine, AnotherUsersSocketDoesNotStandInForTheRunningInstance) {
  TestDisplay::shared({.window_manager = true});
  mark_machine_measured();
  OtherUser other;
  if (!other.usable()) GTEST_SKIP() << other.why_not();
  const std::string name =
      "QelvaneRPA.desktop-app-" + std::to_string(::getuid()) + "-" + TestDisplay::shared().name();
  int ready[2], stop[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  pid_t squatter = other.spawn_as([&] {
    ::close(ready[0]);
    ::close(stop[1]);  // else the parent's close of it would never be seen here
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 2));
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 +
                              std::min(name.size(), sizeof a.sun_path - 2));
    char ok = l >= 0 && ::bind(l, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(l, 8) == 0;
    if (::write(ready[1], &ok, 1) != 1 || !ok) return 1;
    pollfd p[2] = {{stop[0], POLLIN, 0}, {l, POLLIN, 0}};
    while (::poll(p, 2, -1) >= 0 && !p[0].revents) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      (void)::write(c, "ok\n", 3);
      ::close(c);
    }
    return 0;
  });
  ::close(ready[1]);
  ::close(stop[0]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(held, 1) << "the other user could not take the name";
  {
    Child first({}, /*display=*/true);
    ASSERT_TRUE(first.started());
    EXPECT_TRUE(first.read_until([] { return window_shown(kTitle); }, 60s))
        << "no window: " << first.err();
    EXPECT_FALSE(first.exit_status(0ms)) << "the start ended: " << first.err();
    Child second({"--selftest"}, /*display=*/true);
    ASSERT_TRUE(second.started());
    auto status = second.exit_status(30s);
    ASSERT_TRUE(status) << "the second start did not end";
    EXPECT_EQ(*status, 3) << second.err();
    EXPECT_TRUE(contains(second.err(), "(its window was brought to the front)")) << second.err();
  }
  ::close(stop[1]);
  EXPECT_EQ(wait_child(squatter), 0);
  EXPECT_TRUE(wait_until([] { return !window_shown(kTitle); }, 30s));

  // Without XDG_RUNTIME_DIR the runtime folder is <temp>/qelvane-<uid>, which another user may
  // make first in a temp folder all may write: the lock goes to the data folder instead.
  std::string shared_tmp = "/tmp/qel-shared-tmp-XXXXXX";
  ASSERT_NE(::mkdtemp(shared_tmp.data()), nullptr);
  ASSERT_EQ(::chmod(shared_tmp.c_str(), 01777), 0);
  const std::string taken = shared_tmp + "/qelvane-" + std::to_string(::getuid());
  ASSERT_EQ(other.run_as([&] { return ::mkdir(taken.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR"), tmpdir = std::getenv("TMPDIR");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", shared_tmp.c_str(), 1);
  {
    Child first({}, /*display=*/true);
    EXPECT_TRUE(first.started() && first.read_until([] { return window_shown(kTitle); }, 60s))
        << "no window: " << first.err();
    Child second({"--selftest"}, /*display=*/true);
    auto status = second.exit_status(30s);
    EXPECT_TRUE(status && *status == 3) << "a second window opened: " << second.err();
  }
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  std::error_code ec;
  fs::remove_all(shared_tmp, ec);
}

}  // namespace
}  // namespace qel::test
