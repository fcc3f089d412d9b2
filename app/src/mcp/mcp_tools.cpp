/*
 * Carries out the tools that the bridge's clients call and turns each result into a ToolOutcome, a
 * failure being an answer like any other. dispatch_mcp_tool picks the handler by exact name; the
 * handler reads its arguments and works on the app state, the macro folder or the screen. Macro
 * names become file names and then resolved paths before a file is touched. run_macro notes the
 * last log number, starts the run and blocks in wait_for_run_result, which uses that number to
 * pick out the run's own lines. Handlers can run on several workers at once, so what they share is
 * reached under its lock.
 */
#include "mcp/mcp_tools.h"

#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "calls/macro_names.h"
#include "config/macro_folder.h"
#include "engine/run.h"
#include "host/host.h"
#include "host/image.h"
#include "host/settings.h"
#include "platform/fd_io.h"
#include "vision/resize.h"
#include "host/json.h"
#include "host/utf8.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// Arguments: a non-object counts as no arguments; texts count only as JSON strings and numbers only
// as non-negative integers.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> count_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // A negative, fractional or non-numeric value gives nothing, so the caller keeps its default and
  // reports no error.
  return json_non_negative_integer(&*it);
}

std::string log_line(const LogEntry& e) { return "[" + e.kind + "] " + e.text; }
// Must agree with log_line, since join_tail measures lines with it before building them. The 3 is
// for the brackets and the blank: "[mcp] hi" is 3 + 3 + 2 = 8 bytes.
size_t log_line_size(const LogEntry& e) { return e.kind.size() + 3 + e.text.size(); }

std::string join_lines(const std::vector<LogEntry>& entries, size_t from) {
  std::string out;
  for (size_t i = from; i < entries.size(); ++i) {
    // A log line is never empty, as it has at least its brackets, so an empty `out` can only mean
    // the first line.
    if (!out.empty()) out += '\n';
    out += log_line(entries[i]);
  }
  return out;
}

// The log lines of entries[from..] joined, cut to their last `limit` bytes (whole characters)
// behind "…(truncated)" and a line feed when longer. Only the lines that can show are copied:
// joining the whole run log first would cost up to 5000 lines of 64 KiB for every call.
std::string join_tail(const std::vector<LogEntry>& entries, size_t from, size_t limit) {
  size_t first = entries.size();
  size_t bytes = 0;
  // Walks back from the newest line until the limit is passed, not just reached: an exact fit
  // would drop older lines without the mark. With limit 10 and three lines of 8 bytes it counts 8,
  // then 17, and stops; the oldest line is never copied, and the cut below starts at byte 7.
  while (first > from && bytes <= limit) {
    --first;
    // The extra byte is the line feed that join_lines puts after each line but the last.
    bytes += log_line_size(entries[first]) + (first + 1 < entries.size() ? 1 : 0);
  }
  std::string log = join_lines(entries, first);
  if (log.size() > limit) {
    size_t cut = log.size() - limit;
    // Keep whole characters: move the cut forward past continuation bytes.
    while (cut < log.size() && (static_cast<unsigned char>(log[cut]) & 0xC0) == 0x80) ++cut;
    // The mark comes on top of the limit, so the result can be up to 15 bytes longer than `limit`.
    log = "\xE2\x80\xA6(truncated)\n" + log.substr(cut);
  }
  return log;
}

// The whole file as UTF-8 text. A folder is no macro, and neither is a FIFO or a device.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::string text;
  // A value from read_regular_file is the failure; none means that `text` was filled.
  if (platform::read_regular_file(path, text)) return error("cannot read " + path.string());
  // The text can go out again inside a JSON answer, as in get_macro, and JSON text has to be
  // UTF-8.
  if (!is_valid_utf8(text)) return error("stream did not contain valid UTF-8");
  return text;
}

// Writes through a temporary file beside the target and one rename, so the macro file holds the
// old or the new text at every moment. No folder is created.
VoidResult write_text_file_atomic(const std::filesystem::path& path, const std::string& text) {
  return write_macro_file(path, text);
}

