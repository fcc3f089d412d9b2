// The desktop clipboard: the X11 CLIPBOARD selection. What this process writes is served by an
// owner thread with a connection of its own (text as UTF8_STRING, text/plain;charset=utf-8, TEXT
// and STRING; INCR for large data); reads convert the selection on a short-lived connection and
// wait a bounded time for the owner, so an owner that does not answer reads as busy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/result.h"

namespace qel::platform {

struct ClipboardData {
  enum Outcome {
    kOk,      // `data` holds the content
    kAbsent,  // nobody owns the clipboard, or the owner offers no such content
    kBusy,    // the owner did not answer in time; `detail` says which X step waited
    kFailed,  // an X call failed; `detail` names it
  } status = kAbsent;
  std::string data;
  std::string detail;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Counts changes of the selection owner (XFixes), this process's own writes included. A write
  // is counted before write_text returns; reads never change it.
  virtual Result<uint32_t> sequence() = 0;
  // UTF-8 text (STRING content converted from Latin-1; invalid UTF-8 kept as the owner sent it).
  virtual ClipboardData read_text() = 0;
  // The bytes of the image/png target.
  virtual ClipboardData read_png() = 0;
  // Takes ownership of the clipboard with this text. Error texts name the X call that failed.
  virtual VoidResult write_text(std::string utf8) = 0;
};

// The X11 implementation; its owner thread starts on first use. What it wrote is served until it is
// destroyed, which ends the thread and leaves the clipboard without an owner.
std::unique_ptr<Clipboard> make_x11_clipboard();

}  // namespace qel::platform
