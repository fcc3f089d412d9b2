// The CLIPBOARD selection on X11. An owner thread with its own connection serves what this
// process wrote; reads run on a short-lived connection of their own (clipboard_read.cpp) so that
// they never wait behind the owner thread (which may be the one answering them).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clipboard_atoms.h"
#include "clipboard_read.h"
#include "platform/clipboard.h"
#include "platform/x11.h"

namespace qel::platform {
namespace {

// An INCR transfer whose receiver stops taking chunks is given up after this long.
constexpr auto kTransferIdle = std::chrono::seconds(5);

std::string utf8_to_latin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
      cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if (c >= 0xE0 && c < 0xF0) {
      n = 3;
      cp = 0x100;
    } else if (c >= 0xF0) {
      n = 4;
      cp = 0x100;
    }
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    i += n;
  }
  return out;
}

// The connections of the clipboard owners. Xlib's handler of a lost connection is one for the
// process: it returns for these (their own exit handler runs next) and hands every other
// connection to the handler that was there before.
class OwnerDisplays {
 public:
  static void add(Display* d) {
    std::lock_guard lk(mu());
    static const XIOErrorHandler previous = XSetIOErrorHandler(&io_error);
    previous_ = previous;
    displays().push_back(d);
  }
  static void remove(Display* d) {
    std::lock_guard lk(mu());
    std::erase(displays(), d);
  }

 private:
  static int io_error(Display* d) {
    XIOErrorHandler previous = nullptr;
    {
      std::lock_guard lk(mu());
      if (std::find(displays().begin(), displays().end(), d) != displays().end()) return 0;
      previous = previous_;
    }
    if (previous) return previous(d);
    std::_Exit(1);
  }
  // Never destroyed: an owner may end while the process exits, after statics made later than it
  // have gone.
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<Display*>& displays() {
    static auto* v = new std::vector<Display*>;
    return *v;
  }
  static inline XIOErrorHandler previous_ = nullptr;
};

class Owner {
 public:
  Owner() = default;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  // Ends the owner thread: it closes its connection, so that the server drops what this owner held
  // and the clipboard has no owner until another client takes it.
  ~Owner() {
    if (thread_.joinable()) {
      {
        std::lock_guard lk(mu_);
        stopping_ = true;
      }
      stopped_.notify_all();
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
      thread_.join();
    }
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  Result<uint32_t> sequence() {
    if (auto s = ensure_started(); !s) return std::move(s).take_error();
    auto r = submit(Request{Request::kSync, {}, {}});
    if (!r) return std::move(r).take_error();
    return seq_.load();
  }

  VoidResult write(std::string text) {
    if (auto s = ensure_started(); !s) return s;
    return submit(Request{Request::kWrite, std::move(text), {}});
  }

 private:
  struct Request {
    enum Kind { kSync, kWrite } kind;
    std::string text;
    std::promise<VoidResult> done;
  };
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    Clock::time_point last;
  };