bool active_run(AppState& s) { return s.running.load() || browser_run_active(s); }

// Takes the source from `script`, then `macro`, then the editor; the first one given wins, even an
// empty script. The call keeps its worker until the run ends or the wait gives up.
ToolOutcome run_macro(const AppStateHandle& handle, const Json& args) {
  AppState& state = *handle;
  if (active_run(state)) {
    return ToolOutcome::failure(
        "a macro is already running \xE2\x80\x94 run_status shows it; wait or stop it in the app");
  }
  uint64_t log_limit = 4000;
  // Out-of-range values are pulled in, not refused: 10 becomes 1000 and 100000 becomes 40000.
  if (auto l = count_arg(args, "log_limit")) log_limit = std::clamp<uint64_t>(*l, 1000, 40000);

  std::string name, source;
  if (auto script = text_arg(args, "script")) {
    name = "mcp-inline";
    source = *script;
  } else if (auto macro = text_arg(args, "macro")) {
    name = macro_file_name(*macro);
    auto path = resolve_macro_path(name);
    auto text = path.ok() ? read_text_file(*path) : Result<std::string>(error(path.error()));
    // A bad name, a missing file and an unreadable one all get this same answer.
    if (!text.ok()) return ToolOutcome::failure("no macro named '" + *macro + "'");
    source = std::move(text).value();
  } else {
    EditorState ed = state.editor.get();
    if (trim_unicode_ws(ed.text).empty()) {
      return ToolOutcome::failure(
          "nothing to run: pass {script} or {macro}, or open a macro first");
    }
    name = ed.name.empty() ? "editor" : ed.name;
    source = ed.text;
  }

  // The run's own lines are those numbered after this one: positions shift once the log is full.
  uint64_t start_seq;
  {
    auto log = state.run_log.lock();
    // With an empty log there is no last line to number from, so the counter itself is taken. It
    // must be read before the run starts, or the run's first lines would count as old.
    start_seq = log->empty() ? state.log_seq.load() : log->back().seq;
  }

  MacroDirective d = macro_directive(source);
  std::string lower = unicode_lower(name);
  // A directive in the source outweighs the name. Without one, inline scripts and names ending in
  // .d.js in any casing run here: "Login.D.JS" does, "login.js" goes to the browser.
  bool desktop = d == MacroDirective::kDesktop ||
                 (d == MacroDirective::kNone &&
                  (name == "mcp-inline" ||
                   (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".d.js") == 0)));
  if (desktop) {
    // Another worker can start a run between the check at the top and this point, so the answer of
    // the start itself decides.
    if (!start_macro_run_plain(handle, name, source)) {
      return ToolOutcome::failure("a macro is already running");
    }
  } else {
    auto peer = side_panel_peer(state);
    if (!peer) {
      return ToolOutcome::failure(
          "this script runs in the browser (\"use browser\" directive, or a plain .js macro name), "
          "but no Qelvane side panel is connected to this app \xE2\x80\x94 open the Qelvane panel "
          "in the browser, or send run_macro to the browser connection (select_browser). "
          "Desktop-tier scripts carry \"use desktop-app\" or a .d.js name.");
    }
    // Only an inline script travels with its source; any other run is handed over by name.
    start_browser_run(state, *peer, name,
                      name == "mcp-inline" ? std::optional<std::string>(source) : std::nullopt);
  }
  return ToolOutcome::success(wait_for_run_result(state, start_seq, log_limit));
}

ToolOutcome run_status(AppState& state, const Json& args) {
  uint64_t lines = 20;
  if (auto l = count_arg(args, "lines")) lines = std::clamp<uint64_t>(*l, 1, 100);
  bool running = state.running.load();
  std::string name = state.macro_name.get();
  double secs = run_elapsed_secs(state);
  std::string log;
  {
    auto entries = state.run_log.lock();
    // The sizes are unsigned, so the comparison keeps a short log from wrapping: 5 entries with 20
    // lines asked start at 0.
    size_t from = entries->size() > lines ? entries->size() - lines : 0;
    log = join_tail(*entries, from, kRunStatusLogLimit);
  }
  char runtime[64];
  std::snprintf(runtime, sizeof runtime, "%.1f", secs);
  // The heading repeats the number of lines asked for, even when the log holds fewer or the text
  // was cut.
  return ToolOutcome::success(std::string("Run ") + (running ? "IN PROGRESS" : "not running") +
                              " \xE2\x80\x94 macro: \"" + name + "\" (desktop app, runtime " +
                              runtime + "s)\n--- last " + std::to_string(lines) +
                              " log lines ---\n" + log);
}

