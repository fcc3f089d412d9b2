// The system OCR engine: Tesseract with the installed tessdata languages.
//
// UI text defeats Tesseract's own binarisation where light text sits on dark ground, so each
// image is first turned into dark-on-light by polarity normalisation against a local background
// estimate and enlarged twice; word boxes are scaled back to the given image's pixels.
#include <sched.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include "host/params.h"
#include "ocr/bitmap_glyphs.h"
#include "ocr/block_image.h"
#include "ocr/engine_pool.h"
#include "ocr/fill_labels.h"
#include "ocr/line_words.h"
#include "ocr/local_pipeline.h"
#include "ocr/ocr.h"
#include "ocr/recent_cache.h"
#include "ocr/system_languages.h"
#include "ocr/text_blocks.h"

namespace qel::ocr {

namespace {

constexpr uint32_t kEngineLimit = 10000;     // longest side accepted, pixels
constexpr float kMinWordConfidence = 15.0f;  // icons and stray marks read as junk words below this
constexpr int kSmallRow = 44;           // rows lower than this are enlarged twice for Tesseract
constexpr int kBlockMargin = 8;         // white frame around each block handed to Tesseract
constexpr double kPictureGlyph = 3.0;   // a first glyph this many usual widths wide holds a picture
constexpr double kWideGlyph = 1.5;      // and of it this many usual widths are the glyph's own
constexpr size_t kCacheEntries = 4096;  // blocks whose reading is kept for unchanged screens

BlockReading read_block(tesseract::TessBaseAPI& api, const cv::Mat& grey, const cv::Mat& glyph_ink,
                        const cv::Mat& outline_ink, const TextBlock& block,
                        const Deadline& deadline) {
  const cv::Rect& box = block.box;
  const double scale = box.height < kSmallRow ? 2.0 : 1.0;
  const int margin = kBlockMargin;
  BlockLook look;
  cv::Mat prepared = block_for_tesseract(grey, glyph_ink, outline_ink, block, scale, margin, look);
  const bool unsmoothed = look.unsmoothed;
  api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  api.SetImage(prepared.data, prepared.cols, prepared.rows, 1, int(prepared.step));
  api.SetSourceResolution(int(96 * scale));
  BlockReading out;
  // Tesseract asks its monitor between words whether to go on: a block under way when the
  // deadline comes stops there, instead of carrying the reading past it by a whole block's time
  // (a large block on a loaded machine takes seconds). What it read of the block is dropped.
  tesseract::ETEXT_DESC monitor;
  if (deadline) monitor.end_time = *deadline;
  const int recognised = api.Recognize(deadline ? &monitor : nullptr);
  if (recognised != 0 && deadline && monitor.deadline_exceeded()) {
    out.cut = true;
    return out;
  }
  if (recognised != 0) return out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  // Back from the framed, enlarged block to block pixels, inside the block.
  auto to_x = [&](int v) { return std::clamp((v - margin) / scale, 0.0, double(box.width)); };
  auto to_y = [&](int v) { return std::clamp((v - margin) / scale, 0.0, double(box.height)); };
  bool new_line = true;
  bool keep = false;                  // the current word is kept: its glyphs are gathered
  int word_top = 0, word_bottom = 0;  // its box's top and bottom in the prepared block
  cv::Rect last_mark;                 // the last period or comma read, in the prepared block
  if (it && !it->Empty(tesseract::RIL_WORD)) {
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) new_line = true;
      if (it->IsAtBeginningOf(tesseract::RIL_WORD)) {
        std::string text = take_text(it->GetUTF8Text(tesseract::RIL_WORD));
        read_number_as_digits(text);
        float conf = it->Confidence(tesseract::RIL_WORD);
        int l = 0, t = 0, r = 0, b = 0;
        keep = !text.empty() && conf >= kMinWordConfidence &&
               it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b);
        word_top = t, word_bottom = b;
        if (keep) {
          out.words.push_back(
              BlockWord{std::move(text),
                        OcrBox{to_x(l), to_y(t), to_x(r) - to_x(l), to_y(b) - to_y(t)},
                        new_line,
                        {}});
          new_line = false;
        }
      }
      int l = 0, t = 0, r = 0, b = 0;
      if (keep && it->BoundingBox(tesseract::RIL_SYMBOL, &l, &t, &r, &b)) {
        std::string sym = take_text(it->GetUTF8Text(tesseract::RIL_SYMBOL));
        BlockWord& word = out.words.back();
        size_t at = 0;
        for (const Glyph& g : word.glyphs) at += g.text.size();
        if (unsmoothed && (sym == "," || sym == ".") && at < word.text.size() &&
            word.text[at] == sym[0]) {
          cv::Rect mark(l, t, r - l, b - t);
          // One mark read as two (",."): its two readings overlap. It stays one, read by its shape
          // or else as Tesseract read it last.
          const bool twice =
              !word.glyphs.empty() &&
              (word.glyphs.back().text == "," || word.glyphs.back().text == ".") &&
              2 * (std::min(r, last_mark.x + last_mark.width) - std::max(l, last_mark.x)) >=
                  std::min(r - l, last_mark.width);
          if (twice) {
            mark |= last_mark;
            l = mark.x, r = mark.x + mark.width;
            word.glyphs.pop_back();
            word.text.erase(--at, 1);
          }
          if (const char c = mark_reading(prepared, mark, word_bottom - word_top))
            sym = std::string(1, c);
          word.text[at] = sym[0];
          last_mark = mark;
        }
        bool alnum = !sym.empty() && std::all_of(sym.begin(), sym.end(), [](char c) {
          return ascii_alnum_or_other(static_cast<unsigned char>(c));
        });
        out.words.back().glyphs.push_back(Glyph{to_x(l), to_x(r), alnum, std::move(sym)});
      }
    } while (it->Next(tesseract::RIL_SYMBOL));
  }
  api.Clear();
  if (look.unsmoothed) {
    read_notched_arches_as_m(out.words, prepared, scale, margin, look.bold);
    read_tall_quotes_as_brackets(out.words, prepared, scale, margin);
    read_colons_by_their_lower_mark(out.words, prepared, scale, margin);
  }
  restore_underscores(out.words, prepared, scale, margin);
  if (out.words.size() <= 1 &&
      std::none_of(out.words.begin(), out.words.end(), [](const BlockWord& w) {
        return std::any_of(w.text.begin(), w.text.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
      })) {
    cv::Rect at;
    if (std::string mark = lone_mark(prepared, scale, at); !mark.empty()) {
      out.words = {BlockWord{mark,
                             OcrBox{to_x(at.x), to_y(at.y), to_x(at.x + at.width) - to_x(at.x),
                                    to_y(at.y + at.height) - to_y(at.y)},
                             true,
                             {Glyph{to_x(at.x), to_x(at.x + at.width), false, mark}}}};
    }
  }
  const BlockInk ink{prepared, scale, margin};
  split_at_blanks(out.words, ink);
  join_split_words(out.words, ink);
  return out;
}

