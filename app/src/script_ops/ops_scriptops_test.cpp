// The desktop ops against a scripted host: what each op sends for its arguments, the match objects
// and stamps it answers, its texts; and the prelude's key names and point rules through real runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <sys/stat.h>

#include "script_ops/dispatcher.h"
#include "script_ops/host_call.h"
#include "platform/x11_capture.h"
#include "script_ops/op_args.h"
#include "config/macro_folder.h"
#include "engine/run.h"
#include "host/inject_input.h"
#include "platform/process.h"
#include "tests/support/probe_window.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Checks the script ops from both ends: by dispatching an op by name, and by running small macros
// that reach the ops through the qel API. The fixture puts a function in place of the host, which
// records each call in sent_ and replies from answers_. A test sets up the replies, performs the
// op or the macro, then compares the recorded parameters, the returned JSON and the error text.
// The mutex guards the shared records because a macro run calls the host while the test waits for
// it. The last test needs no host and compares the registered op names with a fixed list.
struct Sent {
  std::string method;
  Json params;
  platform::CaptureMode mode;  // of the call's captures
};

class ScriptOps : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestDisplay::shared();  // a private HOME for the files folder
    Settings s = default_settings();
    s.playDesktopAnimations = false;
    s.failsafeCorner = "off";
    ctx_.state = make_app_state(s, std::nullopt);
    // The function captures the fixture itself, so no one may call the host once the fixture is
    // gone; TearDown waits for that.
    ctx_.state->host = HostRoad(
        [this](std::string_view m, const Json& p, platform::CaptureMode mode) -> HostResult {
          std::lock_guard<std::mutex> lock(mu_);
          sent_.push_back({std::string(m), p, mode});
          auto it = answers_.find(std::string(m));
          // The call is recorded before this point, so a test can see that a method was tried even
          // though it has no reply. Leaving a method out of answers_ is also how a test makes that
          // host call fail.
          if (it == answers_.end()) return error("no such method in this test");
          return it->second;
        });
  }
  // A test that stops at a failed assertion may leave a macro running, so the stop is requested
  // first and the end of the run is awaited before the fixture's members go.
  void TearDown() override {
    request_stop(*ctx_.state, "test over");
    test::wait_until([&] { return !ctx_.state->running_flag.load(); }, std::chrono::seconds(30));
    // The failsafe watcher closes its X connection a little after the run ends, then lets go of
    // its copy of the state; the host stand-in must stay until then.
    test::wait_until([&] { return ctx_.state.use_count() == 1; }, std::chrono::seconds(10));
  }
  // Goes through the dispatcher rather than the op function, so the registered name is tested
  // along with the op.
  BridgeResult op(const char* name, const Json& args) {
    return dispatch_bridge_op(ctx_, name, args);
  }
  // The calls of one method in the order they were made, as copies that can be read without the
  // lock. The mutex is not recursive, so a caller must not hold it here.
  std::vector<Sent> sent(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.method == method) out.push_back(s);
    }
    return out;
  }
  // Forgets the recorded calls only; the prepared replies stay in force for the next case.
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.clear();
  }
  // Runs a macro to its end and returns its error text, empty when it succeeded. The result is
  // read only after running_flag drops. It uses EXPECT because a fatal gtest assertion cannot
  // stand in a function that returns a value.
  std::string run(const std::string& source) {
    EXPECT_TRUE(start_macro_run_plain(ctx_.state, "t.d.js", source));
    EXPECT_TRUE(test::wait_until([&] { return !ctx_.state->running_flag.load(); },
                                 std::chrono::seconds(30)));
    auto r = ctx_.state->last_result.get();
    return r && r->failed ? r->error : std::string();
  }

  EngineContext ctx_;
  std::mutex mu_;
  std::vector<Sent> sent_;
  // Replies by method name. A reply is not used up, so it serves every later call until a test
  // replaces or erases it.
  std::map<std::string, HostResult> answers_;
};

