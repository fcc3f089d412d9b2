/*
 * Opens one X11 window through GLFW, sets up an OpenGL context and ImGui in it, and runs the frame
 * loop until the window is asked to close. Each pass waits for input, a deadline or a wake-up,
 * applies the requests collected by WindowRemote, lets the app draw through a fresh Frame, and
 * takes the next deadline from that Frame. WindowRemote is the link to other threads: they only
 * set flags under its mutex and post an empty event, while the loop makes the window calls itself.
 * A wake with no deadline reached is treated as input and gets extra frames.
 */
#include "gui_app.h"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace qel::gui {
namespace {

using Clock = std::chrono::steady_clock;

// Brings the window to the front. A window manager is asked through _NET_ACTIVE_WINDOW with the
// pager's source indication, which it honours even when this application has no recent input
// (an application's own request may be refused as focus stealing); without one the window is
// raised and given the focus directly.
void raise_x11(GLFWwindow* window) {
  Display* d = glfwGetX11Display();
  Window w = glfwGetX11Window(window);
  if (!d || !w) return;
  XMapRaised(d, w);
  Window root = DefaultRootWindow(d);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  // A missing property still returns Success, but with no items, so the item count is what tells
  // whether a window manager has announced itself.
  bool wm = XGetWindowProperty(d, root, check, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                Success &&
            n == 1;
  if (data) XFree(data);
  if (wm) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = active;
    // Format 32 makes the receiver read the payload as the longs in data.l.
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // source: pager
    e.xclient.data.l[1] = CurrentTime;
    // The message goes to the root window with the two substructure masks, because the window
    // manager is the client that listens there.
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XWindowAttributes a;
    // X answers a focus request for a window that is not viewable with a BadMatch error, hence the
    // map state test first.
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  // Xlib buffers requests; without the flush they could sit in the buffer while the loop goes on
  // to draw or wait.
  XFlush(d);
}

// Has to run straight after the failed call, since glfwGetError hands out the last error and
// clears it. The description belongs to GLFW, so it is copied into the returned text.
std::string glfw_error_text(const char* call) {
  const char* desc = nullptr;
  int code = glfwGetError(&desc);
  std::string text = std::string(call) + " failed";
  if (code != GLFW_NO_ERROR && desc) text += ": " + std::string(desc);
  return text;
}

}  // namespace

// Takes no lock itself: its callers hold mu_, which keeps detach() from clearing the window
// between the test and the post.
void WindowRemote::wake() {
  // glfwPostEmptyEvent may be called from any thread once GLFW is initialised.
  if (window_) glfwPostEmptyEvent();
}

void WindowRemote::request_repaint() {
  std::lock_guard lock(mu_);
  pending_.repaint = true;
  wake();
}

void WindowRemote::restore_and_focus() {
  std::lock_guard lock(mu_);
  pending_.restore = true;
  wake();
}

void WindowRemote::minimize() {
  std::lock_guard lock(mu_);
  pending_.minimize = true;
  wake();
}

bool WindowRemote::alive() const {
  std::lock_guard lock(mu_);
  return window_ != nullptr;
}

// Copying and clearing under one lock means a request made during a frame is kept for the next
// pass, and repeated requests before a take merge into one.
WindowRemote::Pending WindowRemote::take() {
  std::lock_guard lock(mu_);
  Pending p = pending_;
  pending_ = {};
  return p;
}

void WindowRemote::attach(GLFWwindow* w) {
  std::lock_guard lock(mu_);
  window_ = w;
}

// Requests made after this still set their flags but post no event, so a holder of the remote may
// outlive the window.
void WindowRemote::detach() {
  std::lock_guard lock(mu_);
  window_ = nullptr;
}

// The earliest request wins: asking for 500 ms and then 100 ms in the same frame leaves the 100 ms
// deadline, in either order.
void Frame::request_repaint_after(std::chrono::milliseconds delay) {
  auto at = Clock::now() + delay;
  if (!next_ || at < *next_) next_ = at;
}

std::optional<PixelRect> Frame::outer_rect_pixels() const {
  // GLFW waits for the window manager's frame extents of a window that is not shown: skip it.
  if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED) || !glfwGetWindowAttrib(window_, GLFW_VISIBLE)) {
    return std::nullopt;
  }
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(window_, &x, &y);
  glfwGetWindowSize(window_, &w, &h);
  if (w <= 0 || h <= 0) return std::nullopt;
  int l = 0, t = 0, r = 0, b = 0;
  glfwGetWindowFrameSize(window_, &l, &t, &r, &b);
  // GLFW reports the client area, so the frame extents are added around it. A client area at (110,
  // 140) of 800 by 600 with extents 2, 30, 2, 2 gives (108, 110) and 804 by 632.
  return PixelRect{double(x - l), double(y - t), double(w + l + r), double(h + t + b)};
}

float Frame::pixels_per_point() const {
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(window_, &sx, &sy);
  return (std::isfinite(sx) && sx > 0) ? sx : 1.0f;
}

