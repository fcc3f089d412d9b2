/*
 * Shows pixels in an X window and records the input that reaches it, with one thread running
 * loop() to paint and to read events. Callers and that thread meet through mu_ and cv_: a caller
 * changes state or raises paint_requested_, writes a byte to the wake pipe, and waits for the
 * thread to report back. The display lock guards Xlib calls made from both sides. Where both locks
 * are needed, the display lock is taken first and mu_ inside it, so no code may call XLockDisplay
 * while holding mu_.
 */
#include "tests/support/probe_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/input.h"

namespace qel::test {

ProbeWindow::ProbeWindow(ProbeOptions opts, uint32_t rgb) : opts_(std::move(opts)) {
  // Has to run before the display is opened, as XLockDisplay depends on it and focus() shares d_
  // with the event thread.
  XInitThreads();
  d_ = XOpenDisplay(nullptr);
  if (!d_) throw std::runtime_error("probe: cannot open display");
  if (pipe(wake_fd_) != 0) throw std::runtime_error("probe: pipe failed");
  int screen = DefaultScreen(d_);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = opts_.override_redirect;
  attrs.background_pixel = WhitePixel(d_, screen);
  attrs.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                     ButtonReleaseMask | PointerMotionMask | StructureNotifyMask | FocusChangeMask;
  win_ = XCreateWindow(d_, RootWindow(d_, screen), opts_.x, opts_.y, opts_.width, opts_.height, 0,
                       24, InputOutput, DefaultVisual(d_, screen),
                       CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XStoreName(d_, win_, opts_.title.c_str());
  Atom net_name = XInternAtom(d_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
  XChangeProperty(d_, win_, net_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(opts_.title.data()),
                  static_cast<int>(opts_.title.size()));
  // XClassHint takes non-const char pointers, hence the local copy; the instance name and the
  // class are both set to wm_class.
  XClassHint hint;
  std::string cls = opts_.wm_class;
  hint.res_name = cls.data();
  hint.res_class = cls.data();
  XSetClassHint(d_, win_, &hint);
  XSizeHints size{};
  size.flags = USPosition | USSize | PPosition | PSize;
  size.x = opts_.x;
  size.y = opts_.y;
  size.width = opts_.width;
  size.height = opts_.height;
  XSetWMNormalHints(d_, win_, &size);
  // Xlib reads format 32 property data as an array of long, so the pid is widened before its
  // address is passed.
  long pid = getpid();
  XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  gc_ = XCreateGC(d_, win_, 0, nullptr);
  img_w_ = opts_.width;
  img_h_ = opts_.height;
  bgrx_.assign(static_cast<size_t>(img_w_) * img_h_ * 4, 0);
  // Stores each pixel as blue, green, red and an unused byte: 0x3366cc becomes cc 66 33 00.
  for (size_t i = 0; i < bgrx_.size(); i += 4) {
    bgrx_[i] = rgb & 0xff;
    bgrx_[i + 1] = (rgb >> 8) & 0xff;
    bgrx_[i + 2] = (rgb >> 16) & 0xff;
  }
  XMapRaised(d_, win_);
  XFlush(d_);
  thread_ = std::thread([this] { loop(); });
  std::unique_lock lk(mu_);
  // The constructor returns only with the window on screen and painted once. On a timeout the
  // thread has to be joined before the throw, since destroying a joinable std::thread ends the
  // program.
  if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return mapped_ && painted_ > 0; })) {
    quit_ = true;
    lk.unlock();
    char c = 'q';
    (void)!write(wake_fd_[1], &c, 1);
    thread_.join();
    throw std::runtime_error(std::string("probe: window was not ") +
                             (mapped_ ? "painted" : "mapped"));
  }
}

ProbeWindow::~ProbeWindow() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  char c = 'q';
  (void)!write(wake_fd_[1], &c, 1);
  // The thread uses the display, the image and the pipe, so it must have ended before they are
  // released.
  thread_.join();
  if (image_) {
    // The pixels belong to bgrx_; with data left set, XDestroyImage would free memory that the
    // vector owns.
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  XFreeGC(d_, gc_);
  XDestroyWindow(d_, win_);
  XCloseDisplay(d_);
  close(wake_fd_[0]);
  close(wake_fd_[1]);
}

