// The display-border thread's overlays over a fake window system: pooling, placement of strips,
// and the answers of a server that cannot keep overlays out of captures.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "overlays/fake_overlay_windows.h"
#include "overlays/worker_state.h"

namespace qel::border {
namespace {

using platform::OverlayBox;

// In-memory window system that records what the worker asks for, so the tests can count windows
// and read their boxes without a display. Methods that look an id up with at() throw on one that
// was never created or is already destroyed, so a stale id fails the test instead of passing
// unnoticed.
struct FakeWindows : FakeOverlayWindows {
  struct W {
    platform::OverlayKind kind;
    bool mapped = false;
    bool excluded = false;
    OverlayBox box;
  };
  std::map<OverlayId, W> windows;
  // Incremented before use, so the first id is 101. Ids are not reused after destroy().
  OverlayId next = 100;
  bool can_exclude = true;
  int created = 0, destroyed = 0;
  // Keeps its entries when a window is hidden or destroyed, unlike the map.
  std::vector<OverlayBox> placed;  // every box handed to place()

  Result<OverlayId> create(platform::OverlayKind kind) override {
    ++created;
    windows[++next] = W{kind, false, false, {}};
    return next;
  }
  // erase() returns 0 for an unknown id, so destroying a window twice counts once.
  void destroy(OverlayId id) override { destroyed += int(windows.erase(id)); }
  // Only a request to exclude can fail. Passing false succeeds even when can_exclude is off, as on
  // a server without the extension.
  VoidResult set_capture_excluded(OverlayId id, bool exclude) override {
    if (exclude && !can_exclude) return error("Composite extension missing");
    windows.at(id).excluded = exclude;
    return ok_status();
  }
  // Placing also maps the window; there is no separate show call.
  void place(OverlayId id, const OverlayBox& box) override {
    placed.push_back(box);
    windows.at(id).mapped = true;
    windows.at(id).box = box;
  }
  void hide(OverlayId id) override { windows.at(id).mapped = false; }

