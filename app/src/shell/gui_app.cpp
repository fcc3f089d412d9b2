#include "gui_app.h"

#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/input_queue.h"
#include "shell/layout_report.h"
#include "platform/app_window.h"

namespace qel::gui {
namespace {

using Clock = std::chrono::steady_clock;
namespace app_window = platform::app_window;

// The window's ImGui backend, as GLFW's own callbacks would reach it.
class GlfwSink : public InputSink {
 public:
  explicit GlfwSink(GLFWwindow* window) : window_(window) {}
  void key(int key, int scancode, int action, int mods) override {
    ImGui_ImplGlfw_KeyCallback(window_, key, scancode, action, mods);
  }
  void character(unsigned c) override { ImGui_ImplGlfw_CharCallback(window_, c); }
  void enter(int entered) override { ImGui_ImplGlfw_CursorEnterCallback(window_, entered); }

 private:
  GLFWwindow* window_;
};

InputQueue* g_input = nullptr;  // of the one window, on the GUI thread

void install_input_callbacks(GLFWwindow* window) {
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
    if (!focused && g_input) g_input->release_all();
    ImGui_ImplGlfw_WindowFocusCallback(w, focused);
  });
  glfwSetCursorEnterCallback(window, [](GLFWwindow*, int entered) {
    if (g_input) g_input->push({InputQueue::Event::kEnter, entered});
  });
  // GLFW reports each motion and crossing event with the pointer it carries.
  glfwSetCursorPosCallback(window, [](GLFWwindow*, double x, double y) {
    if (g_input) g_input->push({InputQueue::Event::kMove, 0, 0, 0, 0, x, y});
  });
  glfwSetScrollCallback(window, ImGui_ImplGlfw_ScrollCallback);
  glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
  glfwSetKeyCallback(window, [](GLFWwindow*, int key, int scancode, int action, int mods) {
    if (g_input) g_input->push({InputQueue::Event::kKey, key, scancode, action, mods});
  });
  glfwSetCharCallback(window, [](GLFWwindow*, unsigned c) {
    if (g_input) g_input->push({InputQueue::Event::kChar, int(c)});
  });
  glfwSetMouseButtonCallback(window, [](GLFWwindow*, int button, int action, int mods) {
    if (g_input) g_input->push({InputQueue::Event::kButton, button, 0, action, mods});
  });
}

std::string glfw_error_text(const char* call) {
  const char* desc = nullptr;
  int code = glfwGetError(&desc);
  std::string text = std::string(call) + " failed";
  if (code != GLFW_NO_ERROR && desc) text += ": " + std::string(desc);
  return text;
}

}  // namespace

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

void WindowRemote::detach() {
  std::lock_guard lock(mu_);
  window_ = nullptr;
}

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
  app_window::FrameExtents f =
      app_window::frame_extents(window_).value_or(app_window::FrameExtents{});
  return PixelRect{double(x - f.left), double(y - f.top), double(w + f.left + f.right),
                   double(h + f.top + f.bottom)};
}

float Frame::pixels_per_point() const {
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(window_, &sx, &sy);
  return (std::isfinite(sx) && sx > 0) ? sx : 1.0f;
}

namespace {

// Whether textures can show their channels in another order: GL 3.3, or an extension before it.
bool has_texture_swizzle() {
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  int major = 0, minor = 0;
  if (version && std::sscanf(version, "%d.%d", &major, &minor) == 2 &&
      (major > 3 || (major == 3 && minor >= 3))) {
    return true;
  }
  const char* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return ext &&
         (std::strstr(ext, "GL_ARB_texture_swizzle") || std::strstr(ext, "GL_EXT_texture_swizzle"));
}

// The font atlas as one byte a pixel in place of the backend's RGBA texture (white with the
// glyphs' coverage as alpha), which a swizzle shows as that RGBA: a quarter of the memory, 8 MB
// for the 2048 x 4096 atlas where the RGBA one held 32 MB, in the process's own memory under a
// software renderer. The texture made, or 0 (the backend's stays) where the driver cannot.
GLuint atlas_one_channel(ImGuiIO& io) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  if (!pixels || width <= 0 || height <= 0 || !has_texture_swizzle()) return 0;
  while (glGetError() != GL_NO_ERROR) {
  }
  GLint last_texture = 0, last_alignment = 4;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_texture);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &last_alignment);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
  const bool made = glGetError() == GL_NO_ERROR;
  glPixelStorei(GL_UNPACK_ALIGNMENT, last_alignment);
  glBindTexture(GL_TEXTURE_2D, GLuint(last_texture));
  if (!made) {
    glDeleteTextures(1, &texture);
    return 0;
  }
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(texture)));
  return texture;
}

}  // namespace

