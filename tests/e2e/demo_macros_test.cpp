// The demo macros as a user plays them: the built program on a fresh X server with openbox as
// installed, each demo started with --run or from the window (a click on its row in the Files
// tab, then Play), judged by the run log the program writes.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>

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
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDemoFolder = "Demo and QA Test Scripts/Desktop App (high speed)";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Shot {
  int width = 0, height = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[size_t(y) * width + x]; }
};

class Desk {
 public:
  Desk() : d_(XOpenDisplay(nullptr)) {}
  ~Desk() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Shot shot() const {
    Shot s;
    Window root = DefaultRootWindow(d_);
    XWindowAttributes a;
    XGetWindowAttributes(d_, root, &a);
    s.width = a.width;
    s.height = a.height;
    XImage* img = XGetImage(d_, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    s.px.resize(size_t(s.width) * s.height);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) s.px[size_t(y) * s.width + x] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
    }
    XDestroyImage(img);
    return s;
  }
  void click(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(40ms);  // the window reads the motion before the press
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XSync(d_, False);
    std::this_thread::sleep_for(40ms);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

// The program, killed when the test ends.
class App {
 public:
  explicit App(std::vector<std::string> args) {
    args.insert(args.begin(), app_binary());
    pid_ = spawn(args);
  }
  ~App() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

// The macro list's rows: the pixels of `colour` grouped into bands of rows (gaps of at most 10
// rows); the list's icons are the bands that start at the same left edge. Answers each row's
// centre y and that left edge.
std::vector<std::pair<int, int>> icon_rows(const Shot& s, uint32_t colour) {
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
std::optional<std::pair<int, int>> play_button(const Shot& s) {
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
std::string dump(const Shot& s) {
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
  fs::path demo_dir() const { return display_->home() / "Desktop" / "qelvane" / "macros" / kDemoFolder; }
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
    App app({});
    // The Files tab lists the demo folder's desktop macros, in the order of their lower-case
    // names, each with a green icon.
    std::vector<std::string> names;
    ASSERT_TRUE(wait_until([&] { return read_file(log_file()).find("demo macro(s) written to") != std::string::npos; }, 30s));
    for (const auto& e : fs::directory_iterator(demo_dir())) {
      std::string n = e.path().filename().string();
      if (n.size() > 5 && n.ends_with(".d.js")) names.push_back(n);
    }
    auto lower = [](std::string t) {
      for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return lower(a) < lower(b); });
    const size_t index = size_t(std::find(names.begin(), names.end(), name) - names.begin());
    ASSERT_LT(index, names.size());
    std::vector<std::pair<int, int>> rows;
    ASSERT_TRUE(wait_until(
        [&] {
          rows = icon_rows(desk_->shot(), 0x16A34A);
          return rows.size() == names.size();
        },
        60s))
        << rows.size() << " green rows for " << names.size() << " desktop macros" << dump(desk_->shot());
    // One click opens the macro in the editor; Play plays it.
    const auto [row_y, icon_x] = rows[index];
    desk_->click(icon_x + 60, row_y);
    ASSERT_TRUE(wait_until([&, x = icon_x, y = row_y] { return desk_->shot().at(x - 3, y) == 0xE7F0FD; }, 10s))
        << "the row of " << name << " was not selected";
    auto play = play_button(desk_->shot());
    ASSERT_TRUE(play) << "no Play button";
    desk_->click(play->first, play->second);
    std::string end = wait_for_end(name, 180s);
    EXPECT_NE(end.find(name + " completed"), std::string::npos)
        << (end.empty() ? "no end of the run in the log" : end) << "\n"
        << read_file(log_file());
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

TEST_F(DemoMacros, ClickAndTypeAndFinderDemosRun) {
  for (const char* name : {"Click and Type Demo.d.js", "Finder Demo.d.js"}) {
    SCOPED_TRACE(name);
    play_from_window(name);
  }
}

}  // namespace
}  // namespace qel::test
