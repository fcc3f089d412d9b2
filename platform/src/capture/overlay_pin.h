// The capture paths' hold on an open overlay capture.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/overlay_window.h"

namespace qel::platform {

// An open overlay capture (see overlay_window.h), closed when it goes: a capture holds one while
// it reads, a retained frame holds the one of the capture that last brought it up to date, so the
// "same" mode repairs what that capture had to repair.
class OverlayPin {
 public:
  OverlayPin() = default;
  static OverlayPin open() { return OverlayPin(open_overlay_capture()); }
  OverlayPin(OverlayPin&& o) noexcept : since_(std::exchange(o.since_, std::nullopt)) {}
  OverlayPin& operator=(OverlayPin&& o) noexcept {
    if (this != &o) {
      reset();
      since_ = std::exchange(o.since_, std::nullopt);
    }
    return *this;
  }
  OverlayPin(const OverlayPin&) = delete;
  OverlayPin& operator=(const OverlayPin&) = delete;
  ~OverlayPin() { reset(); }
  void reset() {
    if (since_) close_overlay_capture(*since_);
    since_.reset();
  }
  std::optional<uint64_t> since() const { return since_; }

 private:
  explicit OverlayPin(uint64_t since) : since_(since) {}
  std::optional<uint64_t> since_;
};

}  // namespace qel::platform