ToolOutcome list_macros() {
  auto names = list_macro_names();
  if (names.empty()) {
    return ToolOutcome::success(
        "No macros yet (desktop app). Create one with create_macro {Name, Script}.");
  }
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '\n';
    out += n;
  }
  return ToolOutcome::success(out);
}

ToolOutcome open_macro(AppState& state, const Json& args) {
  if (auto refused = macro_name_refusal(text_arg(args, "name").value_or(""))) {
    return ToolOutcome::failure(*refused);
  }
  std::string trimmed = trim_unicode_ws(text_arg(args, "name").value_or(""));
  std::string file = macro_file_name(trimmed);
  // The file is read before the editor is locked, so a failed read leaves the open macro as it
  // was.
  auto path = resolve_macro_path(file);
  auto text = path.ok() ? read_text_file(*path) : Result<std::string>(error(path.error()));
  if (!text.ok()) {
    return ToolOutcome::failure("no macro named '" + trimmed +
                                "' \xE2\x80\x94 list_macros shows what exists");
  }
  {
    // Name, text and flag change under one lock, so no reader sees the new name with the old text.
    auto ed = state.editor.lock();
    ed->name = file;
    ed->text = std::move(text).value();
    ed->dirty = false;
  }
  return ToolOutcome::success("Opened " + file + " in the editor.");
}

ToolOutcome get_macro(AppState& state) {
  EditorState ed = state.editor.get();
  std::string name = ed.name;
  // Removes every ".js" at the end: "a.js.js" gives "a", while "a.d.js" gives "a.d".
  while (name.size() >= 3 && name.compare(name.size() - 3, 3, ".js") == 0)
    name.resize(name.size() - 3);
  // Keys in this order: "Name", then "Script" (also the sorted order).
  return ToolOutcome::success(json_text(Json{{"Name", name}, {"Script", ed.text}}));
}

