// The Flappy Bird demo as the browser half calls it: the built program on a fresh X server with
// openbox as installed, a WebSocket client in the extension's place sending the desktop call with
// the game canvas as its area. The online page cannot be reached here, so a small game in a
// window of its own stands in for it: the same colours, a bird that falls and rises on Space, and
// pipes that scroll towards it. Without a flap the bird is on the ground in well under a second.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/json.h"
#include "net/ws_stream.h"
#include "tests/e2e/ext_peer.h"
#include "tests/e2e/app_process.h"
#include "tests/support/ports.h"
#include "tests/support/probe_window.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDemo =
    "Demo and QA Test Scripts/Desktop App (high speed)/Play Flappy Bird.d.js";

// How a game's bird and pipes move: canvas pixels per second (squared for the pull).
struct FlappyPhysics {
  double gravity = 1200, flap = -380, pipe_speed = 110;
};

// The game: a canvas of kWidth x kHeight with the page's colours. Positions in canvas pixels,
// speeds per second; the game starts with the first click or Space and ends when the bird touches
// a pipe, the ground or the top.
class FlappyGame {
 public:
  static constexpr int kWidth = 360, kHeight = 560, kGround = 60;
  static constexpr int kBirdX = 90, kBirdW = 34, kBirdH = 24;
  static constexpr int kPipeW = 52, kGap = 170, kSpacing = 240;
  static constexpr double kMaxStep = 0.05;  // seconds of play per frame at most

  FlappyGame(int x, int y, FlappyPhysics physics = {})
      : physics_(physics),
        win_(ProbeOptions{.x = x,
                          .y = y,
                          .width = kWidth,
                          .height = kHeight,
                          .override_redirect = false,
                          .title = "Flappy Bird"}) {
    paint();
    thread_ = std::thread([this] { run(); });
  }
  ~FlappyGame() {
    quit_ = true;
    thread_.join();
  }

  ProbeWindow& window() { return win_; }
  bool started() const { return started_; }
  bool crashed() const { return crashed_; }
  int flaps() const { return flaps_; }
  int pipes_passed() const { return passed_; }
  std::string crash_reason() const {
    std::lock_guard lk(mu_);
    return reason_;
  }

 private:
  struct Pipe {
    double x;
    int gap_top;
    bool counted = false;
  };

