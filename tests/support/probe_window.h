// The probe window: a test-side X client on its own connection and thread that shows given pixels
// at a given place and records the input events it receives.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

struct ProbeEvent {
  enum Kind { kKeyPress, kKeyRelease, kButtonPress, kButtonRelease, kMotion } kind;
  unsigned keycode = 0;
  unsigned long keysym = 0;
  std::string text;     // what the key typed (UTF-8), after the current keyboard mapping
  unsigned button = 0;  // 1-3, wheel 4-7
  unsigned state = 0;   // modifier mask at the time of the event
  int x = 0, y = 0;     // window-relative
  int root_x = 0, root_y = 0;
};

struct ProbeOptions {
  int x = 0, y = 0, width = 200, height = 200;  // root coordinates
  bool override_redirect = true;  // exact placement, no decoration; false lets a WM manage it
  std::string title = "qel probe";
  std::string wm_class = "qel-probe";
};

class ProbeWindow {
 public:
  explicit ProbeWindow(ProbeOptions opts, uint32_t rgb = 0xffffff);
  ~ProbeWindow();
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  // Replaces the content: tight RGB rows (3 bytes per pixel), or one colour. Answers once the
  // server has the new pixels.
  void show_rgb(const std::vector<uint8_t>& rgb, int width, int height);
  void fill(uint32_t rgb);

  // Gives the window the keyboard focus and waits for FocusIn.
  bool focus(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  Window id() const { return win_; }
  const ProbeOptions& options() const { return opts_; }

  std::vector<ProbeEvent> events() const;
  void clear_events();
  // Waits until `pred` holds for the recorded events.
  bool wait_for(const std::function<bool(const std::vector<ProbeEvent>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The text typed into the window so far (key presses, in order).
  std::string typed_text() const;

 private:
  void loop();
  void paint();

  ProbeOptions opts_;
  Display* d_ = nullptr;
  Window win_ = 0;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;
  std::vector<uint8_t> bgrx_;
  int img_w_ = 0, img_h_ = 0;
  int wake_fd_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ProbeEvent> events_;
  bool mapped_ = false;
  bool focused_ = false;
  uint64_t painted_ = 0, paint_requested_ = 0;
  bool quit_ = false;
  std::thread thread_;
};

// The text of the key presses among `events`, in order.
std::string text_of(const std::vector<ProbeEvent>& events);

}  // namespace qel::test
