/*
 * Fetches text or PNG data from whichever client owns the CLIPBOARD selection, by X11's request
 * and answer protocol. Each of the two read functions opens a Reader, stops early if nobody owns
 * the selection, asks for the list of offered targets and then converts a suitable one. A
 * conversion has the owner place its data in a property of the Reader's window, from which it is
 * read and deleted, in one piece or as INCR chunks. The status in ClipboardData carries a refusal,
 * a timeout or an X error back to the caller.
 */
#include "clipboard_read.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_atoms.h"
#include "platform/x11.h"

namespace qel::platform {
namespace {

// How long a reader waits for each answer of the owner; past it the clipboard counts as busy.
constexpr auto kAnswerWait = std::chrono::milliseconds(1000);

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes exactly
// two: 0xE9 gives 0xC3 0xA9.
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

// All conversions share one window and one property, so they must run one after another.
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
    // Without this, a value left from an earlier conversion could be read as the new answer.
    XDeleteProperty(dp, win_, atoms_.read_prop);
    XConvertSelection(dp, atoms_.clipboard, target, atoms_.read_prop, win_, CurrentTime);
    XFlush(dp);
    XEvent ev;
    Window w = win_;
    // The match checks the requestor but not the target, so a late answer could pass for that of
    // the next conversion. Both read functions therefore return on kBusy instead of converting
    // again.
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
    // This must come before the read: deleting the property is what makes an INCR owner send its
    // first chunk, and draining afterwards could drop that chunk's event.
    while (XCheckTypedWindowEvent(dp, win_, PropertyNotify, &stale)) {
    }
    Atom got_type = None;
    std::string bytes;
    if (!read_property(&got_type, &bytes, out)) return out;
    if (got_type == atoms_.incr) {
      // Chunks follow, each announced by a new value of the property; an empty one ends them.
      bytes.clear();
      // INCR was only the type of the announcement; the real type comes with the chunks.
      got_type = None;
      for (;;) {
        Atom prop = atoms_.read_prop;
        // The deadline starts anew for each chunk, so a large transfer may take far longer than
        // one wait in total.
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
        // Taken before the test for the end, so that an empty transfer still reports its type.
        if (got_type == None) got_type = chunk_type;
        if (chunk.empty()) break;
        bytes += chunk;
      }
    }
    *type = got_type;
    // The caller's `type` is set only on this path; the earlier returns leave it alone.
    out.status = ClipboardData::kOk;
    out.data = std::move(bytes);
    return out;
  }

  const ClipboardAtoms& atoms() const { return atoms_; }

 private:
  explicit Reader(x11::Connection c) : conn_(std::move(c)), atoms_(conn_.get()) {
    Display* dp = d();
    win_ = XCreateSimpleWindow(dp, DefaultRootWindow(dp), -10, -10, 1, 1, 0, 0, 0);
    // The INCR loop lives on these PropertyNotify events; SelectionNotify arrives without being
    // selected.
    XSelectInput(dp, win_, PropertyChangeMask);
  }
  Display* d() const { return conn_.get(); }

  // Reads and deletes the whole property. Format-32 data arrives as longs and is packed to 32 bits.
  bool read_property(Atom* type, std::string* bytes, ClipboardData& out) {
    x11::ErrorTrap trap(d());
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units and is large enough to leave no remainder, since the server
    // deletes a property only when it was read to its end.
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
      // Where long has 8 bytes, three atoms fill 24 bytes here and 12 in the result.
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

  // Declared before atoms_, whose constructor needs the open connection.
  x11::Connection conn_;
  ClipboardAtoms atoms_;
  Window win_ = 0;
};

// Undoes the packing of read_property; an incomplete tail is ignored, so 10 bytes give two atoms.
std::vector<Atom> atom_list(const std::string& bytes) {
  std::vector<Atom> out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t v;
    std::copy_n(bytes.data() + i, 4, reinterpret_cast<char*>(&v));
    out.push_back(v);
  }
  return out;
}

}  // namespace

ClipboardData read_clipboard_text() {
  auto r = Reader::open();
  if (!r) return {ClipboardData::kFailed, {}, r.error()};
  Reader& rd = **r;
  if (!rd.has_owner()) return {};
  const ClipboardAtoms& a = rd.atoms();
  Atom type = None;
  // Used as it stands only if the owner refuses to list its targets.
  std::vector<Atom> candidates = {a.utf8, XA_STRING};
  ClipboardData targets = rd.convert(a.targets, &type);
  if (targets.status == ClipboardData::kBusy || targets.status == ClipboardData::kFailed) {
    return targets;
  }
  if (targets.status == ClipboardData::kOk) {
    auto offered = atom_list(targets.data);
    candidates.clear();
    // The order here is the preference; the order of the owner's list has no effect.
    for (Atom want : {a.utf8, a.text_plain_utf8, XA_STRING, a.text}) {
      if (std::find(offered.begin(), offered.end(), want) != offered.end()) {
        candidates.push_back(want);
      }
    }
    if (candidates.empty()) return {};
  }
  for (Atom target : candidates) {
    ClipboardData got = rd.convert(target, &type);
    // A target can be refused even though it was listed, so the next one is tried.
    if (got.status == ClipboardData::kAbsent) continue;
    // The type of the answer decides, not the target: a request for a.text may be answered in
    // UTF-8, which a conversion would garble.
    if (got.status == ClipboardData::kOk && type == XA_STRING) got.data = latin1_to_utf8(got.data);
    return got;
  }
  return {};
}

ClipboardData read_clipboard_png() {
  auto r = Reader::open();
  if (!r) return {ClipboardData::kFailed, {}, r.error()};
  Reader& rd = **r;
  if (!rd.has_owner()) return {};
  Atom type = None;
  ClipboardData targets = rd.convert(rd.atoms().targets, &type);
  // Unlike the text read, there is no guess without a target list: a refusal is returned as
  // kAbsent.
  if (targets.status != ClipboardData::kOk) return targets;
  auto offered = atom_list(targets.data);
  if (std::find(offered.begin(), offered.end(), rd.atoms().png) == offered.end()) return {};
  return rd.convert(rd.atoms().png, &type);
}

}  // namespace qel::platform
