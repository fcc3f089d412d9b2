// Text recognition scored on a set of real screens nobody tuned for, per engine and against the
// `tesseract` command (psm 3) on the same PNGs:
//  - web pages rendered by Debian's Chromium (bench/ocr_screens: a settings form with coloured
//    buttons, input boxes, pills and bars; a dashboard with a table; mail; docs; lines in several
//    fonts and sizes), light and dark, at 1280x720, 1920x1080 and 2560x1440 (HiDPI, scale 1.5);
//    each word's box comes from the page itself (boxes.js); one page of big glyphs (a pixel
//    font at six sizes, bold and regular headings up to 72 px);
//  - X programs on a private 1920x1080 display with openbox: xmessage with four buttons, xcalc,
//    xedit, xman, dark xterms at 9 and 16 pt and in the bitmap fonts 10x20 and 12x24, xmessage in
//    the small fixed fonts (one of them reverse video), xcalc's keys in a bold font, xmore in a
//    proportional bitmap face, the words known, each inside its window;
//  - real crops of the dinosaur game's score, enlarged 1-4x pixel by pixel as a macro reads it.
// A held-out set of the same classes (bench/ocr_screens/heldout-*.html, the x-heldout screens:
// other words, places, bitmap fonts and openbox themes), which no mend of the engines was tuned
// on, is scored in a table of its own.
// A word counts when a read word has exactly its text and lies on it. Also counted: the labels of
// coloured controls and input boxes, and junk words read on window frames (title bars, borders,
// except the title's own words).
//
//   scripts/bench runs it; alone: build-bench/host/ocr_screen_set_bench [--verbose]
//   [--engines=system,local,cli] [screen name filter]
//   QEL_OCR_SCREENS=DIR reuses pages rendered before by bench/ocr_screens/render.sh DIR;
//   QEL_OCR_KEEP_SCREENS=1 keeps the screenshots of the X programs to look at.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "host/capture.h"
#include "host/modules.h"
#include "ocr/ocr.h"
#include "peak_rss.h"
#include "platform/windows.h"
#include "table_rows.h"
#include "tests/support/source_tree.h"
#include "tests/support/test_display.h"

namespace qel::ocr {
namespace {

namespace fs = std::filesystem;

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};
struct Truth {
  std::string text;
  Box box;
  bool control = false;
};
struct Frame {
  Box outer, client;
  std::string title;
  bool active = false;  // the window with the focus when the screen was taken
};
struct Screen {
  std::string name;
  fs::path png;
  std::vector<Truth> words;
  std::vector<Frame> frames;
  bool boxes_exact = true;  // word boxes from the page; else the window's client area
};

std::vector<Truth> read_tsv(const fs::path& file) {
  std::vector<Truth> out;
  std::ifstream in(file);
  for (std::string row; std::getline(in, row);) {
    std::vector<std::string> f;
    std::stringstream cells(row);
    for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
    if (f.size() < 6) continue;
    out.push_back(Truth{f[0],
                        Box{std::stod(f[1]), std::stod(f[2]), std::stod(f[3]), std::stod(f[4])},
                        f[5] != "text"});
  }
  return out;
}

std::vector<Screen> web_screens(const fs::path& dir) {
  std::vector<Screen> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".png") continue;
    fs::path tsv = e.path();
    tsv.replace_extension(".tsv");
    Screen s{e.path().stem().string(), e.path(), read_tsv(tsv), {}, true};
    if (!s.words.empty()) out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(),
            [](const Screen& a, const Screen& b) { return a.name < b.name; });
  return out;
}

// --- X programs ---

std::optional<platform::WindowId> window_of_class(const std::string& wm_class,
                                                  const std::string& title) {
  const auto w = platform::make_x11_windows();
  for (platform::WindowId id : w->top_level_windows())
    if (w->class_name(id) == wm_class && w->is_visible(id) &&
        (title.empty() || w->title(id) == title))
      return id;
  return std::nullopt;
}

RgbImage grab() {
  auto cap = capture_display_gdi(std::nullopt);
  if (!cap) throw std::runtime_error("capture: " + cap.error());
  return std::move(cap->image);
}

void wait_still() {
  RgbImage last = grab();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int same = 0; std::chrono::steady_clock::now() < until && same < 2;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RgbImage now = grab();
    same = now.pixels == last.pixels ? same + 1 : 0;
    last = std::move(now);
  }
}

