// The "display-border" thread: the command loop, the overlays it assembles from strip frames and
// shape windows (their pools in overlay_pools.cpp, their geometry in overlay_geometry.cpp), and
// their timers.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "overlays/worker_state.h"
#include "platform/saturate.h"

namespace qel::border {

namespace {
// The most input cues showing at once.
constexpr size_t kMaxCues = 8;
// The search area's outline is drawn in this colour whatever the command asks for; the command's
// colour goes to the shade alone.
constexpr uint32_t kOutlineCyan = 0x22d3ee;

// Merges the lambdas given to std::visit into one callable, so overload resolution picks the
// handler by the command's type. A new BorderCommand alternative without a matching lambda fails
// to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The cap of 2^40 ms, about 35 years, keeps the sum in range: it is roughly 1.1e18 ns, while a
// signed 64-bit nanosecond count ends near 9.2e18. Without it a huge duration could wrap into the
// past and expire at once.
Clock::time_point add_ms(Clock::time_point t, uint64_t ms) {
  return t + std::chrono::milliseconds(int64_t(std::min<uint64_t>(ms, 1ull << 40)));
}
}  // namespace

// --- coordinates ---

void BorderWorker::refresh_mapping() {
  // A failed read keeps the mapping of the last successful one, so placement goes on with the last
  // known layout.
  if (auto m = platform::read_screen_mapping()) mapping_ = *m;
}

// Only the origin is translated; width and height pass through unscaled.
platform::OverlayBox BorderWorker::to_root(const OverlayRect& r) const {
  return {int32_t(mapping_.to_root_x(r.x)), int32_t(mapping_.to_root_y(r.y)), r.width, r.height};
}

void BorderWorker::place_virtual(OverlayId w, const OverlayRect& r) {
  // Strips without area never reach the X server; they are hidden instead.
  if (r.width < 1 || r.height < 1) {
    ow_.hide(w);
    return;
  }
  ow_.place(w, to_root(r));
}

// --- the loop steps ---

void BorderWorker::pump() { ow_.pump(nullptr); }

// Removes by moving the last mark into the freed slot, so the order of marks_ is not kept. The
// index stays put after a removal because the moved mark has yet to be tested: with A, B, C and A
// expired, C lands in slot 0 and is looked at next.
void BorderWorker::expire_marks(Clock::time_point now) {
  for (size_t i = 0; i < marks_.size();) {
    if (marks_[i].expiry <= now) {
      // Copied out first, since the next line overwrites the slot and the frame still has to be
      // returned.
      StripFrame f = marks_[i].frame;
      marks_[i] = marks_.back();
      marks_.pop_back();
      return_frame(f);
    } else {
      ++i;
    }
  }
}

// Repaints each cue from its age alone, so a late or skipped frame changes smoothness but not the
// total time a cue shows. Finished cues give their window back and are removed the same way as
// expired marks.
void BorderWorker::animate_cues(Clock::time_point now) {
  for (size_t i = 0; i < cues_.size();) {
    CueAnimation& cue = cues_[i];
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - cue.start).count();
    // A start later than `now` counts as age 0, and a duration of 0 is taken as 1 ms so the
    // division is defined.
    const float t =
        float(std::max<int64_t>(elapsed, 0)) / float(std::max<uint64_t>(cue.duration_ms, 1));
    if (t >= 1.0f) {
      ShapeWindow w = cue.window;
      cues_[i] = cues_.back();
      cues_.pop_back();
      release_shape_window(w);
      continue;
    }
    // u falls from 1 to 0 over the cue's life. A growing cue starts at 35% of its radius and slows
    // as it nears full size: halfway, with radius 60, the factor is 0.35 + 0.65 * 0.75 = 0.8375,
    // giving radius 50 and alpha 117.
    const float u = 1.0f - t;
    int32_t radius = cue.radius;
    float alpha;
    if (cue.fade_only) {
      alpha = u * 200.0f;
    } else {
      const double r = (0.35 + 0.65 * (1.0 - double(u) * u)) * cue.radius;
      radius =
          std::isnan(r) ? 0 : int32_t(std::min(r, double(std::numeric_limits<int32_t>::max())));
      alpha = u * 235.0f;
    }
    // The pen is a seventh of the full radius, not of the growing one, so the line keeps its width
    // during the animation. Radius 35 gives 5; anything below 28 gives 3.
    const int32_t pen = cue.radius / 7 >= 4 ? cue.radius / 7 : 3;
    paint_shape(cue.window.window, cue.side, ShapeStyle{cue.color, radius, pen, false, cue.square});
    uint8_t a = uint8_t(std::clamp(alpha, 0.0f, 255.0f));
    // Keeps a fading cue faintly visible until its time is up and the branch above removes it.
    if (a < 16) a = 15;
    ow_.set_alpha(cue.window.window, a);
    ++i;
  }
}

