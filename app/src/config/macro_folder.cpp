/*
 * Finds, lists, classifies and writes the macros below one macro folder, and supplies the
 * neighbouring data folders and settings stamps. A macro name is cleaned piece by piece and joined
 * to the folder, then judged by where its links really lead; a write judges a link once more and
 * replaces the file it names. Listing walks the folder and sorts the names, and the scan adds a
 * desktop flag from each file's first lines, remembered by modification time. The folder override
 * and that memory are process-wide, each behind its own mutex.
 */
#include "config/macro_folder.h"

#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <system_error>

#include "host/settings.h"
#include "platform/fd_io.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The macro folder itself is depth 0, so files are found down to six folders below it.
constexpr int kMaxDepth = 6;
// Blank lines and comment lines use up this count too.
constexpr int kDirectiveLines = 20;
constexpr size_t kHeadBytes = 4096;

// Guards g_override alone; macros_dir copies the value out and releases the lock before it touches
// the disk.
std::mutex g_override_mu;
std::optional<fs::path> g_override;

struct KindCacheEntry {
  fs::file_time_type mtime;
  MacroDirective directive;
};
std::mutex g_cache_mu;
// Keyed by the folder-relative macro name and guarded by g_cache_mu. An entry counts only while
// its mtime equals the file's.
std::map<std::string, KindCacheEntry> g_kind_cache;

// ICU puts U+FFFD in place of ill-formed sequences. That matters for a head cut at kHeadBytes,
// which can end in the middle of a character.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// A line that starts with the quoted directive followed, after white space, by ";".
bool starts_with_directive(std::string_view line, std::string_view word) {
  // The word plus two quotes is the least length, which keeps the index of the closing quote below
  // in range. A line such as 'use browser' ; run() matches; one without ";" does not and is left
  // to macro_directive.
  if (line.size() < word.size() + 2 || !is_quote(line[0])) return false;
  if (line.substr(1, word.size()) != word || line[word.size() + 1] != line[0]) return false;
  std::string rest = trim_unicode_ws(line.substr(word.size() + 2));
  return !rest.empty() && rest[0] == ';';
}

}  // namespace

// Compares whole components, not characters: "/m/x.js" lies within "/m", but "/mx/x.js" does not.
// An `inner` shorter than `outer` gives false.
bool lies_within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator of `outer`
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// Creating "files" also creates the data folder above it, so callers can write there at once.
fs::path data_dir() {
  fs::path dir = app_data_dir();
  std::error_code ec;
  fs::create_directories(dir / "files", ec);
  return dir;
}

