// The local engine: image decoding, tiling and the merge of the
// tiles' lines.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>

#include "ocr/local_models.h"
#include "ocr/local_pipeline.h"
#include "ocr/ocr.h"
#include "ocr/pixel_key.h"
#include "ocr/recent_cache.h"
#include "platform/fd_io.h"

namespace qel::ocr {

namespace {

constexpr uint32_t kTileSide = 1024;
constexpr uint32_t kBandOverlap = 64;
constexpr uint32_t kColumnOverlap = 192;
constexpr size_t kTilesKept = 32;  // tiles whose lines are kept for unchanged displays

// The lines of recently read tiles, by their pixels and place.
RecentCache<uint64_t, std::vector<OcrLine>>& tile_cache() {
  static auto* cache =
      new RecentCache<uint64_t, std::vector<OcrLine>>(kTilesKept);  // outlives every caller thread
  return *cache;
}

uint64_t tile_key(const RgbImage& img, const Tile& t) {
  return pixel_key(img, t.x, t.y, t.width, t.height, {t.x, t.y, t.width, t.height});
}

// Neighbours that differ by more than this in a channel are not flat ground (faint text differs
// by more, a smooth gradient by less).
constexpr int kFlatStep = 3;

bool covered(const OcrBox& word, const std::vector<OcrLine>& accepted) {
  double own = word.width * word.height;
  for (const auto& line : accepted) {
    for (const auto& other : line.words) {
      const OcrBox& o = other.rect;
      double w = std::min(word.x + word.width, o.x + o.width) - std::max(word.x, o.x);
      double h = std::min(word.y + word.height, o.y + o.height) - std::max(word.y, o.y);
      if (!(w > 0 && h > 0)) continue;
      if (own <= 0 || w * h >= 0.5 * own) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Tile> plan_tiles(uint32_t width, uint32_t height) {
  if (width <= kTileSide && height <= kTileSide) return {Tile{0, 0, width, height}};
  auto ceil_div = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
  uint64_t n = std::max<uint64_t>(1, ceil_div(height, kTileSide)), s = ceil_div(height, n);
  uint64_t m = std::max<uint64_t>(1, ceil_div(width, kTileSide)), t = ceil_div(width, m);
  std::vector<Tile> tiles;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t y0 = i * s > kBandOverlap ? i * s - kBandOverlap : 0;
    uint64_t y1 = std::min<uint64_t>(height, (i + 1) * s + kBandOverlap);
    for (uint64_t j = 0; j < m; ++j) {
      uint64_t x0 = j * t > kColumnOverlap ? j * t - kColumnOverlap : 0;
      uint64_t x1 = std::min<uint64_t>(width, (j + 1) * t + kColumnOverlap);
      Tile tile{uint32_t(std::min<uint64_t>(x0, width)), uint32_t(std::min<uint64_t>(y0, height)),
                uint32_t(x1 > x0 ? x1 - x0 : 0), uint32_t(y1 > y0 ? y1 - y0 : 0)};
      tile.width = std::min(tile.width, width - tile.x);
      tile.height = std::min(tile.height, height - tile.y);
      tiles.push_back(tile);
    }
  }
  return tiles;
}

bool flat_tile(const RgbImage& img, const Tile& t) {
  const uint32_t xe = t.x + t.width, ye = t.y + t.height;
  auto differs = [](const uint8_t* a, const uint8_t* b) {
    return std::abs(int(a[0]) - int(b[0])) > kFlatStep ||
           std::abs(int(a[1]) - int(b[1])) > kFlatStep ||
           std::abs(int(a[2]) - int(b[2])) > kFlatStep;
  };
  for (uint32_t y = t.y; y < ye; ++y) {
    const uint8_t* row = img.row(y);
    const uint8_t* below = y + 1 < ye ? img.row(y + 1) : nullptr;
    for (uint32_t x = t.x; x < xe; ++x) {
      const uint8_t* p = row + size_t(x) * 3;
      if ((x + 1 < xe && differs(p, p + 3)) || (below && differs(p, below + size_t(x) * 3)))
        return false;
    }
  }
  return true;
}

std::vector<OcrLine> merge_tile_lines(std::vector<OcrLine> lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const OcrLine& a, const OcrLine& b) {
    return a.words.size() > b.words.size();
  });
  std::vector<OcrLine> accepted;
  for (auto& line : lines) {
    bool keep = line.words.empty() || accepted.empty() ||
                std::any_of(line.words.begin(), line.words.end(),
                            [&](const OcrWord& w) { return !covered(w.rect, accepted); });
    if (keep) accepted.push_back(std::move(line));
  }
  // Reading order by each line's hull: rows first, then left to right.
  std::vector<OcrBox> hulls;
  for (const auto& l : accepted) {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const auto& w : l.words) {
      if (std::isnan(w.rect.x) || std::isnan(w.rect.y)) continue;
      x0 = std::min(x0, w.rect.x), y0 = std::min(y0, w.rect.y);
      x1 = std::max(x1, w.rect.x + w.rect.width), y1 = std::max(y1, w.rect.y + w.rect.height);
    }
    hulls.push_back(std::isfinite(x0) ? OcrBox{x0, y0, x1 - x0, y1 - y0}
                                      : OcrBox{1e18, 1e18, 0, 0});
  }
  std::vector<OcrLine> ordered;
  for (size_t i : reading_order(hulls)) ordered.push_back(std::move(accepted[i]));
  accepted = std::move(ordered);
  return accepted;
}

void forget_local_ocr_readings() { tile_cache().clear(); }

namespace {

HostResult read_tiles(const LocalEngine& engine, const RgbImage& image, const Deadline& deadline,
                      const LineFilter& wanted = {});

}  // namespace

HostResult local_ocr_image(const Json& params, const Deadline& deadline) {
  auto engine = engine_by(deadline);
  if (!engine) return error(engine.error());
  if (!*engine) return ocr_result_json({});  // no time to load the models: nothing read
  auto bytes = read_image_input(params);
  if (!bytes) return error(bytes.error());
  auto img = decode_picture(bytes->data(), bytes->size());
  if (!img) return error("bad_image: cannot decode: " + img.error());
  bytes->clear();
  bytes->shrink_to_fit();
  return read_tiles(**engine, *img, deadline);
}

HostResult local_ocr_pixels(const RgbImage& image, const Deadline& deadline,
                            const LineFilter& wanted) {
  auto engine = engine_by(deadline);
  if (!engine) return error(engine.error());
  if (!*engine) return ocr_result_json({});
  return read_tiles(**engine, image, deadline, wanted);
}

namespace {

HostResult read_tiles(const LocalEngine& engine, const RgbImage& image, const Deadline& deadline,
                      const LineFilter& wanted) {
  const RgbImage* img = &image;
  std::vector<Tile> tiles = plan_tiles(img->width, img->height);
  const bool single = tiles.size() == 1 && tiles[0].x == 0 && tiles[0].y == 0 &&
                      tiles[0].width == img->width && tiles[0].height == img->height;
  // Tiles whose pixels were read before (a display polled while little changes) answer their
  // kept lines; the others are detected one by one, and their crops share the recognition strips.
  std::vector<std::vector<OcrLine>> per_tile(tiles.size());
  std::vector<uint64_t> keys(tiles.size());
  std::vector<PreparedRun> runs;
  std::vector<size_t> run_tile;
  bool out_of_time = false;
  for (size_t i = 0; i < tiles.size(); ++i) {
    const Tile& t = tiles[i];
    keys[i] = tile_key(*img, t);
    if (auto kept = wanted ? std::nullopt : tile_cache().find(keys[i])) {
      per_tile[i] = *kept;
      continue;
    }
    // A tile of one flat colour holds no text (a page's empty lower half, an empty editor, the
    // desktop): its detection, a second of processor time and some 140 MB of layer outputs for a
    // tile of a 1920 x 1080 screen, finds nothing. A tile with anything on it is read whole: the
    // detector's view reaches across the tile, and a part cut from it is read differently.
    if (flat_tile(*img, t)) {
      if (!wanted) tile_cache().put(keys[i], {});
      continue;
    }
    if (!out_of_time && !detection_fits(engine, t.width, t.height, deadline)) out_of_time = true;
    if (out_of_time) continue;
    RgbImage part;
    if (!single) part = copy_subimage(*img, t.x, t.y, t.width, t.height);
    const RgbImage& src = single ? *img : part;
    auto run = prepare_local_run(engine, src.pixels.data(), src.pixels.size(), src.width,
                                 src.height, double(t.x), double(t.y));
    if (!run) return error(run.error());
    if (wanted) {
      std::vector<bool> keep(run->lines.size());
      for (size_t k = 0; k < run->lines.size(); ++k) {
        const cv::Rect& r = run->lines[k];
        keep[k] = wanted(
            OcrBox{run->origin_x + r.x, run->origin_y + r.y, double(r.width), double(r.height)});
      }
      // A line without segments is read as nothing.
      std::erase_if(run->segments, [&](const Segment& s) { return !keep[s.line]; });
    }
    runs.push_back(std::move(run).value());
    run_tile.push_back(i);
  }
  std::vector<bool> complete;
  auto read = recognise_local_runs(engine, runs, deadline, &complete);
  if (!read) return error(read.error());
  for (size_t k = 0; k < runs.size(); ++k) {
    per_tile[run_tile[k]] = std::move((*read)[k]);
    if (complete[k] && !wanted) tile_cache().put(keys[run_tile[k]], per_tile[run_tile[k]]);
  }
  std::vector<OcrLine> lines;
  for (auto& tile_lines : per_tile)
    for (auto& l : tile_lines) lines.push_back(std::move(l));
  if (!single) lines = merge_tile_lines(std::move(lines));
  // Judged on the whole image: a title bar's buttons may stand at a tile's edge.
  drop_pictograms(lines, img->pixels.data(), img->width, img->height);
  return ocr_result_json(lines);
}

}  // namespace

}  // namespace qel::ocr