// Tesseract may take a picture just before a word (the window's icon before its title) for a
// part of the word's first glyph, as wide as several glyphs: the word is what lies right of it,
// from where a glyph of the word's width would begin. Answers whether the box was narrowed so.
bool beside_picture(const BlockWord& w, double block_x, OcrBox& box) {
  if (w.glyphs.size() < 3) return false;
  std::vector<double> widths;
  for (const Glyph& g : w.glyphs) widths.push_back(g.right - g.left);
  const double usual = median_of(widths);
  const Glyph& first = w.glyphs.front();
  if (!(usual > 0) || first.right - first.left < kPictureGlyph * usual) return false;
  const double left = block_x + first.right - kWideGlyph * usual;
  if (left <= box.x || left >= box.x + box.width) return false;
  box.width -= left - box.x;
  box.x = left;
  return true;
}

// Whether a word's box holds a picture rather than text (the red and blue of a window's icon at the
// left of its title bar, read as "x").
bool holds_picture(const cv::Mat& rgb, const OcrBox& box) {
  const cv::Rect r = cv::Rect(int(std::floor(box.x)), int(std::floor(box.y)),
                              int(std::ceil(box.width)) + 1, int(std::ceil(box.height)) + 1) &
                     cv::Rect(0, 0, rgb.cols, rgb.rows);
  if (r.width < 3 || r.height < 3) return false;
  return two_strong_colours(rgb(r));
}

// The readings of recently seen blocks, by their pixels and language: a screen read again with
// most of it unchanged is recognised only where it changed.
RecentCache<uint64_t, std::shared_ptr<const BlockReading>>& block_cache() {
  static auto* cache = new RecentCache<uint64_t, std::shared_ptr<const BlockReading>>(
      kCacheEntries);  // outlives every caller thread
  return *cache;
}

// FNV-1a over the block's size, the place of its row in it, its pixels and language code.
uint64_t block_key(const cv::Mat& grey, const TextBlock& block, const std::string& code) {
  const cv::Mat part = grey(block.box);
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  int size[6] = {
      part.cols,       part.rows,       block.row.x - block.box.x, block.row.y - block.box.y,
      block.row.width, block.row.height};
  mix(size, sizeof size);
  for (int y = 0; y < part.rows; ++y) mix(part.ptr<uchar>(y), size_t(part.cols));
  mix(code.data(), code.size());
  return h;
}

}  // namespace