  void run() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gap_top(150, kHeight - kGround - kGap - 110);
    size_t seen = 0;
    auto last = std::chrono::steady_clock::now();
    while (!quit_) {
      std::this_thread::sleep_for(16ms);
      const auto now = std::chrono::steady_clock::now();
      // A page's game moves on with the frames the browser gives it: when the machine holds the
      // game up, the game waits (at most kMaxStep of play per frame) instead of moving the bird a
      // whole hold-up's fall at once, which no player, human or macro, could answer.
      const double dt = std::min(std::chrono::duration<double>(now - last).count(), kMaxStep);
      last = now;
      const auto events = win_.events();
      for (; seen < events.size(); ++seen) {
        const ProbeEvent& e = events[seen];
        const bool space = e.kind == ProbeEvent::kKeyPress && e.keysym == XK_space;
        if (space) ++flaps_, trace("flap");
        if ((space || e.kind == ProbeEvent::kButtonPress) && !crashed_) {
          if (!started_) pipes_.push_back({double(kWidth + 40), gap_top(rng)});
          started_ = true;
          vy_ = physics_.flap;
        }
      }
      if (started_ && !crashed_) step(dt, rng, gap_top);
      paint();
    }
  }

  void step(double dt, std::mt19937& rng, std::uniform_int_distribution<int>& gap_top) {
    vy_ += physics_.gravity * dt;
    y_ += vy_ * dt;
    for (Pipe& p : pipes_) p.x -= physics_.pipe_speed * dt;
    if (pipes_.front().x + kPipeW < 0) pipes_.erase(pipes_.begin());
    if (pipes_.back().x < kWidth - kSpacing)
      pipes_.push_back({pipes_.back().x + kSpacing, gap_top(rng)});
    const int top = int(y_), bottom = int(y_) + kBirdH;
    std::string why;
    if (top < 0) why = "the bird flew out at the top";
    if (bottom > kHeight - kGround) why = "the bird fell on the ground";
    for (Pipe& p : pipes_) {
      const bool over = p.x < kBirdX + kBirdW && p.x + kPipeW > kBirdX;
      if (over && (top < p.gap_top || bottom > p.gap_top + kGap)) {
        why = "the bird hit a pipe (gap " + std::to_string(p.gap_top) + ".." +
              std::to_string(p.gap_top + kGap) + ", bird " + std::to_string(top) + ".." +
              std::to_string(bottom) + ")";
      }
      if (!p.counted && p.x + kPipeW < kBirdX) p.counted = true, ++passed_;
    }
    trace("");
    if (!why.empty()) {
      std::lock_guard lk(mu_);
      reason_ = why + "; last moves:" + moves_;
      crashed_ = true;
    }
  }

  // The bird's last moves, for the message of a crash.
  void trace(const char* what) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::lock_guard lk(mu_);
    moves_ += " " + std::to_string(ms % 100000) + ":" + std::to_string(int(y_)) +
              (*what ? "(" + std::string(what) + ")" : "");
    if (moves_.size() > 900) moves_.erase(0, moves_.size() - 900);
  }

  void paint() {
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    auto rect = [&](int x0, int y0, int w, int h, uint32_t c) {
      for (int y = std::max(0, y0); y < std::min(kHeight, y0 + h); ++y) {
        for (int x = std::max(0, x0); x < std::min(kWidth, x0 + w); ++x) {
          uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
          p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c);
        }
      }
    };
    rect(0, 0, kWidth, kHeight - kGround, 0x4EC0CA);
    rect(0, kHeight - kGround, kWidth, kGround, 0xDED895);
    for (const Pipe& p : pipes_) {
      rect(int(p.x), 0, kPipeW, p.gap_top, 0x73BF2E);
      rect(int(p.x), p.gap_top + kGap, kPipeW, kHeight - kGround - p.gap_top - kGap, 0x73BF2E);
    }
    rect(kBirdX, int(y_), kBirdW, kBirdH, 0xF8B733);
    win_.show_rgb(rgb, kWidth, kHeight);
  }

  const FlappyPhysics physics_;
  ProbeWindow win_;
  std::vector<Pipe> pipes_;
  double y_ = (kHeight - kGround) / 2.0 - kBirdH / 2.0, vy_ = 0;
  std::atomic<bool> started_{false}, crashed_{false}, quit_{false};
  std::atomic<int> flaps_{0}, passed_{0};
  mutable std::mutex mu_;
  std::string reason_, moves_;
  std::thread thread_;
};

