// The demo macros in the macro folder's demo sub-folder, brought up to date at every start.
#include <filesystem>

#include "shell/assets.h"
#include "shell/main_window.h"

namespace qel::shell {
namespace fs = std::filesystem;

namespace {

// Earlier file name first, current name second. The Wayland entry's target is not among
// demo_macros(), so that file is renamed but not updated afterwards.
const std::pair<const char*, const char*> kEarlierNames[] = {
    {"dino.d.js", "Play Chrome Dino Game.d.js"},
    {"dino_wayland.d.js", "Play Chrome Dino Game (Wayland).d.js"},
    {"Desktop App ClickAccuracyRange.d.js", "AccuracyTest_DesktopApp.d.js"},
};

// Drops a CR only directly before an LF: "a\r\nb" becomes "a\nb", while a lone CR stays.
std::string without_cr_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

}  // namespace

int write_demo_macros(const fs::path& demo_dir) {
  std::error_code ec;
  // Renaming comes before writing, since the loop below would otherwise create the new name and
  // leave the old file beside it. An existing target is kept.
  for (const auto& [earlier, current] : kEarlierNames) {
    fs::path from = demo_dir / earlier, to = demo_dir / current;
    if (fs::exists(from, ec) && !fs::exists(to, ec)) fs::rename(from, to, ec);
  }
  size_t count = 0;
  const DemoMacro* demos = demo_macros(&count);
  int written = 0;
  for (size_t i = 0; i < count; ++i) {
    fs::path file = demo_dir / std::string(demos[i].file_name);
    if (auto existing = read_text_file(file)) {
      // A copy that differs only in its line ends counts as current and is not rewritten.
      if (without_cr_lf(*existing) == without_cr_lf(demos[i].text)) continue;
      fs::copy_file(file, fs::path(file.string() + ".bak"), fs::copy_options::overwrite_existing,
                    ec);
    }
    fs::create_directories(demo_dir, ec);
    std::error_code is_dir_ec;
    if (ec && !fs::is_directory(demo_dir, is_dir_ec)) continue;
    if (!write_file_atomic(file, demos[i].text)) continue;
    // Counts files written, so a start with everything current answers 0.
    ++written;
  }
  return written;
}

}  // namespace qel::shell
