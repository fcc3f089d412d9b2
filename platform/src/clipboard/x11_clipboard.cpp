// The CLIPBOARD selection on X11. An owner thread with its own connection serves what this
// process wrote; reads run on a short-lived connection of their own so that they never wait
// behind the owner thread (which may be the one answering them).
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

#include "platform/clipboard.h"
#include "platform/x11.h"

namespace qel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a reader waits for each answer of the owner; past it the clipboard counts as busy.
constexpr auto kAnswerWait = std::chrono::milliseconds(1000);
// An INCR transfer whose receiver stops taking chunks is given up after this long.
constexpr auto kTransferIdle = std::chrono::seconds(5);

struct Atoms {
  Atom clipboard, targets, timestamp, multiple, incr, utf8, text_plain_utf8, text, atom_pair;
  Atom png, stamp_prop, read_prop;
  explicit Atoms(Display* d) {
    clipboard = XInternAtom(d, "CLIPBOARD", False);
    targets = XInternAtom(d, "TARGETS", False);
    timestamp = XInternAtom(d, "TIMESTAMP", False);
    multiple = XInternAtom(d, "MULTIPLE", False);
    incr = XInternAtom(d, "INCR", False);
    utf8 = XInternAtom(d, "UTF8_STRING", False);
    text_plain_utf8 = XInternAtom(d, "text/plain;charset=utf-8", False);
    text = XInternAtom(d, "TEXT", False);
    atom_pair = XInternAtom(d, "ATOM_PAIR", False);
    png = XInternAtom(d, "image/png", False);
    stamp_prop = XInternAtom(d, "QEL_CLIPBOARD_STAMP", False);
    read_prop = XInternAtom(d, "QEL_CLIPBOARD_READ", False);
  }
};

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

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Waits for an event matching `pred` until `deadline`; the event is taken off the queue.
bool wait_event(Display* d, XEvent* ev, const std::function<bool(const XEvent&)>& pred,
                Clock::time_point deadline) {
  struct Ctx {
    const std::function<bool(const XEvent&)>* pred;
  } ctx{&pred};
  auto check = [](Display*, XEvent* e, XPointer arg) -> Bool {
    return (*reinterpret_cast<Ctx*>(arg)->pred)(*e) ? True : False;
  };
  for (;;) {
    if (XCheckIfEvent(d, ev, check, reinterpret_cast<XPointer>(&ctx))) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
    XEventsQueued(d, QueuedAfterReading);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

class Reader {
 public:
  static Result<std::unique_ptr<Reader>> open() {
    auto c = x11::Connection::open();
    if (!c) return std::move(c).take_error();
    return std::unique_ptr<Reader>(new Reader(std::move(*c)));
  }

  bool has_owner() { return XGetSelectionOwner(d(), atoms_.clipboard) != None; }

  // One conversion; `type` receives the property type of the answer.
  ClipboardData convert(Atom target, Atom* type) {
    ClipboardData out;
    Display* dp = d();
    XDeleteProperty(dp, win_, atoms_.read_prop);
    XConvertSelection(dp, atoms_.clipboard, target, atoms_.read_prop, win_, CurrentTime);
    XFlush(dp);
    XEvent ev;
    Window w = win_;
    if (!wait_event(
            dp, &ev,
            [w](const XEvent& e) {
              return e.type == SelectionNotify && e.xselection.requestor == w;
            },
            Clock::now() + kAnswerWait)) {
      out.status = ClipboardData::kBusy;
      out.detail = "XConvertSelection: the clipboard owner did not answer within 1000 ms";
      return out;
    }
    if (ev.xselection.property == None) {
      out.status = ClipboardData::kAbsent;  // the owner refused this target
      return out;
    }
    // Property events from before the answer (the owner setting the property) are stale.
    XEvent stale;
    while (XCheckTypedWindowEvent(dp, win_, PropertyNotify, &stale)) {
    }
    Atom got_type = None;
    std::string bytes;
    if (!read_property(&got_type, &bytes, out)) return out;
    if (got_type == atoms_.incr) {
      // Chunks follow, each announced by a new value of the property; an empty one ends them.
      bytes.clear();
      got_type = None;
      for (;;) {
        Atom prop = atoms_.read_prop;
        if (!wait_event(
                dp, &ev,
                [w, prop](const XEvent& e) {
                  return e.type == PropertyNotify && e.xproperty.window == w &&
                         e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
                },
                Clock::now() + kAnswerWait)) {
          out.status = ClipboardData::kBusy;
          out.detail = "XGetWindowProperty: the clipboard owner stopped sending within 1000 ms";
          return out;
        }
        Atom chunk_type = None;
        std::string chunk;
        if (!read_property(&chunk_type, &chunk, out)) return out;
        if (chunk_type == None) continue;  // nothing there: not a chunk
        if (got_type == None) got_type = chunk_type;
        if (chunk.empty()) break;
        bytes += chunk;
      }
    }
    *type = got_type;
    out.status = ClipboardData::kOk;
    out.data = std::move(bytes);
    return out;
  }

  const Atoms& atoms() const { return atoms_; }

 private:
  explicit Reader(x11::Connection c) : conn_(std::move(c)), atoms_(conn_.get()) {
    Display* dp = d();
    win_ = XCreateSimpleWindow(dp, DefaultRootWindow(dp), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dp, win_, PropertyChangeMask);
  }
  Display* d() const { return conn_.get(); }

  // Reads and deletes the whole property. Format-32 data arrives as longs and is packed to 32 bits.
  bool read_property(Atom* type, std::string* bytes, ClipboardData& out) {
    x11::ErrorTrap trap(d());
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(d(), win_, atoms_.read_prop, 0, LONG_MAX / 4, True, AnyPropertyType,
                                type, &format, &n, &after, &data);
    x11::XPtr<unsigned char> owned(data);
    auto err = trap.check();
    if (rc != Success || err) {
      out.status = ClipboardData::kFailed;
      out.detail = "XGetWindowProperty: " + (err ? *err : std::string("request failed"));
      return false;
    }
    if (!data || *type == None) return true;
    if (format == 32) {
      auto* longs = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < n; ++i) {
        auto v = static_cast<uint32_t>(longs[i]);
        bytes->append(reinterpret_cast<const char*>(&v), 4);
      }
    } else {
      bytes->append(reinterpret_cast<const char*>(data),
                    n * static_cast<unsigned long>(format / 8));
    }
    return true;
  }

  x11::Connection conn_;
  Atoms atoms_;
  Window win_ = 0;
};

std::vector<Atom> atom_list(const std::string& bytes) {
  std::vector<Atom> out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t v;
    std::copy_n(bytes.data() + i, 4, reinterpret_cast<char*>(&v));
    out.push_back(v);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Owning

class Owner {
 public:
  Owner() = default;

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
    atoms_ = std::make_unique<Atoms>(d);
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
    owner_display_.store(d);
    previous_io_handler_ = XSetIOErrorHandler(&Owner::io_error);
    XSetIOErrorExitHandler(d, &Owner::connection_lost, this);
    XSync(d, False);
    std::thread([this] { loop(); }).detach();
    return ok_status();
  }

  // The server is gone (it ended, or the session closed). Xlib would end the whole process after
  // this handler; instead the owner thread answers what is queued and stays parked, and every later
  // call fails.
  static void connection_lost(Display*, void* self) {
    auto* o = static_cast<Owner*>(self);
    std::deque<Request> todo;
    {
      std::lock_guard lk(o->mu_);
      o->lost_ = true;
      todo.swap(o->queue_);
    }
    for (auto& r : todo) r.done.set_value(error(kLostText));
    for (;;) pause();
  }
  static int io_error(Display* d) {
    if (d == owner_display_.load()) return 0;
    if (previous_io_handler_) return previous_io_handler_(d);
    std::_Exit(1);
  }
  static inline std::atomic<Display*> owner_display_{nullptr};
  static inline XIOErrorHandler previous_io_handler_ = nullptr;

  static constexpr const char* kLostText = "XPending: the connection to the X server was lost";

  VoidResult submit(Request req) {
    auto fut = req.done.get_future();
    {
      std::lock_guard lk(mu_);
      if (lost_) return error(kLostText);
      queue_.push_back(std::move(req));
    }
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    return fut.get();
  }

  void loop() {
    Display* d = conn_.get();
    for (;;) {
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
        for (auto& r : todo) r.done.set_value(run(r));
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
    const Atoms& a = *atoms_;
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
  std::unique_ptr<Atoms> atoms_;
  Window win_ = 0;
  int wake_[2] = {-1, -1};
  int fixes_event_ = 0;
  bool has_fixes_ = false;
  size_t chunk_ = 256 * 1024;

  std::mutex mu_;
  std::deque<Request> queue_;
  bool lost_ = false;
  std::atomic<uint32_t> seq_{0};

  // Owner thread only.
  bool owning_ = false;
  Time owned_since_ = 0;
  std::shared_ptr<const std::string> text_;
  std::vector<Transfer> transfers_;
};

// The clipboard's text as UTF-8: the first text target the owner offers (UTF8_STRING or STRING
// when it does not list its targets), a Latin-1 STRING converted.
ClipboardData read_clipboard_text() {
  auto r = Reader::open();
  if (!r) return {ClipboardData::kFailed, {}, r.error()};
  Reader& rd = **r;
  if (!rd.has_owner()) return {};
  const Atoms& a = rd.atoms();
  Atom type = None;
  std::vector<Atom> candidates = {a.utf8, XA_STRING};
  ClipboardData targets = rd.convert(a.targets, &type);
  if (targets.status == ClipboardData::kBusy || targets.status == ClipboardData::kFailed) {
    return targets;
  }
  if (targets.status == ClipboardData::kOk) {
    auto offered = atom_list(targets.data);
    candidates.clear();
    for (Atom want : {a.utf8, a.text_plain_utf8, XA_STRING, a.text}) {
      if (std::find(offered.begin(), offered.end(), want) != offered.end()) {
        candidates.push_back(want);
      }
    }
    if (candidates.empty()) return {};
  }
  for (Atom target : candidates) {
    ClipboardData got = rd.convert(target, &type);
    if (got.status == ClipboardData::kAbsent) continue;
    if (got.status == ClipboardData::kOk && type == XA_STRING) got.data = latin1_to_utf8(got.data);
    return got;
  }
  return {};
}

// The clipboard's image/png, when the owner offers it.
ClipboardData read_clipboard_png() {
  auto r = Reader::open();
  if (!r) return {ClipboardData::kFailed, {}, r.error()};
  Reader& rd = **r;
  if (!rd.has_owner()) return {};
  Atom type = None;
  ClipboardData targets = rd.convert(rd.atoms().targets, &type);
  if (targets.status != ClipboardData::kOk) return targets;
  auto offered = atom_list(targets.data);
  if (std::find(offered.begin(), offered.end(), rd.atoms().png) == offered.end()) return {};
  return rd.convert(rd.atoms().png, &type);
}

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

Clipboard& default_clipboard() {
  // Never destroyed: its owner thread serves the clipboard until the process ends.
  static X11Clipboard* c = new X11Clipboard();
  return *c;
}

}  // namespace qel::platform
