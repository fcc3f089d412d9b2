#include "shell/input_queue.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace qel::gui {
namespace {

using Event = InputQueue::Event;

// What the queue handed over, in order: "k<key>/<action>", "c<char>", "e<entered>".
struct Recorder : InputSink {
  std::vector<std::string> got;
  void key(int key, int, int action, int) override {
    got.push_back("k" + std::to_string(key) + "/" + std::to_string(action));
  }
  void character(unsigned c) override { got.push_back("c" + std::to_string(c)); }
  void enter(int entered) override { got.push_back("e" + std::to_string(entered)); }
};

// Typed text as X delivers it: a press, the character, a release for each letter.
void type(std::vector<Event>& out, size_t letters) {
  for (size_t i = 0; i < letters; ++i) {
    int key = GLFW_KEY_A + int(i % 26);
    out.push_back({Event::kKey, key, 38, GLFW_PRESS, 0});
    out.push_back({Event::kChar, 'a' + int(i % 26)});
    out.push_back({Event::kKey, key, 38, GLFW_RELEASE, 0});
  }
}

std::vector<std::string> expected_record(const std::vector<Event>& events) {
  std::vector<std::string> want;
  for (const Event& e : events) {
    if (e.kind == Event::kKey)
      want.push_back("k" + std::to_string(e.code) + "/" + std::to_string(e.action));
    if (e.kind == Event::kChar) want.push_back("c" + std::to_string(e.code));
    if (e.kind == Event::kEnter) want.push_back("e" + std::to_string(e.code));
  }
  return want;
}

struct Flood {
  const char* name;
  std::vector<Event> events;
};

std::vector<Flood> floods() {
  std::vector<Flood> all;
  {
    Flood f{"a macro typing 100,000 letters into the window", {}};
    type(f.events, 100000);
    all.push_back(std::move(f));
  }
  {
    // Drags over the window with keys held between them: moves, buttons, crossings and repeats.
    Flood f{"drags, crossings and held keys", {}};
    for (int i = 0; i < 40000; ++i) {
      f.events.push_back({Event::kEnter, 1});
      f.events.push_back({Event::kMove, 0, 0, 0, 0, double(i % 700), double(i % 500)});
      f.events.push_back({Event::kButton, GLFW_MOUSE_BUTTON_LEFT, 0, GLFW_PRESS, 0});
      f.events.push_back({Event::kKey, GLFW_KEY_LEFT_SHIFT, 50, GLFW_PRESS, GLFW_MOD_SHIFT});
      f.events.push_back({Event::kKey, GLFW_KEY_LEFT_SHIFT, 50, GLFW_REPEAT, GLFW_MOD_SHIFT});
      f.events.push_back({Event::kMove, 0, 0, 0, 0, double(i % 300), double(i % 200)});
      f.events.push_back({Event::kButton, GLFW_MOUSE_BUTTON_LEFT, 0, GLFW_RELEASE, 0});
      f.events.push_back({Event::kKey, GLFW_KEY_LEFT_SHIFT, 50, GLFW_RELEASE, 0});
      f.events.push_back({Event::kEnter, 0});
    }
    all.push_back(std::move(f));
  }
  {
    Flood f{"characters alone (an input method committing text)", {}};
    for (int i = 0; i < 60000; ++i) f.events.push_back({Event::kChar, 0x4E00 + i % 500});
    all.push_back(std::move(f));
  }
  return all;
}

// Input that arrives faster than frames hand it over is held up to the bound, whatever it is, and
// none of it is lost or reordered: what does not fit is handed over at once, oldest first.
TEST(InputQueue, AFloodFasterThanFramesIsHeldUpToTheBoundAndAllOfItArrivesInOrder) {
  for (const Flood& flood : floods()) {
    SCOPED_TRACE(flood.name);
    ASSERT_GT(flood.events.size(), 2 * InputQueue::kBacklog);
    Recorder sink;
    InputQueue queue(sink);
    size_t most = 0;
    // A few frames while the flood comes in, as a busy window manages between two reads of X.
    for (size_t i = 0; i < flood.events.size(); ++i) {
      queue.push(flood.events[i]);
      most = std::max(most, queue.queued());
      if (i % 5000 == 0) queue.feed();
    }
    EXPECT_LE(most, InputQueue::kBacklog);
    size_t frames = 0;
    while (queue.feed()) ++frames;
    EXPECT_EQ(queue.queued(), 0u);
    EXPECT_LE(frames, InputQueue::kBacklog);
    EXPECT_EQ(sink.got, expected_record(flood.events));
  }
}

// Under the bound nothing changes: nothing reaches ImGui between frames, and each frame hands over
// at most one key change, with the characters ahead of it.
TEST(InputQueue, TypingWithinTheBoundIsHandedOverOneChangePerFrame) {
  for (size_t letters : {size_t(1), size_t(40), InputQueue::kBacklog / 3}) {
    SCOPED_TRACE(letters);
    std::vector<Event> events;
    type(events, letters);
    ASSERT_LE(events.size(), InputQueue::kBacklog);
    Recorder sink;
    InputQueue queue(sink);
    for (const Event& e : events) queue.push(e);
    EXPECT_TRUE(sink.got.empty());
    EXPECT_EQ(queue.queued(), events.size());
    size_t frames = 0;
    bool more = true;
    while (more) {
      size_t before = sink.got.size();
      more = queue.feed();
      ++frames;
      size_t changes = 0;
      for (size_t i = before; i < sink.got.size(); ++i) changes += sink.got[i][0] == 'k';
      ASSERT_LE(changes, 1u) << "frame " << frames;
    }
    // A press alone, then the character with its release: two frames a letter.
    EXPECT_EQ(frames, 2 * letters);
    EXPECT_EQ(sink.got, expected_record(events));
  }
}

// A burst handed over frame by frame, on a clock of its own: whatever a draw costs (a quick
// machine, a loaded one whose renderer threads wait their turn, one that stalls), drawing takes at
// most its share of the burst, the window is still drawn at least every pause while the burst
// lasts, and the frame that empties the queue is drawn.
TEST(BusyDraws, DrawingTakesItsShareOfABurstWhateverADrawCosts) {
  using Clock = BusyDraws::Clock;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds draw, frame;  // a drawn frame's cost, and an undrawn one's
  } cases[] = {
      {"an idle machine", milliseconds(8), milliseconds(1)},
      {"a draw as long as the least pause", milliseconds(100), milliseconds(2)},
      {"a loaded machine", milliseconds(160), milliseconds(5)},
      {"a stalled renderer", milliseconds(800), milliseconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kFrames = 1500;  // some 500 typed characters, a change a frame
    BusyDraws draws;
    Clock::time_point t{};
    const Clock::time_point begin = t;
    Clock::duration drawing{}, longest_gap{};
    Clock::time_point last_drawn = t;
    bool last_frame_drawn = false;
    for (int i = 0; i < kFrames; ++i) {
      const bool more = i + 1 < kFrames;
      const Clock::time_point start = t;
      if (draws.due(more, start)) {
        t += c.draw;
        draws.drawn(start, t);
        drawing += c.draw;
        longest_gap = std::max<Clock::duration>(longest_gap, start - last_drawn);
        last_drawn = start;
        last_frame_drawn = !more;
      } else {
        t += c.frame;
      }
    }
    const Clock::duration total = t - begin;
    EXPECT_TRUE(last_frame_drawn);
    // The share, and the two frames drawn whatever the pause: the first and the last.
    EXPECT_LE(drawing, total / BusyDraws::kShare + 2 * c.draw)
        << "drawn for " << std::chrono::duration_cast<milliseconds>(drawing).count() << " ms of "
        << std::chrono::duration_cast<milliseconds>(total).count() << " ms";
    EXPECT_LE(longest_gap,
              std::max<Clock::duration>(BusyDraws::kPause, c.draw * BusyDraws::kShare) + c.frame);
    EXPECT_GT(drawing, Clock::duration::zero());
  }
}

}  // namespace
}  // namespace qel::gui
