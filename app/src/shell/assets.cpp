// The asset files are assembled into the read-only data section as they are on disk.
#include "shell/assets.h"

#include <cstddef>

// QEL_ASSET(sym, "file under app/assets"): defines sym_begin and sym_end around the file's bytes.
#define QEL_ASSET(sym, file)                                                          \
  asm(".pushsection .rodata\n"                                                        \
      ".balign 16\n"                                                                  \
      ".global qel_asset_" #sym                                                       \
      "_begin\n"                                                                      \
      "qel_asset_" #sym                                                               \
      "_begin:\n"                                                                     \
      ".incbin \"" QEL_ASSET_DIR "/" file                                             \
      "\"\n"                                                                          \
      ".global qel_asset_" #sym                                                       \
      "_end\n"                                                                        \
      "qel_asset_" #sym                                                               \
      "_end:\n"                                                                       \
      ".byte 0\n"                                                                     \
      ".popsection\n");                                                               \
  extern "C" const char qel_asset_##sym##_begin[];                                    \
  extern "C" const char qel_asset_##sym##_end[];                                      \
  static std::string_view asset_##sym() {                                             \
    return std::string_view(qel_asset_##sym##_begin,                                  \
                            size_t(qel_asset_##sym##_end - qel_asset_##sym##_begin)); \
  }

// Each line embeds one file at build time and defines a file-local accessor, asset_logo() here,
// over its bytes. The first argument becomes part of global assembler labels, so it must be unique
// in the program and a valid identifier, while the path may hold blanks. A file that is not found
// stops the build. The zero byte comes after the end label, so it is not counted in the view's
// size.
QEL_ASSET(logo, "logo.png")
QEL_ASSET(gui_selftest, "demos/Desktop App GUI SelfTest.d.js")
QEL_ASSET(accuracy, "demos/AccuracyTest_DesktopApp.d.js")
QEL_ASSET(dino, "demos/Play Chrome Dino Game.d.js")
QEL_ASSET(flappy, "demos/Play Flappy Bird.d.js")
QEL_ASSET(flappy_browser, "demos/Play Flappy Bird from Browser.js")
QEL_ASSET(dino_browser, "demos/Play Dino from Browser.js")
QEL_ASSET(click_type, "demos/Click and Type Demo.d.js")
QEL_ASSET(finder, "demos/Finder Demo.d.js")

namespace qel::shell {

// The view points into the program's read-only data, so it stays valid throughout and must not be
// freed. PNG data contains zero bytes, so use its size and never treat it as a C string.
std::string_view logo_png() { return asset_logo(); }

// The count is stored unconditionally, so the pointer must not be null. The answered array is
// static and stays owned by this function.
const DemoMacro* demo_macros(size_t* count) {
  // The names are those the files get in the demo folder. They are written out separately from the
  // asset paths above, so a renamed demo needs both places changed.
  static const DemoMacro demos[] = {
      {"Desktop App GUI SelfTest.d.js", asset_gui_selftest()},
      {"AccuracyTest_DesktopApp.d.js", asset_accuracy()},
      {"Play Chrome Dino Game.d.js", asset_dino()},
      {"Play Flappy Bird.d.js", asset_flappy()},
      {"Play Flappy Bird from Browser.js", asset_flappy_browser()},
      {"Play Dino from Browser.js", asset_dino_browser()},
      {"Click and Type Demo.d.js", asset_click_type()},
      {"Finder Demo.d.js", asset_finder()},
  };
  *count = std::size(demos);
  return demos;
}

}  // namespace qel::shell
