// The desktop as an end-to-end test sees it: whole-screen shots read back with XGetImage, and
// pointer input through XTest, on a connection of the test's own.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

struct Screen {
  int width = 0, height = 0;
  std::vector<uint32_t> px;  // 0xRRGGBB, rows top first
  uint32_t at(int x, int y) const { return px[size_t(y) * width + x]; }
};

class Desk {
 public:
  Desk();
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  bool ok() const { return d_ != nullptr; }
  Screen shot() const;
  // Whether the window manager lists a client window of the WM_CLASS class `cls`.
  bool has_client(const std::string& cls) const;
  // A left click, with the motion and the press apart so that the window reads the motion first.
  void click(int x, int y);
  void wheel_down(int x, int y);

 private:
  Display* d_;
};

}  // namespace qel::test