TEST_F(ScriptOps, MouseOpsPickButtonsExactlyAndTheWheelSendsPixels) {
  answers_.insert_or_assign("send_mouse_event", HostResult(Json(true)));
  answers_.insert_or_assign("send_mouse_wheel_event", HostResult(Json(true)));
  // The names match exactly: "RIGHT" and the number 3 are not known buttons and fall to 0, the
  // same as "left" or no button at all.
  struct Case {
    Json button;
    int sent;
  } cases[] = {{"right", 1}, {"middle", 2}, {"left", 0}, {"RIGHT", 0}, {nullptr, 0}, {3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button.dump());
    clear();
    Json args{{"x", 10}, {"y", 20}, {"scope", "desktop"}};
    // Null stands for a call without the key, not for a key holding null.
    if (!c.button.is_null()) args["button"] = c.button;
    auto r = op("zClick", args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json(true));  // the host's answer
    auto s = sent("send_mouse_event");
    ASSERT_EQ(s.size(), 1u);
    // The whole parameter object is compared, so an extra key would fail. The integer coordinates
    // given match 10.0 and 20.0 because JSON numbers compare by value.
    EXPECT_EQ(s[0].params, (Json{{"type", 3}, {"button", c.sent}, {"x", 10.0}, {"y", 20.0}}));
  }
  clear();
  auto refused = op("zDown", Json{{"x", 1}, {"y", 2}, {"scope", "browser"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "qel.desktop.mouse.down: {scope: 'browser'} (viewport coordinates) needs "
            "the browser extension — the desktop app only has screen coordinates");
  // The refusal has to come before any mouse event, so a macro with the wrong scope never moves or
  // presses anything.
  EXPECT_TRUE(sent("send_mouse_event").empty());

  // The unit given is "line", yet the host is sent "pixel" with the distances unchanged: 120 stays
  // 120.
  auto wheel = op("zWheel", Json{{"deltaX", 0}, {"deltaY", 120}, {"unit", "line"}});
  ASSERT_TRUE(wheel.ok());
  EXPECT_EQ(*wheel, Json(nullptr));
  EXPECT_EQ(sent("send_mouse_wheel_event").at(0).params,
            (Json{{"deltaX", 0}, {"deltaY", 120}, {"unit", "pixel"}}));
  // Arguments that are a list instead of an object are refused.
  EXPECT_FALSE(op("zWheel", Json::array({1, 2})).ok());
}

TEST_F(ScriptOps, ColourSearchArgumentsBecomeHostParameters) {
  answers_.insert_or_assign("wait_for_color_regions",
                            HostResult(Json{{"found", false}, {"regions", Json::array()}}));
  struct Case {
    Json args;
    Json expect;  // the keys of the host parameters that this case checks
  } cases[] = {
      {{{"color", "#12ab9F"}},
       {{"color", "#12ab9F"}, {"tolerance", 0}, {"minWidth", 3}, {"minHeight", 3}}},
      {{{"color", "12ab9f"}, {"tolerance", 300}}, {{"color", "#12ab9f"}, {"tolerance", 255}}},
      {{{"color", "#000000"}, {"tolerance", -4}}, {{"tolerance", 0}}},
      {{{"color", "#000000"}, {"tolerance", 2.5}}, {{"tolerance", 3}}},
      {{{"color", "#000000"}, {"minWidth", 0}}, {{"minWidth", 1}, {"minHeight", 3}}},
      {{{"color", "#000000"}, {"interval", 5}}, {{"intervalMs", 15}}},
      {{{"color", "#000000"}, {"interval", 20.9}}, {{"intervalMs", 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    clear();
    Json args = c.args;
    // Shared by the cases: a zero timeout, and a miss that is allowed, so the empty reply comes
    // back as an empty list instead of an error.
    args["scope"] = "desktop";
    args["timeout"] = 0;
    args["required"] = false;
    auto r = op("colorSearch", args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json::array());
    auto s = sent("wait_for_color_regions");
    ASSERT_EQ(s.size(), 1u);
    // Only the keys a case names are compared. A key missing from the parameters reads as null and
    // so fails against the expected value.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(s[0].params[k], v) << k;
  }
  // Each text is compared whole. The second entry has neither a valid colour nor a scope and shows
  // that the colour is reported first; the third shows a missing colour treated as an empty
  // string. The last one keeps 2.5 unrounded and adds the tolerance and area phrases, which the
  // entry before it lacks.
  struct Bad {
    Json args;
    std::string error;
  } bad[] = {
      {{{"color", "12ab9"}, {"scope", "desktop"}},
       "qel.findColor: '12ab9' is not a '#rrggbb' color"},
      {{{"color", "#12ab9g"}}, "qel.findColor: '#12ab9g' is not a '#rrggbb' color"},
      {{{"scope", "desktop"}}, "qel.findColor: '' is not a '#rrggbb' color"},
      {{{"color", "#123456"}, {"scope", "browser"}},
       "qel.findColors: the desktop app only searches the SCREEN — pass {scope: 'desktop'}"},
      {{{"color", "#123456"}, {"scope", "desktop"}, {"timeout", 0}},
       "findColors('#123456'): nothing found within 0s — no region of color #123456 of at least "
       "3x3px "
       "is on the screen. findColor matches SOLID areas by pixel color; anti-aliased colors need "
       "{tolerance: 10..60}."},
      {{{"color", "#123456"},
        {"scope", "desktop"},
        {"timeout", 0},
        {"tolerance", 20},
        {"minWidth", 2.5},
        {"area", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}}},
       "findColors('#123456'): nothing found within 0s — no region of color #123456 (tolerance 20) "
       "of "
       "at least 2.5x3px is on the screen inside the given area. findColor matches SOLID areas by "
       "pixel color; anti-aliased colors need {tolerance: 10..60}."},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.args.dump());
    auto r = op("colorSearch", b.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), b.error);
  }
}

TEST_F(ScriptOps, ImageMatchesAreBuiltByteForByteWithTheBestScoreAndStamps) {
  // The content need not be a picture, since the op only passes the bytes on; they are recognised
  // again further down by their base64 form.
  std::ofstream(files_folder() / "p.png") << "not really a png";  // the host reads it
  // Four regions for four situations: a plain match, a better one, one with the same top score but
  // no rectangle, and one with a rectangle but no score.
  answers_.insert_or_assign(
      "wait_for_image",
      HostResult(
          Json{{"found", true},
               {"captureId", 41},
               {"captureTimeMs", 1.0e12},
               {"regions",
                Json::array(
                    {Json{{"matchedRect", {{"x", 10}, {"y", 20}, {"width", 5}, {"height", 7}}},
                          {"score", 0.9}},
                     Json{{"matchedRect", {{"x", 100}, {"y", 0}, {"width", 4}, {"height", 4}}},
                          {"score", 0.95}},
                     Json{{"score", 0.95}},
                     Json{{"matchedRect", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}}}})}}));
  // The confidence is out of range on purpose; it must reach the host limited to 1.0.
  auto r = op("imageSearch", Json{{"image", "p.png"}, {"scope", "desktop"}, {"confidence", 5}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  Json first = (*r)[0];
  // The age depends on the clock, so it is only checked to be a number and then set to 0 to make
  // the text below predictable.
  ASSERT_TRUE(first["captureAgeMs"].is_number());
  first["captureAgeMs"] = 0;
  // Comparing the dumped text also fixes the number forms, such as 10.0 rather than 10. The centre
  // is rounded away from zero: 10 to 15 gives 12.5 and so 13.0, 20 to 27 gives 23.5 and so 24.0.
  EXPECT_EQ(
      first.dump(),
      R"({"best":false,"captureAgeMs":0,"captureId":41,"captureTimeMs":1000000000000.0,)"
      R"("rect":{"height":7.0,"left":10.0,"top":20.0,"width":5.0},"scope":"desktop","score":0.9,"x":13.0,"y":24.0})");
  // Equal top scores: the later wins; a rectangle-less region is a zero rectangle at the origin.
  EXPECT_EQ((*r)[2]["best"], true);
  EXPECT_EQ((*r)[1]["best"], false);
  EXPECT_EQ((*r)[2]["rect"], (Json{{"left", 0.0}, {"top", 0.0}, {"width", 0.0}, {"height", 0.0}}));
  EXPECT_EQ((*r)[3]["score"], nullptr);
  auto s = sent("wait_for_image").at(0).params;
  // Compared as a whole object, which also shows that no search area is sent when the script gave
  // none.
  EXPECT_EQ(s["options"], (Json{{"minSimilarity", 1.0}, {"allowSizeVariation", false}}));
  EXPECT_EQ(s["pattern"]["data"], "bm90IHJlYWxseSBhIHBuZw==");
  EXPECT_EQ(s["intervalMs"], 200);
  // The search stored its stamp in the state, and lastCapture must give back that same id.
  auto last = op("lastCapture", Json::object());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)["captureId"], 41);

  // A miss fails without touching the stored stamp; an unreadable file and no scope fail first.
  answers_.insert_or_assign(
      "wait_for_image",
      HostResult(Json{{"found", false}, {"captureId", 42}, {"regions", Json::array()}}));
  auto miss = op("imageSearch", Json{{"image", "p.png"}, {"scope", "desktop"}, {"timeout", 0}});
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error(),
            "qel.findImage('p.png'): no match with confidence >= 0.8 within 0s on the screen");
  // Still 41 although the host answered with 42: a required miss returns before the stamp is
  // stored.
  EXPECT_EQ(ctx_.state->last_capture.get().capture_id, 41);
  auto none =
      op("imageSearch",
         Json{{"image", "p.png"}, {"scope", "desktop"}, {"timeout", 0}, {"required", false}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, Json::array());
  // With a miss allowed the op goes on to the stamp, so 42 is stored even though there is no match
  // to carry it.
  EXPECT_EQ(ctx_.state->last_capture.get().capture_id, 42);
  auto unreadable = op("imageSearch", Json{{"image", "absent.png"}, {"scope", "desktop"}});
  ASSERT_FALSE(unreadable.ok());
  // Finding the text at position 0 is a prefix test; the reason after it comes from the file read
  // and is left open.
  EXPECT_EQ(unreadable.error().rfind(
                "qel.findImage: cannot read 'absent.png' from the app's files folder: ", 0),
            0u);
  // Neither the file nor the scope is right here, and the scope is the one reported.
  EXPECT_EQ(op("imageSearch", Json{{"image", "absent.png"}}).error(),
            "qel.findImage: the desktop app only searches the SCREEN — pass {scope: 'desktop'}");
}

TEST_F(ScriptOps, FileNamesStayInsideTheFilesFolder) {
  const fs::path folder = files_folder();
  for (const char* name : {"a/b.txt", "..\\x.txt"}) {
    SCOPED_TRACE(name);
    auto w = op("textWrite", Json{{"file", name}, {"text", "t"}});
    ASSERT_TRUE(w.ok()) << w.error();
    std::string flat = name;
    // Both kinds of slash are expected as an underscore, so "a/b.txt" is stored as "a_b.txt" and
    // "..\x.txt" as ".._x.txt".
    std::replace(flat.begin(), flat.end(), '/', '_');
    std::replace(flat.begin(), flat.end(), '\\', '_');
    EXPECT_TRUE(fs::is_regular_file(folder / flat));
    // The removal is given the original name, not the flat one, so it must flatten names the same
    // way as the write.
    EXPECT_EQ(*op("filesRemove", Json{{"name", name}}), true);
  }
  // The empty name is no file; text.write makes it ".txt" first.
  EXPECT_EQ(op("filesRemove", Json{{"name", ""}}).error(),
            "qel.files.remove: '' is not a file name");
  EXPECT_EQ(*op("filesExists", Json{{"name", ""}}), false);
  EXPECT_EQ(*op("textWrite", Json{{"file", ""}, {"text", "t"}}), ".txt");
  // Guards against an empty name being joined to the folder's path and taken for the folder
  // itself: both folders must survive the calls above.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::exists(data_dir()));
}

// A write that runs out of room leaves the old file as it was (or none when there was none), and
// nothing half-written beside it; one that fits replaces it whole.
TEST_F(ScriptOps, WritesThatRunOutOfRoomLeaveTheOldFile) {
  const fs::path folder = files_folder();
  // The sizes below depend on this room: writes of about 400 KiB cannot fit in 256 KiB, while one
  // of 8 KiB does. Where such a disk cannot be set up the test is skipped, not failed.
  test::SmallDisk disk(folder, 256 * 1024);
  if (!disk.ready()) GTEST_SKIP() << disk.why();
  struct Case {
    const char* what;
    const char* file;                           // as stored
    std::function<BridgeResult(size_t)> write;  // writes about that many bytes
  };
  // Noise on the screen where the shot is taken, redrawn for each size.
  std::unique_ptr<test::ProbeWindow> probe;
  // A fixed start value gives the same noise on each run, so the picture sizes do not vary between
  // runs.
  uint32_t seed = 12345;
  auto probe_noise = [&](int side) {
    // The old window is destroyed before the new one is made, so the two never overlap on the
    // screen.
    probe.reset();
    probe = std::make_unique<test::ProbeWindow>(test::ProbeOptions{0, 0, side, side});
    std::vector<uint8_t> rgb(size_t(side) * side * 3);
    for (auto& b : rgb) {
      seed = seed * 1664525u + 1013904223u;
      // The highest byte is taken because the low bits of this kind of generator repeat after a
      // short cycle, which would let the picture compress.
      b = static_cast<uint8_t>(seed >> 24);
    }
    probe->show_rgb(rgb, side, side);
  };
  const Case cases[] = {
      {"text.write", "notes.txt",
       [&](size_t n) {
         // The name is given without an extension; the op stores it as notes.txt, the name the
         // case lists.
         return op("textWrite", Json{{"file", "notes"}, {"text", std::string(n, 'n')}});
       }},
      {"shot.area", "shot.png",
       [&](size_t n) {
         // Noise does not compress: about three bytes a pixel.
         const int side = static_cast<int>(std::sqrt(static_cast<double>(n) / 3)) + 1;
         // The side grows with the square root of the size: 409600 bytes at three a pixel give
         // 370, and 370 x 370 x 3 is 410700, just above the size asked for. For 8192 bytes the
         // side is 53.
         probe_noise(side);
         return op("shotArea",
                   Json{{"rect", {{"x", 0}, {"y", 0}, {"width", side}, {"height", side}}},
                        {"name", "shot"}});
       }},
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = folder / c.file;
    // Too big for an empty disk: nothing is left, not even an empty file.
    auto first = c.write(400 * 1024);
    // The failure must name the full disk, so an op that fails for another reason does not pass as
    // this case.
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().find("No space left on device"), std::string::npos) << first.error();
    EXPECT_FALSE(fs::exists(file));

    auto small = c.write(8 * 1024);
    ASSERT_TRUE(small.ok()) << small.error();
    const std::string old = read(file);
    // Makes the later comparison mean something: an old file that was empty or nearly so could
    // match by accident.
    ASSERT_GT(old.size(), 1000u);

    // The same large write again, now with an older file in its place, which must come through
    // unchanged.
    auto big = c.write(400 * 1024);
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().find("No space left on device"), std::string::npos) << big.error();
    EXPECT_EQ(read(file), old) << "the old file is whole";
    // A temporary file left behind by the failed write would be a second entry.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u) << "nothing half-written stays beside it";
    // Gives the room back, so the next case also begins with an empty folder and the count of one
    // holds for it.
    fs::remove(file);
  }
}