fs::path files_dir() {
  fs::path dir = data_dir() / "files";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

void set_macros_dir_override(std::string_view dir) {
  std::string t = trim_unicode_ws(dir);
  std::lock_guard lk(g_override_mu);
  if (t.empty()) {
    g_override.reset();
  } else {
    g_override = fs::path(t);
  }
}

fs::path macros_dir() {
  fs::path dir;
  {
    std::lock_guard lk(g_override_mu);
    if (g_override) dir = *g_override;
  }
  if (dir.empty()) dir = home_dir() / "macros";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// stat follows links, so a link to a usable folder passes and a loop of links gives the system's
// text. Write and search permission are both asked for, because creating a file in a folder needs
// the two together.
std::optional<std::string> macro_folder_problem(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return os_error_text(errno);
  return std::nullopt;
}

fs::path demo_macros_dir() {
  return macros_dir() / "Demo and QA Test Scripts" / "Desktop App (high speed)";
}

namespace {

// The location a path names once every link on it is followed, also links whose target does not
// exist yet (weakly_canonical stops at those, so a write through one would land wherever it
// points). Nullopt for a loop of links.
std::optional<fs::path> real_location(fs::path p, std::error_code& ec) {
  // Each pass replaces one dangling link by its target and resolves again. With /m/a.js linking to
  // the missing ../out/b.js, the first pass gives /m/../out/b.js and the second returns /out/b.js.
  // After 40 passes the path counts as a loop: nullopt with `ec` clear, whereas a failed
  // resolution sets `ec`. Callers therefore test `ec` first.
  for (int hops = 0; hops < 40; ++hops) {
    p = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    // Only dangling links are left on a weakly canonical path.
    fs::path prefix;
    bool followed = false;
    for (auto it = p.begin(); it != p.end(); ++it) {
      prefix /= *it;
      std::error_code le;
      if (!fs::is_symlink(fs::symlink_status(prefix, le))) continue;
      fs::path target = fs::read_symlink(prefix, le);
      if (le) continue;
      fs::path rest;
      for (auto r = std::next(it); r != p.end(); ++r) rest /= *r;
      // A relative target is meant from the folder that holds the link, not from the working
      // directory.
      p = target.is_absolute() ? target : prefix.parent_path() / target;
      if (!rest.empty()) p /= rest;  // an empty rest would leave a trailing separator
      followed = true;
      break;
    }
    if (!followed) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> macro_name_refusal(std::string_view name) {
  // The control character test below would catch a NUL as well; testing it first gives it its own
  // text.
  if (name.find('\0') != std::string_view::npos)
    return "macro name refused: it holds a NUL character";
  for (char c : name) {
    // A line break or another control character is no part of a file name a user meant.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "macro name refused: it holds a control character";
    }
  }
  return std::nullopt;
}

// A drive designator of a name written on Windows ("C:"): no folder here. Any other ':' is an
// ordinary character of a file name on this system; dropping each piece that held one made a name
// such as "notes:v2.js" the macro folder itself, and "a.js/b:c" the macro a.js.
bool is_drive_designator(std::string_view piece) {
  return piece.size() == 2 && piece[1] == ':' &&
         ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z'));
}

// A ".." piece is dropped, not applied: "a/../b.js" becomes root/a/b.js, not root/b.js. A leading
// "/" only yields an empty piece, so an absolute name still lands below `root`. An empty name
// gives `root` itself.
fs::path join_macro_name(const fs::path& root, std::string_view name) {
  fs::path path = root;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    if (!piece.empty() && piece != "." && piece != ".." && !is_drive_designator(piece)) {
      path /= fs::path(std::string(piece));
    }
    start = end + 1;
  }
  return path;
}

// Answers the path as spelled, not the real location, so a linked macro keeps its own name;
// macro_write_target finds the file behind it when writing.
Result<fs::path> resolve_macro_path(std::string_view name) {
  if (auto refused = macro_name_refusal(name)) return error(*refused);
  fs::path root = macros_dir();
  fs::path path = join_macro_name(root, name);
  // The names above never climb out, but a link inside the folder can: judge the real location.
  std::error_code ec;
  // The macro folder may itself be reached through a link, so both sides are resolved before they
  // are compared.
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return error("macro name refused: cannot resolve " + root.string() + ": " + ec.message());
  std::optional<fs::path> real = real_location(path, ec);
  if (ec) return error("macro name refused: cannot resolve " + path.string() + ": " + ec.message());
  if (!real) return error("macro name refused: " + std::string(name) + " is a loop of links");
  if (!lies_within(real_root, *real)) {
    return error("macro name refused: " + std::string(name) + " leads outside the macro folder");
  }
  return path;
}

Result<fs::path> macro_write_target(const fs::path& path) {
  std::error_code ec;
  // A path whose last part is no link, or does not exist yet, comes back unchanged.
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  // Judged again at the write: the link may have been turned elsewhere since the name was resolved.
  fs::path real_root = fs::weakly_canonical(macros_dir(), ec);
  if (ec)
    return error("macro name refused: cannot resolve " + macros_dir().string() + ": " +
                 ec.message());
  std::optional<fs::path> real = real_location(path, ec);
  if (ec) return error("macro name refused: cannot resolve " + path.string() + ": " + ec.message());
  if (!real)
    return error("macro name refused: " + path.filename().string() + " is a loop of links");
  if (!lies_within(real_root, *real)) {
    return error("macro name refused: " + path.filename().string() +
                 " leads outside the macro folder");
  }
  // The link's end is returned because a file renamed over the link would replace the link itself
  // and leave the macro it names unchanged.
  return *real;
}

VoidResult write_macro_file(const fs::path& path, std::string_view text) {
  auto target = macro_write_target(path);
  if (!target) return error(target.error());
  if (auto failed = platform::replace_file(*target, text)) {
    return error(std::string(std::strerror(failed->err)) + " (os error " +
                 std::to_string(failed->err) + ")");
  }
  return ok_status();
}

namespace {

// Works in two steps: the loop gathers the macro names that the temporaries belong to, and only
// then are files removed, so the folder does not change while it is being read. A folder that
// cannot be opened is skipped.
void remove_stale_macro_temporaries_in(const fs::path& folder, int depth, size_t& removed) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> targets;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    std::error_code e;
    const fs::file_status st = it->symlink_status(e);
    if (!e && fs::is_directory(st) && !entry.starts_with(".")) {
      if (depth < kMaxDepth) remove_stale_macro_temporaries_in(it->path(), depth + 1, removed);
      continue;
    }
    // ".<name>.js.<pid>.XXXXXX": the macro it was written for is "<name>.js".
    if (entry.size() < 5 || entry[0] != '.') continue;
    // The last ".js." is taken because a macro name may hold one itself. For ".a.js.123.Ab12Cd" it
    // is found at 2, and substr(1, 4) gives "a.js". A match at 0 would leave no name.
    const size_t js = entry.rfind(".js.");
    if (js == std::string::npos || js < 1) continue;
    targets.push_back(entry.substr(1, js + 2));
  }
  if (targets.empty()) return;
  std::sort(targets.begin(), targets.end());
  // Several temporaries can belong to one macro, and one mention of its name is enough.
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  // These views point into `targets`, which must stay unchanged until the call below returns.
  std::vector<std::string_view> names(targets.begin(), targets.end());
  removed += platform::remove_stale_temporaries(folder, names);
}

}  // namespace

size_t remove_stale_macro_temporaries() {
  size_t removed = 0;
  remove_stale_macro_temporaries_in(macros_dir(), 0, removed);
  return removed;
}

// The root locale keeps the result the same whatever the user's language is; under Turkish rules
// "I" would not become "i".
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool by_name_nocase(std::string_view a, std::string_view b) {
  return unicode_lower(a) < unicode_lower(b);  // byte order; a prefix sorts first
}

// Appends to `out` in the order the system delivers entries; list_macro_names sorts afterwards.
// `root` stays the same through the recursion, since names are made relative to it and links are
// judged against it.
void list_macros_recursive(const fs::path& root, const fs::path& folder, int depth,
                           std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::error_code real_ec;
  const fs::path real_root = fs::weakly_canonical(root, real_ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code e;
    fs::file_status st = it->symlink_status(e);
    // The type comes from the entry itself, so a link to a folder is not taken for a folder here
    // and cannot lead the walk in circles.
    if (!e && fs::is_directory(st)) {
      if (depth < kMaxDepth) list_macros_recursive(root, p, depth + 1, out);
      continue;
    }
    if (name.size() < 3 || !name.ends_with(".js")) continue;
    if (!e && fs::is_symlink(st)) {
      std::error_code le;
      if (fs::is_directory(p, le)) continue;  // links to folders are not followed
      fs::path real = fs::weakly_canonical(p, le);
      if (le || real_ec || !lies_within(real_root, real)) continue;
    }
    std::string rel = p.lexically_relative(root).generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back(std::move(rel));
  }
}

std::vector<std::string> list_macro_names() {
  fs::path root = macros_dir();
  std::vector<std::string> names;
  list_macros_recursive(root, root, 0, names);
  // Lower-cases each name once instead of at every comparison, then sorts indices by those keys.
  // The order must stay that of by_name_nocase. Names equal apart from case keep the order in
  // which they were found.
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& n : names) keys.push_back(unicode_lower(n));
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  // `order` holds each index once, so no name is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(names[i]));
  return sorted;
}

