/*
 * Reads the X root window back as RGB pixels, looks for client windows by class and injects
 * pointer input through XTest. The calls share one connection, opened by the constructor and
 * closed by the destructor. It is null when no server answers, so a caller checks ok() first.
 */
#include "tests/e2e/desk.h"
#include "tests/support/client_list.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace qel::test {

Desk::Desk() : d_(XOpenDisplay(nullptr)) {}

Desk::~Desk() {
  if (d_) XCloseDisplay(d_);
}

Screen Desk::shot() const {
  Screen s;
  Window root = DefaultRootWindow(d_);
  XWindowAttributes a;
  XGetWindowAttributes(d_, root, &a);
  s.width = a.width;
  s.height = a.height;
  XImage* img =
      XGetImage(d_, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  s.px.resize(size_t(s.width) * s.height);
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x)
      s.px[size_t(y) * s.width + x] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
  }
  // Frees the pixel data along with the image structure.
  XDestroyImage(img);
  return s;
}

bool Desk::has_client(const std::string& cls) const {
  const std::vector<Window> clients = client_list(d_);
  bool found = false;
  // A listed window may be gone by the time it is asked: that error is no failure here.
  XSync(d_, False);
  // The handler is process-wide, and Xlib's default one ends the process on BadWindow, so it is
  // replaced for this loop and put back afterwards.
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (size_t i = 0; i < clients.size() && !found; ++i) {
    XClassHint hint{};
    if (XGetClassHint(d_, clients[i], &hint)) {
      found = hint.res_class && cls == hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
  }
  // Brings in late errors while the quiet handler is still set.
  XSync(d_, False);
  XSetErrorHandler(previous);
  return found;
}

void Desk::click(int x, int y) {
  using namespace std::chrono_literals;
  XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
  XSync(d_, False);
  std::this_thread::sleep_for(40ms);
  XTestFakeButtonEvent(d_, 1, True, CurrentTime);
  XSync(d_, False);
  std::this_thread::sleep_for(40ms);
  XTestFakeButtonEvent(d_, 1, False, CurrentTime);
  XSync(d_, False);
}

void Desk::wheel_down(int x, int y) {
  XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
  // Button 5 is X's wheel-down; a press and release make one notch.
  XTestFakeButtonEvent(d_, 5, True, CurrentTime);
  XTestFakeButtonEvent(d_, 5, False, CurrentTime);
  XSync(d_, False);
}

}  // namespace qel::test
