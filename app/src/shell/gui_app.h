// The window toolkit of the main window: one native GLFW window with an OpenGL context, drawn by
// Dear ImGui on the thread that calls run_gui_app. Frames are drawn on input, on repaint requests
// and when a requested delay has passed; otherwise the thread sleeps in the event wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

struct GLFWwindow;

namespace qel::gui {

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // straight alpha, row by row
};

struct WindowOptions {
  std::string title;
  std::string app_id;                               // X11 WM_CLASS of the window
  float width = 0, height = 0;                      // inner size, points
  float min_width = 0, min_height = 0;              // points
  std::optional<std::pair<float, float>> position;  // outer position, points
  Icon icon;
};

// Reaches the window from any thread. Commands are queued to the GUI thread and wake its loop.
class WindowRemote {
 public:
  void request_repaint();
  void restore_and_focus();
  void minimize();
  bool alive() const;

  // GUI thread side.
  struct Pending {
    bool repaint = false, restore = false, minimize = false;
  };
  Pending take();
  void attach(GLFWwindow* w);
  void detach();

 private:
  void wake();
  mutable std::mutex mu_;
  GLFWwindow* window_ = nullptr;
  Pending pending_;
};

struct PixelRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// What one frame's update may ask of the toolkit.
class Frame {
 public:
  explicit Frame(GLFWwindow* w) : window_(w) {}
  void request_repaint() { request_repaint_after(std::chrono::milliseconds(0)); }
  void request_repaint_after(std::chrono::milliseconds delay);
  void minimize() { minimize_ = true; }
  // The window's outer rectangle (frame included) in physical pixels; nullopt while unknown.
  std::optional<PixelRect> outer_rect_pixels() const;
  float pixels_per_point() const;

  std::optional<std::chrono::steady_clock::time_point> next_frame_at() const { return next_; }
  bool wants_minimize() const { return minimize_; }

 private:
  GLFWwindow* window_;
  std::optional<std::chrono::steady_clock::time_point> next_;
  bool minimize_ = false;
};

class App {
 public:
  virtual ~App() = default;
  virtual void update(Frame& frame) = 0;
};

struct CreationContext {
  std::shared_ptr<WindowRemote> remote;
  float pixels_per_point = 1.0f;
};

using Creator = std::function<std::unique_ptr<App>(CreationContext&)>;

// Opens the window, calls `creator` once and runs the frame loop until the window is closed.
// Errors are window, context or renderer failures, with the call that failed.
VoidResult run_gui_app(const WindowOptions& options, const Creator& creator);

}  // namespace qel::gui