void forget_system_ocr_readings() { block_cache().clear(); }

OcrBox rotate_word_rect(const OcrBox& box, double image_w, double image_h, double angle_deg) {
  if (angle_deg == 0.0 || !std::isfinite(angle_deg)) return box;
  double t = angle_deg * M_PI / 180.0, s = std::sin(t), c = std::cos(t);
  double cx = image_w / 2.0, cy = image_h / 2.0;
  const double corners[4][2] = {{box.x, box.y},
                                {box.x + box.width, box.y},
                                {box.x, box.y + box.height},
                                {box.x + box.width, box.y + box.height}};
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const auto& p : corners) {
    double x = cx + (p[0] - cx) * c - (p[1] - cy) * s;
    double y = cy + (p[0] - cx) * s + (p[1] - cy) * c;
    if (!std::isnan(x)) min_x = std::min(min_x, x), max_x = std::max(max_x, x);
    if (!std::isnan(y)) min_y = std::min(min_y, y), max_y = std::max(max_y, y);
  }
  return OcrBox{min_x, min_y, max_x - min_x, max_y - min_y};
}

namespace {

// The tessdata code of the language asked for (a tag), or else of the first profile language
// installed; the text of the error when none is.
Result<std::string> tessdata_code(const Json& params) {
  std::vector<std::string> installed = installed_codes();
  std::optional<std::string> code;
  std::string wanted;
  if (const Json* l = param(params, "language"); l && l->is_string()) {
    const std::string& tag = l->get_ref<const std::string&>();
    if (!well_formed_tag(tag))
      return error("ocr_failed: language: not a well-formed language tag: '" + tag + "'");
    code = tessdata_for_tag(tag, installed);
    wanted = primary_subtag(tag);
    for (const auto& row : kTagTable)
      if (primary_subtag(row.tag) == wanted) {
        wanted = row.code;
        break;
      }
  } else {
    for (const auto& tag : profile_language_tags()) {
      if ((code = tessdata_for_tag(tag, installed))) break;
    }
    wanted = "eng";
  }
  if (!code) return error(unavailable_text(wanted));
  return *code;
}

// The blocks' readings, from the cache or recognised by up to `max_workers` workers, the first
// with `api`, the others with engines of their own: the largest blocks first, none started after
// the deadline. A block not read before the deadline has none. `init_failed` tells that a
// worker found no engine.
std::vector<std::shared_ptr<const BlockReading>> read_blocks(
    const cv::Mat& grey, const cv::Mat& glyph_ink, const cv::Mat& outline_ink,
    const std::vector<TextBlock>& blocks, const std::string& code, EnginePool::Api& api,
    size_t max_workers, const Deadline& deadline, bool& init_failed_out) {
  std::vector<std::shared_ptr<const BlockReading>> readings(blocks.size());
  std::vector<size_t> todo;
  std::vector<uint64_t> keys(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    keys[i] = block_key(grey, blocks[i], code);
    if (!(readings[i] = block_cache().find(keys[i]).value_or(nullptr))) todo.push_back(i);
  }
  // The largest blocks first, so that the workers end together: one long row read last by one
  // worker while the others stand idle was most of the wall time of a page of a few rows.
  std::stable_sort(todo.begin(), todo.end(),
                   [&](size_t a, size_t b) { return blocks[a].box.area() > blocks[b].box.area(); });
  std::atomic<size_t> next{0};
  std::atomic<bool> init_failed{false};
  auto work = [&](EnginePool::Api own) {
    // Tesseract's OpenMP teams cost more than they bring on blocks of this size, and many times
    // more on a busy machine: each worker recognises alone.
    omp_set_dynamic(1);
    omp_set_num_threads(1);
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      if (!own && !(own = engine_pool().acquire(code))) {
        init_failed = true;
        break;
      }
      // Setting up an engine takes long enough on a loaded machine for the deadline to pass.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      size_t i = todo[k];
      auto reading = std::make_shared<BlockReading>(
          read_block(*own, grey, glyph_ink, outline_ink, blocks[i], deadline));
      if (reading->cut) break;  // not read: the block stays for a later reading
      readings[i] = std::move(reading);
      block_cache().put(keys[i], readings[i]);
    }
    if (own) engine_pool().release(code, std::move(own));
  };
  size_t workers = std::min(max_workers, todo.size());
  {
    std::vector<std::thread> helpers;
    for (size_t w = 1; w < workers; ++w) helpers.emplace_back(work, EnginePool::Api());
    work(std::move(api));
    for (auto& t : helpers) t.join();
  }
  init_failed_out = init_failed;
  return readings;
}