void BorderWorker::expire_search_area(Clock::time_point now) {
  // The visible flag stops the frames from being hidden again on every pass of the loop; the
  // frames themselves stay for the next search area.
  if (search_ && search_->visible && search_->expiry <= now) {
    hide_frame(search_->shade);
    hide_frame(search_->outline);
    search_->visible = false;
  }
}

// --- commands ---

VoidResult BorderWorker::execute(BorderCommand& command) {
  // Read before every command, because place_virtual converts with mapping_ and the monitors may
  // have been rearranged since the last one.
  refresh_mapping();
  return std::visit(
      Overloaded{
          [&](SelectRegion&) -> VoidResult { return ok_status(); },  // handled by the loop
          [&](ShowBanner& c) -> VoidResult {
            if (!banner_) {
              auto w = create_banner_window();
              if (!w) return error(w.error());
            }
            return layout_banner(c.text, c.captures_visible, c.display);
          },
          [&](HideBanner&) -> VoidResult {
            hide_banner();
            return ok_status();
          },
          [&](ShowDisplayBorder& c) { return show_display_border(c); },
          [&](HideDisplayBorder&) -> VoidResult {
            // This command clears every overlay the worker shows, the banner, marks and cues
            // included, not the border alone.
            hide_all();
            return ok_status();
          },
          [&](ShowMatchMarks& c) { return show_match_marks(c); },
          [&](ShowInputCue& c) { return show_input_cue(c); },
          [&](ShowSearchArea& c) { return show_search_area(c); },
          [&](ShowCornerMarker& c) { return show_corner_marker(c); },
          [&](HideCornerMarker&) -> VoidResult {
            if (corner_) ow_.hide(corner_->window);
            return ok_status();
          },
      },
      command);
}

VoidResult BorderWorker::show_display_border(const ShowDisplayBorder& c) {
  const bool exclude = !c.captures_visible;
  if (!border_) {
    auto f = create_strip_frame(c.color, exclude);
    if (!f) return error(f.error());
    border_ = *f;
  }
  // Needed for a reused frame, whose last command may have asked for the other setting. On failure
  // the function returns before the frame is recoloured or moved.
  if (auto r = set_frame_capture_exclusion(*border_, exclude); !r) return r;
  set_frame_color(*border_, c.color);
  // The rectangle and thickness are stored in the frame first, as place_outline_frame is given
  // nothing else.
  border_->rect = c.rect;
  border_->thickness = c.thickness;
  place_outline_frame(*border_);

  if (c.label.empty()) {
    if (label_) {
      ow_.destroy(label_->window);
      label_.reset();
    }
    return ok_status();
  }
  if (label_) {
    if (auto r = set_window_capture_exclusion(*label_, exclude); !r) return r;
  } else {
    auto w = create_shape_window(exclude);
    if (!w) return error(w.error());
    label_ = *w;
  }
  // A rough width from the label's length instead of a measurement: 8 UTF-16 units give 14 * 9 +
  // 40 = 166 pixels.
  const int32_t width = 14 * int32_t(utf16_length(c.label) + 1) + 40;
  const int32_t height = 30;
  const int32_t size = std::min(std::max(height - 6, 11), 40);
  platform::OverlayDrawOp shadow;
  shadow.kind = platform::OverlayDrawOp::kText;
  shadow.x = 9;
  shadow.y = 1;
  shadow.width = width - 9;
  shadow.height = height - 1;
  shadow.rgb = 0x202020;
  shadow.text = c.label;
  shadow.pixel_size = size;
  // The same text one pixel up and to the left in the border's colour; the shadow is listed before
  // it so that it lies underneath.
  platform::OverlayDrawOp text = shadow;
  text.x = 8;
  text.y = 0;
  text.width = width - 8;
  text.height = height;
  text.rgb = c.color;
  ow_.set_alpha(label_->window, 255);
  ow_.set_drawing(label_->window, {shadow, text});
  place_virtual(label_->window, {c.rect.x + 12, c.rect.y + c.thickness + 4, width, height});
  return ok_status();
}

