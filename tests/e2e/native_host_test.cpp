// The built program in native-messaging mode, driven through its standard input and output.
#include <gtest/gtest.h>

#include "tests/e2e/app_process.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

// Each argument list gets a process of its own, which must serve messages and then exit with 0
// once its input closes. The last list holds --run and a macro name, yet the extension origin
// after them still makes it a host.
TEST(NativeHost, EveryModeArgumentServesAndEndsWithZero) {
  TestDisplay::shared();
  for (std::vector<std::string> args : {std::vector<std::string>{"--native-host"},
                                        {"/x/manifest.json"},
                                        {"--parent-window=7"},
                                        {"--run", "m.d.js", "chrome-extension://abc/"}}) {
    AppProcess app(args);
    auto reply = app.call(R"({"id":7,"method":"get_version"})");
    ASSERT_TRUE(reply) << args.back();
    EXPECT_EQ(*reply, R"({"id":7,"result":"2.1.43"})");
    EXPECT_EQ(reply->size(), 26u);
    // Differs from the method above only in case, so this pins that names are matched exactly.
    auto unknown = app.call(R"({"id":8,"method":"Get_Version","params":[]})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, R"({"error":{"message":"Unknown method: Get_Version"},"id":8})");
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
  }
}

// A message longer than the host takes is answered (its id unread) and skipped; a body that then
// ends early ends the mode.
TEST(NativeHost, OversizeMessageIsAnsweredThenSkipped) {
  TestDisplay::shared();
  AppProcess app({"--native-host"});
  // The length prefix has its low byte first: 0x05000001 is 83886081. The explicit 4 keeps the
  // zero bytes, at which a plain literal would end. No body follows, so the answer must come from
  // the length alone.
  ASSERT_TRUE(app.write(std::string("\x01\x00\x00\x05", 4)));
  auto answer = app.read_frame(std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            R"({"error":{"message":"bad_request: a message of 83886081 bytes is longer than the )"
            R"(67108864 bytes (64 MiB) a host message may have"},"id":null})");
  // The announced body never comes. The host must end without a second answer.
  app.close_stdin();
  EXPECT_FALSE(app.read_frame(std::chrono::seconds(10)));
  EXPECT_EQ(app.wait(), 0);
}

TEST(NativeHost, BadInputEndsTheModeSilently) {
  TestDisplay::shared();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"zero length", std::string(4, '\0')},
      {"bad frame", frame("{oops")},
      {"truncated body", std::string("\x10\x00\x00\x00{}", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppProcess app({"--native-host"});
    ASSERT_TRUE(app.write(c.bytes));
    // Closed before reading, so that the host sees the end of input instead of waiting for the
    // rest of a truncated body.
    app.close_stdin();
    EXPECT_FALSE(app.read_frame(std::chrono::seconds(10)));
    EXPECT_EQ(app.wait(), 0);
  }
}

}  // namespace
}  // namespace qel::test
