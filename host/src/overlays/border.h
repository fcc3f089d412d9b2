// The host's overlay windows: the commands of the "display-border" thread and the channel that
// carries them. Rectangles are pixels of the virtual desktop (primary monitor at 0, 0).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <thread>
#include <vector>

#include "host/capture.h"
#include "overlays/channel.h"
#include "platform/overlay_window.h"
#include "platform/rect.h"
#include "platform/result.h"

namespace qel::border {

using OverlayRect = Rect;

struct MatchMark {
  OverlayRect rect;
  int32_t thickness = 3;  // 1..64
  uint8_t alpha = 230;    // 1..255
};

enum class CueKind { kClick, kMove, kDown, kUp, kType };

// The outcome of a region pick: a rectangle, or a cancellation with its reason ("escape",
// "timeout", "empty").
struct RegionPick {
  bool cancelled = false;
  std::string reason;
  OverlayRect rect;
};

using BorderAck = VoidResult;
using PickReply = Result<RegionPick>;

// The banner's display (the one a user is looking at), chosen by the caller when it sends the
// command; its error is answered when the banner is laid out.
using BannerDisplay = Result<ChosenDisplay>;

struct SelectRegion {
  Channel<PickReply>::Sender reply;
  std::string hint;
  std::optional<BannerDisplay> hint_display;  // where the hint shows; set when there is a hint
  uint64_t timeout_ms = 120000;
  std::optional<OverlayRect> display;
  uint32_t color = 0x202020;
  bool captures_visible = true;
};
struct ShowBanner {
  std::string text;
  bool captures_visible = false;
  BannerDisplay display;
};
struct HideBanner {};
struct ShowDisplayBorder {
  std::string label;
  OverlayRect rect;
  uint32_t color = 0xFF6A00;
  int32_t thickness = 5;
  bool captures_visible = false;
};
struct HideDisplayBorder {};
struct ShowMatchMarks {
  std::vector<MatchMark> marks;
  uint64_t duration_ms = 1500;
  uint32_t color = 0xFF6A00;
  bool captures_visible = false;
};
struct ShowInputCue {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t color = 0xFF6A00;
  int32_t radius = 30;
  CueKind kind = CueKind::kClick;
  bool captures_visible = false;
};
struct ShowSearchArea {
  OverlayRect area;
  OverlayRect display;
  uint64_t duration_ms = 2500;
  uint32_t color = 0x202020;
  bool captures_visible = false;
};
struct ShowCornerMarker {
  OverlayRect display;
  uint32_t color = 0xFF6A00;
  int32_t size = 36;
  bool right = false;
  bool bottom = false;
  bool captures_visible = false;
};
struct HideCornerMarker {};

using BorderCommand =
    std::variant<SelectRegion, ShowBanner, HideBanner, ShowDisplayBorder, HideDisplayBorder,
                 ShowMatchMarks, ShowInputCue, ShowSearchArea, ShowCornerMarker, HideCornerMarker>;

struct BorderItem {
  BorderCommand command;
  std::optional<Channel<BorderAck>::Sender> ack;
};

using BorderSender = Channel<BorderItem>::Sender;
using BorderReceiver = Channel<BorderItem>::Receiver;

using OverlayWindowsOpener = std::function<Result<std::unique_ptr<platform::OverlayWindows>>()>;

// The queue of one "display-border" thread and the windows it draws on, which the thread opens
// when it starts (on first use). Commands are carried out in the order they are queued.
class OverlayQueue {
 public:
  explicit OverlayQueue(OverlayWindowsOpener open = platform::open_overlay_windows);
  // Closes the queue and waits for the thread to end.
  ~OverlayQueue();
  OverlayQueue(const OverlayQueue&) = delete;
  OverlayQueue& operator=(const OverlayQueue&) = delete;

  // Whether the thread has been started (never starts it).
  bool started();
  // Queues a command without waiting; starts the thread on first use.
  VoidResult post(BorderCommand command);
  // Queues a command and waits up to 1 s for the thread's answer.
  VoidResult send_acked(BorderCommand command);

 private:
  VoidResult queue(BorderItem item);

  OverlayWindowsOpener open_;
  std::mutex mu_;  // guards the sender and the thread while a command is queued
  BorderSender sender_;
  std::thread thread_;
};

// The desktop's own, on the default X display, kept for the process's life.
OverlayQueue& desktop_overlays();

// The thread body over the windows `open` answers; returns when every sender of the channel is
// gone.
void run_display_border_worker(BorderReceiver receiver, const OverlayWindowsOpener& open);

}  // namespace qel::border
