// Finding a text pattern on a display: capture, recognise, match, and re-read near misses.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "host/capture.h"
#include "host/params.h"
#include "ocr/ocr.h"

namespace qel::ocr {

namespace {

constexpr uint64_t kDefaultTimeoutMs = 10000;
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
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// A non-negative JSON integer as written (no fraction, no exponent), else nullopt.
std::optional<uint64_t> plain_non_negative_integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return std::nullopt;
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

std::optional<std::array<double, 4>> four_numbers(const Json* a) {
  if (!a || !a->is_object()) return std::nullopt;
  const Json *x = param(*a, "x"), *y = param(*a, "y"), *w = param(*a, "width"), *h = param(*a, "height");
  if (x && y && w && h && x->is_number() && y->is_number() && w->is_number() && h->is_number())
    return std::array<double, 4>{x->get<double>(), y->get<double>(), w->get<double>(), h->get<double>()};
  return std::nullopt;
}

// Letters and digits, lower-cased: how the program's own texts are compared with what was read
// (quotes, brackets and blanks are what recognition gets wrong most).
std::u32string letters_and_digits(std::string_view text) {
  std::u32string out;
  for (char32_t c : full_lower(utf8_to_u32(text), false)) {
    if (is_unicode_space(c)) continue;
    if (c < 0x80 && !((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))) continue;
    if ((c >= 0x2010 && c <= 0x205E) || c == 0xAB || c == 0xBB || c == 0xB4) continue;  // dashes, quotes
    out.push_back(c);
  }
  return out;
}

// The fewest edits that turn `needle` into some run of `hay` (a match may start anywhere).
size_t edits_to_contain(const std::u32string& needle, const std::u32string& hay) {
  std::vector<size_t> prev(hay.size() + 1, 0), cur(hay.size() + 1);
  for (size_t i = 1; i <= needle.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= hay.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (needle[i - 1] == hay[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return *std::min_element(prev.begin(), prev.end());
}

// What one call searches for, shared with its readings (a reading may outlive the call).
struct Search {
  Json reading;  // the request's params without `path` and `content`
  std::string pattern;
  std::u32string pattern32;
  bool case_sensitive = false;
  bool engine_named = false;
  bool near_miss_allowed = false;
  // The program's own window (virtual-screen pixels) and the texts with which it shows this
  // search there; lines read inside the window that hold one of them are its echo, not a find.
  std::optional<std::array<double, 4>> own_window;
  std::vector<std::u32string> own_echoes;  // letters_and_digits
};

// Drops the lines of a reading that lie in the program's own window and echo the search.
void drop_own_echoes(Json& result, const Search& search, int64_t ox, int64_t oy) {
  if (!search.own_window || search.own_echoes.empty()) return;
  // A pattern without letters or digits ('*') is not told apart from the rest of the echo: the
  // echo would be its framing alone ("text"), which ordinary lines of the window hold too.
  const size_t pattern_letters = letters_and_digits(search.pattern).size();
  if (pattern_letters == 0) return;
  Json* lines = result.is_object() && result.contains("lines") ? &result["lines"] : nullptr;
  if (!lines || !lines->is_array()) return;
  const auto& [wx, wy, ww, wh] = *search.own_window;
  Json kept = Json::array();
  for (Json& line : *lines) {
    bool echo = false;
    const Json* words = line.is_object() ? param(line, "words") : nullptr;
    const Json* text = line.is_object() ? param(line, "text") : nullptr;
    if (words && words->is_array() && text && text->is_string()) {
      double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
      for (const Json& w : *words) {
        auto r = four_numbers(w.is_object() ? param(w, "rect") : nullptr);
        if (!r) continue;
        left = std::min(left, (*r)[0]);
        top = std::min(top, (*r)[1]);
        right = std::max(right, (*r)[0] + (*r)[2]);
        bottom = std::max(bottom, (*r)[1] + (*r)[3]);
      }
      const double cx = double(ox) + (left + right) / 2, cy = double(oy) + (top + bottom) / 2;
      if (std::isfinite(cx) && std::isfinite(cy) && cx >= wx && cx < wx + ww && cy >= wy && cy < wy + wh) {
        const std::u32string read = letters_and_digits(text->get_ref<const std::string&>());
        for (const auto& e : search.own_echoes) {
          // The echo's framing ("text '...'", "' (up to") must be read too: fewer edits than it
          // has letters, so that the window's own line showing the searched words is kept.
          const size_t framing = e.size() > pattern_letters ? e.size() - pattern_letters : 0;
          if (framing == 0) continue;
          if (edits_to_contain(e, read) <= std::min<size_t>(std::max<size_t>(1, e.size() / 6), framing - 1)) {
            echo = true;
            break;
          }
        }
      }
    }
    if (!echo) kept.push_back(std::move(line));
  }
  *lines = std::move(kept);
}

bool passed(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

// The readings of one poll and their matches: the requested engine; without one, the local engine
// next, then the near misses read again on their own.
HostResult read_and_match(const Search& search, const RgbImage& image, int64_t ox, int64_t oy,
                          const Deadline& deadline) {
  auto first = ocr_pixels_op(search.reading, image, deadline);
  if (!first) return error(first.error());
  drop_own_echoes(*first, search, ox, oy);
  Json matches = match_ocr_text(*first, search.pattern, search.case_sensitive, ox, oy);
  if (!matches.empty() || search.engine_named || passed(deadline)) return matches;

  Json local_reading = search.reading;
  local_reading["engine"] = "ocrs";
  auto second = ocr_pixels_op(local_reading, image, deadline);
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
        size_t diff = got.size() > want.size() ? got.size() - want.size() : want.size() - got.size();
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
  const double W = image.width, H = image.height;
  const Json word_params{{"engine", "ocrs"}};
  Json kept = Json::array();
  for (size_t i = 0; i < unique.size() && i < kMaxNearMissCandidates && !passed(deadline); ++i) {
    auto r = four_numbers(&unique[i].second);
    if (!r) continue;
    auto [x, y, w, h] = *r;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) ||
        !(w > 0) || !(h > 0))
      continue;
    double m = std::clamp(std::round(h * 0.25), 2.0, 24.0);
    double left = std::clamp(std::floor(x - m), 0.0, W), right = std::clamp(std::ceil(x + w + m), 0.0, W);
    double top = std::clamp(std::floor(y - m), 0.0, H), bottom = std::clamp(std::ceil(y + h + m), 0.0, H);
    if (right <= left || bottom <= top) continue;
    RgbImage crop = copy_subimage(image, uint32_t(left), uint32_t(top), uint32_t(right - left),
                                  uint32_t(bottom - top));
    auto reread = ocr_pixels_op(word_params, crop, deadline);
    if (!reread) return error(reread.error());
    Json found = match_ocr_text(*reread, search.pattern, search.case_sensitive, int64_t(left) + ox,
                                int64_t(top) + oy);
    for (auto& f : found) {
      bool clash = std::any_of(kept.begin(), kept.end(),
                               [&](const Json& k) { return overlaps_half(k["rect"], f["rect"]); });
      if (!clash) kept.push_back(std::move(f));
    }
  }
  return kept;
}

// The finder's readings run one at a time on a thread of their own, so that a wait answers at its
// limit also while a reading is still busy (a first call loads the engines; a loaded machine
// stretches every step). A reading left behind ends by its own deadline: the next one starts when
// it has, and only while its own call still has time.
class ReadingLane {
 public:
  // The task's answer, or nullopt when `until` came first.
  std::optional<HostResult> run(std::function<HostResult()> task, std::chrono::steady_clock::time_point until) {
    std::shared_future<void> before;
    {
      std::lock_guard<std::mutex> lock(mu_);
      before = busy_;
    }
    if (before.valid() && before.wait_until(until) != std::future_status::ready) return std::nullopt;
    auto answer = std::make_shared<std::promise<HostResult>>();
    auto ended = std::make_shared<std::promise<void>>();
    std::future<HostResult> result = answer->get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = ended->get_future().share();
    }
    std::thread([task = std::move(task), answer, ended] {
      answer->set_value(task());
      ended->set_value();
    }).detach();
    if (result.wait_until(until) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  // Whether no reading runs, or the last one started ended, by `until`.
  bool wait_idle(std::chrono::steady_clock::time_point until) {
    std::shared_future<void> last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last = busy_;
    }
    return !last.valid() || last.wait_until(until) == std::future_status::ready;
  }

 private:
  std::mutex mu_;
  std::shared_future<void> busy_;  // the end of the last reading started
};

ReadingLane& reading_lane() {
  static ReadingLane* lane = [] {
    auto* l = new ReadingLane();  // outlives every caller thread
    // A reading still running at exit would use the engines' libraries while exit tears their
    // globals down (a crash in OpenCV's thread pool was seen): exit waits for it a little, and
    // ends the process at once when it does not end.
    std::atexit([] {
      if (!reading_lane().wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(3))) {
        std::fflush(nullptr);
        std::_Exit(EXIT_SUCCESS);
      }
    });
    return l;
  }();
  return *lane;
}

}  // namespace

HostResult find_text_on_screen(const Json& params, std::optional<std::chrono::steady_clock::time_point> arrived) {
  const Json* text_param = param(params, "text");
  if (!params.is_object() || !text_param || !text_param->is_string()) return error(kBadText);
  auto search = std::make_shared<Search>();
  search->pattern = text_param->get<std::string>();
  search->pattern32 = utf8_to_u32(search->pattern);
  const std::u32string& pattern32 = search->pattern32;
  if (std::all_of(pattern32.begin(), pattern32.end(), [](char32_t c) { return is_unicode_space(c); }))
    return error(kBadText);
  const Json* cs = param(params, "caseSensitive");
  search->case_sensitive = cs && cs->is_boolean() && cs->get<bool>();
  const uint64_t timeout_ms =
      plain_non_negative_integer(param(params, "timeoutMs")).value_or(kDefaultTimeoutMs);
  const uint64_t interval_ms = std::max(
      kMinIntervalMs, plain_non_negative_integer(param(params, "intervalMs")).value_or(kDefaultIntervalMs));
  // Every reading ends by the deadline: `deadlineMs` when the caller gives one (a wait that polls
  // in slices gives its whole remaining time), else `timeoutMs`; 0 is a single search that reads
  // to its end.
  const uint64_t deadline_ms = std::max(
      timeout_ms, plain_non_negative_integer(param(params, "deadlineMs")).value_or(timeout_ms));
  const std::optional<Rect> hint = read_rect_param(params, "displayHint");
  const std::optional<std::array<double, 4>> area = four_numbers(param(params, "searchArea"));
  const Json* engine = param(params, "engine");
  search->engine_named = engine && engine->is_string();
  search->near_miss_allowed =
      std::none_of(pattern32.begin(), pattern32.end(),
                   [](char32_t c) { return is_unicode_space(c) || c == U'*' || c == U'?'; });
  search->own_window = four_numbers(param(params, "ownWindow"));
  if (const Json* echoes = param(params, "ownEchoes"); echoes && echoes->is_array())
    for (const Json& e : *echoes)
      if (e.is_string()) search->own_echoes.push_back(letters_and_digits(e.get_ref<const std::string&>()));
  search->reading = params;
  search->reading.erase("path");
  search->reading.erase("content");

  const auto start = arrived.value_or(std::chrono::steady_clock::now());
  const auto limit = start + std::chrono::milliseconds(timeout_ms);
  const Deadline deadline =
      deadline_ms > 0 ? Deadline(start + std::chrono::milliseconds(deadline_ms)) : std::nullopt;
  auto poll = [&]() -> HostResult {
    auto cap = capture_display_gdi(hint);
    if (!cap) return error(cap.error());
    const int64_t dx = cap->display.x, dy = cap->display.y;
    auto image = std::make_shared<RgbImage>(std::move(cap->image));
    int64_t ox = dx, oy = dy;
    if (area) {
      auto nearest = [](double v) { return clamp_double_to_i64(std::round(v)); };
      const int64_t W = image->width, H = image->height;
      int64_t x0 = std::clamp<int64_t>(nearest((*area)[0] - double(dx)), 0, W);
      int64_t y0 = std::clamp<int64_t>(nearest((*area)[1] - double(dy)), 0, H);
      int64_t x1 = std::clamp<int64_t>(nearest((*area)[0] + (*area)[2] - double(dx)), 0, W);
      int64_t y1 = std::clamp<int64_t>(nearest((*area)[1] + (*area)[3] - double(dy)), 0, H);
      if (x1 <= x0 || y1 <= y0) return Json::array();
      *image = copy_subimage(*image, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0));
      ox = dx + x0;
      oy = dy + y0;
    }
    // The engines read the pixels as they are: what they would decode from the capture's
    // lossless PNG, without the cost of writing and reading one.
    auto task = [search, image, ox, oy, deadline] {
      HostResult matches = read_and_match(*search, *image, ox, oy, deadline);
      // What the readings freed goes back to the system: a wait polls for minutes, in many
      // threads' heaps.
      ::malloc_trim(0);
      return matches;
    };
    if (!deadline) return task();
    // A call of a wait that polls in slices answers at the end of its slice (the caller tests its
    // stop flag and shows its progress between slices); a reading still busy then goes on to the
    // whole deadline, and what it read is kept by the engines for the next poll.
    auto answer = reading_lane().run(task, timeout_ms == 0 ? *deadline : std::min(limit, *deadline));
    if (!answer) return Json::array();  // out of time: the reading in progress is not waited for
    return std::move(*answer);
  };

  auto ms_since = [&](std::chrono::steady_clock::time_point from) {
    auto d = std::chrono::steady_clock::now() - from;
    return uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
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
      put_capture_info(answer, last_capture_info());
      return answer;
    }
    // The pause between polls ends at the limit at the latest: the last poll runs with the time
    // that is left as its deadline instead of being skipped.
    std::this_thread::sleep_until(std::min(now + std::chrono::milliseconds(interval_ms), limit));
  }
}

}  // namespace qel::ocr
