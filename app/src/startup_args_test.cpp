#include "startup_args.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(StartupArgs, NativeHostSelection) {
  struct Case {
    std::vector<std::string> args;
    bool native;
  } cases[] = {
      {{}, false},
      {{"--native-host"}, true},
      {{"--run", "macro.d.js", "--native-host"}, true},
      {{"/home/u/.config/chromium/NativeMessagingHosts/com.qelvane.json"}, true},
      {{"--parent-window=0"}, true},
      {{"--parent-window", "1234"}, true},
      {{"chrome-extension://abcdefghijklmnop/"}, true},
      {{"CHROME-EXTENSION://abcdefghijklmnop/"}, false},
      {{"--native-host "}, false},
      {{"--Native-Host"}, false},
      {{"manifest.JSON"}, false},
      {{"--selftest", "--targets"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(wants_native_host(c.args), c.native) << joined;
  }
}

}  // namespace
}  // namespace qel
