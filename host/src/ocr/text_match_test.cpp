// Pattern matching against OCR results: wildcards, case rule, word and line modes, ordering.
#include <gtest/gtest.h>

#include <sstream>

#include "ocr/ocr.h"

namespace qel::ocr {
namespace {

bool wm(const std::string& p, const std::string& t) {
  return wildcard_match(utf8_to_u32(p), utf8_to_u32(t));
}

TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"Sav?", "Save", true},   {"Sav?", "Saved", false}, {"Sav*", "Save", true},
      {"Sav*", "Saved", true},  {"*", "anything", true},  {"*", "*star", true},
      {"*", "", true},          {"", "", true},           {"", "a", false},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}, {"?", "é", true},
      {"??", "é", false},       {"a b", "a  b", false},   {"*ve", "Save", true},
      {"S**e", "Se", true},     {"save", "Save", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(wm(c.pattern, c.text), c.match);
  }
}

Json word(const std::string& text, Json rect) { return Json{{"text", text}, {"rect", rect}}; }
Json box(double x, double y, double w, double h) {
  return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

TEST(MatchOcrText, WordModeCaseOffsetAndOrder) {
  Json result{
      {"lines",
       {{{"text", "Save Cancel"},
         {"words", {word("Save", box(50, 30, 20, 10)), word("Cancel", box(80, 30, 30, 10))}}},
        {{"text", "SAVE"}, {"words", {word("SAVE", box(10, 5, 20.5, 9.49))}}},
        {{"text", "save"}, {"words", {Json{{"text", "save"}}, word("save", 7)}}}}},
      {"text", "ignored"}};
  Json m = match_ocr_text(result, "save", false, 1920, 100);
  ASSERT_EQ(m.size(), 4u) << m.dump();
  // Top to bottom, then left to right; the word without a rect last.
  // A rect that is not an object reads as zeros.
  EXPECT_EQ(m[0]["rect"], (Json{{"x", 1920}, {"y", 100}, {"width", 0}, {"height", 0}}));
  EXPECT_EQ(m[1].dump(), R"({"rect":{"height":9,"width":21,"x":1930,"y":105},"text":"SAVE"})");
  EXPECT_EQ(m[2]["text"], "Save");
  EXPECT_EQ(m[2]["rect"]["x"], 1970);
  EXPECT_TRUE(m[3]["rect"].is_null());

  EXPECT_EQ(match_ocr_text(result, "save", true, 0, 0).size(), 2u);
  EXPECT_EQ(match_ocr_text(result, "Sav?", true, 0, 0).size(), 1u);
  // A pattern with a leading blank never matches a word.
  EXPECT_TRUE(match_ocr_text(result, " Save", false, 0, 0).empty());
}

// Words keep the signs and stops they show; a one-word pattern finds them with or without.
TEST(MatchOcrText, AWordIsFoundWithOrWithoutTheSignsThatTouchIt) {
  struct Case {
    const char* shown;
    const char* pattern;
    bool found;
  } cases[] = {
      {"Name:", "Name", true},
      {"Name:", "Name:", true},
      {"'NoSuchWordHere'", "NoSuchWordHere", true},
      {"(Settings)", "Sett*", true},
      {"$1,299.00", "1,299.00", true},
      {"$1,299.00", "$1,299.00", true},
      {"-4.2", "4.2", true},
      {"/dev/sdb1", "dev/sdb1", true},
      {"Save,", "save", true},
      {"«Réglages»", "réglages", true},
      {"BUILD-OK-42", "BUILD-OK-42", true},
      // Inner signs stay part of the word, and a sign alone is matched as it stands.
      {"BUILD-OK-42", "BUILD", false},
      {"Name:John", "Name", false},
      {"---", "---", true},
      {"---", "-", false},
      {"Saved.", "Save", false},
      {"Save", "Save.", false},
      // A combining mark belongs to the letter before it.
      {"cafe\u0301.", "cafe", false},
      {"cafe\u0301.", "cafe\u0301", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shown) + " / " + c.pattern);
    Json result{{"lines", {{{"text", c.shown}, {"words", {word(c.shown, box(4, 6, 40, 12))}}}}}};
    Json m = match_ocr_text(result, c.pattern, false, 0, 0);
    ASSERT_EQ(m.size(), c.found ? 1u : 0u) << m.dump();
    if (c.found) {
      EXPECT_EQ(m[0]["text"], c.shown);  // the word as recognised, with its box
      EXPECT_EQ(m[0]["rect"]["width"], 40);
    }
  }
}

// What a screen shows alike compares alike, whichever form the engine read and the user typed:
// an ellipsis and three points, curly and straight quotes, dashes and a hyphen, fullwidth signs
// and ASCII ones, in word and in line mode.
TEST(MatchOcrText, FormsThatLookAlikeOnScreenCompareAlike) {
  struct Case {
    const char* read;
    const char* pattern;
    bool case_sensitive;
    bool found;
  } cases[] = {
      {"Filter macros...", "Filter macros\u2026", false, true},
      {"Filter macros\u2026", "Filter macros...", false, true},
      {"Loading...", "Loading\u2026", true, true},
      {"\u201Cfinal\u201D", "\"final\"", true, true},
      {"board\u2019s", "board's", true, true},
      {"Don't", "Don\u2019t", false, true},
      {"\u2018last\u2019", "last", true, true},
      {"2019\u20132024", "2019-2024", true, true},
      {"\u22124.2", "-4.2", true, true},
      {"call(a\uFF0C b\uFF09", "call(a, b)", true, true},
      {"\uFF08draft\uFF09", "(draft)", true, true},
      {"Total\u00A012", "Total 12", true, true},
      {"Done\u3002", "Done.", true, true},
      // Other signs stay what they are, and a fullwidth star is no wildcard.
      {"Filter macros..", "Filter macros\u2026", false, false},
      {"a\u2022b", "a-b", true, false},
      {"\u00ABfinal\u00BB", "\"final\"", true, false},
      {"ab", "a\uFF0A", true, false},
      {"a\uFF0A", "a\uFF0A", true, true},
      {"DONE", "done", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.read) + " / " + c.pattern);
    Json words = Json::array();
    std::istringstream parts(c.read);
    double x = 0;
    for (std::string w; std::getline(parts, w, ' '); x += 40)
      words.push_back(word(w, box(x, 6, 30, 12)));
    Json result{{"lines", {{{"text", c.read}, {"words", words}}}}};
    Json m = match_ocr_text(result, c.pattern, c.case_sensitive, 0, 0);
    EXPECT_EQ(m.size(), c.found ? 1u : 0u) << m.dump();
  }
}

