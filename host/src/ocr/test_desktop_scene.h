// Test and benchmark helper: a real desktop to read. On the current X display (a TestDisplay
// with openbox) it paints a dark root background, opens Debian's xterm and the Mousepad text
// editor side by side, types known lines into both through XTest and waits until the screen
// holds still. The programs end with the scene.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/image.h"
#include "host/json.h"
#include "platform/windows.h"
#include "tests/support/child_program.h"

namespace qel::ocr::testing {

struct SceneWindow {
  std::string name;                // "terminal" or "editor"
  platform::WindowRect rect;       // client area, root pixels
  std::vector<std::string> lines;  // what was typed, line by line
};

class DesktopScene {
 public:
  // Throws std::runtime_error naming the step that failed.
  DesktopScene();
  ~DesktopScene();
  DesktopScene(const DesktopScene&) = delete;
  DesktopScene& operator=(const DesktopScene&) = delete;

  const std::vector<SceneWindow>& windows() const { return windows_; }
  const SceneWindow& window(const std::string& name) const;

  // Types one more line into a window (Return after it) and, unless told not to, waits until the
  // screen is still.
  void type_line(const std::string& window, const std::string& line, bool wait_still = true);

  // The whole display as it is now.
  static RgbImage screenshot();

 private:
  std::vector<qel::test::ChildProgram> children_;
  std::vector<SceneWindow> windows_;
};

// The words of typed lines as a reader should give them: split at blanks, leading and trailing
// punctuation dropped (both engines answer words that way), empty pieces left out.
std::vector<std::string> expected_words(const std::vector<std::string>& lines);

// How many of `expected` the result holds as words lying inside `area` (each result word counts
// once; punctuation at a word's ends is ignored as in expected_words).
size_t words_read(const Json& result, const std::vector<std::string>& expected,
                  const platform::WindowRect& area, std::vector<std::string>* missed = nullptr);

}  // namespace qel::ocr::testing
