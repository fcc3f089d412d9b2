// The demo macros as a user plays them: the built program on a fresh X server with openbox as
// installed, each demo started with --run or from the window (a click on its row in the Files
// tab, then Play), judged by the run log the program writes. The dinosaur game is played in
// Debian's Chromium on a dark desktop.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/e2e/desk.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppClass = "qelvane-app";  // the class of the program's window
constexpr const char* kDemoFolder = "Demo and QA Test Scripts/Desktop App (high speed)";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The program, killed when the test ends.
class App {
 public:
  explicit App(const std::vector<std::string>& args) : app_(ChildProgram::adopt(spawn_app(args))) {}
  bool alive() { return !app_.ended(); }

 private:
  ChildProgram app_;
};

// The program named `name` in PATH, or nothing.
std::optional<fs::path> in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= dirs.size()) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    fs::path p = fs::path(dirs.substr(from, to - from)) / name;
    if (!p.parent_path().empty() && ::access(p.c_str(), X_OK) == 0) return p;
    from = to + 1;
  }
  return std::nullopt;
}

// Debian's Chromium as a user starts it (as root it needs --no-sandbox), with a fresh profile in
// the test's home, in a process group of its own that is ended with the test.
class Chromium {
 public:
  Chromium(const fs::path& binary, const fs::path& profile) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Its complaints about the missing session bus would drown the test's own output.
      int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) {
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      const std::string dir = "--user-data-dir=" + profile.string();
      ::execl(binary.c_str(), "chromium", "--no-sandbox", dir.c_str(), "--no-first-run",
              "--no-default-browser-check", "--password-store=basic", "about:blank",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Chromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::kill(-pid_, SIGKILL);  // helpers that outlived the browser
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The macro list's rows: the pixels of `colour` grouped into bands of rows (gaps of at most 10
// rows); the list's icons are the bands that start at the same left edge. Answers each row's
// centre y and that left edge.
std::vector<std::pair<int, int>> icon_rows(const Screen& s, uint32_t colour) {
  struct Band {
    int top, bottom, left;
  };
  std::vector<Band> bands;
  for (int y = 0; y < s.height; ++y) {
    int left = -1;
    for (int x = 0; x < s.width && left < 0; ++x) {
      if (s.at(x, y) == colour) left = x;
    }
    if (left < 0) continue;
    if (!bands.empty() && y - bands.back().bottom <= 10) {
      bands.back().bottom = y;
      bands.back().left = std::min(bands.back().left, left);
    } else {
      bands.push_back({y, y, left});
    }
  }
  std::map<int, int> count;
  for (const Band& b : bands) ++count[b.left];
  int column = -1, most = 0;
  for (auto [x, n] : count) {
    if (n > most) most = n, column = x;
  }
  std::vector<std::pair<int, int>> rows;
  for (const Band& b : bands) {
    if (std::abs(b.left - column) <= 2) rows.push_back({(b.top + b.bottom) / 2, b.left});
  }
  return rows;
}

// The Play button: the widest horizontal run of its blue fill.
std::optional<std::pair<int, int>> play_button(const Screen& s) {
  std::optional<std::pair<int, int>> best;
  int widest = 60;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      if (s.at(x, y) != 0x1A6CE0) continue;
      int x0 = x;
      while (x < s.width && s.at(x, y) == 0x1A6CE0) ++x;
      if (x - x0 > widest) widest = x - x0, best = std::make_pair((x0 + x) / 2, y + 4);
    }
  }
  return best;
}

// Writes the screen as a PPM file into the test's output folder (for a failure message).
std::string dump(const Screen& s) {
  const char* dir = std::getenv("QEL_TEST_SHOTS");
  if (!dir) return "";
  static int n = 0;
  std::string path = std::string(dir) + "/demo-" + std::to_string(++n) + ".ppm";
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << s.width << " " << s.height << "\n255\n";
  for (uint32_t p : s.px) out << char(p >> 16) << char((p >> 8) & 255) << char(p & 255);
  return "; screen in " + path;
}

class DemoMacros : public ::testing::Test {
 protected:
  void SetUp() override {
    display_.emplace(DisplayOptions{.window_manager = true, .wm_defaults = true});
    desk_.emplace();
    ASSERT_TRUE(desk_->ok());
  }
  fs::path demo_dir() const {
    return display_->home() / "Desktop" / "qelvane" / "macros" / kDemoFolder;
  }
  fs::path log_file() const { return app_data_folder() / "log.txt"; }

  // Waits for the run of `name` to end; answers the log line that says how.
  std::string wait_for_end(const std::string& name, std::chrono::seconds bound) {
    std::string line;
    wait_until(
        [&] {
          std::string log = read_file(log_file());
          for (const char* how : {" completed", " failed"}) {
            size_t at = log.find(name + how);
            if (at != std::string::npos) {
              line = log.substr(at, log.find('\n', at) - at);
              return true;
            }
          }
          return false;
        },
        bound);
    return line;
  }

