/*
 * Runs is_valid_utf8 over a table of well-formed and malformed byte strings, with the limits of
 * the code point range on both sides.
 */
#include "host/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(Utf8, AcceptsWellFormedTextAndRefusesEveryMalformedKind) {
  struct Case {
    // A std::string, because a const char* would end at the embedded NUL and that case would test
    // only "a".
    std::string text;
    bool valid;
    const char* what;
  } cases[] = {
      {"", true, "empty"},
      {"plain ascii", true, "ASCII"},
      {"ä€😀", true, "two, three and four bytes"},
      {"\xf4\x8f\xbf\xbf", true, "U+10FFFF"},
      {std::string("a\0b", 3), true, "an embedded NUL is a character"},
      {"\xff", false, "a byte that starts nothing"},
      {"\x80", false, "a lone continuation"},
      {"\xc3", false, "cut short at the end"},
      {"\xe2\x82", false, "three-byte form cut short"},
      {"\xc3(", false, "continuation missing"},
      {"\xc0\xaf", false, "overlong slash"},
      {"\xe0\x80\xaf", false, "overlong in three bytes"},
      {"\xed\xa0\x80", false, "a UTF-16 surrogate"},
      {"\xf4\x90\x80\x80", false, "past U+10FFFF"},
      {"ok \xf0\x9f\x98", false, "emoji cut short after text"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since many of the texts are not printable.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace qel