// The program with a connected extension in its place.
class FlappyDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    display_.emplace(DisplayOptions{.window_manager = true, .wm_defaults = true});
    ASSERT_EQ(display_->run({"xsetroot", "-solid", "#1e2127"}), 0);
    const uint16_t port = free_app_ports().link;
    ASSERT_GT(port, 1025);
    const fs::path data = display_->home() / "Desktop" / "qelvane";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << "{\"mcpBridgePort\": " << (port - 1) << "}";
    std::ofstream(display_->home() / ".qelvane_mcp_token") << "flappy-token\n";
    mark_machine_measured();
    app_ = ChildProgram::adopt(spawn_app({}));
    ASSERT_TRUE(app_.started());
    const std::string listening =
        "extension endpoint listening on ws://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string log = app_log_text();
          return log.find(listening) != std::string::npos &&
                 log.find("demo macro(s) written to") != std::string::npos;
        },
        30s))
        << app_log_text();
    auto ws = WsStream::connect("127.0.0.1", port, "/", "flappy", 5s);
    ASSERT_TRUE(ws) << ws.error();
    ws_ = std::move(*ws);
    ASSERT_TRUE(ws_->write_text(json_text(Json{{"type", "hello"},
                                               {"client", "qelvane-extension"},
                                               {"token", "flappy-token"},
                                               {"browser", "Chrome"},
                                               {"version", "9"}}))
                    .ok());
    ASSERT_TRUE(next_of(*ws_, "hello_ok", 10s));
  }
  void TearDown() override {
    if (ws_) ws_->close();
    app_.end();
  }

  // The browser half's qel.app.run of the demo; answers its macro_call_done.
  Json call(const std::string& id, const Json& args, const Json& context,
            std::chrono::seconds bound) {
    EXPECT_TRUE(ws_->write_text(json_text(Json{{"type", "macro_call"},
                                               {"id", id},
                                               {"name", kDemo},
                                               {"args", args},
                                               {"context", context}}))
                    .ok());
    auto done = next_of(*ws_, "macro_call_done", bound);
    EXPECT_TRUE(done) << "no answer to the call\n" << app_log_text();
    return done ? *done : Json(nullptr);
  }

  // The browser half's start of the game and its hand-over to the demo, checked for a flight of
  // `seconds` without a crash through at least `pipes` pipes.
  void fly(FlappyGame& game, const std::string& id, int seconds, int pipes) {
    ASSERT_TRUE(game.window().focus());
    // Where the manager put the canvas.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    int cx = 0, cy = 0;
    Window child;
    XTranslateCoordinates(d, game.window().id(), DefaultRootWindow(d), 0, 0, &cx, &cy, &child);
    XCloseDisplay(d);

    // The browser half starts the game with a click on the canvas, then hands over.
    ASSERT_EQ(display_->run({"xdotool", "mousemove", std::to_string(cx + 180),
                             std::to_string(cy + 300), "click", "1"}),
              0);
    ASSERT_TRUE(wait_until([&] { return game.started(); }, 5s))
        << "the click did not start the game";
    const Json area = {
        {"x", cx}, {"y", cy}, {"width", FlappyGame::kWidth}, {"height", FlappyGame::kHeight}};
    Json done = call(id, Json{{"durationSeconds", seconds}}, Json{{"area", area}},
                     std::chrono::seconds(seconds + 30));

    EXPECT_EQ(done["ok"], true) << done << "\n" << app_log_text();
    EXPECT_FALSE(game.crashed()) << game.crash_reason() << " after " << game.pipes_passed()
                                 << " pipes\n"
                                 << app_log_text();
    EXPECT_GE(game.pipes_passed(), pipes);
    const Json& value = done["value"];
    ASSERT_TRUE(value.is_object()) << done;
    EXPECT_NEAR(value.value("seconds", 0.0), seconds, 1.0) << value;
    // Every flap the macro counted reached the game as one press of Space.
    EXPECT_GT(value.value("flaps", 0), 10) << value;
    EXPECT_EQ(value.value("flaps", -1), game.flaps()) << value;
  }

  std::optional<TestDisplay> display_;
  ChildProgram app_;
  std::unique_ptr<WsStream> ws_;
};

TEST_F(FlappyDemo, RefusesADurationOutsideItsRange) {
  const Json area = {{"x", 0}, {"y", 0}, {"width", 360}, {"height", 560}};
  const struct {
    Json value;
    const char* shown;
  } cases[] = {{0, "0"}, {-5, "-5"}, {3601, "3601"}, {"soon", "soon"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Json done = call("bad-" + std::to_string(++n), Json{{"durationSeconds", c.value}},
                     Json{{"area", area}}, 30s);
    EXPECT_EQ(done["ok"], false) << done;
    EXPECT_NE(done.value("error", "")
                  .find(std::string("durationSeconds must be above 0 and at most 3600 (got ") +
                        c.shown + ")"),
              std::string::npos)
        << done;
  }
}

TEST_F(FlappyDemo, KeepsTheBirdFlyingThroughThePipesWithKeyPresses) {
  FlappyGame game(1200, 200);
  fly(game, "fly", 15, 5);
}

// Pages differ in how heavy the bird is, how hard it flaps and how fast the pipes come: the demo
// learns the game's motion from what it sees instead of from one page's numbers.
TEST_F(FlappyDemo, KeepsBirdsOfOtherWeightsAndSpeedsFlying) {
  const struct {
    const char* name;
    FlappyPhysics physics;
    int pipes;
  } cases[] = {
      {"a heavy bird that flaps hard", {.gravity = 1800, .flap = -470, .pipe_speed = 110}, 5},
      {"a light bird that flaps softly", {.gravity = 800, .flap = -300, .pipe_speed = 110}, 5},
      {"fast pipes", {.gravity = 1200, .flap = -380, .pipe_speed = 180}, 8},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlappyGame game(1200, 200, c.physics);
    fly(game, "fly-" + std::to_string(++n), 15, c.pipes);
  }
}

}  // namespace
}  // namespace qel::test
