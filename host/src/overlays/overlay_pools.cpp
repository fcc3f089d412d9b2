// The overlays' windows: the strip frames and shape windows the thread assembles its overlays
// from, kept in pools.
#include <algorithm>

#include "overlays/worker_state.h"

namespace qel::border {

namespace {
// Limits on idle frames and windows kept for reuse, not on how many may be shown. A frame holds
// four windows, so a full frame pool keeps 96 of them.
constexpr size_t kFramePoolSize = 24;
constexpr size_t kShapePoolSize = 6;
}  // namespace

// --- strip frames ---

Result<StripFrame> BorderWorker::create_strip_frame(uint32_t color, bool exclude) {
  // The frame comes back coloured but not placed: rect and thickness still hold their defaults,
  // and the caller sets them before place_outline_frame.
  StripFrame f;
  f.color = color;
  f.excluded = exclude;
  for (size_t i = 0; i < 4; ++i) {
    auto w = ow_.create(platform::OverlayKind::kSolid);
    if (!w) {
      // The caller gets no frame on failure, so the strips made so far must be destroyed here or
      // their ids would be lost.
      for (size_t k = 0; k < i; ++k) ow_.destroy(f.strips[k]);
      return error("border_failed: " + w.error());
    }
    f.strips[i] = *w;
    ow_.set_color(*w, color);
    ow_.set_alpha(*w, 230);
    if (exclude) {
      if (auto ex = ow_.set_capture_excluded(*w, true); !ex) {
        // Unlike the cleanup above, k runs up to and including i, because strip i already exists
        // at this point.
        for (size_t k = 0; k <= i; ++k) ow_.destroy(f.strips[k]);
        return error(kFrameExclusionFailed);
      }
    }
  }
  return f;
}

// Position and thickness come from the frame itself, so changes to rect or thickness show only
// after this call.
void BorderWorker::place_outline_frame(const StripFrame& f) {
  const auto strips = outline_strips(f.rect, f.thickness);
  for (size_t i = 0; i < 4; ++i) place_virtual(f.strips[i], strips[i]);
}

// Works from the two rectangles passed in; f.rect and f.thickness are neither read nor updated.
void BorderWorker::place_shade_frame(const StripFrame& f, const OverlayRect& hole,
                                     const OverlayRect& outer) {
  const auto strips = shade_strips(hole, outer);
  for (size_t i = 0; i < 4; ++i) place_virtual(f.strips[i], strips[i]);
}

void BorderWorker::set_frame_color(StripFrame& f, uint32_t color) {
  if (f.color == color) return;
  for (OverlayId w : f.strips) ow_.set_color(w, color);
  f.color = color;
}

void BorderWorker::set_frame_alpha(const StripFrame& f, uint8_t alpha) {
  for (OverlayId w : f.strips) ow_.set_alpha(w, alpha);
}

VoidResult BorderWorker::set_frame_capture_exclusion(StripFrame& f, bool exclude) {
  if (f.excluded == exclude) return ok_status();
  for (OverlayId w : f.strips) {
    auto r = ow_.set_capture_excluded(w, exclude);
    // Only a refusal to exclude is an error, because the overlay would then appear in captures; a
    // refusal to make it visible again is passed over. set_window_capture_exclusion keeps the same
    // rule.
    if (!r && exclude) return error(kWindowExclusionFailed);
  }
  f.excluded = exclude;
  return ok_status();
}

void BorderWorker::hide_frame(const StripFrame& f) {
  for (OverlayId w : f.strips) ow_.hide(w);
}

void BorderWorker::destroy_strip_frame(const StripFrame& f) {
  for (OverlayId w : f.strips) ow_.destroy(w);
}

// Ownership passes to the pool, so the caller must drop its copy of the frame. The windows are
// hidden first, and colour and exclusion travel with the frame, which lets the setters above skip
// work that is already done.
void BorderWorker::return_frame(const StripFrame& f) {
  hide_frame(f);
  if (frame_pool_.size() < kFramePoolSize) {
    frame_pool_.push_back(f);
  } else {
    destroy_strip_frame(f);
  }
}

// --- shape windows ---

Result<ShapeWindow> BorderWorker::create_shape_window(bool exclude) {
  auto w = ow_.create(platform::OverlayKind::kKeyed);
  if (!w) return error("border_failed: " + w.error());
  ow_.set_alpha(*w, 235);
  if (exclude) {
    if (auto ex = ow_.set_capture_excluded(*w, true); !ex) {
      ow_.destroy(*w);
      return error(kWindowExclusionFailed);
    }
  }
  return ShapeWindow{*w, exclude};
}

VoidResult BorderWorker::set_window_capture_exclusion(ShapeWindow& w, bool exclude) {
  if (w.excluded == exclude) return ok_status();
  auto r = ow_.set_capture_excluded(w.window, exclude);
  if (!r && exclude) return error(kWindowExclusionFailed);
  w.excluded = exclude;
  return ok_status();
}

// A pooled window may carry the other exclusion state, so it is brought into line before being
// handed out. If that fails it is already out of the pool and must be destroyed. A reused window
// is not given the starting alpha of 235 again.
Result<ShapeWindow> BorderWorker::take_shape_window(bool exclude) {
  if (!shape_pool_.empty()) {
    ShapeWindow w = shape_pool_.back();
    shape_pool_.pop_back();
    if (auto r = set_window_capture_exclusion(w, exclude); !r) {
      ow_.destroy(w.window);
      return error(r.error());
    }
    return w;
  }
  return create_shape_window(exclude);
}

void BorderWorker::release_shape_window(const ShapeWindow& w) {
  ow_.hide(w.window);
  if (shape_pool_.size() < kShapePoolSize) {
    shape_pool_.push_back(w);
  } else {
    ow_.destroy(w.window);
  }
}

void BorderWorker::paint_shape(OverlayId w, int32_t side, const ShapeStyle& style) {
  const int32_t half = std::max(style.radius, 1);
  // Centres the shape in its square window: side 36 and radius 12 give c = 18, so the shape starts
  // at 6 and is 24 wide, with 6 pixels free on either side.
  const int32_t c = side / 2;
  platform::OverlayDrawOp op;
  op.kind = style.square ? platform::OverlayDrawOp::kRectangle : platform::OverlayDrawOp::kEllipse;
  op.x = c - half;
  op.y = c - half;
  op.width = 2 * half;
  op.height = 2 * half;
  op.rgb = style.color;
  // Pen 0 stands for a filled shape, so an outline gets at least 1 even if its thickness is 0.
  op.pen = style.filled ? 0 : std::max(style.thickness, 1);
  ow_.set_drawing(w, {op});
}

}  // namespace qel::border