// Serves set_macro, which writes over the open macro, and create_macro, which looks for a free
// name. Both leave the saved text open in the editor.
ToolOutcome save_macro(AppState& state, const Json& args, bool create) {
  // The argument is a string that itself holds JSON, hence a second parse. A missing argument
  // becomes empty text and is reported as invalid JSON.
  auto parsed = parse_json(text_arg(args, "macro_json").value_or(""));
  if (!parsed.ok()) return ToolOutcome::failure("macro_json is not valid JSON: " + parsed.error());
  const Json& m = *parsed;
  if (!m.is_object() || !m.contains("Script") || !m["Script"].is_string()) {
    return ToolOutcome::failure(
        "macro_json needs a \"Script\" string (the desktop app runs JS macros only, no "
        "\"Commands\" tables)");
  }
  std::string script = m["Script"].get<std::string>();
  if (m.contains("Name") && m["Name"].is_string()) {
    if (auto refused = macro_name_refusal(m["Name"].get_ref<const std::string&>())) {
      return ToolOutcome::failure(*refused);
    }
  }
  // A Name that is no string counts as missing: create_macro then refuses, and set_macro can do
  // without it.
  std::string name = m.contains("Name") && m["Name"].is_string()
                         ? trim_unicode_ws(m["Name"].get<std::string>())
                         : std::string();

  // Held from the choice of the target until the editor is updated. Two create_macro calls
  // therefore cannot settle on the same free name, and the editor cannot switch to another macro
  // between choice and write.
  auto ed = state.editor.lock();
  std::string target;
  if (!create) {
    // The open macro's name comes before the one in the JSON, so set_macro does not rename; Name
    // counts only while the editor has none.
    if (!ed->name.empty()) {
      target = ed->name;
    } else if (!name.empty()) {
      auto checked = check_macro_name(name);
      if (!checked.ok()) return ToolOutcome::failure(checked.error());
      target = *checked;
    } else {
      target = "Untitled.js";
    }
  } else {
    if (name.empty()) return ToolOutcome::failure("create_macro needs a Name");
    // Slashes still present here become underscores, so the name stands for one file and not for a
    // path through folders.
    for (char& c : name) {
      if (c == '/' || c == '\\') c = '_';
    }
    auto checked = check_macro_name(name);
    if (!checked.ok()) return ToolOutcome::failure(checked.error());
    target = *checked;
    // Relies on check_macro_name giving back a name that ends in ".js".
    std::string stem = target.substr(0, target.size() - 3);
    // With Login.js and Login-2.js taken, the result is Login-3.js. A path that does not resolve
    // also ends the loop, and its error is reported below.
    for (int counter = 2;; ++counter) {
      auto p = resolve_macro_path(target);
      std::error_code ec;
      if (!p.ok() || !std::filesystem::exists(*p, ec)) break;
      target = stem + "-" + std::to_string(counter) + ".js";
    }
  }
  auto path = resolve_macro_path(target);
  if (!path.ok()) return ToolOutcome::failure(path.error());
  // Written before the editor fields change: when the write fails, the editor keeps its name, text
  // and flag.
  if (auto st = write_text_file_atomic(*path, script); !st.ok())
    return ToolOutcome::failure(st.error());
  ed->name = target;
  ed->text = script;
  ed->dirty = false;
  return ToolOutcome::success("Saved " + target + " (" + std::to_string(script.size()) +
                              " chars) and opened it in the editor.");
}

ToolOutcome delete_macro(const Json& args) {
  // Checked before the blanks at the ends are trimmed: "inside\n" is no way to name inside.js.
  if (auto refused = macro_name_refusal(text_arg(args, "name").value_or(""))) {
    return ToolOutcome::failure("delete failed: " + *refused);
  }
  std::string file = macro_file_name(trim_unicode_ws(text_arg(args, "name").value_or("")));
  auto path = resolve_macro_path(file);
  if (!path.ok()) return ToolOutcome::failure("delete failed: " + path.error());
  // The editor is not touched, so a macro that is open there stays open after its file is gone.
  // unlink removes no folder, so the name of one ends in an error.
  if (::unlink(path->c_str()) != 0) {
    return ToolOutcome::failure("delete failed: " + os_error_text(errno));
  }
  return ToolOutcome::success("Deleted " + file + ".");
}

ToolOutcome screenshot() {
  static std::mutex one_at_a_time;  // every screenshot shares one file
  // Held until the return: a second capture must not replace the file before this one has read it,
  // and scaling and encoding take turns as well.
  std::lock_guard lk(one_at_a_time);
  std::filesystem::path path = files_dir() / "mcp_shot.png";
  auto r = host_dispatch("capture_desktop", Json{{"path", path.string()}});
  if (!r.ok()) return ToolOutcome::failure(r.error());
  std::string read;
  if (auto failed = platform::read_regular_file(path, read)) {
    return ToolOutcome::failure("capture_failed: " + platform::read_failure_text(*failed));
  }
  std::vector<uint8_t> bytes(read.begin(), read.end());
  auto pic = decode_picture(bytes.data(), bytes.size());
  if (!pic.ok()) return ToolOutcome::failure(pic.error());
  RgbImage img = std::move(pic).value();
  auto [w, h] = screenshot_size(img.width, img.height);
  // A picture that fits keeps its pixels but is still encoded anew below.
  if (w != img.width || h != img.height)
    img = vision::resize(img, w, h, vision::ResizeFilter::kTriangle);
  auto png = encode_png(img, std::nullopt);
  if (!png.ok()) return ToolOutcome::failure(png.error());
  return ToolOutcome::success("Desktop screenshot " + std::to_string(img.width) + "x" +
                                  std::to_string(img.height) + " (scaled from the full display).",
                              base64_encode(*png));
}

}  // namespace

