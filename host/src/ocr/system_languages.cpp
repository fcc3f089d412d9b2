// The system engine's languages: the tessdata files installed and the language tags they answer.
#include "ocr/system_languages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include "ocr/ocr.h"

namespace qel::ocr {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes above 127 become
  // where char is signed.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string primary_subtag(std::string_view tag) {
  // Without a hyphen find gives npos and substr keeps the whole tag; "zh-Hans-CN" gives "zh".
  return lower_ascii(tag.substr(0, tag.find('-')));
}

std::filesystem::path tessdata_dir() {
  // A variable set to nothing counts as unset.
  if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) return p;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<std::string> installed_codes() {
  std::vector<std::string> codes;
  std::error_code ec;
  // With ec passed, a directory that cannot be opened yields no entries instead of throwing, so
  // the list comes back empty.
  for (const auto& e : std::filesystem::directory_iterator(tessdata_dir(), ec)) {
    if (e.path().extension() != ".traineddata") continue;
    std::string code = e.path().stem().string();
    // Orientation/script detection and the equation model are no languages.
    if (code == "osd" || code == "equ") continue;
    codes.push_back(code);
  }
  // Directory order is unspecified; tessdata_for_tag takes the first match, so sorting keeps its
  // choice the same from run to run.
  std::sort(codes.begin(), codes.end());
  return codes;
}

bool well_formed_tag(std::string_view tag) {
  if (tag.empty()) return false;
  size_t start = 0;
  bool first = true;
  // The bound includes tag.size() so that a trailing hyphen is seen: "en-" comes round with start
  // 3, finds an empty subtag and is refused.
  while (start <= tag.size()) {
    size_t end = tag.find('-', start);
    if (end == std::string_view::npos) end = tag.size();
    std::string_view sub = tag.substr(start, end - start);
    if (sub.empty() || sub.size() > 8) return false;
    for (char c : sub) {
      bool alpha = std::isalpha(static_cast<unsigned char>(c));
      bool digit = std::isdigit(static_cast<unsigned char>(c));
      if (first ? !alpha : !(alpha || digit)) return false;
    }
    if (first && sub.size() < 2) return false;
    first = false;
    if (end == tag.size()) break;
    start = end + 1;
  }
  return true;
}

std::string unavailable_text(std::string_view wanted) {
  std::string pkg =
      "tesseract-ocr-" + (wanted.empty() ? std::string("<lang>") : std::string(wanted));
  // Package names have no underscores: "chi_sim" becomes "tesseract-ocr-chi-sim".
  std::replace(pkg.begin(), pkg.end(), '_', '-');
  return "ocr_language_unavailable: no OCR language pack for the request; see ocr_language_list, "
         "install the Debian package " +
         pkg;
}

std::string tag_for_tessdata(std::string_view code) {
  for (const auto& row : kTagTable)
    if (code == row.code) return row.tag;
  // A code without a table row serves as its own tag, so it can still be listed and matched.
  return std::string(code);
}

// Two passes, so that an exact tag beats a shared language: "sr-Latn-RS" finds srp_latn even when
// srp is installed, while "en-GB" has no row and falls to eng through "en".
std::optional<std::string> tessdata_for_tag(std::string_view tag,
                                            const std::vector<std::string>& installed) {
  std::string want = lower_ascii(tag);
  for (const auto& code : installed)
    if (lower_ascii(tag_for_tessdata(code)) == want) return code;
  std::string primary = primary_subtag(tag);
  for (const auto& code : installed)
    if (primary_subtag(tag_for_tessdata(code)) == primary) return code;
  return std::nullopt;
}

std::vector<std::string> profile_language_tags() {
  std::vector<std::string> tags;
  auto add_locale = [&](std::string loc) {
    // Drops encoding and modifier: "de_DE.UTF-8" ends up as "de-DE".
    loc = loc.substr(0, loc.find_first_of(".@"));
    if (loc.empty() || loc == "C" || loc == "POSIX") return;
    std::replace(loc.begin(), loc.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), loc) == tags.end()) tags.push_back(loc);
  };
  // LANGUAGE is a colon-separated list in order of preference, so its entries go first; add_locale
  // skips empty ones.
  if (const char* v = std::getenv("LANGUAGE"); v && *v) {
    std::string list = v;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      add_locale(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v && *v) {
      add_locale(v);
      // Only the first of these variables that is set and not empty counts.
      break;
    }
  }
  // The last resort, which also keeps the list from ever being empty.
  if (std::find(tags.begin(), tags.end(), "en-US") == tags.end()) tags.push_back("en-US");
  return tags;
}

Result<std::vector<std::string>> system_ocr_languages() {
  std::vector<std::string> tags;
  for (const auto& code : installed_codes()) tags.push_back(tag_for_tessdata(code));
  return tags;
}

}  // namespace qel::ocr
