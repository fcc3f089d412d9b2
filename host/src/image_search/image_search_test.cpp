// The image-search building blocks and the cv methods that need no display.
#include "host/image_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "host/modules.h"
#include "real_screens.h"

namespace qel {
namespace {

using vision::TemplateMatch;

RgbImage noise(uint32_t w, uint32_t h, uint32_t seed, uint32_t block = 1) {
  std::mt19937 rng(seed);
  RgbImage img(w, h);
  std::vector<uint8_t> cells(size_t((w + block - 1) / block) * ((h + block - 1) / block) * 3);
  for (auto& c : cells) c = uint8_t(rng());
  const uint32_t cw = (w + block - 1) / block;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        img.row(y)[3 * x + c] = cells[(size_t(y / block) * cw + x / block) * 3 + c];
  return img;
}

// A PNG with a pHYs chunk of `ppm` pixels per metre and unit `unit` (none when ppm is 0).
std::string png_b64(const RgbImage& img, uint32_t ppm = 0, int unit = 1) {
  auto png = encode_png(img, ppm ? std::optional<double>(96.0) : std::nullopt);
  EXPECT_TRUE(png);
  std::vector<uint8_t> bytes = *png;
  if (ppm) {
    // Rewrite the pHYs chunk in place: length 9, "pHYs", x, y, unit, CRC.
    for (size_t i = 8; i + 12 < bytes.size(); ++i) {
      if (std::memcmp(&bytes[i], "pHYs", 4) == 0) {
        for (int k = 0; k < 4; ++k) {
          bytes[i + 4 + k] = uint8_t(ppm >> (24 - 8 * k));
          bytes[i + 8 + k] = uint8_t(ppm >> (24 - 8 * k));
        }
        bytes[i + 12] = uint8_t(unit);
        uint32_t crc = 0xffffffffu;
        for (size_t j = i; j < i + 13; ++j) {
          crc ^= bytes[j];
          for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
        }
        crc ^= 0xffffffffu;
        for (int k = 0; k < 4; ++k) bytes[i + 13 + k] = uint8_t(crc >> (24 - 8 * k));
      }
    }
  }
  return base64_encode(bytes);
}

TEST(DecodeImageParam, RawPixelsPngDpiAndErrors) {
  const RgbImage pic = noise(6, 4, 1);
  const std::string raw12 = base64_encode(std::string(12, '\x11'));
  struct Case {
    const char* what;
    Json value;
    std::optional<double> dpi;  // nullopt: an error is expected
    std::string error;
  } cases[] = {
      {"raw 2x2", {{"data", raw12}, {"width", 2}, {"height", 2}}, 96.0, ""},
      {"float width is no width",
       {{"data", raw12}, {"width", 2.0}, {"height", 2}},
       std::nullopt,
       "bad_image: image is neither raw RGB of 0x2x3 bytes nor decodable: unknown image format"},
      {"pHYs 5669 gives 144", {{"data", png_b64(pic, 5669)}}, 144.0, ""},
      {"dpiX wins over pHYs", {{"data", png_b64(pic, 5669)}, {"dpiX", 120}}, 120.0, ""},
      {"dpiX 0 falls back to pHYs", {{"data", png_b64(pic, 5669)}, {"dpiX", 0}}, 144.0, ""},
      {"dpiX -5 falls back to pHYs", {{"data", png_b64(pic, 5669)}, {"dpiX", -5}}, 144.0, ""},
      {"pHYs unit 0 gives 96", {{"data", png_b64(pic, 5669, 0)}}, 96.0, ""},
      {"no pHYs gives 96", {{"data", png_b64(pic)}}, 96.0, ""},
      // A resolution below 1 dpi is treated as absent, not as a scale of hundreds.
      {"pHYs 10 px/m gives 96", {{"data", png_b64(pic, 10)}}, 96.0, ""},
      {"dpiX 0.001 is absent", {{"data", png_b64(pic, 5669)}, {"dpiX", 0.001}}, 144.0, ""},
      {"missing data", {{"width", 2}}, std::nullopt, "bad_params: missing 'image.data'"},
      {"not an object", Json("abc"), std::nullopt, "bad_params: missing 'image.data'"},
      {"bad base64",
       {{"data", "@@@@"}},
       std::nullopt,
       "bad_params: base64 decode failed: invalid byte 0x40 at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_image_param(c.value, "image");
    if (!c.dpi) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dpi, *c.dpi);
    EXPECT_TRUE(r->image.tight());
  }
  // Raw sizes are compared in 64 bits: 2^31 x 2 x 3 wraps to 0 in 32 bits.
  auto wrap = decode_image_param({{"data", ""}, {"width", 2147483648u}, {"height", 2}}, "image");
  ASSERT_FALSE(wrap);
  EXPECT_EQ(wrap.error().rfind("bad_image: image is neither raw RGB of 2147483648x2x3 bytes", 0),
            0u);
}

TEST(ParseSearchOptions, Table) {
  struct Case {
    const char* what;
    Json params;
    float threshold;
    bool multi;
    bool refused;
  } cases[] = {
      {"absent", Json::object(), 0.8f, false, false},
      {"minSimilarity", {{"options", {{"minSimilarity", 0.95}}}}, 0.95f, false, false},
      {"string options give defaults", {{"options", "fast"}}, 0.8f, false, false},
      {"minSimilarity as text keeps 0.8",
       {{"options", {{"minSimilarity", "0.9"}}}},
       0.8f,
       false,
       false},
      {"allowSizeVariation 1 stays off",
       {{"options", {{"allowSizeVariation", 1}}}},
       0.8f,
       false,
       false},
      {"allowSizeVariation true", {{"options", {{"allowSizeVariation", true}}}}, 0.8f, true, false},
      {"green/pink false accepted",
       {{"options", {{"enableGreenPinkBoxes", false}}}},
       0.8f,
       false,
       false},
      {"require green/pink refused",
       {{"options", {{"requireGreenPinkBoxes", true}}}},
       0,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_search_options(c.params);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind("green_pink_not_supported: nalvor2 dropped", 0), 0u);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->search.threshold, c.threshold);
    EXPECT_EQ(r->search.multi_scale, c.multi);
    EXPECT_EQ(r->search.max_results, 16u);
    EXPECT_EQ(r->search.scale, 1.0f);
  }
}

TEST(RunImageSearch, SearchAreasInHaystackPixels) {
  RgbImage hay = noise(1920, 1080, 5, 4);
  RgbImage corner = copy_subimage(hay, 10, 12, 30, 20);
  struct Case {
    const char* what;
    Json options;
    const RgbImage* pattern;
    std::vector<std::pair<int32_t, int32_t>> hits;
    std::string error;
  } cases[] = {
      {"null area",
       {{"limitSearchArea", true}, {"searchArea", nullptr}},
       &corner,
       {},
       "bad_params: searchArea 0x0 at (0,0) lies fully outside the 1920x1080 image"},
      {"no area",
       {{"limitSearchArea", true}},
       &corner,
       {},
       "bad_params: limitSearchArea set but no searchArea"},
      {"negative corner",
       {{"limitSearchArea", true},
        {"searchArea", {{"x", -50}, {"y", -50}, {"width", 100}, {"height", 100}}}},
       &corner,
       {{10, 12}},
       ""},
      {"strip too narrow",
       {{"limitSearchArea", true},
        {"searchArea", {{"x", 1900}, {"y", 0}, {"width", 100}, {"height", 100}}}},
       &corner,
       {},
       ""},
      {"float members round",
       {{"limitSearchArea", true},
        {"searchArea", {{"x", 9.5}, {"y", 11.5}, {"width", 31.4}, {"height", 21}}}},
       &corner,
       {{10, 12}},
       ""},
      // Sums near the integer limits saturate instead of wrapping into the image.
      {"width near the limit",
       {{"limitSearchArea", true},
        {"searchArea", {{"x", INT64_MAX}, {"y", 0}, {"width", INT64_MAX}, {"height", 10}}}},
       &corner,
       {},
       "bad_params: searchArea 9223372036854775807x10 at (9223372036854775807,0) lies fully "
       "outside the 1920x1080 image"},
      {"x plus width beyond 64 bits",
       {{"limitSearchArea", true},
        {"searchArea", {{"x", 10}, {"y", 0}, {"width", INT64_MAX}, {"height", 1e300}}}},
       &corner,
       {{10, 12}},
       ""},
      {"huge negative x",
       {{"limitSearchArea", true},
        {"searchArea", {{"x", -1e300}, {"y", 0}, {"width", 1e300}, {"height", 50}}}},
       &corner,
       {},
       "bad_params: searchArea 9223372036854775807x50 at (-9223372036854775808,0) lies fully "
       "outside the 1920x1080 image"},
      {"area off unless true",
       {{"limitSearchArea", 1}, {"searchArea", nullptr}},
       &corner,
       {{10, 12}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vision::SearchOptions s;
    s.threshold = 0.99f;
    auto r = run_image_search(hay, 96, *c.pattern, 96, s, c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), c.hits.size());
    for (size_t i = 0; i < r->size(); ++i) {
      EXPECT_EQ((*r)[i].x, c.hits[i].first);
      EXPECT_EQ((*r)[i].y, c.hits[i].second);
    }
  }
}

TEST(RunImageSearch, HighDpiScalesByTheRatioAndIgnoresTinyResolutions) {
  RgbImage hay = noise(400, 300, 8, 6);
  RgbImage pattern = copy_subimage(hay, 100, 60, 60, 40);
  Json options = {{"enableHighDpi", true}};
  vision::SearchOptions s;
  auto r = run_image_search(hay, 144, pattern, 96, s, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(s.scale, 1.5f);
  // A pattern "recorded" at a fraction of a dpi would be looked for millions of times enlarged.
  vision::SearchOptions tiny;
  tiny.threshold = 0.99f;
  auto t = run_image_search(hay, 96, pattern, 1e-6, tiny, options);
  ASSERT_TRUE(t);
  EXPECT_EQ(tiny.scale, 1.0f);
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].x, 100);
  vision::SearchOptions off;
  ASSERT_TRUE(run_image_search(hay, 144, pattern, 96, off, Json{{"enableHighDpi", "yes"}}));
  EXPECT_EQ(off.scale, 1.0f);
}

TEST(ResultRegions, ReadingOrderScoresAndRelativeRects) {
  std::vector<TemplateMatch> hits = {
      {40, 10, 5, 5, 0.85f, 1}, {5, 30, 5, 5, 0.8f, 1}, {90, 10, 5, 5, 0.9f, 1}};
  EXPECT_EQ(sort_region_indices(hits), (std::vector<size_t>{0, 2, 1}));
  Json r = image_search_result_json(hits, std::nullopt);
  EXPECT_EQ(
      json_text(r),
      R"({"containsGreenPinkBoxes":false,"errorCode":0,"regions":[)"
      R"({"matchedRect":{"height":5,"width":5,"x":40,"y":10},"order":0,"score":0.8500000238418579},)"
      R"({"matchedRect":{"height":5,"width":5,"x":5,"y":30},"order":2,"score":0.800000011920929},)"
      R"({"matchedRect":{"height":5,"width":5,"x":90,"y":10},"order":1,"score":0.8999999761581421}]})");
  std::vector<TemplateMatch> ties = {{7, 7, 1, 1, 0.9f, 1}, {7, 7, 1, 1, 0.8f, 1}};
  EXPECT_EQ(sort_region_indices(ties), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(
      json_text(image_search_result_json({}, std::string("/tmp/x.png"))),
      R"({"capturePath":"/tmp/x.png","containsGreenPinkBoxes":false,"errorCode":0,"regions":[]})");

  std::vector<TemplateMatch> anchor = {{100, 200, 30, 15, 0.9f, 1.5f}};
  Json rel = matches_to_regions(anchor, 10, 5, 20, 8, sort_region_indices(anchor));
  EXPECT_EQ(json_text(rel),
            R"([{"anchorRect":{"height":15,"width":30,"x":100,"y":200},)"
            R"("matchedRect":{"height":12.0,"width":30.0,"x":115.0,"y":208.0},"order":0,)"
            R"("score":0.8999999761581421}])");
}

TEST(ApplySearchArea, MovesOnlyNumericCornerMembers) {
  Json o = {{"searchArea", {{"x", 2000}, {"y", "top"}, {"width", 300}}}};
  apply_search_area(o, 1920, 0);
  EXPECT_EQ(json_text(o), R"({"searchArea":{"width":300,"x":80.0,"y":"top"}})");
  Json none = {{"searchArea", 5}};
  apply_search_area(none, 1, 1);
  EXPECT_EQ(none["searchArea"], 5);
}

TEST(CvMethods, ParameterErrorsInTheirOrder) {
  const RgbImage pic = noise(50, 50, 3, 5);
  const std::string b64 = png_b64(pic);
  struct Case {
    const char* method;
    Json params;
    std::string error;
  } cases[] = {
      {"search_image", {{"pattern", {{"data", b64}}}}, "bad_params: missing 'image'"},
      {"search_image", Json::object(), "bad_params: missing 'image'"},
      {"search_image",
       {{"options", {{"requireGreenPinkBoxes", true}}}},
       "green_pink_not_supported"},
      {"search_image", {{"image", {{"data", b64}}}}, "bad_params: missing 'pattern'"},
      {"search_image",
       {{"image", {{"data", b64}}}, {"pattern", {{"width", 1}}}},
       "bad_params: missing 'pattern.data'"},
      {"search_relative", Json::object(), "bad_params: missing 'offset'"},
      {"search_relative", {{"offset", {{"x", 10}}}}, "bad_params: missing numeric 'offset.y'"},
      {"search_relative", {{"offset", 3}}, "bad_params: missing numeric 'offset.x'"},
      {"search_relative",
       {{"offset", {{"x", 10}, {"y", 0}, {"width", 0}, {"height", 5}}}},
       "bad_params: offset.width/height must be positive"},
      {"search_relative",
       {{"offset", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}},
        {"pattern", {{"data", b64}}},
        {"image", nullptr}},
       "bad_params: missing 'image.data'"},
      {"search_desktop", Json::object(), "bad_params: missing 'pattern'"},
      {"wait_for_image", {{"pattern", 1}}, "bad_params: missing 'pattern.data'"},
      {"get_image_info", Json::object(), "bad_params: missing 'content'"},
      {"get_image_info", {{"content", 5}}, "bad_params: missing 'content'"},
      {"get_image_info",
       {{"content", "abc"}},
       "bad_params: base64 decode failed: invalid length 3"},
      {"get_image_info",
       {{"content", base64_encode(std::string_view("BM not a png"))}},
       "bad_image: not a decodable PNG: not a PNG signature"},
      {"Search_Image", Json::object(), "Unknown method: Search_Image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + json_text(c.params).substr(0, 80));
    auto r = cv_dispatch(c.method, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
  }
}

TEST(CvMethods, SearchImageAndImageInfo) {
  const RgbImage pic = noise(50, 50, 3, 5);
  const std::string b64 = png_b64(pic);
  auto r = cv_dispatch("search_image", {{"image", {{"data", b64}}}, {"pattern", {{"data", b64}}}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["regions"].size(), 1u);
  const Json& region = (*r)["regions"][0];
  EXPECT_EQ(region["matchedRect"], Json({{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}));
  EXPECT_NEAR(region["score"].get<double>(), 1.0, 1e-4);
  EXPECT_EQ(region["order"], 0);

  std::vector<uint8_t> rgba(4 * 3 * 2, 200);
  auto png = encode_png(rgba.data(), 3, 2, PngColor::kRgba, std::nullopt);
  ASSERT_TRUE(png);
  auto info = cv_dispatch("get_image_info", {{"content", base64_encode(*png)}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(json_text(*info),
            R"({"bitDepth":32,"color":5,"dpiX":0.0,"dpiY":0.0,"format":1,"height":2,"width":3})");
  auto rgb = cv_dispatch("get_image_info", {{"content", png_b64(pic, 5669)}});
  ASSERT_TRUE(rgb);
  EXPECT_EQ((*rgb)["dpiX"], 144.0);
  EXPECT_EQ((*rgb)["bitDepth"], 24);
  EXPECT_EQ((*rgb)["color"], 4);
}

TEST(CvMethods, LastCaptureBeforeAnyCapture) {
  auto r = cv_dispatch("get_last_capture", Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(json_text(*r), R"({"captureAgeMs":null,"captureId":0,"captureTimeMs":null})");
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

RgbImage screen_png(const char* name) {
  RgbImage pic = screens::load(name);
  EXPECT_FALSE(pic.empty()) << name;
  return pic;
}

using screens::exact_answers;
using screens::textured;

// Outlines of a Chromium form page and screens of xterm, xcalc and Mousepad (bench/screens, made on
// a private Xvfb by make_screens.sh): texture only in a thin border, so the coarse pass cannot tell
// places apart at some grid offsets. Square boxes, fields and panels with borders of 1 to 4 pixels,
// and their round neighbours, whose blended corners are many lone pixels: a rounded panel, its
// corner, radio buttons, check boxes and the round end of the address bar. Each is searched in a
// part of both screens around its place, and in the same part of its own screen turned dark (every
// value inverted, pattern and haystack alike); the answers must be the exact search's, hit for hit
// and bit for bit, and the work must stay within twice that of a textured cut-out of the same size
// on the same haystack (summed directly, as the search used to do it, a 400x300 panel costs
// hundreds of times that).
TEST(FindTemplateOnScreens, OutlinesAnswerAsTheExactSearchInBoundedWork) {
  const RgbImage form = screen_png("chromium-form-xcalc.png");
  const RgbImage desk = screen_png("desktop-xterm-xcalc-mousepad.png");
  ASSERT_EQ(form.width, 1920u);
  ASSERT_EQ(desk.width, 1920u);
  struct Outline {
    const char* what;
    uint32_t x, y, w, h;
    bool on_desk = false;  // cut from the xterm/xcalc/Mousepad screen, else from the form
  } outlines[] = {
      {"16x16 empty box", 309, 569, 16, 16},
      {"200x30 empty field", 104, 566, 200, 30},
      {"400x300 empty panel", 88, 640, 400, 300},
      {"300x120 rounded panel", 504, 624, 300, 120},
      {"251x23 empty name field with margin", 155, 295, 251, 23},
      {"181x23 empty city field with margin", 139, 369, 181, 23},
      {"421x66 empty text area", 105, 443, 421, 66},
      {"17x17 check box with margin", 106, 408, 17, 17},
      {"16x16 corner of the 400x300 panel", 87, 639, 16, 16},
      {"64x24 top edge of the 200x30 field", 150, 560, 64, 24},
      {"24x24 rounded corner of the panel", 502, 622, 24, 24},
      {"40x20 bottom edge of the rounded panel, both corners cut", 780, 730, 40, 20},
      {"13x13 radio button, set", 329, 410, 13, 13},
      {"13x13 radio button, not set", 433, 410, 13, 13},
      {"17x17 radio button with margin", 431, 408, 17, 17},
      {"13x13 check box, not set", 108, 410, 13, 13},
      {"13x31 round end of the address bar", 182, 87, 13, 31},
      {"40x34 corner of the xcalc display (4-pixel border)", 1402, 60, 40, 34, true},
  };
  std::mt19937 rng(5);
  auto dark = [](RgbImage img) {
    for (uint8_t& v : img.pixels) v = uint8_t(255 - v);
    return img;
  };
  for (const Outline& o : outlines) {
    const RgbImage& own = o.on_desk ? desk : form;
    const RgbImage& other = o.on_desk ? form : desk;
    const RgbImage pat = vision::copy_subimage(own, o.x, o.y, o.w, o.h);
    ASSERT_EQ(pat.width, o.w);
    // The place and its neighbours on its screen; the same size of the other screen (its right
    // side: xcalc and Mousepad, or the form's own right half).
    const uint32_t cw = o.w + 240, ch = o.h + 200;
    const uint32_t cx = std::min(o.x > 120 ? o.x - 120 : 0, 1920 - cw),
                   cy = o.y > 100 ? o.y - 100 : 0;
    const RgbImage near = vision::copy_subimage(own, cx, cy, cw, ch);
    const struct {
      const char* what;
      RgbImage hay, pat;
    } hays[] = {{"place on its screen", near, pat},
                {"other screen", vision::copy_subimage(other, 1920 - cw, 40, cw, ch), pat},
                {"place on its screen, dark", dark(near), dark(pat)}};
    for (const auto& h : hays) {
      RgbImage tex;
      for (int i = 0; i < 100000 && tex.empty(); ++i) {
        RgbImage t =
            vision::copy_subimage(desk, rng() % (700 - o.w), rng() % (580 - o.h), o.w, o.h);
        if (textured(t)) tex = std::move(t);
      }
      ASSERT_FALSE(tex.empty());
      for (float threshold : {0.8f, 0.5f}) {
        SCOPED_TRACE(testing::Message()
                     << o.what << " in the " << h.what << " at threshold " << threshold);
        vision::SearchOptions opts;
        opts.threshold = threshold;
        opts.max_results = 16;
        const uint64_t before = vision::search_work_done();
        const std::vector<TemplateMatch> got = vision::find_template(h.hay, h.pat, opts);
        const uint64_t work = vision::search_work_done() - before;
        vision::find_template(h.hay, tex, opts);
        const uint64_t textured_work = vision::search_work_done() - before - work;
        EXPECT_EQ(got, exact_answers(h.hay, h.pat, opts));
        // On its own screen the place is found: the best answer scores as the place does (an edge
        // slid along itself, or a box of another grey, may score the same).
        if (h.what != std::string("other screen")) {
          ASSERT_FALSE(got.empty());
          EXPECT_GE(got[0].score, 0.999f);
        }
        EXPECT_LE(work, 2 * textured_work) << "textured " << textured_work;
      }
    }
  }
}

// Patterns of which the screen holds many near copies: pieces of xterm's text and the form page's
// lines, which recur along the lines and from line to line, searched over the whole 1920x1080
// screen for fifty hits of 0.8. The coarse pass's maps are taken every block, and a place next to a
// better one a block away was dropped, though that one's check window does not reach it; and the
// first few hundred places all lay round a few of the copies. Each of these missed hits of the
// exact search (a 16x16 piece of xterm text found 8 of its 9 hits; a 40x24 piece of the xterm
// screen answered 49 of 50 and one at 0.889 in place of one at 0.924). Every answer must be the
// exact search's, hit for hit.
// Cuts of 160 to 256 px from 1280x720 parts of both screens (text, a listing, form fields), where
// the check windows of a page of text may cost more than the whole map by transforms and read
// their scores from it: every hit, at thresholds 0.8 and 0.6, is a peak of the exact map with its
// direct score to the bit (its 3x3 neighbourhood scored directly), and the cut is found where it
// was cut.
TEST(FindTemplateOnScreens, HitsOfLargeCutsOnSmallScreensArePeaksWithTheirDirectScores) {
  const RgbImage form =
      vision::copy_subimage(screen_png("chromium-form-xcalc.png"), 0, 0, 1280, 720);
  const RgbImage desk =
      vision::copy_subimage(screen_png("desktop-xterm-xcalc-mousepad.png"), 0, 0, 1280, 720);
  struct Case {
    bool on_desk;
    uint32_t side, seed;
  } cases[] = {
      {false, 160, 1}, {false, 192, 2}, {false, 192, 3}, {false, 256, 4},
      {true, 160, 5},  {true, 192, 6},  {true, 256, 7},
  };
  for (const Case& c : cases) {
    const RgbImage& hay = c.on_desk ? desk : form;
    const RgbImage pat = qel::screens::textured_cut(hay, c.side, c.side, c.seed * 7919 + c.side);
    for (float threshold : {0.8f, 0.6f}) {
      SCOPED_TRACE(testing::Message()
                   << c.side << " px cut from the " << (c.on_desk ? "desk" : "form")
                   << " part, seed " << c.seed << ", threshold " << threshold);
      const std::vector<TemplateMatch> hits = vision::match_one_scale(hay, pat, 1.0f, threshold);
      bool found = false;
      for (const TemplateMatch& m : hits) {
        SCOPED_TRACE(testing::Message() << "hit " << m.x << "," << m.y << " " << m.score);
        const uint32_t x0 = uint32_t(std::max(0, m.x - 1)), y0 = uint32_t(std::max(0, m.y - 1));
        const uint32_t x1 = std::min(hay.width - pat.width, uint32_t(m.x) + 1);
        const uint32_t y1 = std::min(hay.height - pat.height, uint32_t(m.y) + 1);
        const vision::ScoreMap around = vision::ncc_score_map(
            vision::copy_subimage(hay, x0, y0, x1 - x0 + pat.width, y1 - y0 + pat.height), pat);
        ASSERT_EQ(around.width, x1 - x0 + 1);
        EXPECT_EQ(around.at(uint32_t(m.x) - x0, uint32_t(m.y) - y0), m.score);
        EXPECT_GE(m.score, threshold);
        for (float v : around.scores) EXPECT_LE(v, m.score);
        found |= m.score == 1.0f &&
                 vision::copy_subimage(hay, uint32_t(m.x), uint32_t(m.y), pat.width, pat.height)
                         .pixels == pat.pixels;
      }
      EXPECT_TRUE(found);
    }
  }
}

TEST(FindTemplateOnScreens, PatternsWithManyNearCopiesAnswerAsTheExactSearch) {
  const RgbImage form = screen_png("chromium-form-xcalc.png");
  const RgbImage desk = screen_png("desktop-xterm-xcalc-mousepad.png");
  struct Case {
    bool on_desk;
    uint32_t w, h, seed;
  } cases[] = {
      {true, 16, 16, 4}, {true, 16, 16, 7},  {true, 16, 16, 8},  {true, 24, 24, 4},
      {true, 24, 24, 9}, {true, 24, 24, 10}, {true, 32, 32, 12}, {true, 40, 24, 5},
      {true, 40, 24, 7}, {false, 24, 24, 8},
  };
  for (const Case& c : cases) {
    const RgbImage& screen = c.on_desk ? desk : form;
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " cut from the "
                                    << (c.on_desk ? "desk" : "form") << " screen, seed " << c.seed);
    const RgbImage pat = qel::screens::textured_cut(screen, c.w, c.h, c.seed * 7919 + c.w);
    vision::SearchOptions opts;
    opts.threshold = 0.8f;
    opts.max_results = 50;
    EXPECT_EQ(vision::find_template(screen, pat, opts), exact_answers(screen, pat, opts));
  }
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Patterns of 192 to 560 pixels cut from the xterm/xcalc/Mousepad screen and the Chromium form
// page, each searched in a part of its screen around its place: textured (xterm text, xcalc's
// buttons, form fields), near-duplicates (lines of a directory listing, one text line apart),
// sparse (a Mousepad page with a few lines), flat (the desktop's background), an outline (an empty
// panel), one place in the haystack's bottom-right corner, and a 512 px cut-out of xterm beside the
// piece of Mousepad it resembles (a second hit of about 0.81, which the search of the whole screen
// missed while it took blocks of 128 px: match_bench compares that search with the exact one). The
// answers must be the exact search's, hit for hit and bit for bit.
TEST(FindTemplateOnScreens, LargePatternsAnswerAsTheExactSearch) {
  const RgbImage form = screen_png("chromium-form-xcalc.png");
  const RgbImage desk = screen_png("desktop-xterm-xcalc-mousepad.png");
  ASSERT_EQ(form.width, 1920u);
  ASSERT_EQ(desk.width, 1920u);
  auto crop = [](const RgbImage& screen, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    x1 = std::min(x1, screen.width);
    y1 = std::min(y1, screen.height);
    return vision::copy_subimage(screen, x0, y0, x1 - x0, y1 - y0);
  };
  // The part of the screen around (x, y, w, h): 80 px left and above and right and below (60 px
  // up and down), or ending with the place when `corner`.
  auto around = [&](const RgbImage& screen, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                    bool corner) {
    const uint32_t x0 = x > 80 ? x - 80 : 0, y0 = y > 60 ? y - 60 : 0;
    return crop(screen, x0, y0, corner ? x + w : x + w + 80, corner ? y + h : y + h + 60);
  };
  // Two parts of the desktop screen side by side, the second's top at the first's.
  auto beside = [](const RgbImage& a, const RgbImage& b) {
    RgbImage out(a.width + b.width, std::max(a.height, b.height));
    for (uint32_t y = 0; y < out.height; ++y) {
      if (y < a.height) std::copy(a.row(y), a.row(y) + size_t(a.width) * 3, out.row(y));
      if (y < b.height)
        std::copy(b.row(y), b.row(y) + size_t(b.width) * 3, out.row(y) + size_t(a.width) * 3);
    }
    return out;
  };
  struct Case {
    const char* what;
    bool on_desk;
    uint32_t x, y, w, h;
    bool corner;
    bool flat = false;  // scores nowhere: no hits
  } cases[] = {
      {"192x192 xterm text", true, 120, 100, 192, 192, false},
      {"256x256 xterm directory listing (lines alike)", true, 21, 53, 256, 256, false},
      {"400x256 xterm directory listing (lines alike)", true, 21, 66, 400, 256, false},
      {"256x320 xcalc buttons, in the corner", true, 1402, 130, 256, 320, true},
      {"384x384 xterm text", true, 144, 70, 384, 384, false},
      {"560x260 Mousepad page with a few lines", true, 905, 590, 560, 260, false},
      {"300x300 desktop background (flat)", true, 560, 700, 300, 300, false, true},
      {"400x300 empty panel (outline)", false, 88, 640, 400, 300, false},
      {"320x280 form fields", false, 100, 280, 320, 280, false},
      {"512x512 xterm text, in the corner", true, 272, 48, 512, 512, true},
  };
  for (const Case& c : cases) {
    const RgbImage& screen = c.on_desk ? desk : form;
    const RgbImage pat = vision::copy_subimage(screen, c.x, c.y, c.w, c.h);
    const RgbImage hay = around(screen, c.x, c.y, c.w, c.h, c.corner);
    for (float threshold : {0.8f, 0.7f}) {
      SCOPED_TRACE(testing::Message() << c.what << " at threshold " << threshold);
      vision::SearchOptions opts;
      opts.threshold = threshold;
      const std::vector<TemplateMatch> got = vision::find_template(hay, pat, opts);
      EXPECT_EQ(got, exact_answers(hay, pat, opts));
      if (c.flat) {
        EXPECT_TRUE(got.empty());
      } else {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].score, 1.0f);
      }
    }
  }
  // The 512 px cut-out beside the part of Mousepad at (1388, 532) that scores about 0.81.
  const RgbImage pat = vision::copy_subimage(desk, 272, 48, 512, 512);
  const RgbImage hay = beside(crop(desk, 252, 28, 804, 580), crop(desk, 1368, 512, 1920, 1064));
  vision::SearchOptions opts;
  const std::vector<TemplateMatch> got = vision::find_template(hay, pat, opts);
  EXPECT_EQ(got, exact_answers(hay, pat, opts));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].x, 552 + 20);
  EXPECT_EQ(got[1].y, 20);
}

// Copies of a cut-out pasted at places of every kind of grid offset into a part of its screen
// score alike (1 at each copy): the search answers them in the exact search's order, row-major on
// equal scores, whatever grid offset the coarse pass saw each of them at. Cut-outs of several
// sizes (blocks of 4 and of 8, a wide one) from both screens.
TEST(FindTemplateOnScreens, CopiesOfEqualScoreAnswerInRowMajorOrder) {
  const RgbImage form = screen_png("chromium-form-xcalc.png");
  const RgbImage desk = screen_png("desktop-xterm-xcalc-mousepad.png");
  struct Case {
    const char* what;
    bool on_desk;
    uint32_t w, h;
  } cases[] = {
      {"24x24 desktop cut-out", true, 24, 24}, {"32x32 desktop cut-out", true, 32, 32},
      {"48x40 desktop cut-out", true, 48, 40}, {"80x30 desktop cut-out", true, 80, 30},
      {"32x32 form cut-out", false, 32, 32},
  };
  // Right of and below one another, at offsets to any grid of 4 or 8 that differ from place to
  // place; the later places in row-major order often at the smaller offsets.
  const uint32_t places[][2] = {{700, 40}, {13, 40},   {301, 41},  {140, 300},
                                {40, 299}, {450, 302}, {603, 420}, {5, 421}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RgbImage& screen = c.on_desk ? desk : form;
    const RgbImage pat = qel::screens::textured_cut(screen, c.w, c.h, c.w * 31 + c.h);
    RgbImage hay = vision::copy_subimage(screen, 0, 0, 800, 500);
    for (const auto& at : places) {
      for (uint32_t y = 0; y < c.h; ++y) {
        std::copy(pat.row(y), pat.row(y) + size_t(c.w) * 3, hay.row(at[1] + y) + size_t(at[0]) * 3);
      }
    }
    vision::SearchOptions opts;
    opts.threshold = 0.95f;
    opts.max_results = 20;
    const std::vector<TemplateMatch> got = vision::find_template(hay, pat, opts);
    EXPECT_EQ(got, exact_answers(hay, pat, opts));
    ASSERT_GE(got.size(), std::size(places));
    for (size_t i = 1; i < got.size(); ++i) {
      if (got[i].score == got[i - 1].score) {
        EXPECT_TRUE(got[i - 1].y < got[i].y ||
                    (got[i - 1].y == got[i].y && got[i - 1].x < got[i].x));
      }
    }
  }
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Textured cut-outs of the xterm/xcalc/Mousepad screen and the Chromium form page (exact, and with
// noise so that many scores lie near the thresholds), searched in a part of their screen, one with
// the place in the haystack's bottom-right corner. The check windows around the coarse pass's
// places give a position up once it cannot reach the threshold; the coarse pass chooses the same
// places for every threshold up to 0.45, and at -1 nothing can be given up, so the hits at those
// thresholds must be hits at -1, in the same order and to the bit. At every threshold each hit
// must be a peak of the whole map with the exact score of its window, also where it lies on the
// edge of its check window. Sizes from 16 to 640 pixels wide: rows of 512 pixels and more are
// bounded by their means and their variation about them.
TEST(FindTemplateOnScreens, CheckWindowsGiveUpOnlyPositionsUnderTheThreshold) {
  const RgbImage form = screen_png("chromium-form-xcalc.png");
  const RgbImage desk = screen_png("desktop-xterm-xcalc-mousepad.png");
  ASSERT_EQ(form.width, 1920u);
  ASSERT_EQ(desk.width, 1920u);
  struct Case {
    const char* screen;
    uint32_t w, h;
    int noise;
    bool corner;
  } cases[] = {
      {"desk", 16, 16, 0, false},
      {"desk", 40, 40, 30, false},
      {"desk", 96, 96, 0, true},
      {"form", 64, 64, 20, false},
      {"form", 120, 48, 0, false},
      {"desk", 160, 160, 40, false},
      {"form", 33, 70, 0, true},
      {"desk", 128, 128, 0, false},
      {"form", 256, 96, 25, false},
      {"desk", 256, 256, 10, true},
      {"form", 320, 140, 0, false},
      {"desk", 200, 200, 60, false},
      {"desk", 480, 64, 15, false},
      // Rows of 512 pixels and more: the bound also takes the remaining rows' means exactly.
      {"desk", 512, 128, 10, false},
      {"form", 640, 90, 20, false},
      {"desk", 560, 300, 0, true},
      {"form", 512, 200, 40, false}};
  std::mt19937 rng(35);
  for (const Case& c : cases) {
    const RgbImage& screen = std::string(c.screen) == "desk" ? desk : form;
    RgbImage pat;
    uint32_t px = 0, py = 0;
    for (int i = 0; i < 100000 && pat.empty(); ++i) {
      px = 40 + rng() % (screen.width - c.w - 80);
      py = 40 + rng() % (screen.height - c.h - 80);
      RgbImage t = vision::copy_subimage(screen, px, py, c.w, c.h);
      if (textured(t)) pat = std::move(t);
    }
    ASSERT_FALSE(pat.empty());
    // About 700 x 500 around the place (larger for patterns of more than 400 x 200), or ending just
    // past it.
    const uint32_t hw = std::min<uint32_t>(std::max<uint32_t>(700, c.w + 300), screen.width);
    const uint32_t hh = std::min<uint32_t>(std::max<uint32_t>(500, c.h + 300), screen.height);
    const uint32_t hx = c.corner ? px + c.w - std::min(hw, px + c.w)
                                 : std::min(px > 300 ? px - 300 : 0, screen.width - hw);
    const uint32_t hy = c.corner ? py + c.h - std::min(hh, py + c.h)
                                 : std::min(py > 200 ? py - 200 : 0, screen.height - hh);
    const RgbImage hay = vision::copy_subimage(screen, hx, hy, c.corner ? px + c.w - hx : hw,
                                               c.corner ? py + c.h - hy : hh);
    for (auto& v : pat.pixels)
      v = uint8_t(std::clamp<int>(int(v) + int(rng() % (2 * c.noise + 1)) - c.noise, 0, 255));
    SCOPED_TRACE(testing::Message()
                 << c.w << "x" << c.h << " cut from the " << c.screen << " screen at (" << px << ","
                 << py << "), noise " << c.noise << (c.corner ? ", in the corner" : ""));
    const std::vector<TemplateMatch> all = vision::match_one_scale(hay, pat, 1.0f, -1.0f);
    ASSERT_FALSE(all.empty());
    // The score of (x, y) and whether no neighbour scores more, from the formula's own map of the
    // place and its neighbours.
    auto full_map_peak = [&](const TemplateMatch& m) {
      const uint32_t x0 = m.x > 0 ? uint32_t(m.x) - 1 : 0, y0 = m.y > 0 ? uint32_t(m.y) - 1 : 0;
      const uint32_t x1 = std::min(hay.width - pat.width, uint32_t(m.x) + 1);
      const uint32_t y1 = std::min(hay.height - pat.height, uint32_t(m.y) + 1);
      const vision::ScoreMap around = vision::ncc_score_map(
          vision::copy_subimage(hay, x0, y0, x1 - x0 + pat.width, y1 - y0 + pat.height), pat);
      const float own = around.at(uint32_t(m.x) - x0, uint32_t(m.y) - y0);
      bool peak = true;
      for (float v : around.scores) peak = peak && v <= own;
      return std::make_pair(own, peak);
    };
    for (float t : {0.3f, 0.38f, 0.45f}) {
      SCOPED_TRACE(testing::Message() << "threshold " << t);
      // Each hit is one of those at -1, to the bit, in the same order, and a peak of the whole map.
      // (At -1 a check window that ends on a slope climbs from below 0.3 to peaks that no window
      // holds, so there are more.)
      const std::vector<TemplateMatch> got = vision::match_one_scale(hay, pat, 1.0f, t);
      size_t at = 0;
      for (const TemplateMatch& m : got) {
        EXPECT_GE(m.score, t);
        while (at < all.size() && !(all[at] == m)) ++at;
        ASSERT_LT(at, all.size()) << "(" << m.x << "," << m.y << ") " << m.score
                                  << " is not a hit at -1 or out of order";
        const auto [own, peak] = full_map_peak(m);
        EXPECT_EQ(own, m.score);
        EXPECT_TRUE(peak) << "at (" << m.x << "," << m.y << ")";
      }
    }
    for (float t : {0.7f, 0.8f, 0.9f, 0.97f}) {
      SCOPED_TRACE(testing::Message() << "threshold " << t);
      for (const TemplateMatch& m : vision::match_one_scale(hay, pat, 1.0f, t)) {
        const RgbImage window =
            vision::copy_subimage(hay, uint32_t(m.x), uint32_t(m.y), pat.width, pat.height);
        EXPECT_GE(m.score, t);
        EXPECT_EQ(m.score, vision::ncc_score_map(window, pat).at(0, 0))
            << "at (" << m.x << "," << m.y << ")";
        // A peak of the whole map, not the slope of a better place outside its check window.
        const auto [own, peak] = full_map_peak(m);
        EXPECT_EQ(own, m.score);
        EXPECT_TRUE(peak) << "at (" << m.x << "," << m.y << ")";
      }
    }
  }
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// The score of every window as the formula gives it, one position at a time: exact integer sums,
// then the pooled variance, the numerator and the quotient in that order, in doubles.
vision::ScoreMap formula_map(const RgbImage& hay, const RgbImage& pat) {
  vision::ScoreMap map;
  map.width = hay.width - pat.width + 1;
  map.height = hay.height - pat.height + 1;
  map.scores.assign(size_t(map.width) * map.height, 0.0f);
  const double n = double(pat.width) * pat.height;
  uint64_t sp[3] = {0, 0, 0}, qp[3] = {0, 0, 0};
  for (uint32_t j = 0; j < pat.height; ++j)
    for (uint32_t i = 0; i < pat.width; ++i)
      for (int c = 0; c < 3; ++c) {
        const uint64_t v = pat.row(j)[3 * i + c];
        sp[c] += v;
        qp[c] += v * v;
      }
  double dp2 = 0;
  for (int c = 0; c < 3; ++c)
    dp2 += std::max(0.0, double(qp[c]) - double(sp[c]) * double(sp[c]) / n);
  const double dp = std::sqrt(dp2);
  if (dp < 1e-6) return map;
  for (uint32_t y = 0; y < map.height; ++y) {
    for (uint32_t x = 0; x < map.width; ++x) {
      uint64_t s[3] = {0, 0, 0}, q[3] = {0, 0, 0}, cross = 0;
      for (uint32_t j = 0; j < pat.height; ++j) {
        const uint8_t* h = hay.row(y + j) + 3 * size_t(x);
        const uint8_t* p = pat.row(j);
        for (uint32_t k = 0; k < 3 * pat.width; ++k) {
          s[k % 3] += h[k];
          q[k % 3] += uint64_t(h[k]) * h[k];
          cross += uint64_t(h[k]) * p[k];
        }
      }
      double v = 0;
      for (int c = 0; c < 3; ++c) {
        const double d = double(q[c]) - double(s[c]) * double(s[c]) / n;
        v += d > 0.0 ? d : 0.0;
      }
      if (v < 1e-12) continue;
      const double num =
          double(cross) - (double(sp[0]) / n * double(s[0]) + double(sp[1]) / n * double(s[1]) +
                           double(sp[2]) / n * double(s[2]));
      map.scores[size_t(y) * map.width + x] =
          float(std::clamp(num / (std::sqrt(v) * dp), -1.0, 1.0));
    }
  }
  return map;
}

// The whole score map, and every peak of the search that scores it whole (small haystacks: the work
// stays under the bound), to the bit against the formula: textured cut-outs, boxes, a rounded
// panel's corner, radio buttons and check boxes, on a part of the form page with flat areas (their
// windows score 0) and the same part turned dark.
TEST(FindTemplateOnScreens, ScoreMapsAreTheFormulaAtEveryPosition) {
  const RgbImage form = screen_png("chromium-form-xcalc.png");
  const RgbImage desk = screen_png("desktop-xterm-xcalc-mousepad.png");
  ASSERT_EQ(form.width, 1920u);
  const struct {
    const char* what;
    const RgbImage* screen;
    uint32_t x, y, w, h;
  } cases[] = {
      {"8x8 textured (xterm text)", &desk, 40, 60, 8, 8},
      {"16x16 textured (xcalc keys)", &desk, 1410, 140, 16, 16},
      {"13x13 radio button, set", &form, 329, 410, 13, 13},
      {"13x13 check box, not set", &form, 108, 410, 13, 13},
      {"16x16 empty box", &form, 309, 569, 16, 16},
      {"24x24 rounded corner of the panel", &form, 502, 622, 24, 24},
      {"60x30 left end of the 200x30 field", &form, 100, 563, 60, 30},
      {"40x20 bottom edge of the rounded panel", &form, 780, 730, 40, 20},
  };
  auto dark = [](RgbImage img) {
    for (uint8_t& v : img.pixels) v = uint8_t(255 - v);
    return img;
  };
  // The radio buttons, the check boxes and the box, with the flat page about them; then the
  // rounded panel's left half.
  const RgbImage parts[] = {vision::copy_subimage(form, 90, 395, 381, 201),
                            vision::copy_subimage(form, 480, 610, 213, 150)};
  for (const auto& c : cases) {
    const RgbImage light = vision::copy_subimage(*c.screen, c.x, c.y, c.w, c.h);
    for (const RgbImage& part : parts) {
      for (bool is_dark : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.what << (is_dark ? ", dark" : "") << " on a "
                                        << part.width << "x" << part.height << " part of the form");
        const RgbImage hay = is_dark ? dark(part) : part;
        const RgbImage pat = is_dark ? dark(light) : light;
        const vision::ScoreMap want = formula_map(hay, pat);
        const vision::ScoreMap got = vision::ncc_score_map(hay, pat);
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        size_t differ = 0;
        for (size_t i = 0; i < want.scores.size(); ++i) differ += got.scores[i] != want.scores[i];
        EXPECT_EQ(differ, 0u) << "of " << want.scores.size();
        for (float t : {-1.0f, 0.5f}) {
          EXPECT_EQ(vision::match_one_scale(hay, pat, 1.0f, t),
                    vision::find_peaks(want, c.w, c.h, t, 0, 0, 1.0f))
              << "threshold " << t;
        }
      }
    }
  }
}

// Large patterns, an eighth of the haystack or more (640x360 parts of both screens): the search
// scores the whole map, and at a threshold of -1 every peak of the map comes back, each with the
// score of the direct sum to the bit. Cut-outs of several sizes and shapes (odd sides, one at the
// part's bottom right corner, a wide strip), a part of the desktop background (a flat pattern
// scores nowhere) and the same parts turned dark. The coarse pass answered only the peaks near the
// few hundred places it checks.
TEST(FindTemplateOnScreens, LargePatternsAnswerEveryPeakOfTheMap) {
  const RgbImage form = screen_png("chromium-form-xcalc.png");
  const RgbImage desk = screen_png("desktop-xterm-xcalc-mousepad.png");
  ASSERT_EQ(desk.width, 1920u);
  const RgbImage desk_part = vision::copy_subimage(desk, 0, 0, 640, 360);
  const RgbImage form_part = vision::copy_subimage(form, 40, 400, 640, 360);
  const RgbImage back_part =
      vision::copy_subimage(desk, 600, 0, 640, 360);  // the xterm's edge, the background
  auto dark = [](RgbImage img) {
    for (uint8_t& v : img.pixels) v = uint8_t(255 - v);
    return img;
  };
  const struct {
    const char* what;
    const RgbImage* hay;
    uint32_t x, y, w, h;
    bool flat = false;
  } cases[] = {
      {"256x256 xterm text", &desk_part, 136, 24, 256, 256},
      {"171x169 xterm listing at the bottom right corner", &desk_part, 640 - 171, 360 - 169, 171,
       169},
      {"500x60 strip of the form", &form_part, 45, 150, 500, 60},
      {"200x150 form fields and panel", &form_part, 40, 125, 200, 150},
      {"190x160 desktop background (flat)", &back_part, 200, 100, 190, 160, true},
  };
  for (const auto& c : cases) {
    for (bool is_dark : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (is_dark ? ", dark" : ""));
      const RgbImage hay = is_dark ? dark(*c.hay) : *c.hay;
      const RgbImage pat = vision::copy_subimage(hay, c.x, c.y, c.w, c.h);
      ASSERT_EQ(pat.width, c.w);
      const std::vector<TemplateMatch> want =
          vision::find_peaks(vision::ncc_score_map(hay, pat), c.w, c.h, -1.0f, 0, 0, 1.0f);
      const std::vector<TemplateMatch> got = vision::match_one_scale(hay, pat, 1.0f, -1.0f);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      if (c.flat) {
        EXPECT_TRUE(std::all_of(got.begin(), got.end(),
                                [](const TemplateMatch& m) { return m.score == 0.0f; }));
        continue;
      }
      const auto best = std::max_element(
          got.begin(), got.end(),
          [](const TemplateMatch& a, const TemplateMatch& b) { return a.score < b.score; });
      ASSERT_NE(best, got.end());
      EXPECT_EQ(best->score, 1.0f);
    }
  }
}

}  // namespace
}  // namespace qel