// Every kind of entry a name of the files folder can meet: whether it exists, and what a text
// write and a removal answer. "." and ".." are the folder and the data folder above it; a write
// is refused with what the entry is (a FIFO would hold the run, a link could lead out of the
// folder); a removal takes any name but a folder's.
TEST_F(ScriptOps, EntriesOfEveryKindAnswerWhatTheyAre) {
  const fs::path folder = files_folder();
  const fs::path outside = data_dir() / "outside.txt";
  std::ofstream(outside) << "outside";
  // Rebuilds the whole set of entries. Errors of the removal are ignored because an entry may not
  // be there yet. Removing a link takes the link and not its target, so outside.txt survives each
  // rebuild, and absent.txt is cleared because a write creates it.
  auto fresh = [&] {
    for (const char* n :
         {"plain.txt", "absent.txt", "fifo.txt", "link.txt", "dangling.txt", "sub.d"}) {
      std::error_code ec;
      fs::remove_all(folder / n, ec);
    }
    std::ofstream(folder / "plain.txt") << "old";
    ASSERT_EQ(::mkfifo((folder / "fifo.txt").c_str(), 0600), 0);
    fs::create_symlink(outside, folder / "link.txt");
    // The target is never created, so this link leads nowhere.
    fs::create_symlink(folder / "gone.txt", folder / "dangling.txt");
    fs::create_directory(folder / "sub.d");
  };
  const std::string is_dir = "Is a directory (os error 21)";
  struct Case {
    const char* name;
    bool exists;
    std::string write_error;   // empty: the write succeeds
    std::string remove_error;  // empty: the removal succeeds
  } cases[] = {
      {"plain.txt", true, "", ""},
      {"absent.txt", false, "", "No such file or directory (os error 2)"},
      {".", true, is_dir, is_dir},
      {"..", true, is_dir, is_dir},
      {"sub.d", true, is_dir, is_dir},
      {"fifo.txt", true, "not a regular file (a FIFO)", ""},
      {"link.txt", true, "not a regular file (a symbolic link)", ""},
      {"dangling.txt", false, "not a regular file (a symbolic link)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Done before the write and again before the removal. Otherwise the write would have created
    // absent.txt, and its removal would succeed instead of failing.
    fresh();
    EXPECT_EQ(*op("filesExists", Json{{"name", c.name}}), c.exists);
    auto w = op("textWrite", Json{{"file", c.name}, {"text", "new"}});
    if (c.write_error.empty()) {
      ASSERT_TRUE(w.ok()) << w.error();
      EXPECT_EQ(*op("textRead", Json{{"file", c.name}}), "new");
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error(), c.write_error);
    }
    fresh();
    auto r = op("filesRemove", Json{{"name", c.name}});
    if (c.remove_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      std::error_code ec;
      // Asks about the entry itself. A plain exists() follows links and would report the dangling
      // link as gone even if it were still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / c.name, ec)));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "qel.files.remove: " + c.remove_error);
    }
  }
  // Nothing reached through a link or above the folder changed.
  std::ifstream in(outside);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "outside");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "outside.txt"));
  fs::remove(outside);
}

