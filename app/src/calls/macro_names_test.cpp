/*
 * Runs check_macro_name over a table of accepted and refused names and compares either the
 * returned name or the exact error text.
 */
#include "calls/macro_names.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(CheckMacroName, Table) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"demo", "demo.js"},
      {"Demo.JS", "Demo.JS"},
      {"tools/x.d", "tools/x.d.js"},
      {"tools\\x.d.js", "tools\\x.d.js"},
      {" lead", " lead.js"},
      {"a..b", "a..b.js"},
      {"/abs", nullptr},
      {"\\abs", nullptr},
      {"c:x", nullptr},
      {"a/../b", nullptr},
      {"..", nullptr},
      {"a\\..", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"tab\there", nullptr},
      {"del\x7f", nullptr},
      {"c1\xC2\x85", nullptr},
      {"caf\xC3\xA9", "caf\xC3\xA9.js"},
  };
  for (const auto& c : cases) {
    auto r = check_macro_name(c.name);
    if (c.want) {
      // ASSERT ends the test here because the next line reads a value that only a successful
      // result holds; EXPECT lets the remaining cases run.
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), "Macro name must be a folder-relative JavaScript macro name");
    }
  }
}

}  // namespace
}  // namespace qel
