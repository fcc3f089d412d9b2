#include "overlay/overlay_requests.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "shared/app_state.h"

namespace qel {
namespace {

constexpr uint64_t kMaxPending = 5;

// Whole milliseconds from `since` to now; 0 when the clock reads earlier.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto now = overlay_now();
  if (now < since) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

bool queue_is_long() { return pending_overlay_requests().load() > kMaxPending; }

// The hide of the latest banner only: an older banner's timer would find a newer generation and
// do nothing, so one thread waiting for the latest one's time does what a thread per banner did,
// without a sleeping thread for each of a loop's thousands of banners.
struct BannerTimer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<std::chrono::steady_clock::time_point, uint64_t>> due;
  bool running = false;
};

BannerTimer& banner_timer() {
  static BannerTimer& t = *new BannerTimer;  // the thread outlives every caller
  return t;
}

void run_banner_timer() {
  BannerTimer& t = banner_timer();
  std::unique_lock lock(t.mu);
  for (;;) {
    if (!t.due) {
      t.cv.wait(lock);
      continue;
    }
    const auto [at, generation] = *t.due;
    if (std::chrono::steady_clock::now() < at) {
      t.cv.wait_until(lock, at);
      continue;  // a newer banner may have moved the time
    }
    t.due.reset();
    lock.unlock();
    if (banner_generation().load() == generation)
      send_overlay_request("hide_banner", Json::object());
    lock.lock();
  }
}

void arm_banner_timer(uint64_t duration_ms, uint64_t generation) {
  BannerTimer& t = banner_timer();
  std::lock_guard lock(t.mu);
  t.due.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms),
                generation);
  if (!t.running) {
    // A thread that cannot be started throws: a broken invariant ends the caller.
    std::thread(run_banner_timer).detach();
    t.running = true;
  }
  t.cv.notify_one();
}

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::mutex g_marks_mu;
std::optional<std::chrono::steady_clock::time_point> g_last_marks_at;

}  // namespace

void set_overlay_app_state(std::shared_ptr<AppState> state) {
  if (!state) return;
  // The slot keeps the state alive for the life of the process, as start-up hands it over.
  static std::shared_ptr<AppState> keep;
  static std::once_flag once;
  std::call_once(once, [&] {
    keep = state;
    set_overlay_log_sink([](std::string_view kind, std::string_view text, std::string_view colour) {
      append_run_log(*keep, kind, text, colour);
    });
  });
}

void overlay_show_search_area(const Json& area) {
  SearchAreaMemo& memo = last_search_area();
  std::lock_guard lock(memo.mutex);
  if (memo.value && memo.value->first == area && elapsed_ms(memo.value->second) <= 1800) return;
  // A macro that reads two areas in turn every display frame would move the one frame between
  // them as often: each move restacks every overlay, which keeps the X server busy with little
  // else left for the screen reads and the windows being watched. Moved at most every 150 ms, the
  // frame still shows where the macro looks.
  if (memo.value && memo.value->first != area && elapsed_ms(memo.value->second) < 150) return;
  memo.value.emplace(area, overlay_now());
  Json params = area;
  if (!params.is_object()) params = Json::object();
  params["durationMs"] = 2500;
  if (queue_is_long()) return;
  send_overlay_request("show_search_area", std::move(params));
}

void overlay_show_display_border() {
  send_overlay_request("show_display_border", Json{{"label", "Qelvane for Desktop"}});
}

void overlay_show_corner_marker(const std::string& corner) {
  send_overlay_request("show_corner_marker", Json{{"corner", corner}});
}

void overlay_show_match_marks(const std::vector<OverlayAreaF>& rects, const std::string& color,
                              uint64_t duration_ms) {
  if (rects.empty()) return;
  std::lock_guard lock(g_marks_mu);
  if (g_last_marks_at && elapsed_ms(*g_last_marks_at) < 150) return;
  g_last_marks_at = overlay_now();
  Json marks = Json::array();
  for (size_t i = 0; i < rects.size() && i < 6; ++i) {
    const OverlayAreaF& r = rects[i];
    marks.push_back(Json{{"x", number(r.x)},
                         {"y", number(r.y)},
                         {"width", number(r.width)},
                         {"height", number(r.height)},
                         {"thickness", i == 0 ? 3 : 2},
                         {"alpha", i == 0 ? 230 : 140}});
  }
  Json params{{"marks", std::move(marks)}, {"color", color}, {"durationMs", duration_ms}};
  if (queue_is_long()) return;
  send_overlay_request("show_match_marks", std::move(params));
}

void overlay_show_banner(const std::string& text, uint64_t duration_ms) {
  const uint64_t generation = banner_generation().fetch_add(1) + 1;
  // The banner shows one line: a longer text would only sit in the queue until it is cut there.
  std::string_view shown = text;
  if (shown.size() > kMaxBannerTextBytes) {
    size_t n = kMaxBannerTextBytes;
    while (n > 0 && (static_cast<unsigned char>(shown[n]) & 0xC0) == 0x80) --n;
    shown = shown.substr(0, n);
  }
  send_overlay_request("show_banner", Json{{"text", std::string(shown)}});
  arm_banner_timer(duration_ms, generation);
}

void overlay_show_input_cue(double x, double y, const std::string& kind, const std::string& color) {
  Json params{{"x", number(x)}, {"y", number(y)}, {"kind", kind}, {"color", color}};
  if (queue_is_long()) return;
  send_overlay_request("show_input_cue", std::move(params));
}

void banner_hide_timer(uint64_t duration_ms, uint64_t generation) {
  std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
  if (banner_generation().load() == generation) send_overlay_request("hide_banner", Json::object());
}

void overlay_test_thread(std::shared_ptr<AppState> state) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  overlay_hide_all();
  if (state) append_run_log(*state, "info", "overlay test done", "");
}

}  // namespace qel