TEST_F(ScriptOps, AddressesThatLookLikeOptionsNeverReachAProgram) {
  // No running browser is offered, so a missing browser cannot be mistaken for the cause of the
  // refusal.
  answers_.insert_or_assign("get_running_browsers", HostResult(Json::array()));
  for (const char* url : {"-x", "--new-window=evil"}) {
    SCOPED_TRACE(url);
    auto r = op("open", Json{{"url", url}});
    ASSERT_FALSE(r.ok());
    // An argument starting with '-' would be read as an option by the program that opens the
    // address, so the op has to refuse it with this text.
    EXPECT_EQ(r.error(),
              std::string("qel.run('open', '") + url + "'): an address cannot start with '-'");
  }
  auto other = op("run", Json{{"cmd", "click"}, {"target", "id=x"}});
  ASSERT_FALSE(other.ok());
  // Only the beginning of the text is fixed here, by asking for it at position 0.
  EXPECT_EQ(
      other.error().rfind("qel.run('click'): the desktop app has no browser-side commands", 0), 0u);
}

// A process table that starts nothing: it keeps what it was asked to start and answers as told.
class RecordingProcesses : public platform::Processes {
 public:
  std::vector<platform::SpawnRequest> started;
  platform::SysError refusal;  // a call name here makes every start fail
  platform::SysResult<pid_t> start_detached(const platform::SpawnRequest& req) override {
    // Recorded before the refusal is decided, so a test can also check what a failed start was
    // asked to do.
    started.push_back(req);
    platform::SysResult<pid_t> r;
    if (refusal.call.empty())
      r.value = 4242;
    else
      r.error = refusal;
    return r;
  }
  platform::SysResult<platform::CapturedRun> run_captured(const platform::SpawnRequest&,
                                                          size_t) override {
    // Only detached starts matter to these tests; a captured run answers as unsupported.
    return {std::nullopt, {"run_captured", ENOSYS}};
  }
  std::optional<std::vector<platform::ProcessEntry>> snapshot() override { return std::nullopt; }
  std::string exe_path(pid_t) override { return ""; }
};