VoidResult run_gui_app(const WindowOptions& options, const Creator& creator) {
  if (!glfwInit()) return error(glfw_error_text("glfwInit"));
  // The guard structs in this function run in reverse order on every return: the app goes first,
  // while the window and both contexts still exist, then the remote is detached, the ImGui
  // backends and context are closed, and the window and GLFW go last.
  struct Terminate {
    ~Terminate() { glfwTerminate(); }
  } terminate;

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());

  // GLFW_SCALE_TO_MONITOR turns the requested size into pixels with the monitor's content scale.
  GLFWwindow* window = glfwCreateWindow(int(std::lround(options.width)), int(std::lround(options.height)),
                                        options.title.c_str(), nullptr, nullptr);
  if (!window) return error(glfw_error_text("glfwCreateWindow"));
  struct Destroy {
    GLFWwindow* w;
    ~Destroy() { glfwDestroyWindow(w); }
  } destroy{window};

  float sx = 1, sy = 1;
  glfwGetWindowContentScale(window, &sx, &sy);
  float ppp = (std::isfinite(sx) && sx > 0) ? sx : 1.0f;
  // Limits are set in pixels, so the minimum in points is scaled here: 400 points at a scale of
  // 1.5 become 600.
  glfwSetWindowSizeLimits(window, int(std::lround(options.min_width * ppp)),
                          int(std::lround(options.min_height * ppp)), GLFW_DONT_CARE, GLFW_DONT_CARE);
  // The pixel buffer must hold exactly four bytes per pixel, 4096 for a 32 by 32 icon, or GLFW
  // would read past its end; otherwise the icon is skipped.
  if (options.icon.width > 0 && options.icon.height > 0 &&
      options.icon.rgba.size() == size_t(options.icon.width) * options.icon.height * 4) {
    GLFWimage img{options.icon.width, options.icon.height,
                  const_cast<unsigned char*>(options.icon.rgba.data())};
    glfwSetWindowIcon(window, 1, &img);
  }
  if (options.position) {
    glfwSetWindowPos(window, int(std::lround(options.position->first * ppp)),
                     int(std::lround(options.position->second * ppp)));
  }

  glfwMakeContextCurrent(window);
  // Swapping does not wait for the display's refresh; the event waits in the loop set the pace.
  glfwSwapInterval(0);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  struct DestroyContext {
    ~DestroyContext() { ImGui::DestroyContext(); }
  } destroy_context;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window's state is written to disk
  io.LogFilename = nullptr;
  // The true argument lets the backend install its own GLFW callbacks, so input reaches ImGui
  // whenever the loop processes events.
  if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) return error("ImGui_ImplGlfw_InitForOpenGL failed");
  struct ShutdownGlfw {
    ~ShutdownGlfw() { ImGui_ImplGlfw_Shutdown(); }
  } shutdown_glfw;
  if (!ImGui_ImplOpenGL3_Init("#version 130")) return error("ImGui_ImplOpenGL3_Init failed");
  struct ShutdownGl {
    ~ShutdownGl() { ImGui_ImplOpenGL3_Shutdown(); }
  } shutdown_gl;

  auto remote = std::make_shared<WindowRemote>();
  remote->attach(window);
  struct Detach {
    std::shared_ptr<WindowRemote> r;
    ~Detach() { r->detach(); }
  } detach{remote};

  // The creator runs with the OpenGL and ImGui contexts current and the window still hidden.
  CreationContext cc{remote, ppp};
  std::unique_ptr<App> app = creator(cc);
  if (!app) return error("the window's creator gave no application");

  glfwShowWindow(window);
  if (options.position) {
    // The position asked for is the outer one; the frame is known once the window is managed.
    int l = 0, t = 0, r = 0, b = 0;
    glfwGetWindowFrameSize(window, &l, &t, &r, &b);
    if (l || t) {
      // glfwSetWindowPos places the client area, so the left and top extents are added. A position
      // of (100, 50) at scale 1 with extents 2 and 30 puts the client area at (102, 80).
      glfwSetWindowPos(window, int(std::lround(options.position->first * ppp)) + l,
                       int(std::lround(options.position->second * ppp)) + t);
    }
  }

  // Starting with a deadline of now makes the first pass draw without waiting for an event.
  std::optional<Clock::time_point> next_frame = Clock::now();
  int follow_ups = 0;  // frames drawn right after input, so ImGui's state settles on screen
  while (!glfwWindowShouldClose(window)) {
    auto now = Clock::now();
    bool due = next_frame && *next_frame <= now;
    if (!due && follow_ups == 0) {
      if (next_frame) {
        double wait = std::chrono::duration<double>(*next_frame - now).count();
        glfwWaitEventsTimeout(std::max(wait, 0.0005));
      } else {
        glfwWaitEvents();
      }
      now = Clock::now();
      bool timed_out = next_frame && *next_frame <= now;
      // Waking before the deadline, or with none set, means an event came in. This pass draws, and
      // two more follow without waiting while the counter falls from 2 to 0.
      if (!timed_out) follow_ups = 2;
    } else {
      glfwPollEvents();
      if (follow_ups > 0) --follow_ups;
    }
    if (glfwWindowShouldClose(window)) break;

    // The repaint flag needs no branch, as each pass that gets this far draws a frame. Minimize is
    // handled after restore, so it has the last word when both are pending.
    auto pending = remote->take();
    if (pending.restore) {
      if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) glfwRestoreWindow(window);
      glfwShowWindow(window);
      raise_x11(window);
    }
    if (pending.minimize) glfwIconifyWindow(window);

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    Frame frame(window);
    app->update(frame);
    ImGui::Render();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(0.89f, 0.93f, 0.99f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    if (frame.wants_minimize()) glfwIconifyWindow(window);
    // Deadlines do not carry over: an app that wants another timed frame has to ask again in each
    // update, or the loop sleeps until an event once the follow-ups are used up.
    next_frame = frame.next_frame_at();
  }
  return ok_status();
}

}  // namespace qel::gui
