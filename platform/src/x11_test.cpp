/*
 * Checks against a live display that a trapped error becomes a text and an untrapped one leaves
 * the process running, then that a failed open names the display it tried.
 */
#include <gtest/gtest.h>

#include "platform/x11.h"
#include "tests/support/test_display.h"

namespace qel::x11 {
namespace {

TEST(X11Connection, ErrorsBecomeTextsInsteadOfEndingTheProcess) {
  test::TestDisplay::shared();
  auto c = Connection::open();
  ASSERT_TRUE(c.ok()) << c.error();
  Display* d = c->get();
  {
    ErrorTrap trap(d);
    XMapWindow(d, 0x7ffffff0);  // no such window
    auto e = trap.check();
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->find("BadWindow"), std::string::npos) << *e;
  }
  {
    // The first trap's end removed the record, so its BadWindow cannot show up here.
    ErrorTrap trap(d);
    XSync(d, False);
    EXPECT_FALSE(trap.check().has_value());
  }
  // Errors outside a trap are dropped too.
  XMapWindow(d, 0x7ffffff0);
  XSync(d, False);
  auto shared_d = shared();
  ASSERT_TRUE(shared_d.ok());
  EXPECT_NE(*shared_d, nullptr);
}

TEST(X11Connection, OpenWithoutAServerIsAnError) {
  setenv("DISPLAY", ":987654", 1);
  auto c = Connection::open();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "XOpenDisplay: cannot open display ':987654'");
}

}  // namespace
}  // namespace qel::x11
