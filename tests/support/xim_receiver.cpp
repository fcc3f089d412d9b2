// A plain Xlib text receiver as ordinary X programs are written: a top-level window that the
// window manager manages, an input method and input context for the UTF-8 locale, key presses
// passed through XFilterEvent and translated with Xutf8LookupString, and MappingNotify answered
// with XRefreshKeyboardMapping. It keeps no other keyboard state of its own.
//
//   qel_xim_receiver X Y WIDTH HEIGHT [grab] [lag=MS]
//
// Writes lines to standard output as things happen:
//   ready <window id>      the window is mapped and the input context exists
//   focus in|out           focus changes of the window (grab-mode changes left out)
//   text <hex>             the UTF-8 bytes one key press typed, in hexadecimal
//   press <button>         a button press in the window (1 left, 2 middle, 3 right)
//   grabbed                (with "grab") it holds the keyboard grab
//   grab-failed <status>   (with "grab") XGrabKeyboard did not succeed
// With "grab" the window grabs the keyboard once it is mapped and holds the grab until it ends.
// With "lag=MS" it reads its connection late, as a program busy drawing or starved of the CPU
// does: once something has arrived it waits MS milliseconds, then takes in everything that came
// meanwhile and translates it. It ends when standard input closes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex(const char* p, int n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(p[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT [grab] [lag=MS]\n", argv[0]);
    return 2;
  }
  bool grab = false;
  int lag_ms = 0;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "grab") == 0) {
      grab = true;
    } else if (std::strncmp(argv[i], "lag=", 4) == 0) {
      lag_ms = std::atoi(argv[i] + 4);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  XSetLocaleModifiers("");
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "XOpenDisplay failed\n");
    return 1;
  }
  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(d, DefaultScreen(d));
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | FocusChangeMask |
                     StructureNotifyMask | ExposureMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), std::atoi(argv[1]), std::atoi(argv[2]),
                           static_cast<unsigned>(std::atoi(argv[3])),
                           static_cast<unsigned>(std::atoi(argv[4])), 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = std::atoi(argv[1]);
  hints.y = std::atoi(argv[2]);
  hints.width = std::atoi(argv[3]);
  hints.height = std::atoi(argv[4]);
  XSetWMNormalHints(d, w, &hints);
  XClassHint cls{const_cast<char*>("qel-xim-receiver"), const_cast<char*>("QelXimReceiver")};
  XSetClassHint(d, w, &cls);
  XStoreName(d, w, "xim receiver");
  XWMHints wm{};
  wm.flags = InputHint;
  wm.input = True;
  XSetWMHints(d, w, &wm);

  XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
  if (!im) {
    std::fprintf(stderr, "XOpenIM failed\n");
    return 1;
  }
  XIC ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w,
                     XNFocusWindow, w, nullptr);
  if (!ic) {
    std::fprintf(stderr, "XCreateIC failed\n");
    return 1;
  }
  long im_mask = 0;
  XGetICValues(ic, XNFilterEvents, &im_mask, nullptr);
  XSelectInput(d, w, attrs.event_mask | im_mask);
  XMapWindow(d, w);
  XFlush(d);

  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (XFilterEvent(&ev, None)) continue;
      switch (ev.type) {
        case MapNotify:
          if (ev.xmap.window != w) break;
          emit("ready " + std::to_string(w));
          if (grab) {
            int r = XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime);
            emit(r == GrabSuccess ? "grabbed" : "grab-failed " + std::to_string(r));
          }
          break;
        case FocusIn:
        case FocusOut:
          if (ev.xfocus.mode == NotifyNormal || ev.xfocus.mode == NotifyWhileGrabbed) {
            if (ev.type == FocusIn)
              XSetICFocus(ic);
            else
              XUnsetICFocus(ic);
            emit(ev.type == FocusIn ? "focus in" : "focus out");
          }
          break;
        case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
        case ButtonPress: emit("press " + std::to_string(ev.xbutton.button)); break;
        case KeyPress: {
          char buf[64];
          KeySym sym = NoSymbol;
          Status st = 0;
          int n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf, &sym, &st);
          if ((st == XLookupChars || st == XLookupBoth) && n > 0) emit("text " + hex(buf, n));
          break;
        }
        default: break;
      }
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
    if (lag_ms > 0 && (fds[0].revents & POLLIN)) usleep(static_cast<useconds_t>(lag_ms) * 1000);
  }
  XDestroyIC(ic);
  XCloseIM(im);
  XCloseDisplay(d);
  return 0;
}