// The blocks' words in image pixels, a line for each line of a block, but for words that hold a
// picture.
std::vector<OcrLine> block_lines(const cv::Mat& rgb, const std::vector<TextBlock>& blocks,
                                 const std::vector<std::shared_ptr<const BlockReading>>& readings) {
  std::vector<OcrLine> lines;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!readings[i]) continue;  // not read before the deadline
    for (const BlockWord& w : readings[i]->words) {
      if (w.line_start || lines.empty()) lines.emplace_back();
      OcrBox box{blocks[i].box.x + w.box.x, blocks[i].box.y + w.box.y, w.box.width, w.box.height};
      if (holds_picture(rgb, box) &&
          (!beside_picture(w, blocks[i].box.x, box) || holds_picture(rgb, box)))
        continue;
      lines.back().words.push_back(OcrWord{w.text, box});
    }
  }
  return lines;
}

// The labels on coloured fills and in bordered bars of an image.
std::vector<FillLabel> fill_labels(const cv::Mat& rgb, const cv::Mat& grey) {
  std::vector<FillLabel> fills = labels_on_fills(rgb, grey);
  for (FillLabel& f : labels_in_bars(grey)) fills.push_back(std::move(f));
  return fills;
}

// Labels on coloured fills (`fills`) that the rows read nothing of, or no more than junk of two
// signs, read on their own: their lines take the place of the words read inside them.
void read_fill_labels(const std::vector<FillLabel>& fills, const std::string& code,
                      const Deadline& deadline, std::vector<OcrLine>& lines) {
  EnginePool::Api own;
  for (const FillLabel& f : fills) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
    auto inside = [&](const OcrWord& w) {
      const double cx = w.rect.x + w.rect.width / 2, cy = w.rect.y + w.rect.height / 2;
      return cx >= f.box.x && cx < f.box.x + f.box.width && cy >= f.box.y &&
             cy < f.box.y + f.box.height;
    };
    bool read = false;
    for (const auto& l : lines)
      for (const auto& w : l.words)
        if (inside(w) && utf8_to_u32(w.text).size() > 2) read = true;
    if (read) continue;
    if (!own && !(own = engine_pool().acquire(code))) break;
    omp_set_num_threads(1);
    const cv::Mat none = cv::Mat::zeros(f.ink.size(), CV_8U);
    const TextBlock block{cv::Rect(0, 0, f.box.width, f.box.height), cv::boundingRect(f.ink)};
    const BlockReading r = read_block(*own, f.grey, f.ink, none, block, deadline);
    if (r.cut) break;
    OcrLine line;
    auto has_alnum = [](const std::string& t) {
      return std::any_of(t.begin(), t.end(), [](char c) {
        return ascii_alnum_or_other(static_cast<unsigned char>(c));
      });
    };
    // A sign between the words of a title ("Orders - Console") is the title's; alone, or beside
    // one word, signs are junk of the fill's edge or of icons.
    const bool title =
        f.bar && std::count_if(r.words.begin(), r.words.end(),
                               [&](const BlockWord& w) { return has_alnum(w.text); }) >= 2;
    // What a bar holds besides a label (a window's icon and buttons) reads as junk of one or two
    // signs ("ii", "EE"): a bar's reading counts with a word of three letters or digits.
    if (f.bar && std::none_of(r.words.begin(), r.words.end(), [](const BlockWord& w) {
          return std::count_if(w.text.begin(), w.text.end(), [](char c) {
                   return ascii_alnum_or_other(static_cast<unsigned char>(c));
                 }) >= 3;
        }))
      continue;
    for (size_t k = 0; k < r.words.size(); ++k) {
      const BlockWord& w = r.words[k];
      const bool inner = k > 0 && k + 1 < r.words.size();
      if (!has_alnum(w.text) && !(title && inner)) continue;
      line.words.push_back(
          OcrWord{w.text, OcrBox{f.box.x + w.box.x, f.box.y + w.box.y, w.box.width, w.box.height}});
    }
    if (line.words.empty()) continue;
    for (auto& l : lines) std::erase_if(l.words, inside);
    lines.push_back(std::move(line));
  }
  if (own) engine_pool().release(code, std::move(own));
}

