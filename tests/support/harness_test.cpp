// The harness itself against the real X server: a probe shows a colour that XGetImage reads back,
// and records an XTest click at the right place.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/child_program.h"
#include "tests/support/ports.h"
#include "tests/support/probe_window.h"
#include "tests/support/process_tree.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_display.h"
#include "tests/support/xterm_showing.h"

namespace qel::test {
namespace {

TEST(Harness, ProbeColourReadsBackAndClickIsRecorded) {
  TestDisplay& disp = TestDisplay::shared();
  ASSERT_EQ(std::string(getenv("DISPLAY")), disp.name());
  ProbeWindow probe({.x = 300, .y = 200, .width = 120, .height = 80}, 0x3366cc);

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XImage* img = XGetImage(d, DefaultRootWindow(d), 300, 200, 120, 80, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  for (auto [x, y] : {std::pair{0, 0}, {119, 79}, {60, 40}}) {
    EXPECT_EQ(XGetPixel(img, x, y) & 0xffffff, 0x3366ccu) << x << "," << y;
  }
  XDestroyImage(img);
  // Just outside the probe the root stays black.
  img = XGetImage(d, DefaultRootWindow(d), 299, 199, 1, 1, AllPlanes, ZPixmap);
  EXPECT_EQ(XGetPixel(img, 0, 0) & 0xffffff, 0u);
  XDestroyImage(img);

  XTestFakeMotionEvent(d, -1, 345, 227, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  ASSERT_TRUE(probe.wait_for([](const std::vector<ProbeEvent>& ev) {
    for (const auto& e : ev)
      if (e.kind == ProbeEvent::kButtonRelease) return true;
    return false;
  }));
  bool pressed = false;
  for (const auto& e : probe.events()) {
    if (e.kind != ProbeEvent::kButtonPress) continue;
    pressed = true;
    EXPECT_EQ(e.button, 1u);
    EXPECT_EQ(e.x, 45);
    EXPECT_EQ(e.y, 27);
    EXPECT_EQ(e.root_x, 345);
    EXPECT_EQ(e.root_y, 227);
  }
  EXPECT_TRUE(pressed);

  // New pixels replace the colour.
  probe.fill(0x10e020);
  img = XGetImage(d, DefaultRootWindow(d), 310, 210, 1, 1, AllPlanes, ZPixmap);
  EXPECT_EQ(XGetPixel(img, 0, 0) & 0xffffff, 0x10e020u);
  XDestroyImage(img);
  XCloseDisplay(d);
}

TEST(Harness, TypedKeysAreRecordedWithTheirText) {
  TestDisplay::shared();
  ProbeWindow probe({.x = 10, .y = 10, .width = 50, .height = 50});
  ASSERT_TRUE(probe.focus());
  Display* d = XOpenDisplay(nullptr);
  for (KeySym s : {XK_h, XK_i}) {
    KeyCode kc = XKeysymToKeycode(d, s);
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
  }
  XFlush(d);
  EXPECT_TRUE(probe.wait_for([](const std::vector<ProbeEvent>& ev) {
    int releases = 0;
    for (const auto& e : ev) releases += e.kind == ProbeEvent::kKeyRelease;
    return releases == 2;
  }));
  EXPECT_EQ(probe.typed_text(), "hi");
  XCloseDisplay(d);
}

}  // namespace
// The ports a test gives the program: two neighbours, both free to listen on, and different from
// one call to the next (two tests started together do not share them).
TEST(Harness, AppPortsAreTwoFreeNeighbours) {
  std::set<uint16_t> bridges;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const AppPorts p = free_app_ports();
    ASSERT_GT(p.bridge, 1025);
    EXPECT_EQ(p.link, p.bridge + 1);
    bridges.insert(p.bridge);
    for (uint16_t port : {p.bridge, p.link}) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
      EXPECT_EQ(::listen(fd, 1), 0) << port;
      ::close(fd);
    }
  }
  EXPECT_GT(bridges.size(), 1u);
}

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program a child runs once it has exec'd (its name in /proc).
std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Whether `pid` is still a child of this process, running or a zombie not reaped.
bool still_a_child(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A folder full of things (files, nested folders) is gone with its owner, and two owners never
// share a folder.
TEST(Harness, ATemporaryFolderIsRemovedWithAllInIt) {
  fs::path kept;
  {
    TempFolder a("qel-harness");
    TempFolder b("qel-harness");
    EXPECT_NE(a.path(), b.path());
    ASSERT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(a.path().filename().string().rfind("qel-harness-", 0), 0u) << a.path();
    fs::create_directories(a / "nested" / "deeper");
    std::ofstream(a / "top.txt") << "top";
    std::ofstream(a / "nested" / "deeper" / "file.bin") << std::string(4096, 'x');
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Harness, AMovedTemporaryFolderHasOneOwner) {
  TempFolder first("qel-harness");
  const fs::path p = first.path();
  std::ofstream(first / "file") << "x";
  {
    TempFolder second = std::move(first);
    EXPECT_EQ(second.path(), p);
    EXPECT_TRUE(first.path().empty());
  }
  EXPECT_FALSE(fs::exists(p));
  first.remove();  // owns nothing: no effect
}

// The owner ends its child however the child answers signals: at once, after asking, or killed
// once the grace has passed when it ignores SIGTERM; and never leaves a zombie behind.
TEST(Harness, AChildIsEndedAndReapedByItsOwner) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    Ending ending;
    int signal;  // what ends it
    bool waits_the_grace;
  };
  const std::vector<Case> cases = {
      {"killed at once", {"sleep", "600"}, Ending::kKill, SIGKILL, false},
      {"asked, ends", {"sleep", "600"}, Ending::kAskFirst, SIGTERM, false},
      {"asked, ignores it",
       {"sh", "-c", "trap '' TERM; exec sleep 600"},
       Ending::kAskFirst,
       SIGKILL,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProgram child(c.argv, c.ending);
    ASSERT_TRUE(child.started());
    // Signals are sent only once the child runs the program (the trap is set by then).
    ASSERT_TRUE(wait_until([&] { return command_of(child.pid()) == "sleep"; }));
    EXPECT_FALSE(child.ended());
    const auto from = std::chrono::steady_clock::now();
    const int status = child.end(300ms);
    const auto took = std::chrono::steady_clock::now() - from;
    ASSERT_TRUE(WIFSIGNALED(status)) << how_it_ended(status);
    EXPECT_EQ(WTERMSIG(status), c.signal);
    if (c.waits_the_grace) {
      EXPECT_GE(took, 300ms);
    }
    EXPECT_FALSE(still_a_child(child.pid()));
    EXPECT_TRUE(child.ended());
    EXPECT_EQ(child.end(), status);  // a second end answers the same
  }
}

TEST(Harness, AChildIsEndedWhenItsOwnerGoes) {
  pid_t pid = -1;
  {
    ChildProgram child({"sh", "-c", "trap '' TERM; exec sleep 600"});
    pid = child.pid();
    ASSERT_TRUE(wait_until([&] { return command_of(pid) == "sleep"; }));
  }
  EXPECT_FALSE(still_a_child(pid));
}

TEST(Harness, AChildThatEndsByItselfIsReapedWithItsStatus) {
  ChildProgram child({"sh", "-c", "exit 3"});
  ASSERT_TRUE(child.started());
  const auto status = child.wait(10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_FALSE(still_a_child(child.pid()));
}

TEST(Harness, AnAdoptedOrMovedChildHasOneOwner) {
  pid_t pid = spawn({"sleep", "600"});
  ASSERT_GT(pid, 0);
  {
    ChildProgram adopted = ChildProgram::adopt(pid);
    ChildProgram moved = std::move(adopted);
    EXPECT_FALSE(adopted.started());
    EXPECT_EQ(moved.pid(), pid);
    EXPECT_FALSE(moved.wait(50ms));  // still runs
  }
  EXPECT_FALSE(still_a_child(pid));
  ChildProgram none({"/nonexistent/program"});
  EXPECT_FALSE(none.started());
  EXPECT_EQ(none.end(), -1);
}

// A program whose start stalls (here: its own child stops itself before it does its work, as a
// process the kernel never schedules would) is killed with every process it started, and started
// again, until one comes up or the attempts are used up; the last is left to its owner.
TEST(Harness, AProgramThatDoesNotComeUpIsStartedAgain) {
  struct Case {
    const char* name;
    int stalls;  // how many starts stall before one works
    int attempts;
    bool up;
  } cases[] = {
      {"works at once", 0, 3, true},
      {"works the second time", 1, 3, true},
      {"works the last time", 2, 3, true},
      {"never works", 5, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder("qel-start-again");
    const std::filesystem::path done = folder.path() / "done";
    int started = 0, told = 0;
    auto start = [&](int attempt) {
      EXPECT_EQ(attempt, started);
      ++started;
      const std::string pid_file = (folder.path() / ("pid-" + std::to_string(attempt))).string();
      const std::string work = attempt < c.stalls ? "echo $$ > \"$1\"; kill -STOP $$; touch \"$0\""
                                                  : "echo $$ > \"$1\"; touch \"$0\"";
      return ChildProgram({"sh", "-c", "sh -c '" + work + "' \"$0\" \"$1\"; exec sleep 600",
                           done.string(), pid_file},
                          Ending::kKill);
    };
    ChildProgram child = start_until_up(
        start, [&] { return std::filesystem::exists(done); }, 3s, c.attempts,
        [&](ChildProgram& stalled) {
          ++told;
          EXPECT_FALSE(stalled.ended());
        });
    EXPECT_EQ(std::filesystem::exists(done), c.up);
    EXPECT_EQ(started, std::min(c.stalls + 1, c.attempts));
    EXPECT_EQ(told, started - 1);
    EXPECT_FALSE(child.ended());  // the last one is its owner's
    // The stalled ones are gone, the stopped process each had started too.
    for (int attempt = 0; attempt + 1 < started; ++attempt) {
      const std::filesystem::path pid_file = folder.path() / ("pid-" + std::to_string(attempt));
      ASSERT_TRUE(wait_until([&] {
        std::error_code none;
        return std::filesystem::file_size(pid_file, none) > 0 && !none;
      }));
      pid_t stopped = 0;
      std::ifstream(pid_file) >> stopped;
      ASSERT_GT(stopped, 0);
      EXPECT_TRUE(wait_until([&] {
        std::ifstream stat("/proc/" + std::to_string(stopped) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return !stat || state == "Z";
      })) << "process "
          << stopped << " of attempt " << attempt;
    }
    for (pid_t pid : process_tree(child.pid())) ::kill(pid, SIGKILL);  // a stopped one too
  }
}

// An xterm showing a text is answered once its shell has run what shows it, and stays; one whose
// shell stalls before that is started again.
TEST(Harness, AnXtermShowingATextIsAnsweredOnceItsShellHasShownIt) {
  TestDisplay::shared();
  struct Case {
    const char* name;
    int stalls;  // starts whose shell stops itself before it has shown the text
    std::string then;
  } cases[] = {
      {"shown at once", 0, "exec sleep 600"},
      {"shown at once, then reading", 0, "exec cat"},
      {"shown by the second start", 1, "exec sleep 600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder("qel-xterm-showing");
    const std::string count = (folder.path() / "count").string();
    const std::filesystem::path shown = folder.path() / "shown";
    // Counts its starts; the first `stalls` of them stop before the text is out.
    const std::string shows = "n=$(cat '" + count +
                              "' 2>/dev/null || echo 0); echo $((n + 1)) > '" + count +
                              "'; [ \"$n\" -ge " + std::to_string(c.stalls) +
                              " ] || kill -STOP $$; printf 'text\\n'; : > '" + shown.string() + "'";
    ChildProgram xterm = xterm_showing({"-geometry", "20x3+0+0"}, shows, Ending::kKill, c.then);
    ASSERT_TRUE(xterm.started());
    EXPECT_TRUE(std::filesystem::exists(shown));  // without a wait: it had been shown
    int starts = 0;
    std::ifstream(count) >> starts;
    EXPECT_EQ(starts, c.stalls + 1);
    EXPECT_FALSE(xterm.ended());
  }
}

// A still wait answers once two looks in a row agree and the last is accepted; looks that keep
// changing, or a still one never accepted, run into the limit.
TEST(Harness, AStillWaitAnswersOnceTwoLooksInARowAgree) {
  struct Case {
    const char* name;
    std::vector<int> looks;  // then 0, 1, 0, 1, ...: never still again
    int accepted;            // what `done` accepts; -1: any
    bool answers;
    size_t looked;  // looks taken when it answers
  };
  const std::vector<Case> cases = {
      {"changes, then stays", {4, 5, 6, 6, 6}, -1, true, 4},
      {"still at once", {7, 7}, -1, true, 2},
      {"still before it is drawn", {3, 3, 8, 8}, 8, true, 4},
      {"never still", {}, -1, false, 0},
      {"still but never accepted", {3, 3, 3}, 8, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t looked = 0;
    auto look = [&] {
      const size_t i = looked++;
      return i < c.looks.size() ? c.looks[i] : int(i % 2);
    };
    const bool answered = wait_until_still(
        look, [&](int last) { return c.accepted < 0 || last == c.accepted; }, 200ms);
    EXPECT_EQ(answered, c.answers);
    if (c.answers) {
      EXPECT_EQ(looked, c.looked);
    }
  }
  size_t looked = 0;
  EXPECT_TRUE(wait_until_still([&] { return std::min<size_t>(looked++, 3); }, 200ms));
  EXPECT_EQ(looked, 5u);
}

// A display's home folder goes with its process however the process ends: also without the exit
// handlers (a test binary that leaves by _Exit) and when it is killed (a test over its time).
TEST(Harness, ADisplaysFolderGoesWithItsProcessHoweverItEnds) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "left by _Exit");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      TestDisplay display;
      const std::string home = display.home().string() + "\n";
      if (::write(fds[1], home.data(), home.size()) != ssize_t(home.size())) std::_Exit(2);
      if (killed) ::raise(SIGKILL);
      std::_Exit(0);
    }
    ::close(fds[1]);
    ChildProgram child = ChildProgram::adopt(pid);
    std::string home;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') home += c;
    ::close(fds[0]);
    ASSERT_FALSE(home.empty()) << "the child made no display";
    const auto status = child.wait(120s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WIFSIGNALED(*status), killed) << how_it_ended(*status);
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(home); }, 20s)) << home;
  }
}

}  // namespace
}  // namespace qel::test
