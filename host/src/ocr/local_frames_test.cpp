// The local engine on whole displays of X and GTK programs framed by openbox, in its default theme
// with the title font it picks ("arial,sans": Liberation Sans where installed, else DejaVu Sans),
// with each of those named, and with a large bold title font (larger bars and buttons): Mousepad,
// xcalc, xmessage, xedit, xterm, xman, a zenity and a yad dialog shown together. Nothing is read
// on a window's frame but its title's words: not the buttons at the end of the title bar, nor the
// window's icon at its start (xcalc's shaded calculator, xterm's red and blue X, openbox's own on
// xedit, xman's page, the dialogs' own), which the recogniser takes for lone letters, CJK
// characters or short words ("Bo"). What looks like them stays: the single characters and short
// labels of xcalc's keys ("1", "+", "=", "C", "AC"), single characters and short words in a
// terminal ("A", "=", "OK", "X"), menu words, and the titles.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "host/capture.h"
#include "host/modules.h"
#include "ocr/ocr.h"
#include "platform/windows.h"
#include "tests/support/test_display.h"
#include "tests/support/child_program.h"
#include "tests/support/xterm_showing.h"

namespace qel::ocr {
namespace {

namespace fs = std::filesystem;

struct Program {
  std::vector<std::string> argv;
  std::string wm_class;
  std::vector<std::string> shown;  // words of the window's own that must be read in it
  std::string title_word;          // a word of its title that must be read on its bar (when given)
  std::optional<platform::WindowRect> place;  // for a program that takes no geometry
};

// Ends the programs of one theme, also when a check gives up early.
struct Children {
  std::vector<qel::test::ChildProgram> programs;
  void add(pid_t pid) {
    programs.push_back(qel::test::ChildProgram::adopt(pid, qel::test::Ending::kAskFirst));
  }
  // The last started first: the window manager goes after the windows it frames.
  ~Children() {
    for (auto it = programs.rbegin(); it != programs.rend(); ++it) it->end();
  }
};

struct Placed {
  pid_t pid = -1;
  const Program* program = nullptr;
  platform::WindowRect client{}, outer{};
  std::string title;
};

bool centre_in(const Json& rect, const platform::WindowRect& r) {
  const double cx = rect["x"].get<double>() + rect["width"].get<double>() / 2;
  const double cy = rect["y"].get<double>() + rect["height"].get<double>() / 2;
  return cx >= r.x && cy >= r.y && cx < r.x + r.width && cy < r.y + r.height;
}

std::optional<platform::WindowId> framed_window_of_class(const std::string& wm_class) {
  const auto w = platform::make_x11_windows();
  for (platform::WindowId id : w->top_level_windows()) {
    if (w->class_name(id) != wm_class || !w->is_visible(id)) continue;
    auto client = w->window_rect(id);
    auto outer = w->frame_bounds(id);
    // Once openbox has framed it, the frame holds a title bar above the client.
    if (client.ok() && outer.ok() && outer->y < client->y) return id;
  }
  return std::nullopt;
}

// What a failed wait for a framed window saw: each top-level window's class, whether it shows, and
// its client and frame rectangles (a program whose window the window manager never framed, or one
// that never made a window).
std::string describe_top_level_windows() {
  const auto w = platform::make_x11_windows();
  std::ostringstream out;
  for (platform::WindowId id : w->top_level_windows()) {
    out << "  '" << w->class_name(id) << "' " << (w->is_visible(id) ? "visible" : "hidden");
    auto client = w->window_rect(id);
    auto outer = w->frame_bounds(id);
    if (client.ok())
      out << ", client " << client->x << "," << client->y << " " << client->width << "x"
          << client->height;
    if (outer.ok())
      out << ", frame " << outer->x << "," << outer->y << " " << outer->width << "x"
          << outer->height;
    out << "\n";
  }
  return out.str();
}

std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// Where a running process waits: its state, the kernel function it sleeps in and its system call
// (number and arguments), as /proc tells them.
std::string waits_in(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = read_proc(dir + "/stat");
  const size_t close = stat.rfind(')');
  const std::string state =
      close == std::string::npos || close + 2 >= stat.size() ? "?" : stat.substr(close + 2, 1);
  return read_proc(dir + "/comm") + " " + std::to_string(pid) + " state " + state + ", waits in '" +
         read_proc(dir + "/wchan") + "', system call " + read_proc(dir + "/syscall");
}

// Whether a started program still runs (and where it and its children wait), or how it ended.
std::string process_state(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) {
    std::string out = "the program still runs: " + waits_in(pid);
    std::istringstream kids(
        read_proc("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t kid; kids >> kid;) out += "; its child " + waits_in(kid);
    return out;
  }
  if (r != pid) return "the program's state is unknown";
  return "the program " + qel::test::how_it_ended(status);
}

// The windows below `w` that have a class, and below them one level more (a window manager's
// frames hold their clients).
void describe_windows_below(Display* d, Window w, int depth, std::ostringstream& out) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    XClassHint hint{};
    if (XGetClassHint(d, kids[i], &hint)) {
      XWindowAttributes attrs{};
      XGetWindowAttributes(d, kids[i], &attrs);
      out << "  " << std::string(size_t(depth) * 2, ' ') << "'"
          << (hint.res_class ? hint.res_class : "") << "' 0x" << std::hex << kids[i] << std::dec
          << (attrs.map_state == IsViewable ? " mapped" : " not mapped") << "\n";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (depth < 1) describe_windows_below(d, kids[i], depth + 1, out);
  }
  if (kids) XFree(kids);
}

// Every window on the display with a class, managed or not.
std::string describe_all_windows() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "  (the display could not be opened)\n";
  std::ostringstream out;
  describe_windows_below(d, DefaultRootWindow(d), 0, out);
  XCloseDisplay(d);
  return out.str();
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The runs of letters and digits of a text, lower case.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : lower(text)) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      out.back() += c;
    else if (!out.back().empty())
      out.emplace_back();
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// Whether `a` becomes `b` by one letter left out, added or changed.
bool one_edit_apart(const std::string& a, const std::string& b) {
  if (a.size() > b.size()) return one_edit_apart(b, a);
  if (b.size() - a.size() > 1) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (a.size() == b.size())
    return a.substr(i + 1) == b.substr(std::min(b.size(), i + 1)) && i < a.size();
  return a.substr(i) == b.substr(i + 1);
}

// Whether the word is made of the title's words: a title word misread in its case ("Xmessage"
// for "xmessage"), by one letter ("Untiled" for "Untitled", four letters or more) or run into the
// next ("1-Mousepad" of "Untitled 1 - Mousepad") is a misreading of the title, not a word made up
// from the frame.
bool of_title(const std::string& word, const std::string& title) {
  // A title's own word as written, a sign included ("-" of "Untitled 1 - Mousepad").
  std::istringstream written(title);
  for (std::string w; written >> w;)
    if (w == word) return true;
  const std::vector<std::string> title_words = pieces(title), own = pieces(word);
  return !own.empty() && std::all_of(own.begin(), own.end(), [&](const std::string& p) {
    return std::any_of(title_words.begin(), title_words.end(), [&](const std::string& t) {
      return p == t || (t.size() >= 4 && one_edit_apart(p, t));
    });
  });
}

Json read_display() {
  auto cap = capture_display_gdi(std::nullopt);
  if (!cap) throw std::runtime_error("capture: " + cap.error());
  auto r = ocr_pixels_op(Json{{"engine", "ocrs"}}, cap->image);
  if (!r) throw std::runtime_error("local engine: " + r.error());
  return *r;
}

TEST(LocalEngineFrames, NothingButTitlesIsReadOnWindowFramesInSeveralThemes) {
  const auto& display = qel::test::TestDisplay::shared({.width = 1920, .height = 1080});
  setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  ASSERT_EQ(display.run({"xsetroot", "-solid", "#2b303b"}), 0);
  const std::string bold_title =
      "<font place=\"ActiveWindow\"><name>DejaVu "
      "Sans</name><size>11</size><weight>Bold</weight></font>"
      "<font place=\"InactiveWindow\"><name>DejaVu "
      "Sans</name><size>11</size><weight>Bold</weight></font>";
  auto title_font = [](const std::string& name) {
    return "<font place=\"ActiveWindow\"><name>" + name +
           "</name></font><font place=\"InactiveWindow\"><name>" + name + "</name></font>";
  };
  const std::pair<const char*, std::string> themes[] = {
      {"default theme", ""},
      {"default theme, 11 pt bold title", bold_title},
      {"default theme, DejaVu Sans title", title_font("DejaVu Sans")},
      {"default theme, Liberation Sans title", title_font("Liberation Sans")},
  };
  const fs::path memo = display.home() / "memo.txt";
  std::ofstream(memo) << "Meeting at 10:30 in room B-12.\n";
  const Program programs[] = {
      {{"mousepad", "--disable-server"},
       "Mousepad",
       {"File", "Edit", "Search"},
       "Mousepad",
       platform::WindowRect{1100, 80, 640, 320}},
      {{"xcalc", "-geometry", "+60+60"},
       "XCalc",
       {"1", "+", "=", "C", "AC", "7", "sin"},
       "",
       std::nullopt},
      {{"xmessage", "-geometry", "+420+60", "-buttons", "OK,Cancel",
        "Unsaved changes will be lost."},
       "Xmessage",
       {"Unsaved", "changes"},
       "",
       std::nullopt},
      {{"xedit", "-geometry", "600x260+420+300", memo.string()}, "Xedit", {}, "", std::nullopt},
      {{"xterm", "-fa", "DejaVu Sans Mono", "-fs", "12", "-bg", "#101010", "-fg", "#d8d8d8",
        "-geometry", "48x6+60+640", "-T", "build status", "-e", "sh", "-c",
        "stty -echo; printf 'step A of 3 = done OK X 1\\n'; exec cat"},
       "XTerm",
       {"step", "A", "3", "=", "OK", "X", "1"},
       "status",
       std::nullopt},
      {{"xman", "-geometry", "+1100+480"}, "Xman", {"Help", "Quit"}, "", std::nullopt},
      {{"zenity", "--info", "--width", "360", "--title", "Zenity notice", "--text",
        "Backup finished"},
       "Zenity",
       {"Backup", "finished"},
       "notice",
       platform::WindowRect{1400, 480, 360, 140}},
      {{"yad", "--width", "380", "--title", "Yad question", "--text", "Remove the old files?"},
       "Yad",
       {"Remove", "old"},
       "question",
       platform::WindowRect{1100, 760, 380, 160}},
  };
  const auto windows = platform::make_x11_windows();
  for (const auto& [theme, theme_xml] : themes) {
    SCOPED_TRACE(theme);
    const fs::path rc = display.home() / "openbox-theme-rc.xml";
    std::ofstream(rc) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                         "  <theme>"
                      << theme_xml
                      << "<animateIconify>no</animateIconify></theme>\n"
                         "</openbox_config>\n";
    Children children;
    children.add(qel::test::spawn({"openbox", "--sm-disable", "--config-file", rc.string()}));
    // One after another, each settled at its place before the next opens over it.
    std::vector<Placed> placed;
    for (const Program& p : programs) {
      const size_t n = p.argv.size();
      if (p.argv[0] == "xterm" && n > 4 && p.argv[n - 4] == "-e" && p.argv[n - 3] == "sh" &&
          p.argv[n - 2] == "-c" && p.argv[n - 1].rfind("; ") != std::string::npos) {
        // A terminal whose shell has not shown its text within 15 s is started again; its
        // script's last command keeps it open.
        const std::string& script = p.argv[n - 1];
        const size_t last = script.rfind("; ");
        children.programs.push_back(
            qel::test::xterm_showing({p.argv.begin() + 1, p.argv.end() - 4}, script.substr(0, last),
                                     qel::test::Ending::kAskFirst, script.substr(last + 2)));
        placed.push_back(Placed{children.programs.back().pid(), &p, {}, {}, {}});
      } else {
        placed.push_back(Placed{qel::test::spawn(p.argv), &p, {}, {}, {}});
        children.add(placed.back().pid);
      }
      Placed& s = placed.back();
      std::optional<platform::WindowId> id;
      ASSERT_TRUE(qel::test::wait_until(
          [&] { return (id = framed_window_of_class(p.wm_class)).has_value(); },
          std::chrono::seconds(60)))
          << "no framed " << p.wm_class << " window; " << process_state(s.pid)
          << "; the top-level windows:\n"
          << describe_top_level_windows() << "every window with a class:\n"
          << describe_all_windows();
      windows->wait_until_settled(*id);
      if (p.place) {
        ASSERT_TRUE(windows->move_resize(*id, *p.place).ok());
        windows->wait_until_settled(*id);
      }
      auto client = windows->window_rect(*id);
      auto outer = windows->frame_bounds(*id);
      ASSERT_TRUE(client.ok() && outer.ok());
      s.client = *client;
      s.outer = *outer;
      s.title = windows->title(*id);
    }
    // Read once every window shows its words (each program draws in its own time).
    Json reading;
    std::string missed;
    qel::test::wait_until(
        [&] {
          reading = read_display();
          missed.clear();
          for (const Placed& s : placed)
            for (const std::string& word : s.program->shown) {
              bool found = false;
              for (const auto& line : reading["lines"])
                for (const auto& w : line["words"])
                  found = found || (w["text"] == word && centre_in(w["rect"], s.client));
              if (!found) missed += " '" + word + "' (" + s.program->wm_class + ")";
            }
          return missed.empty();
        },
        std::chrono::seconds(40));
    EXPECT_EQ(missed, "") << "words of the windows not read:\n"
                          << reading["text"].get<std::string>();
    std::string junk;
    for (const Placed& s : placed) {
      for (const auto& line : reading["lines"])
        for (const auto& w : line["words"]) {
          if (!centre_in(w["rect"], s.outer) || centre_in(w["rect"], s.client)) continue;
          const std::string text = w["text"].get<std::string>();
          if (of_title(text, s.title)) continue;
          junk += " '" + text + "' (" + s.program->wm_class + " at " + w["rect"].dump() + ")";
        }
    }
    EXPECT_EQ(junk, "") << "read on window frames";
    for (const Placed& s : placed) {
      if (s.program->title_word.empty()) continue;
      const platform::WindowRect bar{s.outer.x, s.outer.y, s.outer.width, s.client.y - s.outer.y};
      bool read = false;
      for (const auto& line : reading["lines"])
        for (const auto& w : line["words"])
          read = read || (lower(w["text"].get<std::string>()).find(lower(s.program->title_word)) !=
                              std::string::npos &&
                          centre_in(w["rect"], bar));
      EXPECT_TRUE(read) << "the title word '" << s.program->title_word << "' of " << s.title
                        << " is not read on its bar";
    }
  }
}

}  // namespace
}  // namespace qel::ocr
