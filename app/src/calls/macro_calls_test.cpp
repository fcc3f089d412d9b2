// Browser-to-desktop calls: resolving the called macro and its context, and the delivery rule.
#include "calls/macro_calls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/macro_folder.h"
#include "config/user_settings.h"
#include "tests/support/test_display.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Gives each test a new state. Macros are written as real files under macros_dir(), because
// resolving follows links and reads from disk.
class MacroCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestDisplay::shared();
    state_ = make_app_state(default_settings(), std::nullopt);
  }
  // Parent folders are made as needed, so names such as "tools/app.js" work. Binary mode keeps the
  // bytes exactly as given, invalid ones included.
  void write_macro(const std::string& name, const std::string& text) {
    fs::path p = macros_dir() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  AppStateHandle state_;
};

// Sets up one file for each outcome, then resolves them by name in a table.
TEST_F(MacroCalls, ResolvesDesktopMacrosInsideTheFolder) {
  write_macro("tools/click.js", "qel.log(1);");
  // The directive comes after a comment line and must still be found, which makes this plain .js
  // file a desktop macro.
  write_macro("tools/app.js", "// a tool\n'use desktop-app';\nqel.log(1);");
  write_macro("tools/click.d.js", "qel.log(2);");
  // The opposite case: the .d.js name alone would qualify, but the browser directive in the text
  // overrides it.
  write_macro("tools/web.d.js", "\"use browser\";\n");
  // The byte C3 opens a two-byte UTF-8 sequence and 28 cannot continue one, so the text is
  // invalid.
  write_macro("bad.d.js", std::string("qel.log('\xC3\x28');"));
  fs::path outside = macros_dir().parent_path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "x.d.js") << "qel.log(3);";
  std::error_code ec;
  // The name "link/x.d" looks folder-relative and its file exists, so only resolving the link
  // reveals that it lies outside.
  fs::create_directory_symlink(outside, macros_dir() / "link", ec);
  ASSERT_FALSE(ec) << ec.message();

  struct Case {
    std::string name;
    std::string file;   // when resolved
    std::string error;  // else the start of the error
  };
  // Names without ".js" get it added, so "tools/click.d" finds the .d.js file while "tools/click"
  // finds the browser macro beside it. A backslash is kept in the file name that comes back. The
  // ".." name already fails the name check, before the disk is consulted.
  const Case cases[] = {
      {"tools/click.d", "tools/click.d.js", ""},
      {"tools/app", "tools/app.js", ""},
      {"tools\\click.d.js", "tools\\click.d.js", ""},
      {"tools/click", "",
       "'tools/click.js' is a browser macro; qel.app.run needs a .d.js macro or a use desktop-app "
       "directive"},
      {"tools/web.d", "", "'tools/web.d.js' is a browser macro"},
      {"tools/../../x.d", "", "Macro name must be a folder-relative JavaScript macro name"},
      {"link/x.d", "", "Macro path leaves the macro folder"},
      {"nope.d", "", "Desktop macro 'nope.d.js': "},
      {"bad.d", "", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_desktop_macro(c.name);
    if (!c.file.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->file_name, c.file);
      EXPECT_FALSE(r->source.empty());
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because the missing file's error ends in a text supplied by
      // the system.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

// Needs no state or files, since the displays are passed in directly.
TEST(MacroCallContext, BrowserAreasBecomeDesktopPoints) {
  // One display at the origin, 1280 by 720 points at scale 1.5, so a physical pixel distance is
  // divided by 1.5.
  const std::vector<AppDisplay> hidpi = {{0, 0, 1280, 720, 1.5}};
  struct Case {
    const char* name;
    Json context;
    Json want;          // when resolved
    std::string error;  // else
  };
  // The corners (150, 300) and (750, 600) become (100, 200) and (500, 400), which gives the 400 by
  // 200 points expected below.
  const Json area = {{"x", 150}, {"y", 300}, {"width", 600}, {"height", 300}};
  // Unrelated fields such as "tab" survive a conversion, whereas "extra" is dropped when the
  // desktop scope stands alone. A zero size is refused like a negative one, and a coordinate given
  // as text counts as a missing area.
  const Case cases[] = {
      {"desktop scope alone", {{"scope", "desktop"}, {"extra", 1}}, {{"scope", "desktop"}}, ""},
      {"browser area with viewport",
       {{"area", area}, {"viewportArea", {{"width", 800}}}, {"tab", 3}},
       {{"area", {{"x", 100.0}, {"y", 200.0}, {"width", 400.0}, {"height", 200.0}}},
        {"viewportArea", {{"width", 800}}},
        {"tab", 3},
        {"scope", "desktop"},
        {"scale", 0.5}},
       ""},
      {"desktop scope with an area is converted",
       {{"scope", "desktop"}, {"area", area}},
       {{"area", {{"x", 100.0}, {"y", 200.0}, {"width", 400.0}, {"height", 200.0}}},
        {"scope", "desktop"}},
       ""},
      {"zero viewport width adds no scale",
       {{"area", area}, {"viewportArea", {{"width", 0}}}},
       {{"area", {{"x", 100.0}, {"y", 200.0}, {"width", 400.0}, {"height", 200.0}}},
        {"viewportArea", {{"width", 0}}},
        {"scope", "desktop"}},
       ""},
      {"no context", Json(nullptr), Json(), "Missing measured browser area"},
      {"other scope without area", {{"scope", "page"}}, Json(), "Missing measured browser area"},
      {"area value as text",
       {{"area", {{"x", "1"}, {"y", 0}, {"width", 1}, {"height", 1}}}},
       Json(),
       "Missing measured browser area"},
      {"zero width",
       {{"area", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}}}},
       Json(),
       "Browser area must have positive dimensions"},
      {"negative height",
       {{"area", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", -1}}}},
       Json(),
       "Browser area must have positive dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_call_context(c.context, hidpi);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // Compares the whole object, so a field too many, such as a scale for the zero viewport,
      // fails as well.
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Meets the conditions for delivery one at a time, changing a single thing between the steps so
// that each is shown to hold the result back alone.
TEST_F(MacroCalls, ResultWaitsForItsLogLinesAndTheRunsEnd) {
  MacroCallSession session;
  session.connection_id = 2;
  // No call is in flight, so there is nothing to deliver.
  EXPECT_FALSE(deliver_macro_call_result(*state_, session));
  session.call_in_flight = "c1";
  EXPECT_FALSE(deliver_macro_call_result(*state_, session));  // nothing stored yet
  Json done = {{"type", "macro_call_done"}, {"id", "c1"}, {"ok", true}, {"lastSeq", 10}};
  state_->pending_calls.lock()->emplace("c1", PendingCallResult{2, done});
  // One line short of the result's lastSeq of 10.
  session.last_log_seq = 9;
  EXPECT_FALSE(deliver_macro_call_result(*state_, session));
  session.last_log_seq = 10;
  // The log has now caught up, which leaves the running flag as the only reason to wait.
  state_->running_flag = true;
  EXPECT_FALSE(deliver_macro_call_result(*state_, session));
  state_->running_flag = false;
  auto sent = deliver_macro_call_result(*state_, session);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, done);
  // Delivery frees the session for another call and takes the entry out of the shared map, so the
  // same result cannot go out twice.
  EXPECT_FALSE(session.call_in_flight);
  EXPECT_TRUE(state_->pending_calls.get().empty());

  // Without an unsigned lastSeq the result goes at once.
  session.call_in_flight = "c2";
  // No log line has been forwarded at all, so a lastSeq of -1 must be left out of account and not
  // be read as a huge unsigned number.
  session.last_log_seq = 0;
  state_->pending_calls.lock()->emplace("c2",
                                        PendingCallResult{2, Json{{"id", "c2"}, {"lastSeq", -1}}});
  EXPECT_TRUE(deliver_macro_call_result(*state_, session));
}

// Starting from a match, each line changes one thing: the connection, the letter case of the id,
// its type, and finally a message that is a bare text instead of an object.
TEST(MacroCallMatch, RecordOfTheConnectionWithTheSameId) {
  MacroCallOrigin origin{"c1", "m.d.js", 3};
  EXPECT_TRUE(matches_call_of_connection(3, Json{{"id", "c1"}}, origin));
  EXPECT_FALSE(matches_call_of_connection(4, Json{{"id", "c1"}}, origin));
  EXPECT_FALSE(matches_call_of_connection(3, Json{{"id", "C1"}}, origin));
  EXPECT_FALSE(matches_call_of_connection(3, Json{{"id", 1}}, origin));
  EXPECT_FALSE(matches_call_of_connection(3, Json("c1"), origin));
  // The overload for browser calls applies the same rule to the other kind of record.
  BrowserCall call{"b", std::nullopt, 3};
  EXPECT_TRUE(matches_call_of_connection(3, Json{{"id", "b"}}, call));
}

}  // namespace
}  // namespace qel
