// Screen capture on X11: the plain path (a fresh read of the root per call) and the fast path
// (MIT-SHM into a reused segment, with XDamage telling whether the screen changed since the last
// frame).
//
// All rectangles here are virtual-screen coordinates (see displays.h); images are tight RGB.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/displays.h"
#include "platform/result.h"
#include "vision/rgb_image.h"

namespace qel::platform {

using vision::RgbImage;

// Identity and wall-clock time of one frame of the fast path. Ids come from one process-wide
// counter starting at 1; a frame served again keeps its id.
struct FrameStamp {
  uint64_t frame_id = 0;
  double time_ms = 0;  // milliseconds since 1970 at which the frame was grabbed
};

// Which frame a capture reads (the per-operation capture mode).
enum class CaptureMode : uint8_t {
  kDefault = 0,  // paced, the newest frame
  kLatest = 1,   // the newest frame, no pacing
  kNew = 2,      // a frame other than the caller's source frame, waiting up to 250 ms
  kSame = 3,     // the retained frame, never a new grab
};

struct FastCapture {
  RgbImage image;  // exactly the requested size
  int32_t x = 0;   // origin, virtual-screen pixels
  int32_t y = 0;
  std::optional<FrameStamp> stamp;
};

// The fast path with its state machine (not started / running / disabled until an instant): its
// own connection, the retained frame of each monitor and the damage seen since. Each path starts
// "not started"; its connection closes with it.
// Every error is recoverable: callers fall back to plain_capture outside the "same" mode.
// Texts: "empty region", "disabled by QEL_CAPTURE=gdi", "capture state poisoned",
// "no retained DXGI source", "dxgi disabled", "dxgi init: ...", "region not inside one output",
// "retained output does not contain this frame", "no frame within 250 ms", "no frame",
// "XShmGetImage: ...", "buffer size".
class FastCapturePath {
 public:
  FastCapturePath();
  ~FastCapturePath();
  FastCapturePath(const FastCapturePath&) = delete;
  FastCapturePath& operator=(const FastCapturePath&) = delete;

  Result<FastCapture> capture(int32_t x, int32_t y, uint32_t width, uint32_t height,
                              CaptureMode mode, uint64_t source_frame_id);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process's own fast path (for the measurements and the tests that read the screen without a
// capture owner of their own).
Result<FastCapture> fast_capture(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                 CaptureMode mode, uint64_t source_frame_id);

// A fresh picture of a rectangle already clipped to the virtual screen, read for this call: with
// XShmGetImage into a reused shared segment of the path's own connection, or with XGetImage where
// MIT-SHM is missing or refused. Nothing is retained between calls.
// Texts: "capture_failed: XGetImage: ...", "capture_failed: buffer size".
Result<RgbImage> plain_capture(int32_t x, int32_t y, uint32_t width, uint32_t height);
// The same with the screen mapping of a display layout the caller read (the display it captures
// comes from that layout), which saves reading the mapping again: a round trip to the server.
Result<RgbImage> plain_capture(int32_t x, int32_t y, uint32_t width, uint32_t height,
                               std::optional<ScreenMapping> mapping);

// Whether the plain path reads through shared memory (false before its first capture).
bool plain_capture_uses_shm();

// Bare XShmGetImage of the rectangle into a reused segment, converted to RGB; no state machine,
// no damage tracking. For measurements of the fast path's own overhead.
Result<RgbImage> bare_shm_capture(int32_t x, int32_t y, uint32_t width, uint32_t height);

// Hands a capture's picture back once the caller is done with it (it is left empty): the next
// capture of about its size fills the same memory instead of a new buffer, which would have to be
// cleared and, after it was given back to the system, mapped in again page by page. One buffer is
// kept, the largest handed back; a capture takes it when its picture needs at least half of it.
void recycle_capture_pixels(RgbImage&& image);

// Wall-clock now in milliseconds since 1970 (CLOCK_REALTIME), 0 before 1970.
double wall_clock_ms();

}  // namespace qel::platform
