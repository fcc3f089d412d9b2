// The text wait on whole 1920x1080 displays showing web pages as Debian's Chromium renders them
// (forms with coloured buttons and input boxes, a dashboard, docs with punctuation; light and
// dark): for a table of patterns taken from what the engines read there (labels that only the
// local engine reads, other words, wildcards, two-word lines, words with signs), one pass of the
// default wait finds every pattern that a whole reading by either engine matches, at its place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "host/capture.h"
#include "host/modules.h"
#include "ocr/ocr.h"
#include "ocr/test_text_image.h"
#include "tests/support/probe_window.h"
#include "tests/support/source_tree.h"
#include "tests/support/test_display.h"
#include "tests/support/temp_folder.h"

namespace qel::ocr {
namespace {

namespace fs = std::filesystem;

constexpr int kPageX = 380, kPageY = 190;

class TextWaitPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qel::test::TestDisplay::shared({.width = 1920, .height = 1080});
    setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
    dir_ = new qel::test::TempFolder("qel-ocr-wait");
  }
  static void TearDownTestSuite() { delete dir_; }
  static qel::test::TempFolder* dir_;
};
qel::test::TempFolder* TextWaitPages::dir_ = nullptr;

struct Rect4 {
  double x, y, w, h;
};
Rect4 rect_of(const Json& r) {
  return Rect4{r["x"].get<double>(), r["y"].get<double>(), r["width"].get<double>(),
               r["height"].get<double>()};
}
bool overlap(const Rect4& a, const Rect4& b) {
  return std::min(a.x + a.w, b.x + b.w) > std::max(a.x, b.x) &&
         std::min(a.y + a.h, b.y + b.h) > std::max(a.y, b.y);
}

bool plain_word(const std::string& w) {
  return std::all_of(w.begin(), w.end(),
                     [](unsigned char c) { return std::isalnum(c) || c >= 0x80; });
}

// Words of a reading, by text, with their boxes (screen pixels).
std::vector<std::pair<std::string, Rect4>> words_of(const Json& reading) {
  std::vector<std::pair<std::string, Rect4>> out;
  for (const auto& line : reading["lines"])
    for (const auto& w : line["words"])
      out.emplace_back(w["text"].get<std::string>(), rect_of(w["rect"]));
  return out;
}

// Whether a reading's words hold `t` on `at`.
bool read_by(const std::vector<std::pair<std::string, Rect4>>& words, const std::string& t,
             const Rect4& at) {
  return std::any_of(words.begin(), words.end(),
                     [&](const auto& w) { return w.first == t && overlap(w.second, at); });
}

// One page shown on the display as a window of its own, and what both engines read of the whole
// display.
struct ShownPage {
  struct Shown {
    std::string text;
    Rect4 at;
  };
  std::vector<Shown> shown;
  RgbImage picture;
  std::unique_ptr<qel::test::ProbeWindow> probe;
  Json system, local;
  size_t only_local = 0;  // shown words that the local engine reads and the system engine does not
};

