/*
 * Runs the native messaging loop over a pair of pipes and checks the bytes it answers. The frame
 * builders make well-formed or deliberately broken input, `serve` passes it through the real loop
 * and splits the output back into bodies, and the tests compare those bodies, their size or their
 * number. No state outlives a `serve` call, since it opens its own pipes and threads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"

namespace qel {
namespace {

std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return f + body;
}

// A length with no body behind it, for input whose announced size and real size differ.
std::string frame_len(uint32_t n) {
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return f;
}

// Feeds `input` to the loop and answers the bodies of the frames it wrote.
std::vector<std::string> serve(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // A pipe holds a limited amount, so input and output each get a thread; writing a 64 MiB body
  // before the loop starts reading would block forever.
  std::thread writer([&] {
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
  });
  std::string raw;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  });
  serve_native_messaging(in[0], out[1]);
  // The reader sees end of file only once this end is closed, so the close must come before its
  // join.
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  close(out[0]);
  std::vector<std::string> bodies;
  size_t pos = 0;
  while (pos + 4 <= raw.size()) {
    uint32_t n = 0;
    // The cast to unsigned char keeps a byte such as 0x9a from being sign-extended to 0xffffff9a
    // where char is signed.
    for (int i = 0; i < 4; ++i) n |= uint32_t(static_cast<unsigned char>(raw[pos + i])) << (8 * i);
    bodies.push_back(raw.substr(pos + 4, n));
    pos += 4 + n;
  }
  // Fails on a partial header left over, and on a short last body, where `pos` runs past the end.
  EXPECT_EQ(pos, raw.size());
  return bodies;
}

// Replies are compared as text, so key order counts: an id sent as z, a comes back as a, z. A
// request that is no object, or a method that is no string, dispatches an empty name.
TEST(NativeMessaging, Replies) {
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {R"({"id":7,"method":"get_version","params":{}})", R"({"id":7,"result":"2.1.43"})"},
      {R"({"method":"get_version"})", R"({"id":null,"result":"2.1.43"})"},
      {R"({"id":"a","method":"get_version"})", R"({"id":"a","result":"2.1.43"})"},
      {R"({"id":{"z":1,"a":[2]},"method":"get_version"})",
       R"({"id":{"a":[2],"z":1},"result":"2.1.43"})"},
      {R"({"id":1,"method":5})", R"({"error":{"message":"Unknown method: "},"id":1})"},
      {"42", R"({"error":{"message":"Unknown method: "},"id":null})"},
      {R"({"id":2,"method":"no_such"})",
       R"({"error":{"message":"Unknown method: no_such"},"id":2})"},
      {"{\"id\":3,\"method\":\"get_version\"} \n", R"({"id":3,"result":"2.1.43"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto bodies = serve(frame(c.request));
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], c.reply);
  }
}

TEST(NativeMessaging, VersionReplyIs26Bytes) {
  auto bodies = serve(frame(R"({"id":7,"method":"get_version"})"));
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].size(), 26u);
}

// A valid frame after the broken one would add a reply if the loop went on, so the count shows
// that it stopped.
TEST(NativeMessaging, SilentEnds) {
  std::string ok = frame(R"({"id":1,"method":"get_version"})");
  struct Case {
    const char* what;
    std::string input;
    size_t replies;
  } cases[] = {
      {"end of input", ok + ok, 2},
      {"zero length", ok + frame_len(0) + ok, 1},
      {"short length", ok + std::string("\x05\x00", 2), 1},
      {"short body", ok + frame_len(100) + "{\"id\":1}", 1},
      {"bad json", ok + frame("{\"id\":") + ok, 1},
      {"trailing garbage", ok + frame(R"({"id":1,"method":"get_version"} x)") + ok, 1},
      {"too deep", frame(std::string(200, '[') + std::string(200, ']')) + ok, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(serve(c.input).size(), c.replies);
  }
}

// A message longer than the host takes is answered with an error (its id unread, so null) and
// skipped whole; the message after it is answered as usual. A body cut short ends the mode.
TEST(NativeMessaging, OversizeMessagesAreAnsweredAndSkipped) {
  const std::string ok = frame(R"({"id":1,"method":"get_version"})");
  const std::string version = R"({"id":1,"result":"2.1.43"})";
  auto refusal = [](uint32_t n) {
    return R"({"error":{"message":"bad_request: a message of )" + std::to_string(n) +
           R"( bytes is longer than the 67108864 bytes (64 MiB) a host message may have"},"id":null})";
  };
  // The limit itself is accepted, so 67108865 is the smallest refused length. In the cut-short
  // case the following frame is swallowed as part of the skipped body and gets no reply.
  const uint32_t over = 64u * 1024 * 1024 + 1;
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> replies;
  } cases[] = {
      {"one byte over, then a message",
       ok + frame_len(over) + std::string(over, '{') + ok,
       {version, refusal(over), version}},
      {"one byte over, cut short", ok + frame_len(over) + ok, {version, refusal(over)}},
      {"4 GiB announced, nothing after", frame_len(0xffffffffu), {refusal(0xffffffffu)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(serve(c.input), c.replies);
  }
}

}  // namespace
}  // namespace qel