void ProbeWindow::paint() {
  // Called on the event thread only.
  if (image_) {
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  // The image is made anew for each paint because it points into bgrx_, whose address and size may
  // have changed since the last one. A row takes img_w_ * 4 bytes.
  image_ = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, 0,
                        reinterpret_cast<char*>(bgrx_.data()), img_w_, img_h_, 32, img_w_ * 4);
  XPutImage(d_, win_, gc_, image_, 0, 0, 0, 0, img_w_, img_h_);
  // Returns after the server has handled the XPutImage, so counting this paint as done means the
  // server has the pixels.
  XSync(d_, False);
}

void ProbeWindow::show_rgb(const std::vector<uint8_t>& rgb, int width, int height) {
  std::unique_lock lk(mu_);
  img_w_ = width;
  img_h_ = height;
  bgrx_.assign(static_cast<size_t>(width) * height * 4, 0);
  // Stops at the shorter of the two buffers: missing input leaves the remaining pixels black, and
  // surplus input is ignored.
  for (size_t i = 0, j = 0; j + 2 < rgb.size() && i < bgrx_.size(); i += 4, j += 3) {
    bgrx_[i] = rgb[j + 2];
    bgrx_[i + 1] = rgb[j + 1];
    bgrx_[i + 2] = rgb[j];
  }
  // Each request gets its own number, and the wait below ends when painted_ reaches it or five
  // seconds have passed. A later request's paint satisfies earlier waiters as well.
  uint64_t want = ++paint_requested_;
  lk.unlock();
  char c = 'p';
  (void)!write(wake_fd_[1], &c, 1);
  lk.lock();
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return painted_ >= want; });
}

void ProbeWindow::fill(uint32_t rgb) {
  std::vector<uint8_t> px(static_cast<size_t>(opts_.width) * opts_.height * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = (rgb >> 16) & 0xff;
    px[i + 1] = (rgb >> 8) & 0xff;
    px[i + 2] = rgb & 0xff;
  }
  // Uses the size from the options, so a different size given to show_rgb earlier does not carry
  // over.
  show_rgb(px, opts_.width, opts_.height);
}

bool ProbeWindow::focus(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lk(mu_);
    // With focus already held no new FocusIn would arrive, and the wait below would run into its
    // timeout.
    if (focused_) return true;
  }
  XLockDisplay(d_);
  XRaiseWindow(d_, win_);
  XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
  XFlush(d_);
  XUnlockDisplay(d_);
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return focused_; });
}

std::vector<ProbeEvent> ProbeWindow::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

void ProbeWindow::clear_events() {
  std::lock_guard lk(mu_);
  events_.clear();
}

bool ProbeWindow::wait_for(const std::function<bool(const std::vector<ProbeEvent>&)>& pred,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held, first at once and then after each notification, so it must not call
  // events() or other methods that lock mu_.
  return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
}

std::string text_of(const std::vector<ProbeEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    // Key releases carry text too, so counting them would double each character.
    if (e.kind == ProbeEvent::kKeyPress) s += e.text;
  }
  return s;
}

std::string ProbeWindow::typed_text() const {
  std::lock_guard lk(mu_);
  return text_of(events_);
}

