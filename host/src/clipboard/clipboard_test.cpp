/*
 * Runs the clipboard methods against a real X display, with xclip or a bare Xlib window as the
 * other client, and against a fake clipboard for outcomes that are hard to provoke. The X tests
 * share one display and its clipboard, so each puts its own content there before relying on it,
 * and changes of owner are detected by the sequence number moving. Two tests build clipboards
 * directly to end an owner or its server while the other side is still there. The last test needs
 * no display: it hands the dispatcher a context that points to the fake.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard_internal.h"
#include "host/image.h"
#include "host/modules.h"
#include "platform/clipboard.h"
#include "platform/folders.h"
#include "tests/support/test_display.h"
#include "tests/support/child_program.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::TestDisplay;

// What `xclip -o` reads from the clipboard (another client of the same display).
std::string xclip_out(const std::string& target = "") {
  // With no target the -t option is left out and xclip picks its default; the tests use both
  // forms.
  std::string cmd = "xclip -selection clipboard -o" + (target.empty() ? "" : " -t " + target);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The tests compare these counts only for being equal or different, so they do not depend on how
// far one change moves the number.
uint32_t sequence() {
  return clipboard_dispatch("get_clipboard_sequence", nullptr)->get<uint32_t>();
}

// xclip serving a file in the foreground until it is stopped; constructed once it owns the
// clipboard (the sequence number moved).
class XclipServer {
 public:
  XclipServer(const fs::path& file, const std::string& target = "") {
    // Read before xclip starts; read afterwards, the count could already include the change and
    // the wait below would see no difference.
    uint32_t before = sequence();
    std::vector<std::string> argv = {"xclip",     "-quiet", "-selection",
                                     "clipboard", "-i",     file.string()};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    child_ = test::ChildProgram(argv, test::Ending::kAskFirst);
    // Stays false if the wait gives up, so a test asserts owns() before it trusts what it reads.
    owns_ = test::wait_until([&] { return sequence() != before; });
  }
  bool owns() const { return owns_; }

 private:
  test::ChildProgram child_;
  bool owns_ = false;
};

fs::path write_temp(const std::string& name, const std::string& bytes) {
  fs::path p = TestDisplay::shared().home() / name;
  // The temporary stream is closed at the end of this statement, so the content is complete before
  // another process opens the file. Binary mode and the string's own length keep zero bytes
  // intact.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

std::string big_text(size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size()) + " \u00e9\U0001F600\n";
  return s;
}

TEST(ClipboardX11, TextRoundTripsWithAnotherClientAndCountsChanges) {
  // Called for its effect: the display has to be set up before the first clipboard call.
  TestDisplay::shared();
  // Has to come before this test's first write, as it expects a clipboard that has no owner.
  EXPECT_EQ(*clipboard_dispatch("read_clipboard_text", nullptr), "");  // nobody owns it

  const std::string text = "caf\u00e9 \U0001F600 \"quoted\"\ttab";
  uint32_t s0 = sequence();
  ASSERT_EQ(*clipboard_dispatch("write_clipboard_text", {{"text", text}}), true);
  uint32_t s1 = sequence();
  EXPECT_NE(s1, s0);
  EXPECT_EQ(xclip_out(), text);
  EXPECT_EQ(xclip_out("UTF8_STRING"), text);
  EXPECT_EQ(*clipboard_dispatch("read_clipboard_text", nullptr), text);
  // Read a second time to show that the first read did not use up the text.
  EXPECT_EQ(*clipboard_dispatch("read_clipboard_text", nullptr), text);
  EXPECT_EQ(sequence(), s1);  // reads change nothing

  // Large text goes through INCR in both directions.
  const std::string large = big_text(1 << 20);
  ASSERT_EQ(*clipboard_dispatch("write_clipboard_text", {{"text", large}}), true);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of a mebibyte each.
  EXPECT_TRUE(xclip_out() == large);
  EXPECT_TRUE(clipboard_dispatch("read_clipboard_text", nullptr)->get<std::string>() == large);

  {
    // The added "other" makes this text differ from the one written above, so an answer that still
    // came from the old owner would fail.
    XclipServer other(write_temp("large.txt", large + "other"));
    ASSERT_TRUE(other.owns());
    EXPECT_TRUE(clipboard_dispatch("read_clipboard_text", nullptr)->get<std::string>() ==
                large + "other");
  }
  {
    // The length of 10 is given because a plain literal would end at the zero: two letters, the
    // zero, "cd", a space and four bytes of emoji. The read must stop at "ab".
    XclipServer other(write_temp("small.txt", std::string("ab\0cd \U0001F600", 10)));
    ASSERT_TRUE(other.owns());
    EXPECT_EQ(*clipboard_dispatch("read_clipboard_text", nullptr), "ab");
  }
  // Without text or with a non-string one: an empty text is put on the clipboard.
  for (const Json& params : {Json::object(), Json{{"text", 5}}, Json()}) {
    SCOPED_TRACE(params.dump());
    // Taken anew in each round: from the second on, the clipboard already holds an empty text, and
    // writing another must still move the count.
    uint32_t before = sequence();
    ASSERT_EQ(*clipboard_dispatch("write_clipboard_text", params), true);
    EXPECT_NE(sequence(), before);
    EXPECT_EQ(*clipboard_dispatch("read_clipboard_text", nullptr), "");
  }
}

// Pixels with every alpha value, some fully transparent.
std::vector<uint8_t> test_rgba(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  // The values wrap at 256. Every third pixel gets alpha 0 and the others the low byte of their
  // index, so pixel 1 has 1, pixel 3 has 0 and pixel 257 has 1 again. The third colour byte
  // changes once per row, by 40, which makes swapped rows visible.
  for (uint32_t i = 0; i < w * h; ++i) {
    px[i * 4] = static_cast<uint8_t>(i * 7);
    px[i * 4 + 1] = static_cast<uint8_t>(i * 13 + 5);
    px[i * 4 + 2] = static_cast<uint8_t>(i / w * 40);
    px[i * 4 + 3] = static_cast<uint8_t>(i % 3 == 0 ? 0 : i);
  }
  return px;
}

TEST(ClipboardX11, SavesAnImageServedByAnotherClientAsPngAndBmp) {
  auto& disp = TestDisplay::shared();
  constexpr uint32_t w = 37, h = 21;  // odd sizes: BMP rows carry padding
  auto rgba = test_rgba(w, h);
  auto png = encode_png(rgba.data(), w, h, PngColor::kRgba, std::nullopt);
  ASSERT_TRUE(png.ok());
  // The saved files are compared with this decoded picture, not with the RGBA input, because
  // decoding leaves three bytes per pixel and no alpha.
  auto source = decode_picture(png->data(), png->size());
  ASSERT_TRUE(source.ok());

  // Text only on the clipboard: no image, whatever the path.
  ASSERT_EQ(*clipboard_dispatch("write_clipboard_text", {{"text", "not a picture"}}), true);
  auto none =
      clipboard_dispatch("read_clipboard_image", {{"path", (disp.home() / "x.txt").string()}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no_image: the clipboard does not contain an image");

  XclipServer other(write_temp("in.png", std::string(png->begin(), png->end())), "image/png");
  ASSERT_TRUE(other.owns());
  // Covers a plain name, an upper-case extension, which must still select BMP, and apng, which is
  // saved as PNG.
  for (const char* name : {"out.png", "OUT.BMP", "x.apng"}) {
    SCOPED_TRACE(name);
    fs::path out = disp.home() / name;
    auto r = clipboard_dispatch("read_clipboard_image", {{"path", out.string()}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, out.string());
    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 2u);
    // The first two bytes tell the formats apart, so a PNG saved under the BMP name would fail
    // even though it decodes to the same pixels.
    EXPECT_EQ(bytes.substr(0, 2), std::string(name).ends_with("BMP") ? "BM" : "\x89P");
    auto saved = decode_picture(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->width, w);
    EXPECT_EQ(saved->height, h);
    // Both formats are lossless, so the pixels must match exactly; for BMP this also checks the
    // row order, the padding and the blue-first byte order.
    EXPECT_TRUE(saved->pixels == source->pixels);
    if (!std::string(name).ends_with("BMP")) {
      auto info = read_png_info(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ASSERT_TRUE(info.ok());
      EXPECT_EQ(info->color_type, 6);  // RGBA, every alpha 255 (written so)
    }
  }

  // Without a path: the fixed name in this user's private folder.
  auto def = clipboard_dispatch("read_clipboard_image", Json::object());
  ASSERT_TRUE(def.ok()) << def.error();
  auto dir = platform::private_temp_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*def, (*dir / "qelvane_clipboard_image.png").string());
  EXPECT_TRUE(fs::exists(def->get<std::string>()));

  // Names that give no format fail before any file is touched.
  for (const std::string& path :
       {(disp.home() / "a.txt").string(), (disp.home() / "a.jpg").string(),
        (disp.home() / ".png").string(), std::string()}) {
    // The cases are two extensions that are not supported, a name whose only dot comes first, and
    // an empty path, which is not replaced by the default name.
    SCOPED_TRACE(path);
    auto r = clipboard_dispatch("read_clipboard_image", {{"path", path}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("clipboard_read_failed: saving PNG failed: ")) << r.error();
    if (!path.empty()) {
      EXPECT_FALSE(fs::exists(path));
    }
  }
  // The extension is valid, so the call gets as far as writing and fails there because the folder
  // does not exist; the text is the one for ENOENT.
  auto missing_dir =
      clipboard_dispatch("read_clipboard_image", {{"path", (disp.home() / "no/dir.png").string()}});
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error(),
            "clipboard_read_failed: saving PNG failed: No such file or directory (os error 2)");
}

TEST(ClipboardX11, AnOwnerThatNeverAnswersReadsAsBusy) {
  TestDisplay::shared();
  // A client that takes the clipboard and then never reads its events.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  uint32_t before = sequence();
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  // Waits until the server has handled the requests; without it they could still sit in Xlib's
  // buffer when the count is read.
  XSync(d, False);
  EXPECT_NE(sequence(), before);

  auto text = clipboard_dispatch("read_clipboard_text", nullptr);
  ASSERT_FALSE(text.ok());
  // The text method passes on the clipboard's own detail, here with the time limit, while the
  // picture method answers busy with a fixed sentence.
  EXPECT_EQ(text.error(),
            "clipboard_busy: XConvertSelection: the clipboard owner did not answer within 1000 ms");
  // The folder does not exist, but the busy answer comes before anything is written, so the path
  // plays no part.
  auto image = clipboard_dispatch("read_clipboard_image", {{"path", "/nonexistent/x.png"}});
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "clipboard_busy: another application holds the clipboard");

  // When the owner goes, the clipboard is empty and the count moves.
  uint32_t owned = sequence();
  // Closing the connection destroys the client's window, and the server then leaves the selection
  // without an owner. The news reaches the other side later, hence the wait.
  XCloseDisplay(d);
  EXPECT_TRUE(test::wait_until([&] { return sequence() != owned; }));
  EXPECT_EQ(*clipboard_dispatch("read_clipboard_text", nullptr), "");
}

TEST(ClipboardX11, ADestroyedOwnerLeavesTheClipboardWithoutAnOwner) {
  TestDisplay::shared();
  // Sent whole, and in chunks (INCR) to a reader that asks for more.
  const std::string texts[] = {"gone with its owner \u00e9", big_text(700 * 1024)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    // Two separate clipboards, so that the watcher outlives the owner and can report what is left
    // after it.
    auto watcher = platform::make_x11_clipboard();
    auto owner = platform::make_x11_clipboard();
    ASSERT_TRUE(owner->write_text(text).ok());
    const platform::ClipboardData served = watcher->read_text();
    ASSERT_EQ(served.status, platform::ClipboardData::kOk) << served.detail;
    EXPECT_EQ(served.data, text);
    EXPECT_EQ(xclip_out(), text);

    // Taken while the owner still exists; the reset on the next line is the change the wait looks
    // for.
    const uint32_t owned = *watcher->sequence();
    owner.reset();
    ASSERT_TRUE(test::wait_until([&] { return *watcher->sequence() != owned; }));
    const platform::ClipboardData after = watcher->read_text();
    // The clipboard itself reports absence as a status of its own; the handler below turns the
    // same state into an empty text.
    EXPECT_EQ(after.status, platform::ClipboardData::kAbsent) << after.detail;
    EXPECT_EQ(xclip_out(), "");
    EXPECT_EQ(*clipboard_dispatch("read_clipboard_text", nullptr), "");
  }
}

// The variables a TestDisplay sets, put back when it goes.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (const char* name : kNames) {
      const char* v = getenv(name);
      // Copies the value, since the pointer from getenv may not survive a later setenv. An unset
      // variable is kept as nullopt, so that it is unset again and not left as an empty string.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }

 private:
  static constexpr const char* kNames[] = {"DISPLAY",       "HOME",           "XDG_CONFIG_HOME",
                                           "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                           "TMPDIR"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(ClipboardX11, AnOwnerWhoseServerEndedRefusesWritesAndIsDestroyed) {
  TestDisplay::shared();
  std::unique_ptr<platform::Clipboard> clip;
  {
    // Declared before the display, so it is destroyed after it: the old variables come back once
    // the display is gone, and the later tests find the shared one again.
    SavedEnvironment env;
    TestDisplay own;
    clip = platform::make_x11_clipboard();  // on `own`: its connection opens with the first write
    ASSERT_TRUE(clip->write_text("on a server that ends").ok());
  }  // the server ends here
  // Repeated because the loss may not show on the first write; the wait ends only when a write
  // fails with exactly this text.
  ASSERT_TRUE(test::wait_until([&] {
    const VoidResult r = clip->write_text("after the end");
    return !r.ok() && r.error() == "XPending: the connection to the X server was lost";
  }));
  EXPECT_FALSE(clip->sequence().ok());

  // Destroyed on a thread of its own, so that an owner thread that never ends fails the test
  // instead of hanging it.
  std::promise<void> ended;
  std::future<void> gone = ended.get_future();
  // The clipboard moves into the thread, so its destructor runs there. The lambda is mutable
  // because both captures are changed, and the promise is set after the reset, so the future
  // becomes ready only when the destruction has finished.
  std::thread destroyer([c = std::move(clip), e = std::move(ended)]() mutable {
    c.reset();
    e.set_value();
  });
  const bool in_time = gone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // A thread that is still joinable when its object is destroyed ends the whole program, so it is
  // detached when the time runs out, and the test can report the failure.
  if (in_time)
    destroyer.join();
  else
    destroyer.detach();
  EXPECT_TRUE(in_time) << "the owner thread did not end";
}

// A clipboard that answers what it is told to.
class FakeClipboard : public platform::Clipboard {
 public:
  platform::ClipboardData text, png;
  std::string write_error;
  Result<uint32_t> sequence() override { return 7u; }
  platform::ClipboardData read_text() override { return text; }
  platform::ClipboardData read_png() override { return png; }
  VoidResult write_text(std::string) override {
    if (write_error.empty()) return ok_status();
    return error(write_error);
  }
};

TEST(ClipboardHandler, MapsOutcomesToItsTexts) {
  FakeClipboard clip;
  clip.text = {platform::ClipboardData::kFailed, "", "XGetWindowProperty: BadAlloc"};
  // The status is kOk although the bytes are no picture, so the call gets past the status check
  // and fails in decoding.
  clip.png = {platform::ClipboardData::kOk, "not a png", ""};
  clip.write_error = "XSetSelectionOwner: the X server did not make this program the owner";
  HostContext ctx;
  // The context holds a pointer, so the changes made to clip further down are seen by the later
  // calls.
  ctx.clipboard = &clip;
  struct Case {
    const char* method;
    Json params;
    const char* text;
  } cases[] = {
      {"read_clipboard_text", nullptr, "clipboard_read_failed: XGetWindowProperty: BadAlloc"},
      {"write_clipboard_text",
       {{"text", "x"}},
       "clipboard_write_failed: XSetSelectionOwner: the X server did not make this program the "
       "owner"},
      {"read_clipboard_image",
       {{"path", "/tmp/x.png"}},
       "clipboard_read_failed: decoding the clipboard's image/png failed: unknown image format"},
      {"Read_clipboard_text", nullptr, "Unknown method: Read_clipboard_text"},
  };
  // Each case must fail with its exact text. The last one differs from a real method only in its
  // capital R, which shows that names are matched by case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = clipboard_dispatch_with(c.method, c.params, ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_EQ(*clipboard_dispatch_with("get_clipboard_sequence", nullptr, ctx), 7u);
  // A successful read of zero bytes must answer no_image, not the decoding error from the case
  // above.
  clip.png = {platform::ClipboardData::kOk, "", ""};
  EXPECT_EQ(clipboard_dispatch_with("read_clipboard_image", nullptr, ctx).error(),
            "no_image: the clipboard bitmap is empty");
  // The byte 0xFF can never occur in UTF-8, so it alone is replaced by one U+FFFD and the text
  // around it stays.
  clip.text = {platform::ClipboardData::kOk, "bad \xFF utf8", ""};
  EXPECT_EQ(*clipboard_dispatch_with("read_clipboard_text", nullptr, ctx), "bad \uFFFD utf8");
}

}  // namespace
}  // namespace qel
