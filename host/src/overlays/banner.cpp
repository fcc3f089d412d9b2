// The banner: a rounded panel near the top of the default display (the one under the browser
// window in front, else the primary one) with the product label above one line of text.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "overlays/worker_state.h"

namespace qel::border {
namespace {

// More than the widest display shows in one line at the smallest banner scale.
constexpr size_t kMaxBannerTextBytes = 4096;

}  // namespace

BannerGeometry banner_geometry(const OverlayRect& work, int32_t text_width, double scale) {
  const int32_t W = std::max(work.width, 1);
  const int32_t H = std::max(work.height, 1);
  const int32_t pad = nearest(36 * scale);
  const int32_t margin = std::min(nearest(20 * scale), (W - 1) / 2);
  const int64_t wanted = std::max<int64_t>(int64_t(text_width) + pad, nearest(240 * scale));
  const int32_t width = int32_t(std::max<int64_t>(std::min<int64_t>(W - 2 * margin, wanted), 1));
  const int32_t height = std::max(std::min(H, nearest(64 * scale)), 1);
  BannerGeometry g;
  g.pad = pad;
  g.rect = {work.x + (W - width) / 2, work.y + std::min(H - height, pad), width, height};
  return g;
}

Result<OverlayId> BorderWorker::create_banner_window() {
  auto w = ow_.create(platform::OverlayKind::kKeyed);
  if (!w) return error("banner_failed: " + w.error());
  banner_ = BannerWindow{*w, "", 1.0};
  return *w;
}

VoidResult BorderWorker::layout_banner(const std::string& text, bool captures_visible,
                                       const BannerDisplay& display) {
  if (!banner_) return error("banner_failed: no banner window");
  if (!display) return error(display.error());
  // Placed by the layout the display was chosen from.
  if (display->mapping) mapping_ = *display->mapping;
  const platform::OverlayBox screen =
      to_root({display->x, display->y, display->width, display->height});
  // The window manager publishes one work area for the whole screen; the display's part of it.
  const platform::OverlayBox wa = ow_.work_area();
  OverlayRect work{std::max(screen.x, wa.x), std::max(screen.y, wa.y), 0, 0};
  work.width = std::min(screen.x + screen.width, wa.x + wa.width) - work.x;
  work.height = std::min(screen.y + screen.height, wa.y + wa.height) - work.y;
  if (work.width < 1 || work.height < 1) work = {screen.x, screen.y, screen.width, screen.height};

  const double scale = std::clamp(display->scale, 0.5, 4.0);
  banner_->scale = scale;
  // One line of text under the label: what cannot show is not kept (a megabyte of text would be
  // measured on every layout only to end in an ellipsis).
  std::string_view shown = text;
  if (shown.size() > kMaxBannerTextBytes) {
    size_t n = kMaxBannerTextBytes;
    while (n > 0 && (uint8_t(shown[n]) & 0xC0) == 0x80) --n;
    shown = shown.substr(0, n);
  }
  banner_->text = std::string(shown);
  if (auto r = ow_.set_capture_excluded(banner_->window, !captures_visible); !r) {
    ow_.hide(banner_->window);
    return error("banner_failed: capture affinity: " + r.error());
  }
  ow_.set_alpha(banner_->window, 255);
  const int32_t text_width = ow_.text_width(banner_->text, nearest(18 * scale));
  const BannerGeometry g = banner_geometry(work, text_width, scale);

  const int32_t d = nearest(16 * scale);
  std::vector<platform::OverlayDrawOp> ops;
  platform::OverlayDrawOp panel;
  panel.kind = platform::OverlayDrawOp::kRoundRect;
  panel.width = g.rect.width;
  panel.height = g.rect.height;
  panel.corner = d;
  panel.rgb = 0x0B3B8C;
  ops.push_back(panel);
  auto line = [&](const std::string& s, int32_t size, int32_t top, int32_t bottom, uint32_t rgb) {
    platform::OverlayDrawOp op;
    op.kind = platform::OverlayDrawOp::kText;
    op.x = d;
    op.y = top;
    op.width = g.rect.width - 2 * d;
    op.height = bottom - top;
    op.rgb = rgb;
    op.text = s;
    op.pixel_size = nearest(size * scale);
    op.ellipsis = true;
    ops.push_back(op);
  };
  line("Qelvane", 11, nearest(8 * scale), nearest(23 * scale), 0xBCD8FF);
  if (!banner_->text.empty())
    line(banner_->text, 18, nearest(29 * scale), nearest(54 * scale), 0xFFFFFF);
  ow_.set_drawing(banner_->window, std::move(ops));
  ow_.place(banner_->window, {g.rect.x, g.rect.y, g.rect.width, g.rect.height});
  return ok_status();
}

void BorderWorker::hide_banner() {
  if (banner_) ow_.hide(banner_->window);
}

void BorderWorker::destroy_banner_window() {
  if (!banner_) return;
  ow_.destroy(banner_->window);
  banner_.reset();
}

}  // namespace qel::border
