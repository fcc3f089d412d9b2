/*
 * Checks the conversions of js.h: strings and stack texts as plain data, JSON values and thrown
 * errors inside a real engine context. The stack cases are a table, so a new frame shape needs
 * only a new row.
 */
#include "engine/js.h"

#include <gtest/gtest.h>

namespace qel::js {
namespace {

TEST(JsStrings, Utf8AndUtf16RoundTripKeepsNulsAndAstralCharacters) {
  // The explicit length of 15 bytes keeps the embedded NUL, at which a plain const char* would
  // end.
  const std::string text("a\0b \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", 15);
  const std::u16string u = utf8_to_utf16(text);
  EXPECT_EQ(u, (std::u16string{u'a', u'\0', u'b', u' ', u'\u00e9', u' ', u'\u2014', u' ', 0xD83D,
                               0xDE00}));
  EXPECT_EQ(utf16_to_utf8(u.data(), u.size()), text);

  String s(text);
  EXPECT_EQ(JSStringGetLength(s.get()), u.size());
  EXPECT_EQ(s.utf8(), text);
}

TEST(JsStrings, BrokenSequencesBecomeReplacementCharacters) {
  // The literal is split because a hex escape swallows every hex digit after it, and 'a' is one.
  EXPECT_EQ(utf8_to_utf16("\xFF"
                          "a"),
            (std::u16string{0xFFFD, u'a'}));
  // C0 AF would decode to 0x2F, which fits in one byte. The lead byte is replaced first, then AF
  // fails as a stray continuation byte.
  EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD}));  // overlong
  // E2 announces three bytes but two remain, so E2 and then 80 are replaced separately.
  EXPECT_EQ(utf8_to_utf16("\xE2\x80"), (std::u16string{0xFFFD, 0xFFFD}));  // cut short
  const char16_t lone[] = {u'x', 0xD800, u'y'};
  EXPECT_EQ(utf16_to_utf8(lone, 3), "x\xEF\xBF\xBDy");
}

TEST(JsValues, JsonCrossesIntoTheEngineAndBack) {
  JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
  const Json v = Json::parse(R"({"a":[1,2.5,"\u0000x"],"b":null,"c":{"d":true}})");
  JSValueRef exc = nullptr;
  auto back = to_json(ctx, from_json(ctx, v), &exc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
  EXPECT_EQ(to_json(ctx, JSValueMakeUndefined(ctx), &exc), Json(nullptr));

  // A cycle throws the engine's error instead of answering.
  String src("var o = {}; o.self = o; o");
  JSValueRef cyclic = JSEvaluateScript(ctx, src.get(), nullptr, nullptr, 1, nullptr);
  // exc is still null before this call, because to_json writes it only on failure; the next check
  // therefore shows that the cycle set it.
  EXPECT_FALSE(to_json(ctx, cyclic, &exc).has_value());
  ASSERT_NE(exc, nullptr);
  EXPECT_NE(exception_text(ctx, exc).find("TypeError"), std::string::npos);

  EXPECT_EQ(exception_text(ctx, make_error(ctx, "boom")), "Error: boom");
  String bad("var x = ;\n");
  JSValueRef syntax = nullptr;
  JSEvaluateScript(ctx, bad.get(), nullptr, nullptr, 1, &syntax);
  const std::string text = exception_text(ctx, syntax);
  EXPECT_EQ(text.rfind("SyntaxError: ", 0), 0u) << text;
  EXPECT_NE(text.find("(line 1)"), std::string::npos) << text;
  JSGlobalContextRelease(ctx);
}

// Stack texts as the engine writes them, innermost frame first.
TEST(JsErrors, FrameLineFindsTheInnermostFrameOfTheScript) {
  // In the broken-frame row, "x" is no number and the text after the last colon of the second
  // frame is empty, so neither frame counts.
  struct Case {
    const char* what;
    const char* stack;
    const char* url;
    std::optional<long long> line;
  } cases[] = {
      {"a prelude function under the macro", "pixels@qel-prelude.js:1:52\nglobal code@t.d.js:3:11",
       "t.d.js", 3},
      {"the macro's own function", "f@t.d.js:4:7\nglobal code@t.d.js:6:2", "t.d.js", 4},
      {"a callback under native and prelude frames",
       "@t.d.js:4:17\nforEach@[native code]\neach@qel-prelude.js:1:114\nglobal code@t.d.js:3:9",
       "t.d.js", 4},
      {"a native function first",
       "nat@[native code]\nnat@qel-prelude.js:1:141\nglobal code@t.d.js:13:8", "t.d.js", 13},
      {"a frame without a function name", "t.d.js:7:1", "t.d.js", 7},
      {"a name holding @ and colons", "pixels@qel-prelude.js:1:52\nglobal code@a b@c:1.d.js:3:11",
       "a b@c:1.d.js", 3},
      {"another script whose name ends like this one", "g@xt.d.js:2:1\nglobal code@t.d.js:9:1",
       "t.d.js", 9},
      {"only the prelude's frames", "pixels@qel-prelude.js:1:52", "t.d.js", std::nullopt},
      {"a frame with no url", "pixels@qel-prelude.js:1:52\nglobal code@", "t.d.js", std::nullopt},
      {"no stack", "", "t.d.js", std::nullopt},
      {"a broken frame", "global code@t.d.js:x:1\nglobal code@t.d.js::", "t.d.js", std::nullopt},
      {"no script named", "global code@:3:1", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the row's description to a failure message, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frame_line(c.stack, c.url), c.line);
  }
}

}  // namespace
}  // namespace qel::js