struct XProgram {
  std::vector<std::string> argv;
  std::string wm_class;
  std::string words;  // what the window shows, blank-separated
  std::string title;  // to tell windows of one class apart
};

std::vector<Truth> split_words(const std::string& text, const Box& area) {
  std::vector<Truth> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(Truth{w, area, false});
  return out;
}

Box to_box(const platform::WindowRect& r) {
  return Box{double(r.x), double(r.y), double(r.width), double(r.height)};
}

// Whether an openbox theme draws the titles of windows without the focus in the colour of their
// bar (Nightmare does): those titles are not on the screen, and no reader can find them.
bool hides_inactive_titles(const std::string& theme) {
  std::ifstream in("/usr/share/themes/" + theme + "/openbox-3/themerc");
  std::map<std::string, std::string> rc;
  for (std::string row; std::getline(in, row);) {
    const size_t colon = row.find(':');
    if (row.empty() || row[0] == '#' || colon == std::string::npos) continue;
    std::string value = row.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    for (char& c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
    rc[row.substr(0, colon)] = value;
  }
  const std::string text = rc["window.inactive.label.text.color"];
  const std::string ground = rc["window.inactive.label.bg"] == "parentrelative"
                                 ? rc["window.inactive.title.bg.color"]
                                 : rc["window.inactive.label.bg.color"];
  return !text.empty() && text == ground;
}

// One screen per group of programs, shown together, then closed.
Screen x_screen(const std::string& name, const std::vector<XProgram>& programs,
                const fs::path& dir) {
  std::vector<pid_t> pids;
  std::vector<platform::WindowId> ids;
  Screen s{name, dir / (name + ".png"), {}, {}, false};
  for (const auto& p : programs) pids.push_back(qel::test::spawn(p.argv));
  const auto windows = platform::make_x11_windows();
  for (const auto& p : programs) {
    std::optional<platform::WindowId> id;
    qel::test::wait_until([&] { return (id = window_of_class(p.wm_class, p.title)).has_value(); },
                          std::chrono::seconds(20));
    if (!id) throw std::runtime_error("no " + p.wm_class + " window appeared");
    windows->wait_until_settled(*id);
    auto client = windows->window_rect(*id);
    auto outer = windows->frame_bounds(*id);
    if (!client || !outer) throw std::runtime_error("no rect for " + p.wm_class);
    for (auto& t : split_words(p.words, to_box(*client))) s.words.push_back(std::move(t));
    s.frames.push_back(Frame{to_box(*outer), to_box(*client), windows->title(*id)});
    ids.push_back(*id);
  }
  wait_still();
  const auto focus = windows->foreground();
  for (size_t i = 0; i < ids.size(); ++i) s.frames[i].active = focus == ids[i];
  auto png = encode_png(grab(), std::nullopt);
  if (!png) throw std::runtime_error(png.error());
  std::ofstream(s.png, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  for (pid_t pid : pids) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return s;
}

std::string write_file(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
  return file.string();
}

// The calculator at `geometry`, with its keys as they show (CE/C and trunc are cut by their keys).
XProgram xcalc_at(const char* geometry) {
  return XProgram{
      {"xcalc", "-geometry", geometry},
      "XCalc",
      "0 DEG DEC 1/x x² AC INV sin cos tan DRG e EE log ln y^x not and or xor π x! ( ) "
      "base shl D E F shr mod A B C ÷ STO 7 8 9 * RCL 4 5 6 - SUM 1 2 3 + EXC 0 . +/- =",
      ""};
}

std::vector<Screen> x_screens(const fs::path& dir) {
  qel::test::TestDisplay::shared({.width = 1920, .height = 1080, .window_manager = true});
  if (std::system("xsetroot -solid '#2b303b'") != 0) throw std::runtime_error("xsetroot failed");
  const std::string term9 =
      "make[2]: Leaving directory /home/ada/src LOG_LEVEL=debug ./server --port=8080 "
      "backup_0517.tar.gz 2,526 bytes written BUILD-OK-42 /dev/sdb1 mounted at /mnt/data";
  const std::string term16 =
      "READY-42 status: build 1234 passed; exit=0 -4.2 +3.0 $1,299.00 (approx.)";
  auto printer = [&](const std::string& text, const char* size, const char* geometry,
                     const std::string& title, const char* bitmap_font = nullptr) {
    std::string script = "stty -echo; printf '%s\\n' ";
    std::istringstream in(text);
    std::string line, w;
    int n = 0;
    for (std::string word; in >> word;) {
      line += (line.empty() ? "" : " ") + word;
      if (++n % 5 == 0) {
        script += "'" + line + "' ";
        line.clear();
      }
    }
    if (!line.empty()) script += "'" + line + "' ";
    // An empty line keeps the cursor clear of the last line.
    script += "''; exec cat";
    // The quotes of the shell are the text's own here: none of the lines holds one.
    std::vector<std::string> font = {"-fa", "DejaVu Sans Mono", "-fs", size};
    if (bitmap_font) font = {"-fn", bitmap_font};
    std::vector<std::string> argv{"xterm"};
    argv.insert(argv.end(), font.begin(), font.end());
    for (const std::string a : {"-bg", "#101010", "-fg", "#d8d8d8", "-geometry", geometry, "-T",
                                title.c_str(), "-e", "sh", "-c"})
      argv.push_back(a);
    argv.push_back(script);
    return XProgram{argv, "XTerm", text, title};
  };
  std::vector<Screen> out;
  out.push_back(
      x_screen("x-xmessage-xcalc",
               {XProgram{{"xmessage", "-geometry", "+80+120", "-buttons", "Quit,Save,Load,Ignore",
                          "Unsaved changes in notes.txt will be lost."},
                         "Xmessage",
                         "Unsaved changes in notes.txt will be lost. Quit Save Load Ignore",
                         ""},
                xcalc_at("+900+120")},
               dir));
  const std::string memo = "Meeting at 10:30 in room B-12.\nBring the Q3 report (draft v2).\n";
  out.push_back(x_screen(
      "x-xedit-xman",
      {XProgram{{"xedit", "-geometry", "700x400+60+100", write_file(dir / "memo.txt", memo)},
                "Xedit",
                "Quit Save Load Meeting at 10:30 in room B-12. Bring the Q3 report (draft v2).",
                ""},
       XProgram{
           {"xman", "-geometry", "+1000+100"}, "Xman", "Manual Browser Help Quit Manual Page", ""}},
      dir));
  out.push_back(x_screen("x-xterm-dark-9-16",
                         {printer(term9, "9", "100x12+40+80", "build log"),
                          printer(term16, "16", "70x6+40+400", "status")},
                         dir));
  // The large bitmap fonts of the X server (xfonts-base): long straight stems at 20 and 24 px.
  const std::string big_bitmap = "HI 00018 00042 1710 TELL 7110 READY-42 Illinois 00718 exit=0";
  out.push_back(x_screen("x-xterm-bitmap-20-24",
                         {printer(big_bitmap, "", "50x5+40+80", "scores", "10x20"),
                          printer(big_bitmap, "", "50x5+40+400", "totals", "12x24")},
                         dir));
  // Signs and stops that touch words in a bitmap font, beside a calculator.
  out.push_back(x_screen(
      "x-xmessage-signs-xcalc",
      {XProgram{{"xmessage", "-geometry", "+80+120", "-buttons", "Reply,Later",
                 "Reply by e-mail, or call the desk (42). Don't wait: it's 9:30."},
                "Xmessage",
                "Reply by e-mail, or call the desk (42). Don't wait: it's 9:30. Reply Later",
                ""},
       xcalc_at("+900+120")},
      dir));
  // Other core fonts of the X server on other programs: the smallest fixed fonts, one in reverse
  // video, a bold one on a calculator's keys (its symbol keys, drawn in that font too, show other
  // glyphs and are not scored), and a proportional bitmap face (adobe-helvetica) in a text view.
  out.push_back(x_screen(
      "x-xmessage-small-fonts",
      {XProgram{{"xmessage", "-fn", "6x10", "-title", "backup", "-geometry", "+60+80", "-buttons",
                 "Okay,Postpone", "Backup of /srv/www finished: 1,204 files copied, 3 skipped."},
                "Xmessage",
                "Backup of /srv/www finished: 1,204 files copied, 3 skipped. Okay Postpone",
                "backup"},
       XProgram{{"xmessage", "-fn", "5x8", "-rv", "-title", "alarm", "-geometry", "+60+400",
                 "-buttons", "Snooze,Stop", "Alarm set for 06:45 tomorrow (weekday)."},
                "Xmessage",
                "Alarm set for 06:45 tomorrow (weekday). Snooze Stop",
                "alarm"},
       XProgram{{"xmessage", "-fn", "8x13bold", "-title", "update", "-geometry", "+900+80",
                 "-buttons", "Install,Skip", "Update 2.7.1 is ready; restart to apply it."},
                "Xmessage",
                "Update 2.7.1 is ready; restart to apply it. Install Skip",
                "update"},
       XProgram{{"xmessage", "-fn", "6x13", "-rv", "-title", "sync", "-geometry", "+900+400",
                 "-buttons", "Retry", "Sync failed at 14:02 - server said 503."},
                "Xmessage",
                "Sync failed at 14:02 - server said 503. Retry",
                "sync"}},
      dir));
  const std::string list =
      "Shipping list for order 5520:\nthree crates, two pallets, one drum.\nPick-up at dock 4 "
      "before noon.\n";
  out.push_back(x_screen(
      "x-xcalc-bold-xmore",
      {XProgram{
           {"xcalc", "-fn", "8x13bold", "-geometry", "+900+120"},
           "XCalc",
           "0 DEG DEC 1/x x² CE/C AC INV sin cos tan DRG e EE log ln y^x not and or xor x! ( ) "
           "base shl D E F shr mod A B C STO 7 8 9 * RCL 4 5 6 - SUM 1 2 3 + EXC 0 . +/- =",
           ""},
       XProgram{{"xmore", "-xrm", "*Font: -adobe-helvetica-medium-r-normal--12-*-*-*-*-*-iso8859-1",
                 "-geometry", "500x200+60+120", write_file(dir / "list.txt", list)},
                "XMore",
                "Shipping list for order 5520: three crates, two pallets, one drum. Pick-up at "
                "dock 4 before noon.",
                ""}},
      dir));
  // Title bars of several openbox themes, titles with " - " between their parts; each word of a
  // title is looked for on its own bar.
  const fs::path rc =
      qel::test::TestDisplay::shared({.width = 1920, .height = 1080, .window_manager = true})
          .home() /
      "openbox-rc.xml";
  std::string original;
  {
    std::ifstream in(rc);
    original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const char* theme : {"Clearlooks", "Onyx", "Natura", "Mikachu", "Nightmare"}) {
    std::ofstream(rc) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                         "  <theme><name>"
                      << theme
                      << "</name><animateIconify>no</animateIconify></theme>\n"
                         "</openbox_config>\n";
    if (std::system("openbox --reconfigure") != 0)
      throw std::runtime_error("openbox --reconfigure failed");
    const std::string name = std::string("x-titles-") + theme;
    Screen s = x_screen(name,
                        {printer("Sign in", "11", "60x4+60+100", "Sign in - Lumen Freight Portal"),
                         printer("Invoice", "11", "60x4+60+400", "Invoice 2041 - Accounts (draft)"),
                         printer("notes", "11", "60x4+900+100", "notes.txt - Editor")},
                        dir);
    // The words to find are the titles', on their bars; the frames are not scored for junk (their
    // titles are the words). A title the theme does not show is not looked for.
    s.words.clear();
    for (const Frame& f : s.frames)
      if (f.active || !hides_inactive_titles(theme))
        for (auto& t :
             split_words(f.title, Box{f.outer.x, f.outer.y, f.outer.w, f.client.y - f.outer.y}))
          s.words.push_back(t);
    s.frames.clear();
    out.push_back(std::move(s));
  }
  // Held out: screens of the same classes that the engines were not tuned on (other words, other
  // places, other bitmap fonts, other themes), scored in a table of their own.
  out.push_back(x_screen(
      "x-heldout-xmessage-xcalc",
      {XProgram{{"xmessage", "-geometry", "+1100+600", "-buttons", "Retry,Cancel,Details",
                 "Send the log by e-mail to the night desk; see ticket 7731-B first."},
                "Xmessage",
                "Send the log by e-mail to the night desk; see ticket 7731-B first. Retry Cancel "
                "Details",
                ""},
       xcalc_at("+200+300")},
      dir));
  out.push_back(x_screen(
      "x-heldout-xmessage-fonts",
      {XProgram{{"xmessage", "-fn", "9x15", "-title", "quota", "-geometry", "+60+80", "-buttons",
                 "Apply,Revert", "Disk quota at 93% on /home; remove old caches (approx. 2.4 GB)."},
                "Xmessage",
                "Disk quota at 93% on /home; remove old caches (approx. 2.4 GB). Apply Revert",
                "quota"},
       XProgram{
           {"xmessage", "-fn", "7x13", "-title", "printer", "-geometry", "+60+400", "-buttons",
            "Dismiss", "Printer queue paused by admin: 3 jobs wait, next one is invoice_0912.pdf"},
           "Xmessage",
           "Printer queue paused by admin: 3 jobs wait, next one is invoice_0912.pdf Dismiss",
           "printer"}},
      dir));
  for (const char* theme :
       {"Nightmare-02", "Breeze-ob", "Orang", "Artwiz-boxed", "Clearlooks-3.4", "Onyx-Citrus"}) {
    std::ofstream(rc) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                         "  <theme><name>"
                      << theme
                      << "</name><animateIconify>no</animateIconify></theme>\n"
                         "</openbox_config>\n";
    if (std::system("openbox --reconfigure") != 0)
      throw std::runtime_error("openbox --reconfigure failed");
    const std::string name = std::string("x-heldout-titles-") + theme;
    Screen s = x_screen(name,
                        {printer("Orders", "11", "64x4+120+160", "Orders 118 - Warehouse Console"),
                         printer("Mail", "11", "64x4+980+520", "Inbox (3) - Mail Reader"),
                         printer("Draft", "11", "64x4+120+600", "report-q4.odt - Writer")},
                        dir);
    s.words.clear();
    for (const Frame& f : s.frames)
      if (f.active || !hides_inactive_titles(theme))
        for (auto& t :
             split_words(f.title, Box{f.outer.x, f.outer.y, f.outer.w, f.client.y - f.outer.y}))
          s.words.push_back(t);
    s.frames.clear();
    out.push_back(std::move(s));
  }
  std::ofstream(rc) << original;
  if (std::system("openbox --reconfigure") != 0)
    throw std::runtime_error("openbox --reconfigure failed");
  return out;
}

// The score of the browser's dinosaur game as a macro reads it: real crops of the screen (game
// over, and while running) enlarged 1 to 4 times pixel by pixel, as `qel.ocr.read` with a scale
// enlarges them.
std::vector<Screen> dino_screens(const fs::path& dir) {
  std::vector<Screen> out;
  struct Crop {
    const char* file;
    const char* name;
    const char* words;
  };
  for (const Crop& crop : {Crop{"dino-score-over.png", "dino-over", "HI 00048 00048"},
                           Crop{"dino-score-run.png", "dino-running", "HI 00048 00023"}}) {
    std::ifstream in(qel::test::ocr_screen_pages() / crop.file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    auto img = decode_picture(bytes.data(), bytes.size());
    if (!img) throw std::runtime_error(std::string(crop.file) + ": " + img.error());
    for (uint32_t k = 1; k <= 4; ++k) {
      RgbImage big(img->width * k, img->height * k);
      for (uint32_t y = 0; y < big.height; ++y)
        for (uint32_t x = 0; x < big.width; ++x)
          std::copy_n(img->row(y / k) + size_t(x / k) * 3, 3, big.row(y) + size_t(x) * 3);
      const std::string name = std::string(crop.name) + "-x" + std::to_string(k);
      Screen s{name,
               dir / (name + ".png"),
               split_words(crop.words, Box{0, 0, double(big.width), double(big.height)}),
               {},
               false};
      auto png = encode_png(big, std::nullopt);
      if (!png) throw std::runtime_error(png.error());
      std::ofstream(s.png, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
      out.push_back(std::move(s));
    }
  }
  return out;
}

// --- reading and scoring ---

struct ReadWord {
  std::string text;
  Box box;
};

std::vector<ReadWord> words_of(const Json& result) {
  std::vector<ReadWord> out;
  for (const auto& line : result["lines"]) {
    // Each word as its line shows it, the signs that touch it included (the local engine's word
    // holds only what lies between its first and last letter or number).
    const std::vector<std::u32string> shown = words_as_shown(line);
    size_t index = 0;
    for (const auto& w : line["words"]) {
      const Json& r = w["rect"];
      const std::string text =
          index < shown.size() ? u32_to_utf8(shown[index]) : w["text"].get<std::string>();
      ++index;
      out.push_back(ReadWord{text, Box{r["x"].get<double>(), r["y"].get<double>(),
                                       r["width"].get<double>(), r["height"].get<double>()}});
    }
  }
  return out;
}

bool centre_in(const Box& word, const Box& area, double grow) {
  double cx = word.x + word.w / 2, cy = word.y + word.h / 2;
  return cx >= area.x - grow && cy >= area.y - grow && cx <= area.x + area.w + grow &&
         cy <= area.y + area.h + grow;
}

Json read_tesseract_tsv(const std::string& tsv) {
  Json lines = Json::array();
  std::istringstream in(tsv);
  std::string row, key;
  std::getline(in, row);
  while (std::getline(in, row)) {
    std::vector<std::string> f;
    std::stringstream cells(row);
    for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
    if (f.size() < 12 || f[0] != "5" || f[11].empty()) continue;
    std::string k = f[2] + "/" + f[3] + "/" + f[4];
    if (k != key || lines.empty()) lines.push_back(Json{{"text", ""}, {"words", Json::array()}});
    key = k;
    lines.back()["words"].push_back(Json{{"text", f[11]},
                                         {"rect",
                                          {{"x", std::stod(f[6])},
                                           {"y", std::stod(f[7])},
                                           {"width", std::stod(f[8])},
                                           {"height", std::stod(f[9])}}}});
  }
  return Json{{"lines", lines}};
}

Result<Json> read_with(const std::string& engine, const Screen& s) {
  if (engine == "cli") {
    std::string cmd =
        "OMP_THREAD_LIMIT=1 tesseract '" + s.png.string() + "' stdout tsv 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return error("popen tesseract failed");
    std::string out;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) return error("tesseract failed");
    return read_tesseract_tsv(out);
  }
  std::ifstream in(s.png, std::ios::binary);
  std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json params{{"content", base64_encode(png)}};
  if (engine == "local") params["engine"] = "ocrs";
  return ocr_image_op(params);
}

// A word that holds a sign or stop ("$1,299.00", "/dev/sdb1", "done.") against one of letters and
// digits only: an engine that drops or splits off what touches a word fails the first kind.
bool has_punctuation(const std::string& word) {
  return std::any_of(word.begin(), word.end(),
                     [](char c) { return std::ispunct(static_cast<unsigned char>(c)); });
}

struct Score {
  size_t hits = 0, found = 0, total = 0, control_hits = 0, controls = 0, junk = 0, punct_hits = 0,
         punct = 0;
  double seconds = 0;
  size_t screens = 0;
  void add(const Score& o) {
    hits += o.hits, found += o.found, total += o.total, control_hits += o.control_hits,
        controls += o.controls;
    junk += o.junk, seconds += o.seconds, screens += o.screens;
    punct_hits += o.punct_hits, punct += o.punct;
  }
};

Score score(const Screen& s, const Json& result, bool verbose, const std::string& engine) {
  const std::vector<ReadWord> read = words_of(result);
  Score sc;
  std::vector<bool> used(read.size(), false);
  std::string missed;
  for (const Truth& t : s.words) {
    bool hit = false;
    const double grow = s.boxes_exact ? std::max(4.0, t.box.h * 0.3) : 0;
    for (size_t i = 0; i < read.size() && !hit; ++i) {
      if (used[i] || read[i].text != t.text) continue;
      if (!centre_in(read[i].box, t.box, grow)) continue;
      used[i] = hit = true;
    }
    // What a macro meets: `findText` of the word as the screen shows it, case and all, answers a
    // match on it.
    bool found = hit;
    for (const Json& m : match_ocr_text(result, t.text, true, 0, 0)) {
      const Json& r = m["rect"];
      if (!r.is_null() && centre_in(Box{r["x"].get<double>(), r["y"].get<double>(),
                                        r["width"].get<double>(), r["height"].get<double>()},
                                    t.box, grow))
        found = true;
    }
    sc.found += found;
    ++sc.total;
    sc.hits += hit;
    if (t.control) ++sc.controls, sc.control_hits += hit;
    if (has_punctuation(t.text)) ++sc.punct, sc.punct_hits += hit;
    if (!hit) missed += " '" + t.text + "'";
  }
  std::string junk;
  for (const Frame& f : s.frames) {
    std::istringstream title(f.title);
    std::vector<std::string> title_words;
    for (std::string w; title >> w;) title_words.push_back(w);
    for (const ReadWord& r : read) {
      if (!centre_in(r.box, f.outer, 0) || centre_in(r.box, f.client, 0)) continue;
      if (std::find(title_words.begin(), title_words.end(), r.text) != title_words.end()) continue;
      ++sc.junk;
      char at[64];
      std::snprintf(at, sizeof at, " at %.0f,%.0f %.0fx%.0f", r.box.x, r.box.y, r.box.w, r.box.h);
      junk += " '" + r.text + "'" + at;
    }
  }
  if (verbose) {
    // Each row names the engine, then the screen.
    const qel::bench::TableRows rows(2, 6);
    rows.row(engine, "%-28s %3zu/%3zu missed:%s", s.name.c_str(), sc.hits, sc.total,
             missed.c_str());
    std::string extra;
    for (size_t i = 0; i < read.size(); ++i)
      if (!used[i]) extra += " '" + read[i].text + "'";
    if (s.boxes_exact) rows.row(engine, "%-28s extra:%s", s.name.c_str(), extra.c_str());
    if (!junk.empty()) rows.row(engine, "%-28s frame junk:%s", s.name.c_str(), junk.c_str());
    if (!s.boxes_exact) {
      std::string all;
      for (const auto& r : read) all += " '" + r.text + "'";
      rows.row(engine, "%-28s read:%s", s.name.c_str(), all.c_str());
    }
  }
  return sc;
}

int run(int argc, char** argv) {
  bool verbose = false;
  std::string filter, engines_arg = "system,local,cli";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--verbose")
      verbose = true;
    else if (a.rfind("--engines=", 0) == 0)
      engines_arg = a.substr(10);
    else
      filter = a;
  }
  if (!std::getenv("QELVANE_OCR_MODELS")) setenv("QELVANE_OCR_MODELS", QEL_OCR_INSTALLED_MODELS, 1);
  fs::path dir = fs::temp_directory_path() / ("qel-ocr-screen-set-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path pages = dir / "web";
  if (const char* given = std::getenv("QEL_OCR_SCREENS")) {
    pages = given;
  } else {
    std::string cmd =
        "'" + (qel::test::ocr_screen_pages() / "render.sh").string() + "' '" + pages.string() + "'";
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("rendering the pages failed: " + cmd);
  }
  std::vector<Screen> screens = web_screens(pages);
  // A filter that names web pages only needs no private display.
  const bool web_only =
      !filter.empty() && filter.rfind("x-", 0) != 0 && filter.rfind("dino", 0) != 0;
  if (!web_only) {
    for (auto& s : dino_screens(dir)) screens.push_back(std::move(s));
    for (auto& s : x_screens(dir)) screens.push_back(std::move(s));
  }
  std::vector<std::string> engines;
  for (const std::string e : {"system", "local", "cli"})
    if (engines_arg.find(e) != std::string::npos) engines.push_back(e);
  if (engines.empty()) throw std::runtime_error("no engine named in --engines");
  if (!filter.empty())
    std::erase_if(screens,
                  [&](const Screen& s) { return s.name.find(filter) == std::string::npos; });

  // The tuning set and the held-out one ("heldout" in the screen's name), each scored on its own.
  std::map<std::string, std::map<std::string, std::map<std::string, Score>>>
      by_set_class;                                                // set -> engine -> class
  std::map<std::string, std::map<std::string, Score>> set_totals;  // set -> engine
  std::map<std::string, double>
      peak_mb;  // this process's peak over an engine's readings, its load included
  for (const auto& engine : engines) {
    qel::bench::restart_peak_rss();
    if (engine != "cli") (void)read_with(engine, screens.front());  // engine and models loaded
    for (const Screen& s : screens) {
      forget_system_ocr_readings();
      forget_local_ocr_readings();
      auto start = std::chrono::steady_clock::now();
      auto r = read_with(engine, s);
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!r) {
        std::printf("%s on %s: %s\n", engine.c_str(), s.name.c_str(), r.error().c_str());
        continue;
      }
      Score sc = score(s, *r, verbose, engine);
      sc.seconds = took;
      sc.screens = 1;
      std::string base = s.name;
      const bool held_out = base.find("heldout-") != std::string::npos;
      if (held_out) base.erase(base.find("heldout-"), 8);
      auto& by_class = by_set_class[held_out ? "held out" : "tuning"];
      auto& totals = set_totals[held_out ? "held out" : "tuning"];
      std::string cls = base.substr(0, base.find('-'));
      if (base.rfind("x-", 0) == 0) cls = base;
      by_class[engine][cls].add(sc);
      std::string size = base.substr(base.rfind('-') + 1);
      if (s.boxes_exact && !size.empty() && std::isdigit(static_cast<unsigned char>(size[0])))
        by_class[engine]["size " + size].add(sc);
      totals[engine].add(sc);
    }
    peak_mb[engine] = qel::bench::peak_rss_mb();
  }
  auto pct = [](size_t a, size_t b) { return b ? 100.0 * double(a) / double(b) : 0.0; };
  for (const std::string set : {"tuning", "held out"}) {
    if (!by_set_class.count(set)) continue;
    auto& by_class = by_set_class[set];
    auto& totals = set_totals[set];
    std::printf(
        "\n%s set: words read exactly, %zu screens (goals: system >= 97%%, local >= 93%%, controls "
        ">= 95%% by "
        "the system engine, no frame junk)\n",
        set.c_str(), totals[engines.front()].screens);
    using qel::bench::TableRows;
    const TableRows table(0, 28);
    // A row of one figure an engine, then how many words it counts, if it does.
    auto per_engine = [&](const std::string& label, auto figure, std::optional<size_t> words) {
      std::vector<std::string> cells;
      for (const auto& e : engines) cells.push_back(figure(e));
      table.columns(label, cells, 10,
                    words ? "   (" + std::to_string(*words) + " words)" : std::string());
    };
    auto percent = [](double p) { return TableRows::cell("%9.1f%%", p); };
    per_engine(
        "screens", [](const std::string& e) { return e == "cli" ? "tesseract" : e; }, std::nullopt);
    for (const auto& [cls, _] : by_class[engines.front()])
      per_engine(
          cls,
          [&](const std::string& e) {
            const Score& sc = by_class[e][cls];
            return percent(pct(sc.hits, sc.total));
          },
          by_class[engines.front()][cls].total);
    const Score& first = totals[engines.front()];
    per_engine(
        "all words",
        [&](const std::string& e) { return percent(pct(totals[e].hits, totals[e].total)); },
        first.total);
    per_engine(
        "found by findText there",
        [&](const std::string& e) { return percent(pct(totals[e].found, totals[e].total)); },
        first.total);
    per_engine(
        "words with signs or stops",
        [&](const std::string& e) { return percent(pct(totals[e].punct_hits, totals[e].punct)); },
        first.punct);
    per_engine(
        "words of letters, digits",
        [&](const std::string& e) {
          return percent(
              pct(totals[e].hits - totals[e].punct_hits, totals[e].total - totals[e].punct));
        },
        first.total - first.punct);
    per_engine(
        "control labels, input values",
        [&](const std::string& e) {
          return percent(pct(totals[e].control_hits, totals[e].controls));
        },
        first.controls);
    per_engine(
        "junk words on window frames",
        [&](const std::string& e) { return TableRows::cell("%zu", totals[e].junk); }, std::nullopt);
    per_engine(
        "seconds per screen",
        [&](const std::string& e) {
          return TableRows::cell(
              "%.3f", totals[e].screens ? totals[e].seconds / double(totals[e].screens) : 0);
        },
        std::nullopt);
    per_engine(
        "peak resident memory, MB",
        [&](const std::string& e) {
          // The CLI runs a process of its own for each screen.
          return e == "cli" ? std::string("-") : TableRows::cell("%.0f", peak_mb[e]);
        },
        std::nullopt);
    per_engine(
        "seconds per 1920x1080 screen",
        [&](const std::string& e) {
          const Score& sc = by_class[e]["size 1920x1080"];
          return TableRows::cell("%.3f", sc.screens ? sc.seconds / double(sc.screens) : 0);
        },
        std::nullopt);
  }
  std::error_code ec;
  if (!std::getenv("QEL_OCR_KEEP_SCREENS"))
    fs::remove_all(dir, ec);
  else
    std::printf("screens kept in %s\n", dir.string().c_str());
  return 0;
}

}  // namespace
}  // namespace qel::ocr

int main(int argc, char** argv) {
  try {
    return qel::ocr::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ocr_screen_set_bench: %s\n", e.what());
    return 1;
  }
}