// The software renderer's raster threads draw only this window, yet at every frame all of them
// wake and, on a busy machine, take turns on the cores with the macro that reads the screen and
// with the X server and the programs it watches. Niced, they give way; the window's frames are
// only late. Threads of this process may always be niced further by it.
static void nice_render_threads() {
  constexpr int kRenderNice = 10;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("llvmpipe", 0) != 0) continue;
    const id_t tid = id_t(std::strtoul(task.path().filename().c_str(), nullptr, 10));
    if (tid > 0) (void)setpriority(PRIO_PROCESS, tid, kRenderNice);
  }
}

namespace {

// The window, made hidden with the hints of its class and context; null where GLFW cannot.
GLFWwindow* create_window(const WindowOptions& options) {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());

  // GLFW_SCALE_TO_MONITOR turns the requested size into pixels with the monitor's content scale.
  return glfwCreateWindow(int(std::lround(options.width)), int(std::lround(options.height)),
                          options.title.c_str(), nullptr, nullptr);
}

// The window's smallest size, icon and asked-for position; answers its pixels per point.
float apply_window_options(GLFWwindow* window, const WindowOptions& options) {
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(window, &sx, &sy);
  float ppp = (std::isfinite(sx) && sx > 0) ? sx : 1.0f;
  glfwSetWindowSizeLimits(window, int(std::lround(options.min_width * ppp)),
                          int(std::lround(options.min_height * ppp)), GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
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
  return ppp;
}

// Shows the window with the focus, at the outer position asked for.
void show_window(GLFWwindow* window, const WindowOptions& options, float ppp) {
  app_window::map(window);
  glfwFocusWindow(window);
  if (options.position) {
    // The position asked for is the outer one; the frame is known once the window manager has
    // framed the window, which it is given half a second for.
    std::optional<app_window::FrameExtents> f;
    if (app_window::has_window_manager()) {
      const auto until = Clock::now() + std::chrono::milliseconds(500);
      while (!(f = app_window::frame_extents(window)) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (f && (f->left || f->top)) {
      glfwSetWindowPos(window, int(std::lround(options.position->first * ppp)) + int(f->left),
                       int(std::lround(options.position->second * ppp)) + int(f->top));
    }
  }
}

// Waits until the next frame is due or events come; events are followed by two more frames
// (`follow_ups`), so ImGui's state settles on screen.
void wait_for_frame(const std::optional<Clock::time_point>& next_frame, int& follow_ups) {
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
    if (!timed_out) follow_ups = 2;
  } else {
    glfwPollEvents();
    if (follow_ups > 0) --follow_ups;
  }
}

// What other threads asked of the window since the last frame.
void take_remote_requests(GLFWwindow* window, WindowRemote& remote) {
  auto pending = remote.take();
  if (pending.restore) {
    app_window::raise(window);  // mapping an iconified window restores it
  }
  if (pending.minimize) glfwIconifyWindow(window);
}

// The first frame put the font atlas into a texture. Its pixels (an alpha and an RGBA copy of a
// 2048 x 4096 atlas at 1x) and the font files it was built from (one copy per size) are not read
// again: some 50 MB that the window would otherwise hold for its whole life. Answers the
// one-channel texture made, or 0.
GLuint release_font_atlas_data(ImGuiIO& io) {
  const GLuint atlas = atlas_one_channel(io);
  io.Fonts->ClearTexData();
  io.Fonts->ClearInputData();
  return atlas;
}

// One frame: the application's update, drawn unless it only hands over queued input. Answers
// when the application wants its next frame.
std::optional<Clock::time_point> update_and_draw(GLFWwindow* window, InputQueue& input, App& app,
                                                 BusyDraws& busy_draws, bool more_input) {
  ImGui_ImplGlfw_NewFrame();
  input.apply_buttons();
  ImGui::NewFrame();
  Frame frame(window);
  app.update(frame);
  ImGui::Render();
  // Frames that only hand over queued input are mostly not drawn (BusyDraws).
  const auto drawn_at = Clock::now();
  if (busy_draws.due(more_input, drawn_at)) {
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(0.89f, 0.93f, 0.99f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    write_layout_report(frame.pixels_per_point());
    glfwSwapBuffers(window);
    busy_draws.drawn(drawn_at, Clock::now());
  } else {
    skip_layout_report();
  }
  if (frame.wants_minimize()) glfwIconifyWindow(window);
  return frame.next_frame_at();
}

// The window's frames until it is closed. `atlas` is given the font atlas's texture once made.
void run_frames(GLFWwindow* window, ImGuiIO& io, WindowRemote& remote, InputQueue& input, App& app,
                GLuint& atlas) {
  std::optional<Clock::time_point> next_frame = Clock::now();
  int follow_ups = 0;  // frames drawn right after input, so ImGui's state settles on screen
  BusyDraws busy_draws;
  bool atlas_uploaded = false;
  while (!glfwWindowShouldClose(window)) {
    wait_for_frame(next_frame, follow_ups);
    if (glfwWindowShouldClose(window)) break;
    take_remote_requests(window, remote);

    // Events left over go into the next frames, run at once one after the other.
    const bool more_input = input.feed();
    if (more_input) follow_ups = std::max(follow_ups, 1);
    ImGui_ImplOpenGL3_NewFrame();
    if (!atlas_uploaded) {
      atlas = release_font_atlas_data(io);
      atlas_uploaded = true;
    }
    next_frame = update_and_draw(window, input, app, busy_draws, more_input);
  }
}

}  // namespace

VoidResult run_gui_app(const WindowOptions& options, const Creator& creator) {
  if (app_window::forget_gone_window_manager()) {
    std::fprintf(stderr,
                 "the window manager named on the screen is gone; its stale check was removed\n");
  }
  if (!glfwInit()) return error(glfw_error_text("glfwInit"));
  struct Terminate {
    ~Terminate() { glfwTerminate(); }
  } terminate;

  GLFWwindow* window = create_window(options);
  if (!window) return error(glfw_error_text("glfwCreateWindow"));
  struct Destroy {
    GLFWwindow* w;
    ~Destroy() {
      app_window::register_as_own(nullptr);
      glfwDestroyWindow(w);
    }
  } destroy{window};
  // Known to the screen reads from the start: a macro's first search already leaves it out.
  app_window::register_as_own(window);
  const float ppp = apply_window_options(window, options);

  glfwMakeContextCurrent(window);
  glfwSwapInterval(0);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  struct DestroyContext {
    ~DestroyContext() { ImGui::DestroyContext(); }
  } destroy_context;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window's state is written to disk
  io.LogFilename = nullptr;
  if (!ImGui_ImplGlfw_InitForOpenGL(window, false))
    return error("ImGui_ImplGlfw_InitForOpenGL failed");
  GlfwSink sink(window);
  InputQueue input(sink);
  g_input = &input;
  install_input_callbacks(window);
  app_window::keep_repeated_key_presses();
  struct ShutdownGlfw {
    GLFWwindow* w;
    ~ShutdownGlfw() {
      glfwSetKeyCallback(w, nullptr);
      glfwSetCharCallback(w, nullptr);
      glfwSetMouseButtonCallback(w, nullptr);
      glfwSetWindowFocusCallback(w, nullptr);
      glfwSetCursorEnterCallback(w, nullptr);
      glfwSetCursorPosCallback(w, nullptr);
      glfwSetScrollCallback(w, nullptr);
      glfwSetMonitorCallback(nullptr);
      g_input = nullptr;
      ImGui_ImplGlfw_Shutdown();
    }
  } shutdown_glfw{window};
  if (!ImGui_ImplOpenGL3_Init("#version 130")) return error("ImGui_ImplOpenGL3_Init failed");
  nice_render_threads();
  struct ShutdownGl {
    GLuint atlas = 0;  // the font atlas's one-channel texture, once made
    ~ShutdownGl() {
      if (atlas) glDeleteTextures(1, &atlas);
      ImGui_ImplOpenGL3_Shutdown();
    }
  } shutdown_gl;

  auto remote = std::make_shared<WindowRemote>();
  remote->attach(window);
  struct Detach {
    std::shared_ptr<WindowRemote> r;
    ~Detach() { r->detach(); }
  } detach{remote};

  CreationContext cc{remote, ppp};
  std::unique_ptr<App> app = creator(cc);
  if (!app) return error("the window's creator gave no application");

  show_window(window, options, ppp);
  run_frames(window, io, *remote, input, *app, shutdown_gl.atlas);
  return ok_status();
}

}  // namespace qel::gui