  int mapped() const {
    int n = 0;
    for (const auto& [id, w] : windows) n += w.mapped;
    return n;
  }
};

TEST(BorderWorker, ThirtyMarksExpiringTogetherLeaveTwentyFourPooledFrames) {
  FakeWindows fake;
  BorderWorker worker(fake);
  ShowMatchMarks marks;
  for (int i = 0; i < 30; ++i) marks.marks.push_back(MatchMark{{10 * i, 10, 8, 8}, 3, 230});
  BorderCommand cmd = marks;
  ASSERT_TRUE(worker.execute(cmd).ok());
  // Each mark is a frame of four strip windows: 30 * 4 = 120. At 8 pixels square and 3 thick, the
  // side strips still have 8 - 2 * 3 = 2 pixels of height, so no strip drops out.
  EXPECT_EQ(fake.created, 120);
  EXPECT_EQ(fake.mapped(), 120);
  // The time is an argument, so expiry is tested without sleeping.
  worker.expire_marks(Clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(fake.mapped(), 0);
  // The pool keeps 24 of the 30 frames hidden for reuse, and the other 6 lose their four windows
  // each.
  EXPECT_EQ(fake.destroyed, 6 * 4);
  // The next marks come from the pool: nothing new is created.
  BorderCommand again = ShowMatchMarks{{MatchMark{{0, 0, 50, 50}, 2, 140}}, 1500, 0xFF0000, false};
  ASSERT_TRUE(worker.execute(again).ok());
  EXPECT_EQ(fake.created, 120);
}

TEST(BorderWorker, StripsWithoutAreaNeverReachTheWindowSystem) {
  FakeWindows fake;
  BorderWorker worker(fake);
  // A shade whose hole touches the display's edges leaves strips of zero width and height.
  BorderCommand cmd = ShowSearchArea{{0, 0, 1920, 500}, {0, 0, 1920, 1080}, 2500, 0x202020, false};
  ASSERT_TRUE(worker.execute(cmd).ok());
  for (const OverlayBox& b : fake.placed) {
    EXPECT_GE(b.width, 1);
    EXPECT_GE(b.height, 1);
  }
  // A border 10 thick on a 1x1 rectangle: taking both thicknesses from the side would give a
  // negative length.
  BorderCommand tiny = ShowDisplayBorder{"", {5, 5, 1, 1}, 0xFF6A00, 10, false};
  ASSERT_TRUE(worker.execute(tiny).ok());
  for (const OverlayBox& b : fake.placed) EXPECT_TRUE(b.width >= 1 && b.height >= 1);
}

TEST(BorderWorker, WithoutCaptureExclusionExcludedOverlaysAreRefusedAndVisibleOnesShown) {
  FakeWindows fake;
  fake.can_exclude = false;
  BorderWorker worker(fake);
  struct Case {
    const char* name;
    BorderCommand command;
    const char* error;
  } cases[] = {
      {"border", ShowDisplayBorder{"Qelvane", {0, 0, 800, 600}, 0xFF6A00, 5, false},
       kFrameExclusionFailed},
      {"marks", ShowMatchMarks{{MatchMark{{1, 1, 9, 9}, 3, 230}}, 1500, 0xFF6A00, false},
       kFrameExclusionFailed},
      {"cue", ShowInputCue{100, 100, 0xFF6A00, 30, CueKind::kClick, false}, kWindowExclusionFailed},
      {"corner", ShowCornerMarker{{0, 0, 800, 600}, 0xFF6A00, 36, true, true, false},
       kCornerExclusionFailed},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoidResult r = worker.execute(c.command);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(fake.mapped(), 0);  // nothing shown
  // Stricter than the mapped count: a refused overlay must not leave even a hidden window behind.
  EXPECT_TRUE(fake.windows.empty());

  BorderCommand visible = ShowDisplayBorder{"", {0, 0, 800, 600}, 0xFF6A00, 5, true};
  EXPECT_TRUE(worker.execute(visible).ok());
  // Four strips and no label window, since the label is empty.
  EXPECT_EQ(fake.mapped(), 4);
}

TEST(BorderWorker, CuesFasterThanTheyFadeKeepAFewWindows) {
  // A macro's clicks come a millisecond or two apart and a click cue lasts 450 ms.
  struct Case {
    const char* what;
    int cues;
    int spread;      // cue i at (100 + (i % spread) * 50, 100)
    bool alternate;  // every other cue a typing cue
    // Cues repeated at one point with one kind share a window, while different points or kinds
    // need their own, up to 8 at once.
    int windows;     // shape windows showing after the last cue
  } cases[] = {
      {"one point", 100, 1, false, 1},
      {"three points in turn", 100, 3, false, 3},
      {"a click and a typing cue at one point", 100, 1, true, 2},
      {"every cue at a point of its own", 100, 100, false, 8},
      {"a few points", 5, 5, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWindows fake;
    BorderWorker worker(fake);
    for (int i = 0; i < c.cues; ++i) {
      const CueKind kind = c.alternate && i % 2 ? CueKind::kType : CueKind::kClick;
      BorderCommand cue = ShowInputCue{100 + (i % c.spread) * 50, 100, 0xFF6A00, 30, kind, false};
      ASSERT_TRUE(worker.execute(cue).ok());
    }
    EXPECT_EQ(fake.mapped(), c.windows);
    // created also counts windows since destroyed, so this fails if the worker makes a new window
    // per cue and drops the old one.
    EXPECT_LE(fake.created, c.windows);
    // The last cue shows where it was sent.
    const int last = 100 + ((c.cues - 1) % c.spread) * 50;
    // Compares box centres, because a cue is centred on its point. With 100 cues over 3 points the
    // last has i = 99, 99 % 3 = 0, so it is expected at x 100.
    bool shown = false;
    for (const auto& [id, w] : fake.windows) {
      shown = shown ||
              (w.mapped && w.box.x + w.box.width / 2 == last && w.box.y + w.box.height / 2 == 100);
    }
    EXPECT_TRUE(shown);
    // One second ahead is past the 450 ms a click cue lasts, so every cue must be gone.
    worker.animate_cues(Clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(fake.mapped(), 0);
  }
}

TEST(BorderWorker, HideDisplayBorderTakesDownEveryOverlay) {
  FakeWindows fake;
  BorderWorker worker(fake);
  std::vector<BorderCommand> shows = {
      ShowDisplayBorder{"Qelvane", {0, 0, 800, 600}, 0xFF6A00, 5, false},
      ShowMatchMarks{{MatchMark{{1, 1, 9, 9}, 3, 230}}, 5000, 0xFF6A00, false},
      ShowInputCue{100, 100, 0xFF6A00, 30, CueKind::kDown, false},
      ShowInputCue{200, 100, 0xFF6A00, 30, CueKind::kType, false},
      ShowSearchArea{{10, 10, 50, 50}, {0, 0, 800, 600}, 5000, 0x202020, false},
      ShowCornerMarker{{0, 0, 800, 600}, 0xFF6A00, 36, false, false, false},
  };
  for (auto& c : shows) ASSERT_TRUE(worker.execute(c).ok());
  // In order: border strips, its label, mark strips, the held-button dot, the typing cue, the
  // search area's four shade and four outline strips, and the corner marker, 20 in all.
  EXPECT_EQ(fake.mapped(), 4 + 1 + 4 + 1 + 1 + 8 + 1);
  BorderCommand hide = HideDisplayBorder{};
  ASSERT_TRUE(worker.execute(hide).ok());
  EXPECT_EQ(fake.mapped(), 0);
}

}  // namespace
}  // namespace qel::border