// The local engine's words hold what lies between their first and last letter or number, its
// lines what was read: a pattern with the signs the screen shows finds the word, as one without.
TEST(MatchOcrText, AWordIsFoundAsItsLineShowsIt) {
  struct Case {
    const char* line;
    std::vector<const char*> words;
    const char* pattern;
    const char* found;  // the word's text, or null
  } cases[] = {
      {"call the desk (42).", {"call", "the", "desk", "42"}, "(42).", "42"},
      {"call the desk (42).", {"call", "the", "desk", "42"}, "(42)", "42"},
      {"call the desk (42).", {"call", "the", "desk", "42"}, "42", "42"},
      {"Total $1,299.00 due", {"Total", "1,299.00", "due"}, "$1,299.00", "1,299.00"},
      {"by e-mail, or", {"by", "e-mail", "or"}, "e-mail,", "e-mail"},
      {"by e-mail, or", {"by", "e-mail", "or"}, "e-mai?,", "e-mail"},
      {"Total $1,299.00 due", {"Total", "1,299.00", "due"}, "€1,299.00", nullptr},
      // Runs that do not pair with the words are not taken for them.
      {"Total  $1,299.00 x due", {"Total", "1,299.00", "due"}, "$1,299.00", nullptr},
      {"Total  $1,299.00 x due", {"Total", "1,299.00", "due"}, "1,299.00", "1,299.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / " + c.pattern);
    Json words = Json::array();
    double x = 0;
    for (const char* w : c.words) words.push_back(word(w, box(x += 40, 6, 30, 12)));
    Json m = match_ocr_text(Json{{"lines", {{{"text", c.line}, {"words", words}}}}}, c.pattern,
                            true, 0, 0);
    ASSERT_EQ(m.size(), c.found ? 1u : 0u) << m.dump();
    if (c.found) {
      EXPECT_EQ(m[0]["text"], c.found);
    }
  }
}

TEST(MatchOcrText, LowercaseExpansionCountsForQuestionMark) {
  // U+0130 lower-cases to two code points: "i" and a combining dot.
  Json result{{"lines", {{{"text", "\u0130"}, {"words", {word("\u0130", box(0, 0, 5, 5))}}}}}};
  EXPECT_TRUE(match_ocr_text(result, "?", false, 0, 0).empty());
  EXPECT_EQ(match_ocr_text(result, "??", false, 0, 0).size(), 1u);
  EXPECT_EQ(match_ocr_text(result, "?", true, 0, 0).size(), 1u);
}

TEST(MatchOcrText, LineModeUnionOfAllWords) {
  Json result{
      {"lines",
       {{{"text", "File  Save As Copy"},
         {"words",
          {word("File", box(10, 10, 20, 10)), word("Save", box(40, 8, 20, 14)),
           word("As", box(65, 10, 10, 10)), Json{{"text", "Copy"}}, word("x", "not an object")}}},
        {{"text", "save as"}, {"words", {Json{{"text", "save"}}}}},
        {{"text", "Save As"}, {"words", {word("Save", box(1, 100, 10, 5.5))}}}}}};
  Json m = match_ocr_text(result, "save as", false, 5, 5);
  ASSERT_EQ(m.size(), 2u) << m.dump();
  // The "not an object" rect reads as zeros and widens the union to the origin.
  EXPECT_EQ(m[0].dump(),
            R"({"rect":{"height":22,"width":75,"x":5,"y":5},"text":"File  Save As Copy"})");
  EXPECT_EQ(m[1]["rect"], (Json{{"x", 6}, {"y", 105}, {"width", 10}, {"height", 6}}));
  // Runs of blanks in the pattern must be in the line text as they are.
  EXPECT_EQ(match_ocr_text(result, "File  Save", true, 0, 0).size(), 1u);
  EXPECT_TRUE(match_ocr_text(result, "File Save", true, 0, 0).empty());
}

TEST(MatchOcrText, MalformedResultsContributeNothing) {
  for (const Json& r : {Json(nullptr), Json{{"lines", 3}}, Json{{"lines", {1, "x"}}},
                        Json{{"lines", {{{"words", 3}}}}}}) {
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(match_ocr_text(r, "a", false, 0, 0).empty());
    EXPECT_TRUE(match_ocr_text(r, "a b", false, 0, 0).empty());
  }
  // A word whose text is not a string reads as empty, which "*" matches.
  Json odd{{"lines", {{{"words", {Json{{"text", 5}, {"rect", box(1, 2, 3, 4)}}}}}}}};
  Json m = match_ocr_text(odd, "*", false, 0, 0);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["text"], "");
}

}  // namespace
}  // namespace qel::ocr
