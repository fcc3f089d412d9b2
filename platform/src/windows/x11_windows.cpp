// Top-level windows through EWMH when a window manager runs, through the core protocol otherwise.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>

#include "platform/windows.h"
#include "platform/x11.h"

namespace qel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kIconicState = 3;  // WM_STATE
constexpr long kStaticGravity = 10;
constexpr long kSourcePager = 2;  // EWMH source indication: a pager or similar tool

// Interned once and kept, since XInternAtom may cost a round trip to the server. False creates a
// name the server does not know yet, so the atom is valid even if no window carries the property.
struct Atoms {
  Atom active, client_list, client_list_stacking, pid, frame_extents, moveresize, wm_state_ewmh,
      max_vert, max_horz, hidden, wm_state, net_wm_name, utf8, supporting_check;
  explicit Atoms(Display* d) {
    auto a = [d](const char* n) { return XInternAtom(d, n, False); };
    active = a("_NET_ACTIVE_WINDOW");
    client_list = a("_NET_CLIENT_LIST");
    client_list_stacking = a("_NET_CLIENT_LIST_STACKING");
    pid = a("_NET_WM_PID");
    frame_extents = a("_NET_FRAME_EXTENTS");
    moveresize = a("_NET_MOVERESIZE_WINDOW");
    wm_state_ewmh = a("_NET_WM_STATE");
    max_vert = a("_NET_WM_STATE_MAXIMIZED_VERT");
    max_horz = a("_NET_WM_STATE_MAXIMIZED_HORZ");
    hidden = a("_NET_WM_STATE_HIDDEN");
    wm_state = a("WM_STATE");
    net_wm_name = a("_NET_WM_NAME");
    utf8 = a("UTF8_STRING");
    supporting_check = a("_NET_SUPPORTING_WM_CHECK");
  }
};

// When wm_running() finds a window manager, its root properties are read and requests go to it as
// messages; otherwise the class works on the windows directly. Methods take the display lock
// before an ErrorTrap, so the trap ends before the lock is released. Those that wait for a result
// hold neither while they sleep.
class X11Windows final : public Windows {
 public:
  std::optional<WindowId> foreground() override {
    auto c = conn();
    if (!c) return std::nullopt;
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    Window root = DefaultRootWindow(d);
    if (wm_running(d, *a)) {
      auto v = x11::long_property(d, root, a->active, XA_WINDOW);
      if (!v.empty() && v[0] != 0) return static_cast<WindowId>(v[0]);
      return std::nullopt;
    }
    // Without a window manager the focus may sit on an inner window, so the search climbs to the
    // top-level window and from there goes down to the client. None and PointerRoot are special
    // values, not windows to climb from.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
    Window top = top_level_of(d, focus);
    if (top == 0) return std::nullopt;
    return client_of(d, *a, top);
  }

  std::vector<WindowId> top_level_windows() override {
    std::vector<WindowId> out;
    auto c = conn();
    if (!c) return out;
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    Window root = DefaultRootWindow(d);
    if (wm_running(d, *a)) {
      // The stacking list runs from bottom to top, so reading it backwards puts the topmost window
      // first. The fallback list is in mapping order, which gives the newest first.
      auto list = x11::long_property(d, root, a->client_list_stacking, XA_WINDOW);
      if (list.empty()) list = x11::long_property(d, root, a->client_list, XA_WINDOW);
      for (auto it = list.rbegin(); it != list.rend(); ++it)
        out.push_back(static_cast<WindowId>(*it));
      return out;
    }
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return out;
    x11::XPtr<Window> owned(kids);
    // XQueryTree also lists children from bottom to top. Testing before the decrement takes i from
    // n - 1 to 0 and copes with n == 0.
    for (unsigned i = n; i-- > 0;) out.push_back(client_of(d, *a, kids[i]));
    return out;
  }