// Labels on buttons of ten colours, 11 to 18 px, regular and bold (some of them only the local
// engine reads), or a page that Chromium rendered.
void show_page(const std::string& name, const fs::path& dir, ShownPage& p) {
  using Shown = ShownPage::Shown;
  auto& shown = p.shown;
  auto& picture = p.picture;
  if (name == "buttons") {
    ocr::testing::TextCanvas c(1280, 720, 0xf4f4f5);
    const uint32_t colours[] = {0x3d7be0, 0xe11d48, 0x16a34a, 0xf59e0b, 0x7c3aed,
                                0x0f766e, 0x64748b, 0xec4899, 0x22d3ee, 0x1e293b};
    const char* labels[] = {"Checkout", "Publish",   "Approve",  "Retry",   "Merge",
                            "Deploy",   "Subscribe", "Continue", "Confirm", "Submit",
                            "Renew",    "Upgrade",   "Register", "Connect", "Install",
                            "Launch",   "Restore",   "Accept",   "Decline", "Forward"};
    int k = 0;
    for (int row = 0; row < 10; ++row)
      for (int col = 0; col < 6; ++col, ++k) {
        const int x = 20 + col * 205, y = 20 + row * 68, size = 11 + (col + row) % 8;
        const uint32_t bg = colours[(row + col) % 10];
        c.fill_rect(x, y, 180, 44, bg);
        c.draw_text(x + 14, y + 20 - size / 2, labels[k % 20] + std::to_string(k), size,
                    bg == 0xf59e0b || bg == 0x22d3ee ? 0x111111 : 0xffffff, (row + col) % 3 == 0);
      }
    picture = c.image();
    for (const auto& w : c.words())
      shown.push_back(Shown{w.text, Rect4{double(w.x + kPageX), double(w.y + kPageY),
                                          double(w.width), double(w.height)}});
  } else {
    // Rendered when first shown: each page's test is a process of its own.
    const fs::path png = dir / (name + "-1280x720.png");
    if (!fs::exists(png)) {
      std::string spec = name;
      std::replace(spec.begin(), spec.end(), '-', ':');
      const std::string cmd = "'" + (qel::test::ocr_screen_pages() / "render.sh").string() + "' '" +
                              dir.string() + "' " + spec + ":1280x720:1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::ifstream in(png, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    auto page = decode_picture(bytes.data(), bytes.size());
    ASSERT_TRUE(page.ok()) << png << ": " << page.error();
    picture = std::move(*page);
    std::ifstream tsv(dir / (name + "-1280x720.tsv"));
    for (std::string row; std::getline(tsv, row);) {
      std::vector<std::string> f;
      std::stringstream cells(row);
      for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
      if (f.size() < 5) continue;
      shown.push_back(Shown{f[0], Rect4{std::stod(f[1]) + kPageX, std::stod(f[2]) + kPageY,
                                        std::stod(f[3]), std::stod(f[4])}});
    }
  }
  ASSERT_FALSE(shown.empty());
  p.probe = std::make_unique<qel::test::ProbeWindow>(qel::test::ProbeOptions{
      .x = kPageX, .y = kPageY, .width = int(picture.width), .height = int(picture.height)});
  p.probe->show_rgb(picture.pixels, int(picture.width), int(picture.height));
  forget_system_ocr_readings();
  forget_local_ocr_readings();
  forget_text_find_readings();
  auto cap = capture_display_gdi(std::nullopt);
  ASSERT_TRUE(cap.ok()) << cap.error();
  ASSERT_EQ(cap->display.x, 0);
  auto system = ocr_pixels_op(Json::object(), cap->image);
  auto local = ocr_pixels_op(Json{{"engine", "ocrs"}}, cap->image);
  ASSERT_TRUE(system.ok() && local.ok());
  p.system = std::move(*system);
  p.local = std::move(*local);
  const auto system_words = words_of(p.system), local_words = words_of(p.local);
  for (const auto& [t, at] : shown)
    if (read_by(local_words, t, at) && !read_by(system_words, t, at)) ++p.only_local;
}

const char* const kPages[] = {"form-light", "form-dark", "dashboard-dark", "docs-dark", "buttons"};

// Each page is a test of its own: a page's waits read the whole display many times, which a busy
// machine stretches to minutes.
class TextWaitPage : public TextWaitPages, public ::testing::WithParamInterface<std::string> {};

TEST_P(TextWaitPage, OnePassFindsWhatAWholeReadingByEitherEngineFinds) {
  const std::string name = GetParam();
  ShownPage p;
  ASSERT_NO_FATAL_FAILURE(show_page(name, dir_->path(), p));
  const auto& shown = p.shown;
  const Json* system = &p.system;
  const Json* local = &p.local;
  const auto system_words = words_of(*system), local_words = words_of(*local);
  // The patterns: every shown word that only the local engine reads, words with signs and every
  // third other word read; wildcards of the local engine's words; pairs of shown words in a row.
  struct Case {
    std::string pattern;
    Rect4 at;
  };
  std::vector<Case> cases;
  std::set<std::string> seen;
  auto add = [&](const std::string& pattern, const Rect4& at) {
    if (pattern.size() >= 2 && seen.insert(pattern).second) cases.push_back(Case{pattern, at});
  };
  size_t n = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto& [t, at] = shown[i];
    const bool by_system = read_by(system_words, t, at), by_local = read_by(local_words, t, at);
    if (by_local && !by_system) {
      add(t, at);
      if (plain_word(t) && t.size() >= 4) {
        add(t.substr(0, 3) + "*", at);
        add(t.substr(0, 1) + "?" + t.substr(2), at);
      }
    } else if (by_system || by_local) {
      if (!plain_word(t) || n++ % 3 == 0) add(t, at);
    }
    if (i + 1 < shown.size() && i % 2 == 0) {
      const Rect4& next = shown[i + 1].at;
      if (std::abs(next.y - at.y) < at.h / 2 && next.x > at.x && next.x - (at.x + at.w) < 3 * at.h)
        add(t + " " + shown[i + 1].text, at);
    }
  }
  size_t checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern '" + c.pattern + "'");
    // Only the cases that a pass reading the whole display with both engines finds on the word.
    Json expected = match_ocr_text(*system, c.pattern, false, 0, 0);
    if (expected.empty()) expected = match_ocr_text(*local, c.pattern, false, 0, 0);
    if (!std::any_of(expected.begin(), expected.end(),
                     [&](const Json& e) { return overlap(rect_of(e["rect"]), c.at); }))
      continue;
    ++checked;
    auto r = ocr_dispatch("wait_for_text", Json{{"text", c.pattern}, {"timeoutMs", 0}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE((*r)["found"].get<bool>()) << "expected at " << expected.dump();
    const Json& got = (*r)["matches"];
    EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                            [&](const Json& g) { return overlap(rect_of(g["rect"]), c.at); }))
        << "found " << got.dump() << ", expected " << expected.dump();
  }
  std::printf("%s: %zu cases checked, %zu words only the local engine reads\n", name.c_str(),
              checked, p.only_local);
  EXPECT_GE(checked, 20u);
}

INSTANTIATE_TEST_SUITE_P(Pages, TextWaitPage,
                         ::testing::ValuesIn(std::vector<std::string>(std::begin(kPages),
                                                                      std::end(kPages))),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// The pages hold words that only the local engine reads: what the pass's second reading must
// add. The system engine reads some pages whole, so they are counted over all the pages.
TEST_F(TextWaitPages, SomeWordsOfThePagesOnlyTheLocalEngineReads) {
  size_t only_local_on_all = 0;
  for (const char* name : kPages) {
    SCOPED_TRACE(name);
    ShownPage p;
    ASSERT_NO_FATAL_FAILURE(show_page(name, dir_->path(), p));
    only_local_on_all += p.only_local;
  }
  EXPECT_GT(only_local_on_all, 0u) << "no word of the pages is read by the local engine alone";
}

}  // namespace
}  // namespace qel::ocr
