/*
 * Starts programs that receive typed text and reads back what reached them, so that tests can
 * compare it with what was sent. XimReceiver talks to a helper over pipes: a reader thread fills
 * text_ and lines_ under mu_, and the accessors take the same lock. The xterm and Mousepad
 * receivers read a file instead. TypingReceiver's waits poll text() or size() from the calling
 * thread. The X helpers open a connection of their own to the display named by DISPLAY, which must
 * be set before they are called.
 */
#include "tests/support/typing_receivers.h"
#include "tests/support/client_list.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tests/support/process_tree.h"
#include "tests/support/test_display.h"

extern char** environ;

namespace qel::test {
namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, so "4869" becomes "Hi"; an odd digit at the end is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

std::string TypingReceiver::wait_text(size_t bytes, std::chrono::milliseconds timeout) {
  std::string t;
  // The length is in bytes, not characters: "é" counts as 2 in UTF-8. After a timeout the caller
  // still gets the last text read, so a failed comparison can show what did arrive.
  wait_until(
      [&] {
        t = text();
        return t.size() >= bytes;
      },
      timeout);
  return t;
}

std::chrono::steady_clock::time_point TypingReceiver::wait_settled(
    size_t bytes, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now(), last = start;
  size_t seen = size();
  for (;;) {
    auto now = Clock::now();
    size_t n = size();
    if (n != seen) {
      seen = n;
      last = now;
    }
    // The answer is when the size last changed, not when the wait ended, so the quiet time is not
    // counted in a measurement. With bytes = 10 and quiet = 500 ms, text that stops at 8 bytes
    // after 120 ms returns near 620 ms but answers start + 120 ms. If nothing changes, the answer
    // is start, so quiet must be longer than the delay before the first byte.
    if (n >= bytes || now - last >= quiet || now - start >= timeout) return last;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool TypingReceiver::centre(int& x, int& y) {
  Window w = window();
  if (!w) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XWindowAttributes a{};
  Window child = 0;
  // The middle is translated to root coordinates, which takes in the offset of a window manager's
  // frame: a 300x200 window whose inside begins at (100, 50) gives (250, 150).
  bool ok =
      XGetWindowAttributes(d, w, &a) &&
      XTranslateCoordinates(d, w, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
  XCloseDisplay(d);
  return ok;
}

Window find_client(const std::string& cls) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window found = 0;
  // A program starting up (Mousepad) lists windows that it destroys a moment later: a BadWindow
  // for one of them is no failure, and Xlib's default handler would end the test.
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (Window w : client_list(d)) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      // The loop goes on after a match, so among several windows of the class the last one listed
      // is answered.
      if (hint.res_class && cls == hint.res_class) found = w;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
  }
  // Errors reach the handler only as the connection is read, so the sync takes in late ones before
  // the old handler is put back. The handler belongs to the whole process, not to this connection.
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return found;
}

Window active_window() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  Window w = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format,
                         &n, &after, &data) == Success &&
      data && n == 1) {
    // Xlib hands out format 32 items as unsigned long, 8 bytes each on 64-bit Linux, so reading a
    // 32-bit array here would be wrong.
    w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return w;
}

XimReceiver::XimReceiver(const std::string& binary, int x, int y, bool grab,
                         std::chrono::milliseconds lag) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  // The child must not keep the original pipe ends: holding the write end of its own standard
  // input, it would never see that input close, which is how the destructor asks it to end.
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<std::string> argv = {binary, std::to_string(x), std::to_string(y), "300", "200"};
  if (grab) argv.push_back("grab");
  if (lag.count() > 0) argv.push_back("lag=" + std::to_string(lag.count()));
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) process_ = ChildProgram::adopt(pid);
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
  // Started last, because read_loop uses out_ without a lock.
  reader_ = std::thread([this] { read_loop(); });
}

XimReceiver::~XimReceiver() {
  close(in_);  // it ends when its standard input closes
  if (!process_.wait(std::chrono::seconds(5))) process_.end();
  // Once the child has ended, its end of the pipe is closed, read() answers 0 and the thread
  // returns. out_ may be closed only after this join, since the thread reads from it until then.
  reader_.join();
  close(out_);
}