  void play_with_run(const std::string& name) {
    // A first start: the run waits for the capture and input self-test, as on a new machine.
    App app({"--run", (demo_dir() / name).string()});
    std::string end = wait_for_end(name, 240s);
    EXPECT_NE(end.find(name + " completed"), std::string::npos)
        << (end.empty() ? "no end of the run in the log" : end) << "\n"
        << read_file(log_file());
  }

  void play_from_window(const std::string& name) {
    mark_machine_measured();
    // The window of a program ended before (a test's earlier play) leaves the screen only once the
    // window manager has let it go; until then its last picture stays where it was, rows and all,
    // and a click there reaches nobody.
    ASSERT_TRUE(wait_until([&] { return !desk_->has_client(kAppClass); }, 30s))
        << "an earlier window stays";
    App app({});
    ASSERT_TRUE(wait_until([&] { return desk_->has_client(kAppClass); }, 60s))
        << "no window" << dump(desk_->shot());
    // The Files tab lists the demo folder's desktop macros, in the order of their lower-case
    // names, each with a green icon.
    std::vector<std::string> names;
    ASSERT_TRUE(wait_until(
        [&] { return read_file(log_file()).find("demo macro(s) written to") != std::string::npos; },
        30s));
    for (const auto& e : fs::directory_iterator(demo_dir())) {
      std::string n = e.path().filename().string();
      if (n.size() > 5 && n.ends_with(".d.js")) names.push_back(n);
    }
    auto lower = [](std::string t) {
      for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    std::sort(names.begin(), names.end(),
              [&](const auto& a, const auto& b) { return lower(a) < lower(b); });
    const size_t index = size_t(std::find(names.begin(), names.end(), name) - names.begin());
    ASSERT_LT(index, names.size());
    std::vector<std::pair<int, int>> rows;
    ASSERT_TRUE(wait_until(
        [&] {
          rows = icon_rows(desk_->shot(), 0x16A34A);
          return rows.size() == names.size();
        },
        60s))
        << rows.size() << " green rows for " << names.size() << " desktop macros"
        << dump(desk_->shot());
    // One click opens the macro in the editor and selects its row; Play plays it. The selected
    // row shows only until the click is known to be a single one (450 ms): then the Macro tab,
    // which has no list, takes its place. A busy machine may show the selection too briefly for
    // a look, but not the Macro tab. (The run's end in the log below says which macro it was.)
    const auto [row_y, icon_x] = rows[index];
    desk_->click(icon_x + 60, row_y);
    std::optional<std::pair<int, int>> play;
    ASSERT_TRUE(wait_until(
        [&, x = icon_x, y = row_y] {
          Screen s = desk_->shot();
          if (s.at(x - 3, y) != 0xE7F0FD && !icon_rows(s, 0x16A34A).empty()) return false;
          return (play = play_button(s)).has_value();
        },
        30s))
        << "the row of " << name << " was not selected, or no Play button" << dump(desk_->shot());
    desk_->click(play->first, play->second);
    std::string end = wait_for_end(name, 180s);
    EXPECT_NE(end.find(name + " completed"), std::string::npos)
        << (end.empty() ? "no end of the run in the log" : end) << "\n"
        << read_file(log_file()) << dump(desk_->shot());
  }

  std::optional<TestDisplay> display_;
  std::optional<Desk> desk_;
};

TEST_F(DemoMacros, GuiSelfTestPassesStartedWithRun) {
  play_with_run("Desktop App GUI SelfTest.d.js");
  EXPECT_NE(read_file(log_file()).find("GUI self-test passed"), std::string::npos);
}

TEST_F(DemoMacros, GuiSelfTestPassesPlayedFromTheWindow) {
  play_from_window("Desktop App GUI SelfTest.d.js");
  EXPECT_NE(read_file(log_file()).find("GUI self-test passed"), std::string::npos);
}

TEST_F(DemoMacros, AccuracyTestPassesStartedWithRun) {
  play_with_run("AccuracyTest_DesktopApp.d.js");
  EXPECT_NE(read_file(log_file()).find("accuracy test passed: 15 clicks"), std::string::npos);
}

TEST_F(DemoMacros, AccuracyTestPassesPlayedFromTheWindow) {
  play_from_window("AccuracyTest_DesktopApp.d.js");
  EXPECT_NE(read_file(log_file()).find("accuracy test passed: 15 clicks"), std::string::npos);
}

// The Dino demo in Chromium for 20 s instead of 180 (the demo text as the program writes it, with
// only that default changed), on a first start: the run waits for the self-test, whose figures the
// demo times its jumps with. It must clear the first obstacles: no game over in the first 10 s,
// and the scores it read from the screen while the first game ran rise.
TEST_F(DemoMacros, DinoClearsTheFirstObstaclesInChromium) {
  auto chromium = in_path("chromium");
  if (!chromium) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true")
      FAIL() << "chromium is not installed (scripts/setup installs the chromium package)";
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs the chromium package)";
  }
  ASSERT_EQ(display_->run({"xsetroot", "-solid", "#202124"}), 0) << "xsetroot";
  Chromium browser(*chromium, display_->home() / "chromium-profile");
  ASSERT_TRUE(browser.started());
  ASSERT_TRUE(wait_until([&] { return desk_->has_client("Chromium"); }, 60s))
      << "no Chromium window" << dump(desk_->shot());

  const std::string name = "Play Chrome Dino Game.d.js";
  const std::string short_name = "Play Chrome Dino Game (20 s).d.js";
  {
    // The program writes the demo folder at every start.
    mark_machine_measured();
    App writer({});
    ASSERT_TRUE(wait_until(
        [&] { return read_file(log_file()).find("demo macro(s) written to") != std::string::npos; },
        30s))
        << read_file(log_file());
  }
  fs::remove(app_data_folder() / "selftest.json");
  std::string text = read_file(demo_dir() / name);
  const std::string full = "args.durationSeconds === undefined ? 180 :";
  const size_t at = text.find(full);
  ASSERT_NE(at, std::string::npos) << "the demo's default duration is not where it was";
  text.replace(at, full.size(), "args.durationSeconds === undefined ? 20 :");
  std::ofstream(demo_dir() / short_name) << text;

  App app({"--run", (demo_dir() / short_name).string()});
  std::string end = wait_for_end(short_name, 240s);
  const std::string log = read_file(log_file());
  EXPECT_NE(end.find(short_name + " completed"), std::string::npos)
      << (end.empty() ? "no end of the run in the log" : end) << "\n"
      << log << dump(desk_->shot());
  EXPECT_NE(log.find("first start on this machine"), std::string::npos)
      << "the self-test did not run first";
  const std::string mark = "dino result: ";
  const size_t r = log.find(mark);
  ASSERT_NE(r, std::string::npos) << log;
  Json result =
      Json::parse(log.substr(r + mark.size(), log.find('\n', r) - r - mark.size()), nullptr, false);
  ASSERT_TRUE(result.is_object()) << log.substr(r, 400);
  SCOPED_TRACE(result.dump());
  // The play's figures (looks per second, speed, jumps) in the test's report, passed or not.
  RecordProperty("dinoResult", result.dump());

  // What the demo logged of its games (how each ended: the dinosaur's pose, the obstacles ahead,
  // the last jumps as planned and the spacing of the looks before it), for a failure's message.
  std::string games;
  for (size_t from = 0; (from = log.find("game over", from)) != std::string::npos;) {
    const size_t line = log.rfind('\n', from) + 1;
    const size_t stop = std::min(log.find('\n', from), log.size());
    games += log.substr(line, stop - line) + "\n";
    from = stop;
  }
  const Json& over = result["gameOverAt"];
  EXPECT_TRUE(over.is_null() || (over.is_number() && over.get<double>() > 10))
      << "the first game ended at " << over << "\n"
      << games;
  EXPECT_GE(result.value("jumps", 0), 1) << "no obstacle was jumped";
  // The scores read while the first game ran: at least two, rising with the time played. A game
  // over after the first 10 s is allowed, and the reads of the games after it start again from 0.
  ASSERT_TRUE(result["scores"].is_array());
  std::vector<Json> scores;
  for (const Json& read : result["scores"])
    if (!over.is_number() || read["at"].get<double>() < over.get<double>()) scores.push_back(read);
  ASSERT_GE(scores.size(), 2u) << "fewer than two scores read while the first game ran";
  for (size_t i = 1; i < scores.size(); ++i)
    EXPECT_GT(scores[i]["score"].get<double>(), scores[i - 1]["score"].get<double>())
        << "read " << i;
  // The last read of a game still running at the end is not below the last one read while
  // playing (it can be equal: at every hundred the game holds the score while it blinks).
  if (over.is_null()) {
    ASSERT_TRUE(result["score"].is_number()) << "no final score read";
    EXPECT_GE(result["score"].get<double>(), scores.back()["score"].get<double>());
  }
}

TEST_F(DemoMacros, ClickAndTypeAndFinderDemosRun) {
  for (const char* name : {"Click and Type Demo.d.js", "Finder Demo.d.js"}) {
    SCOPED_TRACE(name);
    play_from_window(name);
  }
}

}  // namespace
}  // namespace qel::test