TEST_F(ScriptOps, AddressesAreOpenedThroughTheProcessTableOfTheState) {
  auto owned = std::make_unique<RecordingProcesses>();
  // The reference is taken before ownership passes to the state. It stays usable because the
  // object itself does not move and the state outlives the test body.
  RecordingProcesses& procs = *owned;
  ctx_.state->processes = std::move(owned);
  const Json firefox = Json::array({Json{{"family", "firefox"}, {"path", "/opt/ff/firefox"}}});
  // The space, the question mark and the accented letter must arrive unchanged inside one
  // argument, with no splitting or escaping on the way.
  const std::string url = "https://example.org/a b?q=\u00e9";
  struct Case {
    const char* name;
    std::optional<Json> running;  // get_running_browsers' answer; none: the call fails
    const char* refused_call;     // "" when the start succeeds
    // The full argument list expected. Whichever program is chosen, the address is its only
    // argument.
    std::vector<std::string> argv;
    std::string error;  // "" when the op succeeds
  } cases[] = {
      {"no browser runs", std::nullopt, "", {"xdg-open", url}, ""},
      {"a browser runs", firefox, "", {"/opt/ff/firefox", url}, ""},
      {"xdg-open cannot start",
       Json::array(),
       "execve",
       {"xdg-open", url},
       "xdg-open failed (execve: No such file or directory)"},
      {"the browser cannot start",
       firefox,
       "execve",
       {"/opt/ff/firefox", url},
       "/opt/ff/firefox: execve: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    procs.started.clear();
    // The error number is set in each case, but it has no effect while the call name is empty,
    // because RecordingProcesses then reports success.
    procs.refusal = {c.refused_call, ENOENT};
    if (c.running)
      answers_.insert_or_assign("get_running_browsers", HostResult(*c.running));
    else
      answers_.erase("get_running_browsers");
    auto r = op("open", Json{{"url", url}});
    // Exactly one start, also when it fails: a browser that cannot be started is reported and not
    // followed by a second try with xdg-open.
    ASSERT_EQ(procs.started.size(), 1u);
    EXPECT_EQ(procs.started[0].argv, c.argv);
    // The opened program must get a session of its own, apart from the app's.
    EXPECT_TRUE(procs.started[0].new_session);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  procs.started.clear();
  EXPECT_FALSE(op("open", Json{{"url", "--new-window=evil"}}).ok());
  // The refusal must happen before the process table is asked for anything.
  EXPECT_TRUE(procs.started.empty());
}

TEST_F(ScriptOps, PreludeKeyNamesAndHeldKeys) {
  answers_.insert_or_assign("send_text", HostResult(Json(true)));
  struct Case {
    const char* call;
    const char* text;
  } cases[] = {
      {"qel.desktop.keyboard.press('Enter')", "${KEY_ENTER}"},
      {"qel.desktop.keyboard.press('Control+S')", "${KEY_CTRL+s}"},
      {"qel.desktop.keyboard.press('Meta+R')", "${KEY_META+r}"},
      {"qel.desktop.keyboard.press('Shift+Tab')", "${KEY_SHIFT+KEY_TAB}"},
      {"qel.desktop.keyboard.press('Ctrl+F5')", "${KEY_CTRL+KEY_F5}"},
      {"qel.desktop.keyboard.press('Alt')", "${KEY_ALT}"},
      {"qel.desktop.keyboard.press('a')", "a"},
      {"qel.desktop.keyboard.press('+')", "+"},
      {"qel.desktop.keyboard.press('Control++')", "${KEY_CTRL++}"},
      {"qel.desktop.keyboard.press('Hyper+x')", "${KEY_HYPER+x}"},
      {"qel.desktop.keyboard.down('Shift')", "${KEY_SHIFT}"},
      {"qel.desktop.keyboard.down('Shift+A')", "${KEY_SHIFT+a}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    clear();
    ASSERT_EQ(run(c.call), "");
    auto s = sent("send_text");
    // Only the first call is compared, because a press or a held key may be followed by further
    // calls.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].params["text"], c.text);
  }
  clear();
  // With a delay the press is split in two: the key goes down with hold true and comes up with
  // hold false, in that order.
  ASSERT_EQ(run("qel.desktop.press('Space', {delay: 30})"), "");
  auto s = sent("send_text");
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[0].params, (Json{{"text", "${KEY_SPACE}"}, {"hold", true}}));
  EXPECT_EQ(s[1].params, (Json{{"text", "${KEY_SPACE}"}, {"hold", false}}));
}

// What a macro is told when it calls the API wrongly, and what reached the host meanwhile (the
// key grammar answers send_text as the host does). Each text names the mistake made: a call with
// no point at all, a modifier press does not know, an OCR search given no text, an object for
// the clipboard. Texts the API defines for a case stay as they are (a finder's empty result, an
// unknown key, a colour that is no '#rrggbb', a version that is not three numbers).
TEST_F(ScriptOps, MisusesAreToldWhatWentWrong) {
  // Replaces the fixture's host for this test. Key text goes through the real parser, so a wrong
  // modifier fails with the parser's own error, while the fixed replies of answers_ would have let
  // it pass.
  ctx_.state->host = HostRoad([this](std::string_view m, const Json& p) -> HostResult {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back({std::string(m), p, platform::CaptureMode::kDefault});
    if (m == "send_text") {
      auto parsed = parse_key_sequence(p.value("text", ""));
      if (!parsed) return error(parsed.error());
      return Json(true);
    }
    if (m == "wait_for_text") return Json{{"found", false}, {"matches", Json::array()}};
    if (m == "send_mouse_event" || m == "write_clipboard_text") return Json(true);
    return error("no such method in this test");
  });
  // Begins with the quote that closes the key text, because each case puts its own "in 'Contrl+S"
  // in front of it.
  const std::string modifiers =
      "' - modifiers are Control (Ctrl), Shift, Alt (Option), Meta (Command, Cmd, Win), joined to "
      "the key "
      "with +, as in Control+S";
  // Shared by the calls given null or undefined, which is what a missed finder leaves in a
  // variable. A call with no argument at all gets the other text, about needing a point.
  const std::string found_no_match =
      ": the finder found no match, so there is nothing to act on. {required: false} makes a miss "
      "return "
      "null INSTEAD of throwing, which means the result has to be CHECKED: var m = "
      "qel.findImage('file.png', {required: false, timeout: 2}); if (m) { ";
  const std::string ocr_empty =
      "qel.ocr.findText: needs the text to look for ('*' and '?' wildcards)";
  const std::string clip_object =
      ": the clipboard takes text only - pass a string, not an object (images cannot be put on the "
      "clipboard from a macro)";
  struct Case {
    std::string call;
    std::string message;
    // A wrong modifier is noticed only by the key grammar behind send_text, so those cases may
    // reach it. An unknown key is caught earlier and must reach nothing.
    const char* reaches;  // the host method the call may reach, or null for none
  } cases[] = {
      {"qel.desktop.mouse.click()",
       "qel.desktop.mouse.click: need finite (x, y) numbers or a match object from a finder",
       nullptr},
      {"qel.desktop.click()",
       "qel.desktop.mouse.click: need finite (x, y) numbers or a match object from a finder",
       nullptr},
      {"qel.desktop.mouse.move()",
       "qel.desktop.mouse.move: need finite (x, y) numbers or a match object from a finder",
       nullptr},
      {"qel.desktop.mouse.down()",
       "qel.desktop.down: need finite (x, y) numbers or a match object from a finder", nullptr},
      {"qel.desktop.mouse.click(null)",
       "qel.desktop.mouse.click" + found_no_match + "qel.desktop.mouse.click(m); }", nullptr},
      {"qel.desktop.mouse.click(undefined, undefined)",
       "qel.desktop.mouse.click" + found_no_match + "qel.desktop.mouse.click(m); }", nullptr},
      {"qel.desktop.keyboard.press('Contrl+S')",
       "press: unknown modifier 'Contrl' in 'Contrl+S" + modifiers, "send_text"},
      {"qel.desktop.keyboard.press('Control+Sift+Tab')",
       "press: unknown modifier 'Sift' in 'Control+Sift+Tab" + modifiers, "send_text"},
      {"qel.desktop.keyboard.press('Hyper+x')",
       "press: unknown modifier 'Hyper' in 'Hyper+x" + modifiers, "send_text"},
      {"qel.desktop.keyboard.press('Tab+x')", "press: unknown modifier 'Tab' in 'Tab+x" + modifiers,
       "send_text"},
      {"qel.desktop.keyboard.down('Ctl+a')", "press: unknown modifier 'Ctl' in 'Ctl+a" + modifiers,
       "send_text"},
      {"qel.desktop.keyboard.press('Contrl+S', {delay: 5})",
       "press: unknown modifier 'Contrl' in 'Contrl+S" + modifiers, "send_text"},
      {"qel.desktop.keyboard.press('Control+Nope')",
       "press: unknown key 'Nope' - Playwright key names (Enter, Tab, Escape, ArrowDown, "
       "Control+S, Meta+R, F5) "
       "or a single character",
       nullptr},
      {"qel.ocr.findText(undefined, {scope: 'desktop', timeout: 0})", ocr_empty, nullptr},
      {"qel.ocr.findTexts(null, {scope: 'desktop', timeout: 0})", ocr_empty, nullptr},
      {"qel.ocr.findText('  ', {scope: 'desktop', timeout: 0})", ocr_empty, nullptr},
      {"qel.clipboard.write({image: 'logo.png'})", "qel.clipboard.write" + clip_object, nullptr},
      {"qel.setVar('!CLIPBOARD', {text: 'x'})", "qel.setVar('!CLIPBOARD')" + clip_object, nullptr},
      {"qel.clipboard.write(['a', 'b'])",
       "qel.clipboard.write: the clipboard takes text only - pass a string, not an array (images "
       "cannot be "
       "put on the clipboard from a macro)",
       nullptr},
      {"qel.desktop.keyboard.insertText({image: 'logo.png'}, {settle: 0})",
       "qel.desktop.keyboard.insertText" + clip_object, nullptr},
      {"qel.findColors('red', {scope: 'desktop'})", "qel.findColor: 'red' is not a '#rrggbb' color",
       nullptr},
      {"qel.requireAppVersion('9.0')",
       "qel.requireAppVersion: use a minimum version such as 2.1.10", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    clear();
    // Clears the result of the case before, so a macro that reports nothing cannot pass on an old
    // message.
    ctx_.state->run_result.set(Json(nullptr));
    // The macro catches its own error and hands the message over as its result, so the run itself
    // must succeed. If the call does not throw, the text "no error" shows up in the comparison.
    ASSERT_EQ(run("var m = 'no error'; try { " + c.call +
                  "; } catch (e) { m = e.message; } qel.result(m);"),
              "");
    EXPECT_EQ(ctx_.state->run_result.get(), Json(c.message));
    // Held only to the end of this pass of the loop; the next run needs the same mutex to record
    // its calls.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : sent_) {
      // These two only ask about the screen and the pointer and change nothing, so a call may make
      // them before it fails.
      if (s.method == "get_display_list" || s.method == "get_mouse_position") continue;
      // With no method allowed, whatever else was recorded fails the case, and the message shows
      // what was sent.
      EXPECT_TRUE(c.reaches && s.method == c.reaches) << s.method << " " << s.params.dump();
    }
  }
  // What the API takes keeps working: plain text, numbers and flags as their text, a known chord.
  clear();
  ASSERT_EQ(
      run("qel.clipboard.write(42); qel.setVar('!CLIPBOARD', true); qel.clipboard.write(undefined);"
          "qel.desktop.keyboard.press('Control+S');"),
      "");
  auto clip = sent("write_clipboard_text");
  // All three writes arrive as text, in order: the number as "42", the flag as "true", and
  // undefined as an empty string instead of a refusal.
  ASSERT_EQ(clip.size(), 3u);
  EXPECT_EQ(clip[0].params["text"], "42");
  EXPECT_EQ(clip[1].params["text"], "true");
  EXPECT_EQ(clip[2].params["text"], "");
  ASSERT_EQ(sent("send_text").size(), 1u);
  EXPECT_EQ(sent("send_text")[0].params["text"], "${KEY_CTRL+s}");
}

// A pixel read's answer reaches the script as the op answered it, whatever its colours: few
// colours over many pixels (made once and shared), every pixel its own colour, a list holding a
// non-string, an empty list. The script gets a plain array it can change, with its keys in order.
TEST_F(ScriptOps, PixelColoursReachTheScriptAsAnswered) {
  auto hex = [](int v) {
    // Room for '#', six digits and the closing zero. The mask keeps the value within six digits,
    // so the text is never cut short.
    char b[8];
    std::snprintf(b, sizeof b, "#%06x", v & 0xffffff);
    return std::string(b);
  };
  struct Case {
    const char* name;
    Json colors;
  };
  std::vector<Case> cases;
  Json few = Json::array(), distinct = Json::array(), mixed = Json::array();
  // Three colours in a mixed order: position 0 takes the first, 1 the second and 3 the third, so
  // runs of equal neighbours stay short.
  for (int i = 0; i < 16384; ++i)
    few.push_back(i % 7 == 0 ? "#535353" : i % 3 ? "#f7f7f7" : "#acacac");
  // The largest value is 16383 x 977 = 16006191, below 0xffffff, so the mask removes nothing and
  // no two colours are equal.
  for (int i = 0; i < 16384; ++i) distinct.push_back(hex(i * 977));
  for (int i = 0; i < 64; ++i) mixed.push_back(i == 5 ? Json(nullptr) : Json(hex(i)));
  cases.push_back({"few colours", few});
  cases.push_back({"every pixel distinct", distinct});
  cases.push_back({"a non-string among them", mixed});
  cases.push_back({"no colours", Json::array()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = int(c.colors.size());
    // 16384 colours give a height of 128. The shorter lists give 0, which only passes through to
    // the script.
    answers_.insert_or_assign("read_pixels", HostResult(Json{{"x", 10},
                                                             {"y", 20},
                                                             {"width", 128},
                                                             {"height", n / 128},
                                                             {"colors", c.colors},
                                                             {"captureId", 7},
                                                             {"captureTimeMs", 123.5}}));
    // The requested height is kept at 1 or more, because the two shorter cases would otherwise ask
    // for an area without any height.
    const Json area{{"x", 10}, {"y", 20}, {"width", 128}, {"height", std::max(1, n / 128)}};
    // The op's own answer serves as the reference for what the macro sees, with the same arguments
    // and the same host reply.
    auto direct = op("pixels", Json{{"area", area}, {"scope", "desktop"}});
    ASSERT_TRUE(direct.ok()) << direct.error();
    ctx_.state->run_result.set(Json(nullptr));
    // Adding an element and taking it off again shows that the list is an ordinary array. It also
    // puts the list back as it was, so the text made afterwards can still be compared in full.
    ASSERT_EQ(run("var p = qel.pixels(" + area.dump() +
                  ", {scope: 'desktop'});"
                  "var ok = Array.isArray(p.colors) && p.colors.length === " +
                  std::to_string(n) +
                  ";"
                  "var before = p.colors.length; p.colors.push('#000000'); ok = ok && "
                  "p.colors.length === before + 1; p.colors.pop();"
                  "qel.result({text: JSON.stringify(p), keys: Object.keys(p).join(','), ok: ok});"),
              "");
    const Json got = ctx_.state->run_result.get();
    ASSERT_TRUE(got.is_object()) << got.dump();
    EXPECT_TRUE(got["ok"].get<bool>());
    // The age is taken when each reads it.
    Json seen = Json::parse(got["text"].get<std::string>()), answered = *direct;
    ASSERT_TRUE(seen.contains("captureAgeMs"));
    seen.erase("captureAgeMs");
    answered.erase("captureAgeMs");
    EXPECT_EQ(seen, answered);
    std::string keys;
    // The key names are joined in the order the answer lists them, since comparing two JSON
    // objects says nothing about order in the script.
    for (const auto& [k, v] : direct->items()) keys += (keys.empty() ? "" : ",") + k;
    EXPECT_EQ(got["keys"], keys);
  }
}

// Each screen-reading op makes its screen call in the capture mode its `capture` option names
// (exactly; anything else is the default mode), and the op's other host calls in the default.
TEST_F(ScriptOps, ScreenOpsReadTheScreenInTheirCaptureMode) {
  using platform::CaptureMode;
  std::ofstream(files_folder() / "mode.png") << "not really a png";
  // One reply for the three searches: the image and colour searches read "regions" and the text
  // search reads "matches".
  const Json miss{{"found", false}, {"regions", Json::array()}, {"matches", Json::array()}};
  answers_.insert_or_assign("wait_for_color_regions", HostResult(miss));
  answers_.insert_or_assign("wait_for_image", HostResult(miss));
  answers_.insert_or_assign("wait_for_text", HostResult(miss));
  answers_.insert_or_assign(
      "read_pixels",
      HostResult(Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"colors", {"#000000"}}}));
  answers_.insert_or_assign("get_display_list",
                            HostResult(Json::array({Json{{"x", 0},
                                                         {"y", 0},
                                                         {"width", 1920},
                                                         {"height", 1080},
                                                         {"scaleFactor", 1.0},
                                                         {"isPrimary", true}}})));
  // The arguments each op needs besides the shared ones. The screen call is named here because the
  // other calls an op makes are held to a different rule.
  const struct Op {
    const char* op;
    const char* method;  // its screen call
    Json args;
  } ops[] = {
      {"pixels", "read_pixels", {{"area", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}},
      {"colorSearch", "wait_for_color_regions", {{"color", "#102030"}}},
      {"imageSearch", "wait_for_image", {{"image", "mode.png"}}},
      {"textSearch", "wait_for_text", {{"text", "Total"}}},
  };
  // Names match by exact spelling, so "Latest" counts as no option, and neither does a number or
  // an empty string choose a mode.
  const struct Mode {
    Json option;  // null: no option
    CaptureMode mode;
  } modes[] = {
      {nullptr, CaptureMode::kDefault},  {"latest", CaptureMode::kLatest},
      {"new", CaptureMode::kNew},        {"same", CaptureMode::kSame},
      {"Latest", CaptureMode::kDefault}, {"", CaptureMode::kDefault},
      {3, CaptureMode::kDefault},
  };
  for (const Op& o : ops) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string(o.op) + " capture " + m.option.dump());
      clear();
      // A fresh copy for each mode, so a capture option from one pass does not stay for the next.
      Json args = o.args;
      args["scope"] = "desktop";
      args["timeout"] = 0;
      args["required"] = false;
      if (!m.option.is_null()) args["capture"] = m.option;
      auto r = op(o.op, args);
      ASSERT_TRUE(r.ok()) << r.error();
      auto screen = sent(o.method);
      // One screen call per op; a second one could have been made in another mode.
      ASSERT_EQ(screen.size(), 1u);
      // Compared as integers so that a failure prints readable numbers.
      EXPECT_EQ(int(screen[0].mode), int(m.mode));
      EXPECT_FALSE(screen[0].params.contains("capture"));  // the mode is the call's, not a param
      // Taken only after sent() has returned, since that helper locks the same mutex.
      std::lock_guard<std::mutex> lock(mu_);
      for (const Sent& other : sent_)
        if (other.method != o.method) {
          // The display list is one such call: it must not inherit the mode meant for the screen
          // read.
          EXPECT_EQ(int(other.mode), int(CaptureMode::kDefault));
        }
    }
  }
}