// Skips blank lines, "//" lines and other quoted lines such as "use strict"; the first line of
// another kind ends the search with kNone. A directive further down, after real code, therefore
// has no effect.
MacroDirective macro_directive(std::string_view source) {
  size_t pos = 0;
  for (int n = 0; n < kDirectiveLines && pos <= source.size(); ++n) {
    size_t end = source.find('\n', pos);
    std::string_view raw =
        source.substr(pos, end == std::string_view::npos ? source.npos : end - pos);
    // Past the last line, `pos` is set beyond the end so that the loop stops.
    pos = end == std::string_view::npos ? source.size() + 1 : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = trim_unicode_ws(raw);
    if (line.empty() || line.rfind("//", 0) == 0) continue;
    if (starts_with_directive(line, "use desktop-app")) return MacroDirective::kDesktop;
    if (starts_with_directive(line, "use browser")) return MacroDirective::kBrowser;
    while (!line.empty() && line.back() == ';') line.pop_back();
    line = trim_unicode_ws(line);
    // Reached by a directive without a semicolon, which starts_with_directive does not accept.
    // What remains must be quoted from end to end, with the same quote on both sides.
    if (line.size() < 2 || !is_quote(line[0]) || line.back() != line[0])
      return MacroDirective::kNone;
    std::string_view inner = std::string_view(line).substr(1, line.size() - 2);
    if (inner == "use browser") return MacroDirective::kBrowser;
    if (inner == "use desktop-app") return MacroDirective::kDesktop;
  }
  return MacroDirective::kNone;
}