// Marks, cues and the down marker are handed back through the pool helpers, while the banner,
// border, label, search area and corner marker are hidden but kept for their next command.
void BorderWorker::hide_all() {
  hide_banner();
  if (border_) hide_frame(*border_);
  if (label_) ow_.hide(label_->window);
  const auto now = Clock::now();
  // expire_marks tests expiry <= now, so giving it the very same time point releases all the marks
  // in one call.
  for (TimedFrame& m : marks_) m.expiry = now;
  expire_marks(now);
  while (!cues_.empty()) {
    release_shape_window(cues_.back().window);
    cues_.pop_back();
  }
  if (down_) {
    release_shape_window(down_->window);
    down_.reset();
  }
  if (search_) {
    hide_frame(search_->shade);
    hide_frame(search_->outline);
    search_->visible = false;
  }
  if (corner_) ow_.hide(corner_->window);
}

// New marks join those already showing. If one fails, the rest are skipped and the ones placed
// before it stay until they expire.
VoidResult BorderWorker::show_match_marks(const ShowMatchMarks& c) {
  const bool exclude = !c.captures_visible;
  const auto expiry = add_ms(Clock::now(), c.duration_ms);
  for (const MatchMark& m : c.marks) {
    StripFrame f;
    // A pooled frame still carries the settings of its last use, so exclusion, colour, rectangle,
    // thickness and alpha are all set again below.
    if (!frame_pool_.empty()) {
      f = frame_pool_.back();
      frame_pool_.pop_back();
    } else {
      auto made = create_strip_frame(c.color, exclude);
      if (!made) return error(made.error());
      f = *made;
    }
    // At this point the frame is in neither the pool nor marks_, so it must be destroyed here or
    // nothing would own it.
    if (auto r = set_frame_capture_exclusion(f, exclude); !r) {
      destroy_strip_frame(f);
      return r;
    }
    set_frame_color(f, c.color);
    f.rect = m.rect;
    f.thickness = m.thickness;
    set_frame_alpha(f, m.alpha);
    place_outline_frame(f);
    marks_.push_back(TimedFrame{f, expiry});
  }
  return ok_status();
}

VoidResult BorderWorker::show_input_cue(const ShowInputCue& c) {
  const bool exclude = !c.captures_visible;
  const CueGeometry g = cue_geometry(c.kind, c.radius);
  // Integer halving puts an odd side one pixel further right and down: side 61 starts 30 pixels
  // before the point and ends 30 after it.
  auto centred = [&](int32_t side) {
    return OverlayRect{c.x - side / 2, c.y - side / 2, side, side};
  };
  // The down marker has no timer and is not in cues_, so it does not count towards kMaxCues. It
  // stays until a kUp cue or hide_all.
  if (c.kind == CueKind::kDown) {
    ShapeWindow w;
    if (down_) {
      w = down_->window;
      if (auto r = set_window_capture_exclusion(w, exclude); !r) {
        // The id is forgotten together with the window, so no later cue or destructor uses a
        // destroyed one.
        ow_.destroy(w.window);
        down_.reset();
        return r;
      }
    } else {
      auto taken = take_shape_window(exclude);
      if (!taken) return error(taken.error());
      w = *taken;
    }
    ow_.set_alpha(w.window, 215);
    place_virtual(w.window, centred(g.side));
    paint_shape(w.window, g.side, ShapeStyle{c.color, g.radius, 2, true, false});
    down_ = DownMarker{w, g.radius, g.side};
    return ok_status();
  }
  // While the marker is down, a move drags it along at its own size and colour and draws no fading
  // cue. Without a marker, a move becomes an ordinary cue below.
  if (c.kind == CueKind::kMove && down_) {
    place_virtual(down_->window.window, centred(down_->side));
    return ok_status();
  }
  // No return here: after the marker goes, the release still draws its own cue.
  if (c.kind == CueKind::kUp && down_) {
    release_shape_window(down_->window);
    down_.reset();
  }
  // Cues drawn faster than they fade (a macro's clicks come a millisecond or two apart, a cue
  // lasts 450 ms) would be hundreds of windows repainted every frame, and that work, on the X
  // server and the window manager that sees each window come and go, would slow the clicks they
  // show. A cue of the same kind at the same point starts the one still showing there again, and
  // beyond kMaxCues the oldest cue moves to the new point.
  CueAnimation* again = nullptr;
  // Exclusion is part of the match, so a cue started again needs no change to its window's capture
  // setting.
  for (CueAnimation& a : cues_) {
    if (a.kind == c.kind && a.x == c.x && a.y == c.y && a.window.excluded == exclude) again = &a;
  }
  // With eight cues showing, the ninth takes over the one with the earliest start. That window may
  // have the other capture setting, so it is set before reuse.
  if (!again && cues_.size() >= kMaxCues) {
    again = &*std::min_element(
        cues_.begin(), cues_.end(),
        [](const CueAnimation& a, const CueAnimation& b) { return a.start < b.start; });
    if (auto r = set_window_capture_exclusion(again->window, exclude); !r) {
      ow_.destroy(again->window.window);
      *again = cues_.back();
      cues_.pop_back();
      return r;
    }
  }
  // `again` points into cues_, which stays valid because the vector grows only when `again` is
  // null.
  ShapeWindow window;
  if (again) {
    window = again->window;
  } else {
    auto taken = take_shape_window(exclude);
    if (!taken) return error(taken.error());
    window = *taken;
  }
  CueAnimation cue;
  cue.start = Clock::now();
  cue.window = window;
  cue.kind = c.kind;
  cue.x = c.x;
  cue.y = c.y;
  cue.duration_ms = g.duration_ms;
  cue.color = c.color;
  cue.radius = g.radius;
  // Moves and typing fade at full size; the other kinds grow as they fade. Typing alone is drawn
  // square.
  cue.fade_only = c.kind == CueKind::kMove || c.kind == CueKind::kType;
  cue.square = c.kind == CueKind::kType;
  cue.side = g.side;
  // A cue started again where it shows is drawn anew by the next frame, as it is already there:
  // nothing reaches the server between the clicks of a burst.
  const bool in_place = again && again->x == c.x && again->y == c.y && again->kind == c.kind;
  if (!in_place) place_virtual(cue.window.window, centred(g.side));
  // Overwritten only now, since the window and the in_place test above read the old cue's values.
  if (again) {
    *again = cue;
  } else {
    cues_.push_back(cue);
  }
  // Paints the first frame at once instead of leaving it to the next loop pass. The call may also
  // remove finished cues and reorder the vector, so `again` must not be used after it.
  if (!in_place) animate_cues(cue.start);
  return ok_status();
}

