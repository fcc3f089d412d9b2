#include "ocr/test_desktop_scene.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "host/capture.h"
#include "ocr/ocr.h"
#include "platform/input.h"
#include "tests/support/test_display.h"
#include "tests/support/xterm_showing.h"
#include "vision/rgb_image.h"

namespace qel::ocr::testing {

namespace {

constexpr const char* kDesktopColour = "#1d2330";

const std::vector<std::string> kTerminalLines{
    "READY-42",
    "The quick brown fox jumps over the lazy dog",
    "status: build 1234 passed in 56 seconds",
    "Copying files to backup volume",
};
const std::vector<std::string> kEditorLines{
    "Meeting notes for Tuesday",
    "Budget review moved to Thursday afternoon",
    "Version 2.4.1 released today",
    "Please send the report before Friday",
};

struct Placement {
  const char* name;
  const char* wm_class;
  platform::WindowRect rect;
  const std::vector<std::string>* lines;
};
const Placement kPlacements[] = {
    {"terminal", "XTerm", {60, 90, 820, 420}, &kTerminalLines},
    {"editor", "Mousepad", {980, 90, 820, 520}, &kEditorLines},
};

std::optional<platform::WindowId> window_of_class(const std::string& wm_class) {
  const auto w = platform::make_x11_windows();
  for (platform::WindowId id : w->top_level_windows())
    if (w->class_name(id) == wm_class && w->is_visible(id)) return id;
  return std::nullopt;
}

RgbImage grab() {
  auto cap = capture_display_gdi(std::nullopt);
  if (!cap) throw std::runtime_error("capture: " + cap.error());
  return std::move(cap->image);
}

// Until two captures a little apart are the same (the programs have drawn what they were sent);
// the cursor's blink, if any, is given up after the bound.
void wait_still() {
  RgbImage last = grab();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int same = 0;
  while (std::chrono::steady_clock::now() < until && same < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    RgbImage now = grab();
    same = now.pixels == last.pixels ? same + 1 : 0;
    last = std::move(now);
  }
}

// The pixels of `rect` on the display as it is now.
RgbImage area_shown(const platform::WindowRect& rect) {
  return vision::copy_subimage(grab(), uint32_t(rect.x), uint32_t(rect.y), uint32_t(rect.width),
                               uint32_t(rect.height));
}

// How wide the columns are in which two pictures of one size differ (0 when they are the same).
uint32_t changed_span(const RgbImage& a, const RgbImage& b) {
  uint32_t first = a.width, last = 0;
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = 0; x < a.width; ++x)
      if (!std::equal(a.row(y) + x * 3, a.row(y) + x * 3 + 3, b.row(y) + x * 3))
        first = std::min(first, x), last = std::max(last, x);
  return first <= last ? last - first + 1 : 0;
}

// Until the window's area differs from `before` over more columns than a text cursor takes (the
// editor's caret blinks, the terminal's block fills once it has the focus) and then holds still
// as wait_still does: a program starved of the cores on a loaded machine draws what it was typed
// late, and a screen that merely holds still before then has not shown it yet.
void wait_drawn(const platform::WindowRect& rect, const RgbImage& before) {
  constexpr uint32_t kWiderThanACursor = 32;
  if (!qel::test::wait_until(
          [&] { return changed_span(area_shown(rect), before) > kWiderThanACursor; },
          std::chrono::seconds(30)))
    throw std::runtime_error("the typed line was not drawn");
  wait_still();
}

void type_into(platform::WindowId id, const platform::WindowRect& rect, const std::string& text) {
  const auto w = platform::make_x11_windows();
  if (auto r = w->activate(id); !r) throw std::runtime_error("activate: " + r.error());
  if (!qel::test::wait_until([&] { return w->foreground() == id; }, std::chrono::seconds(10)))
    throw std::runtime_error("the window did not become active");
  auto synth = input::make_x11_synthesizer();
  if (!synth) throw std::runtime_error("XTest: " + synth.error());
  // A click inside the text area: the editor places its caret there, the terminal takes focus.
  if (auto r = (*synth)->move_to({rect.x + rect.width / 2, rect.y + rect.height - 20}); !r)
    throw std::runtime_error("move: " + r.error());
  if (auto r = (*synth)->button(input::MouseButton::Left, true); !r)
    throw std::runtime_error(r.error());
  if (auto r = (*synth)->button(input::MouseButton::Left, false); !r)
    throw std::runtime_error(r.error());
  std::vector<input::TypedUnit> units;
  for (char32_t c : utf8_to_u32(text))
    units.push_back(c == U'\n' ? input::Key::of(input::NamedKey::Return) : input::Key::of_char(c));
  if (auto r = (*synth)->type(units); !r) throw std::runtime_error("type: " + r.error());
}

std::string trim_punctuation(const std::string& word) {
  std::u32string t = utf8_to_u32(word);
  auto alnum = [](char32_t c) { return c < 128 ? std::isalnum(int(c)) != 0 : true; };
  while (!t.empty() && !alnum(t.back())) t.pop_back();
  while (!t.empty() && !alnum(t.front())) t.erase(t.begin());
  return u32_to_utf8(t);
}

}  // namespace