// The script ops of the desktop tier, as the qel API calls them.
constexpr const char* kDesktopOps[] = {
    // input
    "zClick",
    "zMove",
    "zDown",
    "zUp",
    "zWheel",
    "zType",
    "keyDown",
    "keyUp",
    // screen
    "pixels",
    "colorSearch",
    "imageSearch",
    "lastCapture",
    "textSearch",
    "waitStill",
    // files, pictures and the clipboard
    "shotDesktop",
    "shotArea",
    "textRead",
    "textWrite",
    "filesList",
    "filesExists",
    "filesRemove",
    "clipboardRead",
    "clipboardWrite",
    // windows and programs
    "windowRect",
    "windowMove",
    "windowResize",
    "windowFocus",
    "windowMinimize",
    "appFocus",
    "open",
    "run",
    // runs
    "macroResult",
    "banner",
    "appVersion",
    "appRun",
    "screenshot",
    "aiComputerUse",
    "offsetTrace",
    "browserRun",
    "selfTest",
    // AI and OCR services
    "ocrRead",
    "aiAsk",
    "aiFind",
};

// The op files' registrations joined hold each op of the desktop tier once, and nothing else: a
// name registered by two files (where only the first would answer), or dropped from its file,
// fails here. No registered op is also one of the names refused as browser-only.
TEST(ScriptOpTable, EveryOpIsRegisteredExactlyOnce) {
  // Counts how often each name occurs, because a plain set would hide a name registered twice.
  std::map<std::string, int> registered;
  for (const std::string& name : registered_op_entries()) ++registered[name];
  const std::set<std::string> expected(std::begin(kDesktopOps), std::end(kDesktopOps));
  // A set drops repeats, so a smaller size means the list itself has a double entry. This is
  // checked first, as the rest relies on the list.
  ASSERT_EQ(expected.size(), std::size(kDesktopOps)) << "the list above names an op twice";
  for (const auto& [name, count] : registered) {
    SCOPED_TRACE(name);
    EXPECT_EQ(count, 1) << "registered more than once";
    EXPECT_TRUE(expected.contains(name)) << "not one of the desktop tier's ops";
    // An empty answer means the name is not on the browser-only side. A name on both sides would
    // be an op and a refusal at once.
    EXPECT_EQ(browser_only_api_name(name), "") << "also refused as browser-only";
  }
  // The other direction: the loop above finds names that should not be there, this one finds names
  // that are missing.
  for (const std::string& name : expected) {
    EXPECT_TRUE(registered.contains(name)) << name << " is registered by no op file";
  }
  // The list of names must be as long as the number of distinct registrations, so none is lost or
  // repeated between the two.
  EXPECT_EQ(registered_op_names().size(), registered.size());
}

}  // namespace
}  // namespace qel