// The directive outranks the name: "x.d.js" holding "use browser" is a browser macro.
bool is_desktop_macro(std::string_view name, MacroDirective directive) {
  switch (directive) {
    case MacroDirective::kDesktop: return true;
    case MacroDirective::kBrowser: return false;
    case MacroDirective::kNone: break;
  }
  return unicode_lower(name).ends_with(".d.js");
}

bool is_desktop_macro(std::string_view name, std::string_view source) {
  return is_desktop_macro(name, macro_directive(source));
}

// Builds the new list aside and swaps it in at the end. A file is read only when its modification
// time differs from the remembered one or its name is new.
void scan_macro_list(std::vector<MacroEntry>& macro_list,
                     std::chrono::steady_clock::time_point& last_scan_at) {
  std::vector<MacroEntry> entries;
  for (std::string& name : list_macro_names()) {
    auto path = resolve_macro_path(name);
    fs::file_time_type mtime{};
    std::error_code ec;
    if (path) {
      // The time is taken before the file is read. If the file changes in between, the entry keeps
      // the older time and the next scan reads it again.
      mtime = fs::last_write_time(*path, ec);
      if (ec) mtime = fs::file_time_type{};
    }
    std::optional<MacroDirective> directive;
    {
      // The lock covers only the lookup, so a slow file read does not hold up another scan.
      std::lock_guard lk(g_cache_mu);
      auto it = g_kind_cache.find(name);
      if (it != g_kind_cache.end() && it->second.mtime == mtime) directive = it->second.directive;
    }
    if (!directive) {
      directive = MacroDirective::kNone;
      // A FIFO or device named like a macro must not hold the listing.
      std::string head;
      if (path && !platform::read_regular_file(*path, head, kHeadBytes)) {
        directive = macro_directive(decode_utf8_lossy(head));
      }
      std::lock_guard lk(g_cache_mu);
      g_kind_cache[name] = KindCacheEntry{mtime, *directive};
    }
    bool desktop = is_desktop_macro(name, *directive);
    // `name` is moved away here, so this has to follow its last use as cache key and for the flag.
    entries.push_back(MacroEntry{std::move(name), desktop});
  }
  macro_list = std::move(entries);
  last_scan_at = std::chrono::steady_clock::now();
}

SettingsFileStamps settings_file_stamps() {
  SettingsFileStamps stamps;
  const fs::path paths[3] = {settings_json_path(), keys_json_path(), config_json_path()};
  for (int i = 0; i < 3; ++i) {
    std::error_code ec;
    auto t = fs::last_write_time(paths[i], ec);
    // A file that cannot be read stays nullopt, so comparing two sets of stamps also shows a file
    // that appeared or vanished.
    if (!ec) stamps[i] = t;
  }
  return stamps;
}

}  // namespace qel