// The ending is compared with its casing: "a.js" stays, "a.JS" becomes "a.JS.js", and an empty
// name becomes ".js".
std::string macro_file_name(std::string_view name) {
  std::string n(name);
  if (n.size() < 3 || n.compare(n.size() - 3, 3, ".js") != 0) n += ".js";
  return n;
}

// Fits the picture into 1600 pixels of width and keeps its shape: 3840x2160 gives 1600x900. Height
// alone never causes scaling.
std::pair<uint32_t, uint32_t> screenshot_size(uint32_t width, uint32_t height) {
  constexpr uint32_t kMaxWidth = 1600;
  // The test for height 0 also guards the division by height below.
  if (width <= kMaxWidth || height == 0) return {width, height};
  // Multiplied in 64 bits, as a large height times 1600 can overflow 32. The division rounds down,
  // which can make height the tighter side: for 1920x1081 the box is 900 high, the ratio about
  // 0.8326 and the result 1599x900.
  uint64_t box_h = std::max<uint64_t>(1, uint64_t(height) * kMaxWidth / width);
  double ratio = std::min(double(kMaxWidth) / width, double(box_h) / height);
  auto side = [&](uint32_t v) {
    // Neither side may vanish: at 4000x1 the ratio is 0.4, the height rounds to 0 and is raised to
    // 1.
    return static_cast<uint32_t>(std::max<double>(1.0, std::round(v * ratio)));
  };
  return {side(width), side(height)};
}

std::string wait_for_run_result(AppState& state, uint64_t start_seq, uint64_t log_limit) {
  auto start = std::chrono::steady_clock::now();
  while (active_run(state)) {
    std::this_thread::sleep_for(100ms);
    // Ends only the waiting. The run goes on, and the answer holds what it has logged so far.
    if (std::chrono::steady_clock::now() - start > 840s) break;
  }
  auto entries = state.run_log.lock();
  size_t from = 0;
  while (from < entries->size() && (*entries)[from].seq <= start_seq) ++from;
  std::string log = join_tail(*entries, from, log_limit);
  std::string status;
  {
    // run_log is still locked here. Code that needs both locks must take them in this order, or
    // two threads can block each other.
    auto last = state.last_result.lock();
    if (!last->has_value()) {
      status = "Run still in progress (timed out waiting).";
    } else if ((*last)->failed) {
      status = "Run FAILED: " + (*last)->error;
    } else {
      status = "Run completed OK.";
    }
  }
  return status + "\n--- log ---\n" + log;
}

ToolOutcome dispatch_mcp_tool(const AppStateHandle& handle, std::string_view tool,
                              const Json& args) {
  AppState& state = *handle;
  // Takes the handle and not the plain reference, because starting a desktop run needs it.
  if (tool == "run_macro") return run_macro(handle, args);
  if (tool == "run_status") return run_status(state, args);
  if (tool == "list_macros") return list_macros();
  if (tool == "open_macro") return open_macro(state, args);
  if (tool == "get_macro") return get_macro(state);
  if (tool == "set_macro") return save_macro(state, args, false);
  if (tool == "create_macro") return save_macro(state, args, true);
  if (tool == "delete_macro") return delete_macro(args);
  if (tool == "screenshot") return screenshot();
  if (tool == "get_authoring_guide") return ToolOutcome::success(authoring_guide());
  if (tool == "get_ai_settings") {
    return ToolOutcome::success(json_text(Json{{"app", "qelvane-desktop-app"},
                                               {"cv_scope", "desktop"},
                                               {"note", "no AI provider in the desktop app"}}));
  }
  // Names in another casing, such as "Run_Macro", end here too. The failure lists the tools, so
  // the calling agent can choose again.
  return ToolOutcome::failure(
      "tool '" + std::string(tool) +
      "' is not available in the Qelvane desktop app (desktop automation only: run_macro, "
      "run_status, list_macros, open_macro, get_macro, set_macro, create_macro, delete_macro, "
      "screenshot, get_authoring_guide)");
}

}  // namespace qel
