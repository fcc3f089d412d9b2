// Finding a text pattern on a display: capture, recognise, match, and re-read near misses.
#include <algorithm>
#include <chrono>
#include <cmath>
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

Result<std::string> png_base64(const RgbImage& img) {
  auto png = encode_png(img, std::nullopt);
  if (!png) return error(png.error());
  return base64_encode(*png);
}

}  // namespace

HostResult find_text_on_screen(const Json& params) {
  const Json* text_param = param(params, "text");
  if (!params.is_object() || !text_param || !text_param->is_string()) return error(kBadText);
  const std::string pattern = text_param->get<std::string>();
  std::u32string pattern32 = utf8_to_u32(pattern);
  if (std::all_of(pattern32.begin(), pattern32.end(), [](char32_t c) { return is_unicode_space(c); }))
    return error(kBadText);
  const Json* cs = param(params, "caseSensitive");
  const bool case_sensitive = cs && cs->is_boolean() && cs->get<bool>();
  const uint64_t timeout_ms =
      plain_non_negative_integer(param(params, "timeoutMs")).value_or(kDefaultTimeoutMs);
  const uint64_t interval_ms = std::max(
      kMinIntervalMs, plain_non_negative_integer(param(params, "intervalMs")).value_or(kDefaultIntervalMs));
  // Every reading ends by the deadline: `deadlineMs` when the caller gives one (a wait that polls
  // in slices gives its whole remaining time), else `timeoutMs`; 0 is a single search that reads
  // to its end.
  const uint64_t deadline_ms =
      plain_non_negative_integer(param(params, "deadlineMs")).value_or(timeout_ms);
  const std::optional<Rect> hint = read_rect_param(params, "displayHint");
  std::optional<std::array<double, 4>> area;
  if (const Json* a = param(params, "searchArea"); a && a->is_object()) {
    const Json *x = param(*a, "x"), *y = param(*a, "y"), *w = param(*a, "width"), *h = param(*a, "height");
    if (x && y && w && h && x->is_number() && y->is_number() && w->is_number() && h->is_number())
      area = std::array<double, 4>{x->get<double>(), y->get<double>(), w->get<double>(), h->get<double>()};
  }
  const Json* engine = param(params, "engine");
  const bool engine_named = engine && engine->is_string();
  const bool near_miss_allowed =
      std::none_of(pattern32.begin(), pattern32.end(),
                   [](char32_t c) { return is_unicode_space(c) || c == U'*' || c == U'?'; });

  const auto start = std::chrono::steady_clock::now();
  const Deadline deadline =
      deadline_ms > 0 ? Deadline(start + std::chrono::milliseconds(deadline_ms)) : std::nullopt;
  auto out_of_time = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
  auto poll = [&]() -> HostResult {
    auto cap = capture_display_gdi(hint);
    if (!cap) return error(cap.error());
    const int64_t dx = cap->display.x, dy = cap->display.y;
    RgbImage image = std::move(cap->image);
    int64_t ox = dx, oy = dy;
    if (area) {
      auto nearest = [](double v) { return clamp_double_to_i64(std::round(v)); };
      const int64_t W = image.width, H = image.height;
      int64_t x0 = std::clamp<int64_t>(nearest((*area)[0] - double(dx)), 0, W);
      int64_t y0 = std::clamp<int64_t>(nearest((*area)[1] - double(dy)), 0, H);
      int64_t x1 = std::clamp<int64_t>(nearest((*area)[0] + (*area)[2] - double(dx)), 0, W);
      int64_t y1 = std::clamp<int64_t>(nearest((*area)[1] + (*area)[3] - double(dy)), 0, H);
      if (x1 <= x0 || y1 <= y0) return Json::array();
      image = copy_subimage(image, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0));
      ox = dx + x0;
      oy = dy + y0;
    }
    auto content = png_base64(image);
    if (!content) return error("ocr_failed: encode capture: " + content.error());
    Json reading = params;
    reading.erase("path");
    reading["content"] = std::move(content).value();

    auto first = ocr_image_op(reading, deadline);
    if (!first) return error(first.error());
    Json matches = match_ocr_text(*first, pattern, case_sensitive, ox, oy);
    if (!matches.empty() || engine_named || out_of_time()) return matches;

    Json local_reading = reading;
    local_reading["engine"] = "ocrs";
    auto second = ocr_image_op(local_reading, deadline);
    if (!second) {
      if (second.error().rfind("ocr_models_missing:", 0) == 0) return Json::array();
      return error(second.error());
    }
    matches = match_ocr_text(*second, pattern, case_sensitive, ox, oy);
    if (!matches.empty() || !near_miss_allowed || out_of_time()) return matches;

    // Near misses: words within a small edit distance, read again on their own.
    const std::u32string want = full_lower(pattern32, false);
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
    Json kept = Json::array();
    for (size_t i = 0; i < unique.size() && i < kMaxNearMissCandidates && !out_of_time(); ++i) {
      const Json& r = unique[i].second;
      if (!r.is_object()) continue;
      const Json *jx = param(r, "x"), *jy = param(r, "y"), *jw = param(r, "width"), *jh = param(r, "height");
      if (!jx || !jy || !jw || !jh || !jx->is_number() || !jy->is_number() || !jw->is_number() ||
          !jh->is_number())
        continue;
      double x = jx->get<double>(), y = jy->get<double>(), w = jw->get<double>(), h = jh->get<double>();
      if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) ||
          !(w > 0) || !(h > 0))
        continue;
      double m = std::clamp(std::round(h * 0.25), 2.0, 24.0);
      double left = std::clamp(std::floor(x - m), 0.0, W), right = std::clamp(std::ceil(x + w + m), 0.0, W);
      double top = std::clamp(std::floor(y - m), 0.0, H), bottom = std::clamp(std::ceil(y + h + m), 0.0, H);
      if (right <= left || bottom <= top) continue;
      RgbImage crop = copy_subimage(image, uint32_t(left), uint32_t(top), uint32_t(right - left),
                                    uint32_t(bottom - top));
      auto word_png = png_base64(crop);
      if (!word_png) return error("ocr_failed: encode word: " + word_png.error());
      auto reread =
          ocr_image_op(Json{{"engine", "ocrs"}, {"content", std::move(word_png).value()}}, deadline);
      if (!reread) return error(reread.error());
      Json found = match_ocr_text(*reread, pattern, case_sensitive, int64_t(left) + ox, int64_t(top) + oy);
      for (auto& f : found) {
        bool clash = std::any_of(kept.begin(), kept.end(),
                                 [&](const Json& k) { return overlaps_half(k["rect"], f["rect"]); });
        if (!clash) kept.push_back(std::move(f));
      }
    }
    return kept;
  };

  auto ms_since = [&](std::chrono::steady_clock::time_point from) {
    auto d = std::chrono::steady_clock::now() - from;
    return uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
  for (;;) {
    const auto poll_start = std::chrono::steady_clock::now();
    auto matches = poll();
    if (!matches) return error(matches.error());
    const uint64_t poll_ms = ms_since(poll_start);
    const uint64_t elapsed_ms = ms_since(start);
    bool found = !matches->empty();
    // No poll starts that could not end in time: the next one, after the pause, would take about
    // as long as this one.
    const bool next_fits = elapsed_ms + interval_ms + poll_ms < timeout_ms &&
                           (!deadline || elapsed_ms + interval_ms + poll_ms < deadline_ms);
    if (found || elapsed_ms >= timeout_ms || !next_fits) {
      Json answer{{"found", found},
                  {"matches", found ? std::move(matches).value() : Json::array()},
                  {"elapsedMs", elapsed_ms}};
      put_capture_info(answer, last_capture_info());
      return answer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
}

}  // namespace qel::ocr
