// Paths that name no regular file, given to the built program or found by it: a FIFO (with and
// without a peer on its other end), a device that never ends, a link to one. Each is refused with
// an answer, at once, and the program goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "host/json.h"
#include "tests/e2e/app_process.h"
#include "tests/support/ports.h"
#include "tests/support/test_display.h"
#include "tests/support/temp_folder.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of FIFOs and links for one test, removed afterwards.
class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override { TestDisplay::shared(); }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
  }
  fs::path fifo(const char* name) {
    fs::path p = dir_ / name;
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  // A FIFO with a reader and a writer held open by the test: opening it does not block, and its
  // reads never end while nothing is written.
  fs::path held_fifo(const char* name) {
    fs::path p = fifo(name);
    int r = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(r, 0);
    EXPECT_GE(w, 0);
    held_.push_back(r);
    held_.push_back(w);
    return p;
  }
  fs::path link_to(const char* name, const fs::path& target) {
    fs::path p = dir_ / name;
    fs::create_symlink(target, p);
    return p;
  }
  qel::test::TempFolder dir_folder_{"qel-special"};
  fs::path dir_ = dir_folder_.path();
  std::vector<int> held_;
};

// Images to read and captures to write, by a path to a special file: each call answers its error
// at once (the timeout of each reply bounds it), and the host answers the next call.
TEST_F(SpecialFiles, HostRefusesSpecialFilesAsImagesAndCaptureTargets) {
  AppProcess app({"--native-host"});
  struct Case {
    const char* method;
    fs::path path;
    std::string want;  // the start of the error
  };
  const Case cases[] = {
      {"ocr_image", "/dev/zero", "read_failed: /dev/zero: not a regular file (a character device)"},
      {"ocr_image", link_to("zero-link.png", "/dev/zero"), "read_failed: "},
      {"ocr_image", fifo("lonely.png"), "read_failed: "},
      {"ocr_image", held_fifo("held.png"), "read_failed: "},
      {"capture_desktop", fifo("shot.png"), "save_failed: not a regular file (a FIFO)"},
      {"capture_desktop", held_fifo("read-shot.png"), "save_failed: not a regular file (a FIFO)"},
      {"capture_desktop", link_to("shot-link.png", dir_ / "lonely.png"),
       "save_failed: not a regular file (a FIFO)"},
      {"capture_desktop", "/dev/null", "save_failed: not a regular file (a character device)"},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path.string());
    auto reply = app.read_frame(1ms);  // nothing stray is waiting
    EXPECT_FALSE(reply);
    ASSERT_TRUE(app.write(frame(json_text(
        Json{{"id", id}, {"method", c.method}, {"params", {{"path", c.path.string()}}}}))));
    auto answer = app.read_frame(10s);
    ASSERT_TRUE(answer) << "no answer within 10 s";
    auto parsed = parse_json(*answer);
    ASSERT_TRUE(parsed) << *answer;
    EXPECT_EQ((*parsed)["id"], id);
    ASSERT_TRUE(parsed->contains("error")) << *answer;
    EXPECT_TRUE((*parsed)["error"].value("message", "").starts_with(c.want)) << *answer;
    ++id;
  }
  // A regular file still works both ways.
  const fs::path shot = dir_ / "real.png";
  Json saved = host_request(app, id++, "capture_desktop", {{"path", shot.string()}});
  EXPECT_TRUE(fs::is_regular_file(shot)) << saved;
  EXPECT_GT(fs::file_size(shot), 100u);
  ASSERT_TRUE(app.write(frame(json_text(
      Json{{"id", id}, {"method", "ocr_image"}, {"params", {{"path", shot.string()}}}}))));
  auto read = app.read_frame(60s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->find("read_failed"), std::string::npos) << *read;
  // The FIFOs were never written: their readers find nothing.
  char byte;
  EXPECT_LT(::read(held_[2], &byte, 1), 1);
  app.close_stdin();
  EXPECT_EQ(app.wait(), 0);
}

// user-dirs.dirs is found, not given: a FIFO there (nobody writes it) or a link to /dev/zero must
// neither hold the start nor fill the memory; the program answers its first call.
TEST_F(SpecialFiles, StartUpGoesOnPastASpecialUserDirsFile) {
  const fs::path config = std::getenv("XDG_CONFIG_HOME");
  fs::create_directories(config);
  const fs::path file = config / "user-dirs.dirs";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
      {"a FIFO held open",
       [&] {
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         held_.push_back(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         held_.push_back(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(file, ec);
    c.make();
    AppProcess app({"--native-host"});
    Json paths = host_request(app, 1, "get_settings_paths", Json::object());
    EXPECT_TRUE(paths["result"].is_object()) << paths;
    // The desktop folder is read from that file; without a readable one it is HOME/Desktop.
    Json folder = host_request(app, 2, "get_special_folder_path", {{"folder", 1}});
    EXPECT_EQ(folder["result"], (fs::path(std::getenv("HOME")) / "Desktop").string()) << folder;
    app.close_stdin();
    EXPECT_EQ(app.wait(), 0);
  }
  // The window's start reads it too, before its first log line.
  std::error_code rm;
  fs::remove(file, rm);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  mark_machine_measured();
  const uint16_t port = free_loopback_port();
  const fs::path app_home = fs::path(std::getenv("HOME")) / "Desktop" / "qelvane";
  fs::create_directories(app_home);
  std::ofstream(app_home / "settings.json") << "{\"mcpBridgePort\": " << (port - 1) << "}";
  const size_t from = app_log_text().size();
  AppProcess window({});
  const bool logged = wait_until(
      [&] {
        const std::string log = app_log_text();
        return log.size() > from &&
               log.find("extension endpoint listening on ws://127.0.0.1:" + std::to_string(port),
                        from) != std::string::npos;
      },
      60s);
  EXPECT_TRUE(logged) << app_log_text().substr(std::min(from, app_log_text().size()));
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace
}  // namespace qel::test
