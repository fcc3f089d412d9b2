// Finding a text pattern on a display: capture, recognise, match, and re-read near misses.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "host/capture.h"
#include "host/json.h"
#include "host/params.h"
#include "ocr/echo_filter.h"
#include "ocr/ocr.h"
#include "ocr/pixel_key.h"
#include "ocr/reading_lane.h"
#include "ocr/recent_cache.h"
#include "ocr/second_reading.h"
#include "ocr/second_reading_regions.h"
#include "ocr/text_search.h"
#include "platform/own_window.h"

namespace qel::ocr {

namespace {

constexpr uint64_t kDefaultIntervalMs = 300;
constexpr uint64_t kMinIntervalMs = 50;
constexpr size_t kMaxNearMissWordChars = 128;
constexpr size_t kMaxNearMissCandidates = 16;

const char kBadText[] = "bad_params: missing 'text' (pattern, '*'/'?' wildcards)";

size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

struct IntRect {
  int64_t x, y, w, h;
};
IntRect int_rect(const Json& r) {
  return IntRect{r["x"].get<int64_t>(), r["y"].get<int64_t>(), r["width"].get<int64_t>(),
                 r["height"].get<int64_t>()};
}

bool overlaps_half(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  IntRect p = int_rect(a), q = int_rect(b);
  double w = double(std::min(p.x + p.w, q.x + q.w)) - double(std::max(p.x, q.x));
  double h = double(std::min(p.y + p.h, q.y + q.h)) - double(std::max(p.y, q.y));
  if (!(w > 0 && h > 0)) return false;
  double smaller = std::min(double(p.w) * double(p.h), double(q.w) * double(q.h));
  return w * h >= 0.5 * smaller;
}

// The readings of one poll and their matches: the requested engine; without one, the local engine
// next, then the near misses read again on their own.
HostResult read_and_match(const Search& search, const RgbImage& image, int64_t ox, int64_t oy,
                          const Deadline& deadline) {
  // Without an engine named, the second reading's regions are looked for in the image's ink: it
  // is found from the pixels alone, on a thread of its own while the first reading runs.
  std::future<ScreenInk> ink;
  if (!search.engine_named) ink = std::async(std::launch::async, screen_ink, std::cref(image));
  auto first = ocr_pixels_op(search.reading, image, deadline);
  if (!first) return error(first.error());
  const Json first_all = search.engine_named ? Json() : *first;
  drop_own_echoes(*first, search, ox, oy);
  Json matches = match_ocr_text(*first, search.pattern, search.case_sensitive, ox, oy);
  if (!matches.empty() || search.engine_named || passed(deadline)) return matches;
  // What the system engine's workers freed (its block finder's masks and labels of the whole
  // display, the engines' line buffers, in their threads' heaps) goes back to the system before
  // the local engine's detection, the largest buffers of a reading, is set up beside it.
  ::malloc_trim(0);

  const auto regions = second_reading_regions(ink.get(), first_all, *first, search);
  Json local_reading = search.reading;
  local_reading["engine"] = "ocrs";
  auto second = regions ? read_regions(image, *regions, deadline)
                        : ocr_pixels_op(local_reading, image, deadline);
  if (!second) {
    if (second.error().rfind("ocr_models_missing:", 0) == 0) return Json::array();
    return error(second.error());
  }
  drop_own_echoes(*second, search, ox, oy);
  matches = match_ocr_text(*second, search.pattern, search.case_sensitive, ox, oy);
  if (!matches.empty() || !search.near_miss_allowed || passed(deadline)) return matches;

  // Near misses: words within a small edit distance, read again on their own.
  const std::u32string want = full_lower(search.pattern32, false);
  if (want.empty() || want.size() > kMaxNearMissWordChars) return Json::array();
  const size_t tolerance = want.size() < 8 ? 1 : 2;
  std::vector<std::pair<size_t, Json>> candidates;
  for (const Json* result : {&first.value(), &second.value()}) {
    const Json* lines = param(*result, "lines");
    if (!lines || !lines->is_array()) continue;
    for (const Json& line : *lines) {
      const Json* words = line.is_object() ? param(line, "words") : nullptr;
      if (!words || !words->is_array()) continue;
      for (const Json& word : *words) {
        const Json* t = param(word, "text");
        if (!t || !t->is_string()) continue;
        std::u32string got = full_lower(utf8_to_u32(t->get<std::string>()), false);
        if (got.empty() || got.size() > kMaxNearMissWordChars) continue;
        size_t diff =
            got.size() > want.size() ? got.size() - want.size() : want.size() - got.size();
        if (diff > tolerance) continue;
        size_t d = levenshtein(got, want);
        const Json* rect = word.is_object() ? param(word, "rect") : nullptr;
        if (d <= tolerance) candidates.emplace_back(d, rect ? *rect : Json(nullptr));
      }
    }
  }
  if (candidates.empty()) return Json::array();
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<size_t, Json>> unique;
  for (auto& c : candidates) {
    if (!unique.empty() && unique.back().second == c.second) continue;
    unique.push_back(std::move(c));
  }
  // The near misses are read again on their own, together: each crop with a little room, packed
  // into one sheet, so that they share the detection and the recognition strips.
  const int64_t W = image.width, H = image.height;
  std::vector<Region> crops;
  for (size_t i = 0; i < unique.size() && i < kMaxNearMissCandidates; ++i) {
    auto b = json_box(&unique[i].second);
    if (!b) continue;
    const int64_t m = std::clamp<int64_t>(std::llround(double(b->h()) * 0.25), 2, 24);
    Box c{std::clamp<int64_t>(b->x0 - m, 0, W), std::clamp<int64_t>(b->y0 - m, 0, H),
          std::clamp<int64_t>(b->x1 + m, 0, W), std::clamp<int64_t>(b->y1 + m, 0, H)};
    if (c.empty() || c.w() > int64_t(kSheetWidth) || c.h() > int64_t(kSheetMaxHeight)) continue;
    crops.push_back(Region{c, c});
  }
  if (crops.empty() || passed(deadline)) return Json::array();
  auto reread = read_regions(image, crops, deadline);
  if (!reread) return error(reread.error());
  Json found = match_ocr_text(*reread, search.pattern, search.case_sensitive, ox, oy);
  // Closest near miss first, as the crops were taken.
  auto crop_of = [&](const Json& f) {
    const Json& r = f["rect"];
    const double cx = r["x"].get<double>() - double(ox) + r["width"].get<double>() / 2;
    const double cy = r["y"].get<double>() - double(oy) + r["height"].get<double>() / 2;
    for (size_t i = 0; i < crops.size(); ++i)
      if (const Box& c = crops[i].outer;
          cx >= double(c.x0) && cx < double(c.x1) && cy >= double(c.y0) && cy < double(c.y1))
        return i;
    return crops.size();
  };
  std::vector<std::pair<size_t, Json>> ranked;
  for (auto& f : found) ranked.emplace_back(crop_of(f), std::move(f));
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json kept = Json::array();
  for (auto& [i, f] : ranked) {
    bool clash = std::any_of(kept.begin(), kept.end(),
                             [&](const Json& k) { return overlaps_half(k["rect"], f["rect"]); });
    if (!clash) kept.push_back(std::move(f));
  }
  return kept;
}

}  // namespace

HostResult find_text_on_screen(const Json& params, ScreenCapture& capture, CaptureMode mode,
                               std::optional<std::chrono::steady_clock::time_point> arrived) {
  const Json* text_param = param(params, "text");
  if (!params.is_object() || !text_param || !text_param->is_string()) return error(kBadText);
  auto search = std::make_shared<Search>();
  search->pattern = text_param->get<std::string>();
  search->pattern32 = utf8_to_u32(search->pattern);
  const std::u32string& pattern32 = search->pattern32;
  if (std::all_of(pattern32.begin(), pattern32.end(),
                  [](char32_t c) { return is_unicode_space(c); }))
    return error(kBadText);
  const Json* cs = param(params, "caseSensitive");
  search->case_sensitive = cs && cs->is_boolean() && cs->get<bool>();
  const uint64_t timeout_ms =
      json_non_negative_integer(param(params, "timeoutMs")).value_or(kTextWaitDefaultTimeoutMs);
  const uint64_t interval_ms =
      std::max(kMinIntervalMs,
               json_non_negative_integer(param(params, "intervalMs")).value_or(kDefaultIntervalMs));
  // Every reading ends by the deadline: `deadlineMs` when the caller gives one (a wait that polls
  // in slices gives its whole remaining time), else `timeoutMs`; 0 is a single search that reads
  // to its end.
  const uint64_t deadline_ms = std::max(
      timeout_ms, json_non_negative_integer(param(params, "deadlineMs")).value_or(timeout_ms));
  const std::optional<Rect> hint = read_rect_param(params, "displayHint");
  const std::optional<std::array<double, 4>> area = four_numbers(param(params, "searchArea"));
  const Json* engine = param(params, "engine");
  search->engine_named = engine && engine->is_string();
  search->near_miss_allowed = std::none_of(pattern32.begin(), pattern32.end(), [](char32_t c) {
    return is_unicode_space(c) || c == U'*' || c == U'?';
  });
  search->own_window = four_numbers(param(params, "ownWindow"));
  if (const Json* echoes = param(params, "ownEchoes"); echoes && echoes->is_array())
    for (const Json& e : *echoes)
      if (e.is_string())
        search->own_echoes.push_back(letters_and_digits(e.get_ref<const std::string&>()));
  search->reading = params;
  search->reading.erase("path");
  search->reading.erase("content");

  const auto start = arrived.value_or(std::chrono::steady_clock::now());
  const auto limit = start + std::chrono::milliseconds(timeout_ms);
  const Deadline deadline =
      deadline_ms > 0 ? Deadline(start + std::chrono::milliseconds(deadline_ms)) : std::nullopt;
  // The capture is part of the reading: on a loaded machine a whole-display capture takes long
  // enough to carry a wait past its limit, and the lane answers at the limit whatever it does.
  ScreenCapture* const screen = &capture;
  auto task = [search, hint, area, screen, mode, deadline]() -> HostResult {
    auto cap = screen->capture_display_gdi(hint, mode);  // the caller's, on the lane's thread
    if (!cap) return error(cap.error());
    const int64_t dx = cap->display.x, dy = cap->display.y;
    RgbImage image = std::move(cap->image);
    const RecycleOnExit recycle(image);  // the next poll's capture fills it again
    int64_t ox = dx, oy = dy;
    if (area) {
      auto nearest = [](double v) { return clamp_double_to_i64(std::round(v)); };
      const int64_t W = image.width, H = image.height;
      int64_t x0 = std::clamp<int64_t>(nearest((*area)[0] - double(dx)), 0, W);
      int64_t y0 = std::clamp<int64_t>(nearest((*area)[1] - double(dy)), 0, H);
      int64_t x1 = std::clamp<int64_t>(nearest((*area)[0] + (*area)[2] - double(dx)), 0, W);
      int64_t y1 = std::clamp<int64_t>(nearest((*area)[1] + (*area)[3] - double(dy)), 0, H);
      if (x1 <= x0 || y1 <= y0) return Json::array();
      // The whole display's buffer is freed, not kept, while the engines read the cut.
      image =
          copy_subimage(image, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0));
      ox = dx + x0;
      oy = dy + y0;
    }
    // The program's own window shows the search itself (its log, status line and editor echo the
    // searched text): no part of the desktop a search reads, unless its area lies inside it.
    platform::leave_out_own_window(image, ox, oy, area.has_value());
    // The engines read the pixels as they are: what they would decode from the capture's
    // lossless PNG, without the cost of writing and reading one.
    return read_and_match(*search, image, ox, oy, deadline);
  };
  // The calls of one wait that polls in slices ask for the same search by the same deadline.
  std::optional<ReadingLane::Owner> owner;
  if (deadline) {
    Json search_params = params;
    for (const char* k : {"timeoutMs", "deadlineMs", "intervalMs"}) search_params.erase(k);
    owner = ReadingLane::Owner{search_params.dump(), *deadline};
  }
  auto poll = [&]() -> HostResult {
    if (!deadline) {
      HostResult matches = task();
      ::malloc_trim(
          0);  // what the reading freed goes back to the system, as after the lane's readings
      return matches;
    }
    // A call of a wait that polls in slices answers at the end of its slice (the caller tests its
    // stop flag and shows its progress between slices); a reading still busy then goes on to the
    // whole deadline, and what it read is kept by the engines for the next poll.
    auto answer =
        reading_lane().run(task, timeout_ms == 0 ? *deadline : std::min(limit, *deadline), owner);
    if (!answer) return Json::array();  // out of time: the reading in progress is not waited for
    return std::move(*answer);
  };

  auto ms_since = [&](std::chrono::steady_clock::time_point from) {
    auto d = std::chrono::steady_clock::now() - from;
    return uint64_t(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
  for (;;) {
    auto matches = poll();
    if (!matches) return error(matches.error());
    const uint64_t elapsed_ms = ms_since(start);
    const bool found = !matches->empty();
    const auto now = std::chrono::steady_clock::now();
    if (found || now >= limit || (deadline && now >= *deadline)) {
      Json answer{{"found", found},
                  {"matches", found ? std::move(matches).value() : Json::array()},
                  {"elapsedMs", elapsed_ms}};
      put_capture_info(answer, capture.last_capture_info());
      return answer;
    }
    // The pause between polls ends at the limit at the latest: the last poll runs with the time
    // that is left as its deadline instead of being skipped.
    std::this_thread::sleep_until(std::min(now + std::chrono::milliseconds(interval_ms), limit));
  }
}

}  // namespace qel::ocr
