// The host's overlay windows: the commands of the "display-border" thread and the channel that
// carries them. Rectangles are pixels of the virtual desktop (primary monitor at 0, 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "overlays/channel.h"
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

struct SelectRegion {
  Channel<PickReply>::Sender reply;
  std::string hint;
  uint64_t timeout_ms = 120000;
  std::optional<OverlayRect> display;
  uint32_t color = 0x202020;
  bool captures_visible = true;
};
struct ShowBanner {
  std::string text;
  bool captures_visible = false;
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

// Whether the "display-border" thread has been started (never starts it).
bool border_worker_started();
// Queues a command without waiting; starts the thread on first use.
VoidResult post_border_command(BorderCommand command);
// Queues a command and waits up to 1 s for the thread's answer.
VoidResult send_border_command_acked(BorderCommand command);

// The thread body; returns when every sender of the channel is gone.
void run_display_border_worker(BorderReceiver receiver);

}  // namespace qel::border
