/*
 * Turns the arguments and environment texts of a start into plain answers, keeping no state
 * between calls. wants_native_host has to be asked first, because read_command_line judges a
 * desktop start and would refuse a bare "--native-host" as unknown. Once that line is accepted,
 * has_flag and run_file_arg pick single switches out of it. env_text answers in the optional form
 * that parse_window_position and wants_minimized_start take, where an absent value means nothing
 * was asked.
 */
#include "startup_args.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "host/utf8.h"

namespace qel {
namespace {

bool is_space(char c) {
  // Plain comparisons do not depend on the locale and hold for any char value, while std::isspace
  // is undefined for a negative one.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim(const std::string& s) {
  // b stops at e, so a text of blanks alone comes out empty.
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A whole piece as one decimal floating-point number (no trailing garbage, no hex forms).
std::optional<float> parse_float(const std::string& piece) {
  // strtof would consume nothing here, and the end check below would then pass with the value 0,
  // turning "1,,2" into 1 and 0.
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    // The letter x is not among these, which keeps out "0x10", a form strtof reads as 16.
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    if (!ok) {
      // "inf", "infinity" and "nan" are numbers to a float parser too.
      std::string lower;
      for (char d : piece) lower += static_cast<char>((d >= 'A' && d <= 'Z') ? d + 32 : d);
      std::string body = lower;
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.erase(0, 1);
      if (body != "inf" && body != "infinity" && body != "nan") return std::nullopt;
      // The whole piece is a known word by now, so its other letters need no check.
      break;
    }
  }
  errno = 0;
  char* end = nullptr;
  float v = std::strtof(piece.c_str(), &end);
  // The character filter alone lets "1-2" through; strtof stops after the 1, and the piece is
  // refused here.
  if (end != piece.c_str() + piece.size()) return std::nullopt;
  return v;
}

}  // namespace

bool wants_native_host(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Each argument is judged alone, wherever it stands, so one match among ordinary switches is
    // enough.
    if (a == "--native-host" || a.ends_with(".json") || a.starts_with("--parent-window") ||
        a.starts_with("chrome-extension://")) {
      return true;
    }
  }
  return false;
}

CommandLine read_command_line(const std::vector<std::string>& args) {
  bool help = false, version = false;
  std::optional<std::string> refusal;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--run") {
      // For a last "--run" this moves i to args.size(), and the loop ends without reading a word
      // there.
      ++i;  // its file, or nothing when "--run" comes last
    } else if (a == "--selftest" || a == "--targets") {
      continue;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (!refusal) {
      // Reached only while no refusal is noted, so the first bad word is the one reported. The
      // scan still goes on, because a later "--help" or "--version" outranks it. "--run=" must be
      // tested before the plain dash, which matches it too and would lose the hint.
      if (a.starts_with("--run=")) {
        refusal =
            "unknown option '" + a + "' (the macro file follows --run after a blank: --run FILE)";
      } else if (a.starts_with("-")) {
        refusal = "unknown option '" + a + "'";
      } else {
        refusal = "unexpected argument '" + a + "' (a macro to play is given as --run FILE)";
      }
    }
  }
  // Help and version are answers in themselves, whatever else the line holds.
  if (help) return {CommandLine::Ask::kHelp, {}};
  if (version) return {CommandLine::Ask::kVersion, {}};
  if (refusal) return {CommandLine::Ask::kRefused, *refusal};
  // The member defaults mean kStart with an empty refusal.
  return {};
}

// The switches and exit numbers are written out by hand here, so a change to the scans or to the
// kExit constants needs a matching change in this text.
std::string usage_text() {
  return "Usage: qelvane [--run FILE] [--selftest] [--targets]\n"
         "       qelvane --native-host\n"
         "\n"
         "Opens the main window of Qelvane for Desktop: macros written in JavaScript (<name>.d.js) "
         "that\n"
         "drive this X11 desktop. Only one window runs per user and display; a later start brings "
         "it\n"
         "to the front.\n"
         "\n"
         "  --run FILE     open FILE in the editor and play it once the window is up (on a first\n"
         "                 start, after the self-test)\n"
         "  --selftest     measure the screen capture and input path again, shortly after the "
         "start\n"
         "  --targets      show the strip of click targets used by the GUI self-test macros\n"
         "  --native-host  serve the browser extension by native messaging on standard input and\n"
         "                 output, without a window; a browser starting the program passes its "
         "own\n"
         "                 arguments instead (an argument ending in .json, starting with\n"
         "                 --parent-window or chrome-extension://), which choose the same mode\n"
         "  -h, --help     print this help and exit\n"
         "  --version      print the version and exit\n"
         "\n"
         "Environment: QEL_APP_WINDOW=X,Y places the window at X,Y (points); "
         "QEL_APP_WINDOW=minimized\n"
         "starts it minimised.\n"
         "\n"
         "Exit status: 0 when the window has closed (or a later start handed over to the running\n"
         "one), 1 when the window cannot be opened, 2 for a command line it does not understand,\n"
         "3 when --run or --selftest was not carried out because the program is already running,\n"
         "101 when start-up cannot go on.\n";
}

std::optional<WindowPosition> parse_window_position(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::vector<float> found;
  size_t start = 0;
  // A piece that is no number is passed over without taking a place, so "x,100,200" gives 100 and
  // 200. The loop ends at the second number, and in "1,2,3" the 3 is not looked at.
  while (found.size() < 2) {
    size_t comma = value->find(',', start);
    std::string piece =
        trim(value->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (auto v = parse_float(piece)) found.push_back(*v);
    // npos + 1 wraps to 0, so without this break the scan would start over: "100" would be read
    // twice and give 100,100, and "abc" would never end.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (found.size() < 2) return std::nullopt;
  return WindowPosition{found[0], found[1]};
}

// One variable serves this and parse_window_position: "minimized" gives no numbers there, and
// "100,200" is not the word here.
bool wants_minimized_start(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string t = trim(*value);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return t == "minimized";
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied at once, since a later change to the environment may overwrite what getenv points to.
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool has_flag(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

// Takes the next word whatever it looks like, in step with read_command_line, which skips that
// same word unjudged.
std::optional<std::string> run_file_arg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--run") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string run_macro_name(const std::string& path) {
  // The loop below has to stop at a root: the parent of "/" is "/" again, so without its
  // has_relative_path test it would not end.
  std::filesystem::path p(path);
  // A trailing separator names the folder itself ("a/b/" is "b"), as a path's last component does.
  while (!p.empty() && p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  std::string last = p.filename().string();
  // "/" arrives here with an empty last component; "." and ".." name a folder only by its
  // position, so they give no macro name either.
  if (last.empty() || last == ".." || last == ".") return "cli";
  return last;
}

}  // namespace qel