VoidResult BorderWorker::show_search_area(const ShowSearchArea& c) {
  const bool exclude = !c.captures_visible;
  if (!search_) {
    auto shade = create_strip_frame(c.color, exclude);
    if (!shade) return error(shade.error());
    auto outline = create_strip_frame(kOutlineCyan, exclude);
    if (!outline) {
      // search_ does not own the shade yet, so it is destroyed here when its partner cannot be
      // made.
      destroy_strip_frame(*shade);
      return error(outline.error());
    }
    search_ = SearchAreaOverlay{*shade, *outline, Clock::now(), false};
  }
  if (auto r = set_frame_capture_exclusion(search_->shade, exclude); !r) return r;
  if (auto r = set_frame_capture_exclusion(search_->outline, exclude); !r) return r;
  // The shade dims the desktop around the area only where a compositor blends it; drawn opaque it
  // would black out everything but the area, so without one the outline shows alone.
  if (ow_.compositing()) {
    set_frame_color(search_->shade, c.color);
    set_frame_alpha(search_->shade, 120);
    place_shade_frame(search_->shade, c.area, c.display);
  } else {
    // A shade left from an earlier command has to go if compositing has stopped since.
    hide_frame(search_->shade);
  }
  search_->outline.rect = c.area;
  search_->outline.thickness = 2;
  set_frame_alpha(search_->outline, 230);
  place_outline_frame(search_->outline);
  // Showing the area again restarts its time instead of adding to what was left.
  search_->expiry = add_ms(Clock::now(), c.duration_ms);
  search_->visible = true;
  return ok_status();
}