void XimReceiver::read_loop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    std::lock_guard lk(mu_);
    // A read can stop in the middle of a line, so only complete lines are taken and the rest waits
    // in pending: "text 48" followed by "69\n" adds "Hi" once. The lock is taken after the
    // blocking read, so the accessors do not wait for input.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("text ", 0) == 0) {
        text_ += from_hex(line.substr(5));
      } else {
        lines_.push_back(std::move(line));
      }
    }
    cv_.notify_all();
  }
}

bool XimReceiver::wait_line(const std::string& line, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Every line kept since the start is looked at, so one that came before the call counts too, and
  // an earlier copy of a repeated line satisfies the wait at once.
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  });
}

Window XimReceiver::window() {
  std::lock_guard lk(mu_);
  for (const auto& l : lines_) {
    if (l.rfind("ready ", 0) == 0) return static_cast<Window>(std::stoul(l.substr(6)));
  }
  return 0;
}

std::string XimReceiver::text() {
  std::lock_guard lk(mu_);
  return text_;
}

size_t XimReceiver::size() {
  std::lock_guard lk(mu_);
  return text_.size();
}

XtermReceiver::XtermReceiver(const std::filesystem::path& folder, int x, int y)
    : out_(folder / "xterm-received") {
  // The file's existence is the sign that cat has started, so one left from an earlier run would
  // be taken for it.
  std::filesystem::remove(out_);
  // The shell gets the path as $0, so it needs no quoting within the script. The redirection
  // creates the file only after stty has succeeded, so once the file exists the terminal passes
  // bytes on unchanged and without echo.
  auto start = [&](int) {
    return ChildProgram({"env", "LC_ALL=C.UTF-8", "xterm", "-class", "QelXterm", "-geometry",
                         "60x8+" + std::to_string(x) + "+" + std::to_string(y), "-e", "sh", "-c",
                         "stty raw -echo && exec cat > \"$0\"", out_.string()},
                        Ending::kAskFirst);
  };
  // One whose cat has not started within 15 s is started again.
  process_ = start_until_up(
      start, [&] { return std::filesystem::exists(out_); }, std::chrono::seconds(15), 4,
      [](ChildProgram& stalled) {
        std::cerr << "xterm's cat had not started after 15 s; starting another. Its processes:"
                  << describe_processes(stalled.pid()) << "\n";
      });
  if (!process_.started())
    throw std::runtime_error("cannot start xterm (is the xterm package installed?)");
}

XtermReceiver::~XtermReceiver() = default;

Window XtermReceiver::window() {
  // Listed once cat runs on the raw terminal and the manager has taken the window.
  if (!std::filesystem::exists(out_)) return 0;
  return find_client("QelXterm");
}

size_t XtermReceiver::size() {
  std::error_code ec;
  auto n = std::filesystem::file_size(out_, ec);
  // A file that is not there yet counts as 0 bytes, so polling can begin before cat is up.
  return ec ? 0 : static_cast<size_t>(n);
}

std::string XtermReceiver::text() {
  std::ifstream f(out_, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

MousepadReceiver::MousepadReceiver(const std::filesystem::path& folder, const std::string& text)
    : file_(folder / "mousepad-received.txt") {
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // editor opens it.
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
  process_ = ChildProgram({"mousepad", "--disable-server", file_.string()}, Ending::kAskFirst);
  if (!process_.started())
    throw std::runtime_error("cannot start mousepad (is the mousepad package installed?)");
}

MousepadReceiver::~MousepadReceiver() = default;

Window MousepadReceiver::window() { return find_client("Mousepad"); }

// Reads the file, not the editor's buffer: typed text shows up here only after Mousepad has saved
// it.
std::string MousepadReceiver::text() {
  std::ifstream f(file_, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool popup_menu_shown() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom menu = XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  bool shown = false;
  // Windows may vanish while they are looked at; their errors are of no interest here.
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    // Popup menus bypass the window manager, so they are direct children of the root and missing
    // from the client list. Toolkits may keep a closed menu's window unmapped, hence the test for
    // a viewable one.
    for (unsigned i = 0; i < n && !shown; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
      Atom actual = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, children[i], type, 0, 8, False, XA_ATOM, &actual, &format, &count,
                             &after, &data) == Success &&
          data && format == 32) {
        auto* atoms = reinterpret_cast<unsigned long*>(data);
        for (unsigned long k = 0; k < count; ++k) shown = shown || atoms[k] == menu;
      }
      if (data) XFree(data);
    }
  }
  if (children) XFree(children);
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return shown;
}

}  // namespace qel::test