// The lines in reading order by their first words (rows first, then left to right in a row),
// each with its text.
void put_in_reading_order(std::vector<OcrLine>& lines) {
  std::erase_if(lines, [](const OcrLine& l) { return l.words.empty(); });
  size_lone_letters(lines);
  std::vector<OcrBox> starts;
  for (const auto& l : lines) starts.push_back(l.words.front().rect);
  std::vector<OcrLine> ordered;
  ordered.reserve(lines.size());
  for (size_t i : reading_order(starts)) ordered.push_back(std::move(lines[i]));
  lines = std::move(ordered);
  for (auto& line : lines) {
    for (size_t i = 0; i < line.words.size(); ++i) {
      if (i) line.text += ' ';
      line.text += line.words[i].text;
    }
  }
}

// The engine's steps after its choice: `image_of` decodes the bytes into `decoded`, or points at
// the image in hand (a whole display is not copied), only once the language is known to be
// available (a language error comes first).
HostResult system_ocr_with(
    const Json& params, const std::function<Result<const RgbImage*>(RgbImage& decoded)>& image_of,
    const Deadline& deadline) {
  // 1. Engine for the tag, or for the profile languages.
  auto chosen = tessdata_code(params);
  if (!chosen) return error(chosen.error());
  const std::optional<std::string> code = std::move(chosen).value();
  EnginePool::Api api = engine_pool().acquire(*code);
  if (!api) return error(unavailable_text(*code));
  const size_t max_workers = std::min<size_t>(kMaxWorkers, std::max<size_t>(1, usable_cores() / 2));
  struct Return {
    const std::string& code;
    EnginePool::Api& api;
    ~Return() {
      if (api) engine_pool().release(code, std::move(api));
    }
  } give_back{*code, api};
  // The engines this reading starts are built by the time it answers (by its deadline at the
  // latest; the rest are waited for at exit). They are built while the reading goes on, and its
  // workers take them as they are ready.
  struct Built {
    bool awaited;
    const Deadline& until;
    ~Built() {
      if (awaited) engine_pool().join_restore(until);
    }
  } built{engine_pool().warm(*code, max_workers), deadline};

  // 2. Bitmap.
  RgbImage decoded;
  auto image = image_of(decoded);
  if (!image) return error(image.error());
  const RgbImage* img = *image;

  // 3. Size limit.
  if (img->width > kEngineLimit || img->height > kEngineLimit) {
    return error("image_too_large: " + std::to_string(img->width) + "x" +
                 std::to_string(img->height) + " exceeds the OCR engine limit of " +
                 std::to_string(kEngineLimit) + " px per side; tile the image");
  }
  if (img->empty()) return ocr_result_json({});

  // 4. Recognition, block by block.
  const cv::Mat rgb(int(img->height), int(img->width), CV_8UC3,
                    const_cast<uint8_t*>(img->pixels.data()));
  cv::Mat grey, straight_edges, glyph_ink, outline_ink;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  // The fills and bars are found from the pixels alone, on a thread of their own while the rows
  // are found and read; they are read after the rows, which tell what is left to read in them.
  std::future<std::vector<FillLabel>> fills =
      std::async(std::launch::async, fill_labels, std::cref(rgb), std::cref(grey));
  std::vector<TextBlock> blocks = find_text_blocks(grey, straight_edges, glyph_ink, outline_ink);
  bool init_failed = false;
  std::vector<std::shared_ptr<const BlockReading>> readings = read_blocks(
      grey, glyph_ink, outline_ink, blocks, *code, api, max_workers, deadline, init_failed);
  if (init_failed) return error(unavailable_text(*code));

  // 5. Assembly: the blocks' lines in reading order, words in image pixels.
  std::vector<OcrLine> lines = block_lines(rgb, blocks, readings);
  // Labels on coloured fills that the rows read nothing of, or no more than junk of two signs.
  if (!(deadline && std::chrono::steady_clock::now() >= *deadline))
    read_fill_labels(fills.get(), *code, deadline, lines);
  put_in_reading_order(lines);
  return ocr_result_json(lines);
}

}  // namespace

HostResult system_ocr(const Json& params, const std::vector<uint8_t>& bytes,
                      const Deadline& deadline) {
  return system_ocr_with(
      params,
      [&](RgbImage& decoded) -> Result<const RgbImage*> {
        auto img = decode_picture(bytes.data(), bytes.size());
        if (!img) return error("bad_image: cannot decode: " + img.error());
        decoded = std::move(img).value();
        return &decoded;
      },
      deadline);
}

HostResult system_ocr(const Json& params, const RgbImage& image, const Deadline& deadline) {
  return system_ocr_with(
      params, [&](RgbImage&) -> Result<const RgbImage*> { return &image; }, deadline);
}

}  // namespace qel::ocr