VoidResult BorderWorker::show_corner_marker(const ShowCornerMarker& c) {
  const bool exclude = !c.captures_visible;
  // A change of capture setting replaces the window instead of switching it, so the exclusion step
  // below runs only on a new window.
  if (corner_ && corner_->excluded != exclude) {
    ow_.destroy(corner_->window);
    corner_.reset();
  }
  if (!corner_) {
    auto w = ow_.create(platform::OverlayKind::kSolid);
    if (!w) return error("border_failed: " + w.error());
    ow_.set_alpha(*w, 217);
    if (exclude) {
      if (auto ex = ow_.set_capture_excluded(*w, true); !ex) {
        ow_.destroy(*w);
        return error(kCornerExclusionFailed);
      }
    }
    corner_ = CornerMarker{*w, exclude};
  }
  // A size of zero or less becomes one pixel. On a display 1920 wide at x 0, size 36 on the right
  // starts at 1884.
  const int32_t s = std::max(c.size, 1);
  const int32_t x = c.right ? c.display.x + c.display.width - s : c.display.x;
  const int32_t y = c.bottom ? c.display.y + c.display.height - s : c.display.y;
  // Points are relative to the window's own top left. In each case the right angle sits in the
  // display's corner and the long side faces inwards.
  std::vector<std::pair<int32_t, int32_t>> triangle;
  if (!c.right && !c.bottom) triangle = {{0, 0}, {s, 0}, {0, s}};
  if (c.right && !c.bottom) triangle = {{0, 0}, {s, 0}, {s, s}};
  if (!c.right && c.bottom) triangle = {{0, 0}, {0, s}, {s, s}};
  if (c.right && c.bottom) triangle = {{s, 0}, {s, s}, {0, s}};
  ow_.set_color(corner_->window, c.color);
  ow_.set_polygon(corner_->window, triangle);
  place_virtual(corner_->window, {x, y, s, s});
  return ok_status();
}

// Covers windows in use and pooled ones alike; a frame or shape is taken out of its pool while in
// use, so none is destroyed twice.
BorderWorker::~BorderWorker() {
  if (label_) ow_.destroy(label_->window);
  if (border_) destroy_strip_frame(*border_);
  for (auto& m : marks_) destroy_strip_frame(m.frame);
  for (auto& f : frame_pool_) destroy_strip_frame(f);
  for (auto& c : cues_) ow_.destroy(c.window.window);
  for (auto& w : shape_pool_) ow_.destroy(w.window);
  if (down_) ow_.destroy(down_->window.window);
  if (search_) {
    destroy_strip_frame(search_->shade);
    destroy_strip_frame(search_->outline);
  }
  destroy_banner_window();
  if (corner_) ow_.destroy(corner_->window);
}

// --- the thread ---

void run_display_border_worker(BorderReceiver receiver, const OverlayWindowsOpener& open) {
  auto windows = open();
  if (!windows) {
    // No display: every command is answered with the reason.
    const std::string why = "border_failed: " + windows.error();
    // Keeps receiving until the channel closes, so callers get the reason straight away instead of
    // waiting for an answer that never comes.
    BorderItem item;
    while (receiver.receive(item) == Channel<BorderItem>::Outcome::kValue) {
      if (auto* pick = std::get_if<SelectRegion>(&item.command)) pick->reply.send(error(why));
      if (item.ack) item.ack->send(error(why));
      // Drops the command and its reply senders before the next wait, which may last indefinitely.
      item = BorderItem{};
    }
    return;
  }
  // Declared after `windows` so that it is destroyed first: its destructor still calls into them.
  BorderWorker worker(**windows);
  for (;;) {
    worker.pump();
    auto now = Clock::now();
    worker.expire_marks(now);
    // Read again so that the cues are timed from when they are painted, not from before the marks
    // were put away.
    now = Clock::now();
    worker.animate_cues(now);
    worker.expire_search_area(now);
    // The wait sets the frame rate of cues, about 66 a second. With none running, the loop still
    // wakes every 100 ms to pump events and expire marks, so a mark may outlast its time by about
    // that much.
    const auto deadline = now + (worker.cues_animating() ? std::chrono::milliseconds(15)
                                                         : std::chrono::milliseconds(100));
    BorderItem item;
    const auto status = receiver.receive_until(deadline, item);
    if (status == Channel<BorderItem>::Outcome::kClosed) break;
    if (status == Channel<BorderItem>::Outcome::kTimeout) continue;
    // A pick answers with a rectangle or cancellation through its own channel, so it bypasses
    // execute, which is also why the mapping is refreshed here. Until pick_region returns, no
    // timers run in this loop and later commands stay queued.
    if (auto* pick = std::get_if<SelectRegion>(&item.command)) {
      worker.refresh_mapping();
      PickReply reply = worker.pick_region(*pick);
      pick->reply.send(std::move(reply));
      pick->reply = {};
      continue;
    }
    VoidResult answer = worker.execute(item.command);
    // Commands queued with post carry no ack, so their errors are dropped here.
    if (item.ack) item.ack->send(std::move(answer));
  }
}

}  // namespace qel::border
