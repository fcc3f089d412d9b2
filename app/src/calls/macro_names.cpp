/*
 * Checks a macro name byte by byte without touching the disk: it refuses anything that could point
 * away from a folder-relative place, then hands the name back with its spelling kept and the
 * ending supplied.
 */
#include "calls/macro_names.h"

#include "host/settings.h"

namespace qel {

Result<std::string> check_macro_name(std::string_view name) {
  auto refuse = [] { return error("Macro name must be a folder-relative JavaScript macro name"); };
  if (trim_unicode_ws(name).empty()) return refuse();
  if (name.front() == '/' || name.front() == '\\') return refuse();
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    if (c < 0x20 || c == 0x7f || c == ':') return refuse();
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      unsigned char d = name[i + 1];
      if (d >= 0x80 && d <= 0x9F) return refuse();
    }
  }
  size_t start = 0;
  // Whole components are compared, so "a..b" passes while "a/../b" is refused. The extra turn at i
  // == size closes the last component.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.substr(start, i - start) == "..") return refuse();
      start = i + 1;
    }
  }
  std::string n(name);
  bool has_js = n.size() >= 3 && n[n.size() - 3] == '.' && (n[n.size() - 2] | 0x20) == 'j' &&
                (n[n.size() - 1] | 0x20) == 's';
  return has_js ? n : n + ".js";
}

}  // namespace qel