void ProbeWindow::loop() {
  int xfd = ConnectionNumber(d_);
  uint64_t painted_gen = 0;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (quit_) return;
      if (paint_requested_ != painted_gen && mapped_) {
        // The number is taken before mu_ is released. If request 4 arrives while 3 is being
        // painted, painted_gen stays 3 and the next round paints again.
        painted_gen = paint_requested_;
        lk.unlock();
        XLockDisplay(d_);
        paint();
        XUnlockDisplay(d_);
        lk.lock();
        painted_ = std::max<uint64_t>(painted_, painted_gen == 0 ? 1 : painted_gen);
        cv_.notify_all();
      }
    }
    XLockDisplay(d_);
    // Empties Xlib's own queue before polling, because events already read from the socket no
    // longer make it readable.
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      ProbeEvent pe{};
      bool record = false;
      switch (ev.type) {
        case MapNotify: {
          std::lock_guard lk(mu_);
          mapped_ = true;
          paint_requested_ = std::max<uint64_t>(paint_requested_, 1);
          // Forces a repaint on the next round, also when the window is mapped again, since its
          // earlier content may be gone. painted_ is kept by the max above and never goes back.
          painted_gen = 0;
          break;
        }
        case Expose:
          // The server sends exposures in a series and count tells how many follow; painting the
          // whole window at the last one covers them all.
          if (ev.xexpose.count == 0) {
            paint();
            std::lock_guard lk(mu_);
            if (painted_ == 0 && mapped_) painted_ = 1;
            cv_.notify_all();
          }
          break;
        case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
        case FocusIn: {
          std::lock_guard lk(mu_);
          focused_ = true;
          cv_.notify_all();
          break;
        }
        case FocusOut: {
          std::lock_guard lk(mu_);
          focused_ = false;
          break;
        }
        case KeyPress:
        case KeyRelease: {
          pe.kind = ev.type == KeyPress ? ProbeEvent::kKeyPress : ProbeEvent::kKeyRelease;
          pe.keycode = ev.xkey.keycode;
          pe.state = ev.xkey.state;
          char buf[64] = {0};
          KeySym sym = 0;
          int n = XLookupString(&ev.xkey, buf, sizeof buf - 1, &sym, nullptr);
          pe.keysym = sym;
          // XLookupString answers Latin-1; characters beyond it are read from the keysym.
          unsigned long cp = 0;
          // Keysyms in this range are a Unicode code point plus 0x01000000: 0x010020AC gives
          // U+20AC, the euro sign.
          if (sym >= 0x01000000 && sym <= 0x0110FFFF) {
            cp = sym - 0x01000000;
          } else if (n == 1) {
            cp = static_cast<unsigned char>(buf[0]);
          }
          // Control characters and DEL give no text, so Ctrl+A is recorded with its keysym and an
          // empty string; Return and Tab are mapped separately below.
          if (cp >= 0x20 && cp != 0x7f) {
            pe.text = input::u32_to_utf8(std::u32string(1, static_cast<char32_t>(cp)));
          } else if (sym == XK_Return || cp == '\r') {
            pe.text = "\n";
          } else if (sym == XK_Tab) {
            pe.text = "\t";
          }
          pe.x = ev.xkey.x;
          pe.y = ev.xkey.y;
          pe.root_x = ev.xkey.x_root;
          pe.root_y = ev.xkey.y_root;
          record = true;
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          pe.kind = ev.type == ButtonPress ? ProbeEvent::kButtonPress : ProbeEvent::kButtonRelease;
          pe.button = ev.xbutton.button;
          pe.state = ev.xbutton.state;
          pe.x = ev.xbutton.x;
          pe.y = ev.xbutton.y;
          pe.root_x = ev.xbutton.x_root;
          pe.root_y = ev.xbutton.y_root;
          record = true;
          break;
        case MotionNotify:
          pe.kind = ProbeEvent::kMotion;
          pe.state = ev.xmotion.state;
          pe.x = ev.xmotion.x;
          pe.y = ev.xmotion.y;
          pe.root_x = ev.xmotion.x_root;
          pe.root_y = ev.xmotion.y_root;
          record = true;
          break;
        default: break;
      }
      if (record) {
        std::lock_guard lk(mu_);
        events_.push_back(pe);
        cv_.notify_all();
      }
    }
    XUnlockDisplay(d_);
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    // A byte in the pipe ends the wait early. The 100 ms limit also picks up events that an Xlib
    // call on another thread moved into the queue, where poll cannot see them.
    poll(fds, 2, 100);
    if (fds[1].revents & POLLIN) {
      // Several wake-ups may be read at once; the byte values are not looked at, as the state
      // under mu_ says what to do.
      char buf[64];
      (void)!read(wake_fd_[0], buf, sizeof buf);
    }
  }
}

}  // namespace qel::test
