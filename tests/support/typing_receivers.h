// Real X programs that receive typed text, for tests and benchmarks that must see what such a
// program makes of the key events: the plain Xlib receiver (qel_xim_receiver: an input context
// and Xutf8LookupString), Debian's xterm with cat writing what it gets into a file, and Mousepad
// (GTK) saving what it was typed.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_program.h"

namespace qel::test {

class TypingReceiver {
 public:
  virtual ~TypingReceiver() = default;
  // The client window, once the window manager lists it (0 before).
  virtual Window window() = 0;
  // Everything typed into it so far, as UTF-8, and its length in bytes.
  virtual std::string text() = 0;
  virtual size_t size() { return text().size(); }
  virtual const char* name() const = 0;

  // Waits until the text holds at least `bytes` bytes; answers the text then.
  std::string wait_text(size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the text holds `bytes` bytes or has not grown for `quiet`; answers when it last
  // grew. Polls finely, for measurements.
  std::chrono::steady_clock::time_point wait_settled(size_t bytes, std::chrono::milliseconds quiet,
                                                     std::chrono::milliseconds timeout);
  // The centre of the client window in root coordinates.
  bool centre(int& x, int& y);
};

// qel_xim_receiver at (x, y); with grab it holds the keyboard grab once it is mapped; with a lag
// it reads its connection that long after something has arrived.
class XimReceiver final : public TypingReceiver {
 public:
  XimReceiver(const std::string& binary, int x, int y, bool grab = false,
              std::chrono::milliseconds lag = {});
  ~XimReceiver() override;
  Window window() override;
  std::string text() override;
  size_t size() override;
  const char* name() const override { return "xlib receiver"; }
  // Waits for a line of its output (e.g. "grabbed", "focus in").
  bool wait_line(const std::string& line,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void read_loop();
  ChildProgram process_;
  int in_ = -1, out_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // everything but the typed text
  std::string text_;
  std::thread reader_;
};

// xterm at (x, y) running `cat > file` on a raw terminal (Return arrives as "\r"). The
// constructor waits until cat runs, starting xterm again when it stalls (start_until_up).
class XtermReceiver final : public TypingReceiver {
 public:
  XtermReceiver(const std::filesystem::path& folder, int x, int y);
  ~XtermReceiver() override;
  Window window() override;
  std::string text() override;
  size_t size() override;
  const char* name() const override { return "xterm"; }

 private:
  ChildProgram process_;  // asked to end when it goes
  std::filesystem::path out_;
};

// Debian's Mousepad editing a file of `folder` that holds `text` at the start. What it shows is
// read from the file, so it is what the editor last saved (send it Ctrl+S first).
class MousepadReceiver final : public TypingReceiver {
 public:
  MousepadReceiver(const std::filesystem::path& folder, const std::string& text);
  ~MousepadReceiver() override;
  Window window() override;
  std::string text() override;
  const char* name() const override { return "mousepad"; }

 private:
  ChildProgram process_;  // asked to end when it goes
  std::filesystem::path file_;
};

// Whether a popup menu (a window of type _NET_WM_WINDOW_TYPE_POPUP_MENU) is on screen.
bool popup_menu_shown();

// The managed client window whose WM_CLASS class is `cls` (0 when none is listed).
Window find_client(const std::string& cls);
// The window the window manager shows as active.
Window active_window();

}  // namespace qel::test