  VoidResult ensure_started() {
    std::lock_guard lk(start_mu_);
    if (started_) return start_error_.empty() ? ok_status() : VoidResult(error(start_error_));
    started_ = true;
    auto c = x11::Connection::open();
    if (!c) {
      start_error_ = c.error();
      return error(start_error_);
    }
    conn_ = std::move(*c);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      start_error_ = "pipe2: cannot create the owner thread's wake pipe";
      return error(start_error_);
    }
    Display* d = conn_.get();
    atoms_ = std::make_unique<ClipboardAtoms>(d);
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, win_, PropertyChangeMask);
    int err_base = 0;
    if (XFixesQueryExtension(d, &fixes_event_, &err_base)) {
      XFixesSelectSelectionInput(d, win_, atoms_->clipboard,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      has_fixes_ = true;
    }
    long maxreq = XExtendedMaxRequestSize(d);
    if (maxreq == 0) maxreq = XMaxRequestSize(d);
    chunk_ = std::min<size_t>(256 * 1024, static_cast<size_t>(maxreq) * 4 - 1024);
    // Xlib's default handler of a lost connection ends the process; for this connection the
    // handler returns so that connection_lost runs instead. Other connections keep the old one.
    OwnerDisplays::add(d);
    XSetIOErrorExitHandler(d, &Owner::connection_lost, this);
    // From here on only the owner thread calls Xlib on this connection: the thread that meets a
    // lost connection keeps the display's lock, and it is the one that closes it.
    std::promise<void> synced;
    std::future<void> ready = synced.get_future();
    thread_ = std::thread([this, s = std::move(synced)]() mutable { loop(std::move(s)); });
    ready.wait();
    return ok_status();
  }

  // The server is gone (it ended, or the session closed). Xlib would end the whole process after
  // this handler; instead it returns, what is queued is answered and every later call fails. Xlib's
  // calls on the connection return at once from then on; the owner thread finishes the request in
  // hand and waits to be destroyed.
  static void connection_lost(Display*, void* self) {
    auto* o = static_cast<Owner*>(self);
    std::deque<Request> todo;
    {
      std::lock_guard lk(o->mu_);
      o->lost_ = true;
      todo.swap(o->queue_);
    }
    for (auto& r : todo) r.done.set_value(error(kLostText));
  }

  static constexpr const char* kLostText = "XPending: the connection to the X server was lost";

  VoidResult submit(Request req) {
    auto fut = req.done.get_future();
    {
      std::lock_guard lk(mu_);
      if (lost_ || stopping_) return error(kLostText);
      queue_.push_back(std::move(req));
    }
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    return fut.get();
  }

  // `synced` is set once the server has taken the setup's requests.
  void loop(std::promise<void> synced) {
    Display* d = conn_.get();
    XSync(d, False);
    synced.set_value();
    while (carry_on()) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
      }
      std::deque<Request> todo;
      {
        std::lock_guard lk(mu_);
        todo.swap(queue_);
      }
      if (!todo.empty()) {
        for (auto& r : todo) {
          VoidResult done = run(r);
          r.done.set_value(lost() ? error(kLostText) : std::move(done));
        }
        continue;
      }
      auto now = Clock::now();
      std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > kTransferIdle; });
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(p, 2, transfers_.empty() ? -1 : 1000);
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    // Nothing submits while the owner is being destroyed; a request that raced with the stop is
    // refused rather than left waiting.
    std::deque<Request> todo;
    {
      std::lock_guard lk(mu_);
      todo.swap(queue_);
    }
    for (auto& r : todo) r.done.set_value(error(kLostText));
    OwnerDisplays::remove(d);
    conn_ = x11::Connection();
  }

  // False once the owner is being destroyed; after a lost connection, waits for that.
  bool carry_on() {
    std::unique_lock lk(mu_);
    if (lost_) stopped_.wait(lk, [this] { return stopping_; });
    return !stopping_;
  }
  bool lost() {
    std::lock_guard lk(mu_);
    return lost_;
  }

  VoidResult run(Request& r) {
    Display* d = conn_.get();
    if (r.kind == Request::kSync) {
      // Everything the server sent before now is read and counted.
      XSync(d, False);
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
      }
      return ok_status();
    }
    // Ownership needs a real server time: take it from a property change of our own window.
    XChangeProperty(d, win_, atoms_->stamp_prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    Window w = win_;
    Atom stamp = atoms_->stamp_prop;
    if (!wait_event(
            d, &ev,
            [w, stamp](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == w &&
                     e.xproperty.atom == stamp;
            },
            Clock::now() + std::chrono::seconds(5))) {
      return error("XChangeProperty: the X server sent no time stamp");
    }
    Time t = ev.xproperty.time;
    XSetSelectionOwner(d, atoms_->clipboard, win_, t);
    if (XGetSelectionOwner(d, atoms_->clipboard) != win_) {
      return error("XSetSelectionOwner: the X server did not make this program the owner");
    }
    text_ = std::make_shared<const std::string>(std::move(r.text));
    owned_since_ = t;
    owning_ = true;
    seq_.fetch_add(1);
    return ok_status();
  }

  void handle(const XEvent& ev) {
    if (has_fixes_ && ev.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& f = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      // Our own takeovers were counted when they were made.
      if (!(f.subtype == XFixesSetSelectionOwnerNotify && f.owner == win_)) seq_.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        if (ev.xselectionclear.selection == atoms_->clipboard) {
          owning_ = false;
          text_.reset();
        }
        break;
      case SelectionRequest: serve(ev.xselectionrequest); break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty);
        break;
      default: break;
    }
  }

  void serve(const XSelectionRequestEvent& r) {
    Display* d = conn_.get();
    const ClipboardAtoms& a = *atoms_;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.property = None;
    reply.time = r.time;
    Atom prop = r.property == None ? r.target : r.property;
    x11::ErrorTrap trap(d);  // the requestor may vanish at any time
    if (r.selection == a.clipboard && owning_ && text_ &&
        (r.time == CurrentTime || r.time >= owned_since_)) {
      if (r.target == a.targets) {
        long list[] = {static_cast<long>(a.targets), static_cast<long>(a.timestamp),
                       static_cast<long>(a.utf8),    static_cast<long>(a.text_plain_utf8),
                       static_cast<long>(a.text),    static_cast<long>(XA_STRING)};
        XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), std::size(list));
        reply.property = prop;
      } else if (r.target == a.timestamp) {
        long t = static_cast<long>(owned_since_);
        XChangeProperty(d, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (r.target == a.utf8 || r.target == a.text_plain_utf8 || r.target == a.text ||
                 r.target == XA_STRING) {
        std::shared_ptr<const std::string> data = text_;
        Atom type = r.target == a.text ? a.utf8 : r.target;
        if (r.target == XA_STRING)
          data = std::make_shared<const std::string>(utf8_to_latin1(*text_));
        put(r.requestor, prop, type, std::move(data));
        reply.property = prop;
      }
    }
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    trap.check();
  }

  void put(Window requestor, Atom prop, Atom type, std::shared_ptr<const std::string> data) {
    Display* d = conn_.get();
    if (data->size() <= chunk_) {
      XChangeProperty(d, requestor, prop, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()),
                      static_cast<int>(data->size()));
      return;
    }
    XSelectInput(d, requestor, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(d, requestor, prop, atoms_->incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    std::erase_if(transfers_, [&](const Transfer& t) {
      return t.requestor == requestor && t.property == prop;
    });
    transfers_.push_back({requestor, prop, type, std::move(data), 0, Clock::now()});
  }

  void continue_transfer(const XPropertyEvent& e) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == e.window && t.property == e.atom;
    });
    if (it == transfers_.end()) return;
    Display* d = conn_.get();
    x11::ErrorTrap trap(d);
    size_t n = std::min(chunk_, it->data->size() - it->offset);
    XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                    static_cast<int>(n));
    it->offset += n;
    it->last = Clock::now();
    bool failed = trap.check().has_value();
    // The empty chunk that ends the transfer has just been written.
    if (n == 0 || failed) transfers_.erase(it);
  }

  std::mutex start_mu_;
  bool started_ = false;
  std::string start_error_;
  x11::Connection conn_;
  std::unique_ptr<ClipboardAtoms> atoms_;
  Window win_ = 0;
  int wake_[2] = {-1, -1};
  int fixes_event_ = 0;
  bool has_fixes_ = false;
  size_t chunk_ = 256 * 1024;

  std::thread thread_;

  std::mutex mu_;
  std::condition_variable stopped_;
  std::deque<Request> queue_;
  bool lost_ = false;
  bool stopping_ = false;
  std::atomic<uint32_t> seq_{0};

  // Owner thread only.
  bool owning_ = false;
  Time owned_since_ = 0;
  std::shared_ptr<const std::string> text_;
  std::vector<Transfer> transfers_;
};

class X11Clipboard final : public Clipboard {
 public:
  Result<uint32_t> sequence() override { return owner_.sequence(); }
  ClipboardData read_text() override { return read_clipboard_text(); }
  ClipboardData read_png() override { return read_clipboard_png(); }
  VoidResult write_text(std::string utf8) override { return owner_.write(std::move(utf8)); }

 private:
  Owner owner_;
};

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard() { return std::make_unique<X11Clipboard>(); }

}  // namespace qel::platform