  bool is_visible(WindowId w) override {
    auto c = conn();
    if (!c) return false;
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs)) return false;
    // A minimised window counts as visible although it is not on screen. IsViewable also requires
    // the ancestors to be mapped, so a client in an unmapped frame does not pass by that test.
    return attrs.map_state == IsViewable || iconic(d, *a, w);
  }

  bool is_minimized(WindowId w) override {
    auto c = conn();
    if (!c) return false;
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    return iconic(d, *a, w) || has_state(d, *a, w, a->hidden);
  }

  bool is_maximized(WindowId w) override {
    auto c = conn();
    if (!c) return false;
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    return has_state(d, *a, w, a->max_vert) && has_state(d, *a, w, a->max_horz);
  }

  std::string class_name(WindowId w) override {
    auto c = conn();
    if (!c) return "";
    Display* d = c->first;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return "";
    std::string out = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  std::string title(WindowId w) override {
    auto c = conn();
    if (!c) return "";
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    // The UTF-8 name comes first. WM_NAME, the older property, serves when that is missing or
    // empty, and its bytes are passed on unconverted.
    std::string t = bytes(d, w, a->net_wm_name, a->utf8);
    if (!t.empty()) return t;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      t = name;
      XFree(name);
    }
    return t;
  }

  uint32_t pid(WindowId w) override {
    auto c = conn();
    if (!c) return 0;
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    // Clients set this property themselves and need not do so; 0 stands for unknown.
    auto v = x11::long_property(d, w, a->pid, XA_CARDINAL);
    return v.empty() ? 0 : static_cast<uint32_t>(v[0]);
  }

  Result<WindowRect> window_rect(WindowId w) override {
    auto c = conn();
    if (!c) return error("XOpenDisplay: no connection to the X server");
    Display* d = c->first;
    x11::DisplayLock lock(d);
    return client_rect(d, w);
  }

  Result<WindowRect> frame_bounds(WindowId w) override {
    auto c = conn();
    if (!c) return error("XOpenDisplay: no connection to the X server");
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    auto r = client_rect(d, w);
    if (!r) return r;
    x11::ErrorTrap trap(d);
    auto ext = x11::long_property(d, w, a->frame_extents, XA_CARDINAL);  // left, right, top, bottom
    // A client at 100,100 of 800x600 with extents 1, 1, 20, 5 gives a frame at 99,80 of 802x625.
    // Without four values the client's own rectangle is returned.
    if (ext.size() == 4) {
      r->x -= static_cast<int32_t>(ext[0]);
      r->y -= static_cast<int32_t>(ext[2]);
      r->width += static_cast<int32_t>(ext[0] + ext[1]);
      r->height += static_cast<int32_t>(ext[2] + ext[3]);
    }
    return r;
  }

  VoidResult restore(WindowId w) override {
    auto c = conn();
    if (!c) return error("XOpenDisplay: no connection to the X server");
    auto [d, a] = *c;
    bool wm;
    {
      // This block ends the lock and the trap before the waiting below, where is_maximized() and
      // iconic_now() take their own.
      x11::DisplayLock lock(d);
      x11::ErrorTrap trap(d);
      wm = wm_running(d, *a);
      if (wm && has_state(d, *a, w, a->max_vert)) {
        // _NET_WM_STATE: remove (0) both maximised states.
        send_root_message(
            d, w, a->wm_state_ewmh,
            {0, static_cast<long>(a->max_vert), static_cast<long>(a->max_horz), kSourcePager, 0});
      }
      if (iconic(d, *a, w)) {
        if (wm) {
          send_root_message(d, w, a->active, {kSourcePager, CurrentTime, 0, 0, 0});
        } else {
          XMapWindow(d, w);
        }
      }
      if (auto e = trap.check()) return error("XSendEvent: " + *e);
    }
    // The window manager acts asynchronously: wait (bounded) until both states are gone, then
    // until the frame has come to rest.
    auto deadline = Clock::now() + std::chrono::seconds(1);
    // Passing the deadline is no error: the window manager may decline, and the call still returns
    // ok.
    while (Clock::now() < deadline && (is_maximized(w) || iconic_now(w))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (wm) wait_until_settled(w);
    return ok_status();
  }

  void wait_until_settled(WindowId w) override {
    // openbox animates a restore by default: for about 160 ms the frame glides in from the bottom
    // of the screen, at other sizes than the client's, and a place read or set meanwhile is lost.
    // Settled: the frame fits the client and its extents, or (window managers whose frames have
    // borders the extents leave out) it holds the client and has stayed as it is for a while.
    constexpr auto kStill = std::chrono::milliseconds(60);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    FrameState last = frame_state(w);
    auto since = Clock::now();
    while (!last.matches && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      FrameState now = frame_state(w);
      // A change of frame or client starts the 60 ms of stillness afresh. If the window vanishes
      // meanwhile, frame_state() reports matches = true and the loop ends.
      if (now != last) {
        last = now;
        since = Clock::now();
      } else if (now.frame.width >= now.client.width && now.frame.height >= now.client.height &&
                 Clock::now() - since >= kStill) {
        // (A gliding frame is smaller than its client: it is not taken for one at rest.)
        break;
      }
    }
  }

  VoidResult activate(WindowId w) override {
    auto c = conn();
    if (!c) return error("XOpenDisplay: no connection to the X server");
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    // With a window manager running, focus is its decision, so it is asked by message.
    // kSourcePager presents the request as a pager's, which in EWMH stands for direct user action.
    if (wm_running(d, *a)) {
      send_root_message(d, w, a->active, {kSourcePager, CurrentTime, 0, 0, 0});
    } else {
      XRaiseWindow(d, w);
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    if (auto e = trap.check()) return error("XSetInputFocus: " + *e);
    return ok_status();
  }

  VoidResult move_resize(WindowId w, const WindowRect& r) override {
    auto c = conn();
    if (!c) return error("XOpenDisplay: no connection to the X server");
    auto [d, a] = *c;
    {
      x11::DisplayLock lock(d);
      x11::ErrorTrap trap(d);
      // The protocol refuses a width or height of 0 with BadValue, and a negative number would
      // turn into a huge unsigned one.
      unsigned width = static_cast<unsigned>(std::max(1, r.width));
      unsigned height = static_cast<unsigned>(std::max(1, r.height));
      if (wm_running(d, *a)) {
        // Static gravity: x and y place the client area itself, not the frame.
        long flags = kStaticGravity | (0xFL << 8) | (kSourcePager << 12);
        // The flags come to 0x2F0A: gravity 10 in the low byte, four bits from bit 8 saying that
        // x, y, width and height are all given, and source 2 from bit 12.
        send_root_message(d, w, a->moveresize,
                          {flags, r.x, r.y, static_cast<long>(width), static_cast<long>(height)});
      } else {
        XMoveResizeWindow(d, w, r.x, r.y, width, height);
      }
      if (auto e = trap.check()) return error("XMoveResizeWindow: " + *e);
    }
    // The window manager may take a moment, or keep the window from that place: wait (bounded)
    // for the geometry, then let the caller read what came of it.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    // window_rect() takes the lock for each reading. A geometry that does not arrive in time is no
    // error, but a failed reading, as when the window is gone, is.
    while (Clock::now() < deadline) {
      auto now = window_rect(w);
      if (!now) return std::move(now).take_error();
      if (*now == r) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ok_status();
  }

 private:
  // Gives nullopt while there is no connection, and a later call asks again. The atoms are
  // interned on the first success and then only read; the returned pointer stays valid as long as
  // this object lives.
  std::optional<std::pair<Display*, const Atoms*>> conn() {
    auto d = x11::shared();
    if (!d) return std::nullopt;
    std::call_once(once_, [&] { atoms_ = std::make_unique<Atoms>(*d); });
    return std::make_pair(*d, atoms_.get());
  }

  // Where the window manager's frame around the client is now, and whether it sits where the
  // client and its frame extents say, at their size (then no animation is moving or resizing it).
  struct FrameState {
    WindowRect frame, client;
    bool matches = true;
    bool operator==(const FrameState&) const = default;
  };
  FrameState frame_state(WindowId w) {
    FrameState st;
    auto c = conn();
    if (!c) return st;
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    auto ext = x11::long_property(d, w, a->frame_extents, XA_CARDINAL);  // left, right, top, bottom
    Window top = top_level_of(d, w);
    // With no extents, no enclosing frame (the client is its own top-level window) or a failed
    // lookup there is nothing to compare. The default matches = true then keeps
    // wait_until_settled() from waiting.
    if (ext.size() != 4 || top == 0 || top == w) return st;
    auto client = client_rect(d, w);
    XWindowAttributes frame{};
    if (!client || !XGetWindowAttributes(d, top, &frame)) return st;
    // The frame's position is its outer corner; its size leaves out its own border.
    const int32_t bw = frame.border_width;
    st.client = *client;
    st.frame = {frame.x, frame.y, frame.width + 2 * bw, frame.height + 2 * bw};
    // This is the same sum as in frame_bounds(), checked against the real frame. Both places are
    // relative to the root, since the frame is a child of it, so they compare directly.
    st.matches = frame.map_state == IsViewable && st.frame.x == client->x - ext[0] &&
                 st.frame.y == client->y - ext[2] &&
                 st.frame.width == client->width + ext[0] + ext[1] &&
                 st.frame.height == client->height + ext[2] + ext[3];
    return st;
  }

  bool iconic_now(WindowId w) {
    auto c = conn();
    if (!c) return false;
    auto [d, a] = *c;
    x11::DisplayLock lock(d);
    x11::ErrorTrap trap(d);
    return iconic(d, *a, w);
  }

  static std::string bytes(Display* d, Window w, Atom prop, Atom type) {
    Atom got = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // The length counts units of 32 bits, so 1 << 16 allows 262144 bytes and longer text is cut.
    // Format 8 makes `n` a count of bytes.
    if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &got, &format, &n, &after, &data) ==
            Success &&
        data && format == 8) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
  }

  // A window manager announces itself on the root; the window it names must exist.
  static bool wm_running(Display* d, const Atoms& a) {
    // The property can outlast a window manager that has ended, and then names a window that no
    // longer exists. Callers need an ErrorTrap for that case, since Xlib's default handler ends
    // the process on BadWindow.
    auto v = x11::long_property(d, DefaultRootWindow(d), a.supporting_check, XA_WINDOW);
    if (v.empty() || v[0] == 0) return false;
    XWindowAttributes attrs{};
    return XGetWindowAttributes(d, static_cast<Window>(v[0]), &attrs) != 0;
  }

  static bool iconic(Display* d, const Atoms& a, Window w) {
    // WM_STATE serves as its own property type, hence the atom twice; the first value is the
    // state.
    auto v = x11::long_property(d, w, a.wm_state, a.wm_state);
    return !v.empty() && v[0] == kIconicState;
  }

  static bool has_state(Display* d, const Atoms& a, Window w, Atom state) {
    auto v = x11::long_property(d, w, a.wm_state_ewmh, XA_ATOM);
    return std::find(v.begin(), v.end(), static_cast<long>(state)) != v.end();
  }

  // Climbs parent by parent to the child of the root. 0 means that a lookup failed, for instance
  // because the window went away meanwhile, or that 64 levels were not enough.
  static Window top_level_of(Display* d, Window w) {
    Window root = DefaultRootWindow(d);
    for (int depth = 0; depth < 64; ++depth) {
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, w, &r, &parent, &kids, &n)) return 0;
      if (kids) XFree(kids);
      if (parent == root || parent == 0) return w;
      w = parent;
    }
    return 0;
  }

  // The client window inside a top-level window (a frame holds it a few levels down).
  static Window client_of(Display* d, const Atoms& a, Window top) {
    // Searches level by level, so the holder of WM_STATE nearest to `top` wins. `top` and three
    // levels below it are looked at; with no hit `top` itself is the answer.
    std::vector<Window> level = {top};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
      std::vector<Window> next;
      for (Window w : level) {
        Atom got = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // A read of length 0 fetches no value: `got` alone tells whether the property exists,
        // staying None where it does not.
        XGetWindowProperty(d, w, a.wm_state, 0, 0, False, AnyPropertyType, &got, &format, &n,
                           &after, &data);
        if (data) XFree(data);
        if (got != None) return w;
        Window r = 0, parent = 0, *kids = nullptr;
        unsigned nk = 0;
        if (XQueryTree(d, w, &r, &parent, &kids, &nk) && kids) {
          next.insert(next.end(), kids, kids + nk);
          XFree(kids);
        }
      }
      level = std::move(next);
    }
    return top;
  }

  static Result<WindowRect> client_rect(Display* d, Window w) {
    x11::ErrorTrap trap(d);
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // This x and y are relative to the parent, which may be a frame, so only the size is used. The
    // place comes from translating the client's inner corner 0,0 to root coordinates below.
    if (!XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth)) {
      auto e = trap.check();
      return error("XGetGeometry: " + (e ? *e : std::string("the window is gone")));
    }
    Window child = 0;
    int rx = 0, ry = 0;
    if (!XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child)) {
      auto e = trap.check();
      return error("XTranslateCoordinates: " + (e ? *e : std::string("the window is gone")));
    }
    if (auto e = trap.check()) return error("XGetGeometry: " + *e);
    return WindowRect{rx, ry, static_cast<int32_t>(width), static_cast<int32_t>(height)};
  }

  // EWMH requests go to the root window with both substructure masks, which is how they reach the
  // window manager; `w` inside the event names the window meant.
  static void send_root_message(Display* d, Window w, Atom type, std::array<long, 5> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    for (int i = 0; i < 5; ++i) ev.xclient.data.l[i] = data[static_cast<size_t>(i)];
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
    // Pushes the event out of Xlib's output buffer now, so that it does not wait for a later
    // request.
    XFlush(d);
  }

  std::once_flag once_;
  std::unique_ptr<Atoms> atoms_;
};

}  // namespace

// Making the object needs no X server: the connection is first asked for in conn().
std::unique_ptr<Windows> make_x11_windows() { return std::make_unique<X11Windows>(); }

}  // namespace qel::platform