DesktopScene::DesktopScene() {
  if (std::system((std::string("xsetroot -solid '") + kDesktopColour + "'").c_str()) != 0)
    throw std::runtime_error("xsetroot failed");
  // The terminal shows only what cat writes back, once per typed line.
  children_.push_back(qel::test::xterm_showing({"-fa", "DejaVu Sans Mono", "-fs", "13"},
                                               "stty -echo", qel::test::Ending::kAskFirst,
                                               "exec cat"));
  children_.emplace_back(std::vector<std::string>{"mousepad", "--disable-server"},
                         qel::test::Ending::kAskFirst);
  const auto windows = platform::make_x11_windows();
  for (const Placement& p : kPlacements) {
    std::optional<platform::WindowId> id;
    qel::test::wait_until([&] { return (id = window_of_class(p.wm_class)).has_value(); },
                          std::chrono::seconds(20));
    if (!id) throw std::runtime_error(std::string("no ") + p.wm_class + " window appeared");
    if (auto r = windows->move_resize(*id, p.rect); !r)
      throw std::runtime_error(std::string("move_resize ") + p.wm_class + ": " + r.error());
    auto rect = windows->window_rect(*id);
    if (!rect) throw std::runtime_error("window_rect: " + rect.error());
    windows_.push_back(SceneWindow{p.name, *rect, {}});
  }
  // Both programs drawn at their places before the first key.
  wait_still();
  for (const Placement& p : kPlacements) {
    for (const std::string& line : *p.lines) type_line(p.name, line);
  }
}

DesktopScene::~DesktopScene() = default;

const SceneWindow& DesktopScene::window(const std::string& name) const {
  for (const auto& w : windows_)
    if (w.name == name) return w;
  throw std::runtime_error("no scene window " + name);
}

void DesktopScene::type_line(const std::string& name, const std::string& line, bool still) {
  const char* wm_class = name == "terminal" ? "XTerm" : "Mousepad";
  auto id = window_of_class(wm_class);
  if (!id) throw std::runtime_error(std::string("no ") + wm_class + " window");
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const SceneWindow& w) { return w.name == name; });
  if (it == windows_.end()) throw std::runtime_error("no scene window " + name);
  const RgbImage before = area_shown(it->rect);
  type_into(*id, it->rect, line + "\n");
  it->lines.push_back(line);
  if (still) wait_drawn(it->rect, before);
}

RgbImage DesktopScene::screenshot() { return grab(); }

std::vector<std::string> expected_words(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      std::string w = trim_punctuation(line.substr(start, end - start));
      if (!w.empty()) out.push_back(w);
      start = end + 1;
    }
  }
  return out;
}

size_t words_read(const Json& result, const std::vector<std::string>& expected,
                  const platform::WindowRect& area, std::vector<std::string>* missed) {
  std::vector<std::string> seen;
  for (const auto& line : result["lines"]) {
    for (const auto& w : line["words"]) {
      const Json& r = w["rect"];
      double cx = r["x"].get<double>() + r["width"].get<double>() / 2;
      double cy = r["y"].get<double>() + r["height"].get<double>() / 2;
      if (cx < area.x || cy < area.y || cx > area.x + area.width || cy > area.y + area.height)
        continue;
      seen.push_back(trim_punctuation(w["text"].get<std::string>()));
    }
  }
  size_t n = 0;
  for (const auto& e : expected) {
    auto it = std::find(seen.begin(), seen.end(), e);
    if (it != seen.end()) {
      ++n;
      seen.erase(it);
    } else if (missed) {
      missed->push_back(e);
    }
  }
  return n;
}

}  // namespace qel::ocr::testing
