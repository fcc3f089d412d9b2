// The built program's threads share a few allocator heaps: a thread with a heap of its own keeps
// what it once held there, and a macro that reads the screen again and again from new threads (the
// text engines' readers, a run's calls) made the program grow round after round.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/app_process.h"
#include "tests/e2e/desk.h"
#include "tests/support/test_display.h"
#include "tests/support/xterm_showing.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The allocator's heaps besides the main one, as /proc/PID/maps shows them: the C library maps
// each as 64 MiB of address space aligned to 64 MiB, anonymous, the part in use readable and
// writable and the rest without access.
int allocator_heaps(pid_t pid) {
  constexpr uint64_t kHeapSpan = uint64_t(64) << 20;
  struct Map {
    uint64_t start, end;
    std::string perms;
    bool anonymous;
  };
  std::vector<Map> maps;
  std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string range, perms, offset, dev, inode, name;
    f >> range >> perms >> offset >> dev >> inode >> name;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    maps.push_back(Map{std::stoull(range.substr(0, dash), nullptr, 16),
                       std::stoull(range.substr(dash + 1), nullptr, 16), perms, name.empty()});
  }
  int heaps = 0;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Map& m = maps[i];
    if (!m.anonymous || m.start % kHeapSpan != 0 || m.perms.rfind("rw", 0) != 0) continue;
    uint64_t end = m.end;
    for (size_t j = i + 1; j < maps.size() && maps[j].start == end && maps[j].anonymous &&
                           maps[j].perms.rfind("---", 0) == 0;
         ++j)
      end = maps[j].end;
    if (end - m.start == kHeapSpan) ++heaps;
  }
  return heaps;
}

int thread_count(pid_t pid) {
  std::smatch m;
  const std::string status = file_text("/proc/" + std::to_string(pid) + "/status");
  return std::regex_search(status, m, std::regex("Threads:\\s+(\\d+)")) ? std::stoi(m[1]) : 0;
}

// Macros that read the screen in the ways that start threads of their own, three times over: the
// system engine's block readers, a text wait with both engines (its reading thread, the local
// engine's strip workers and OpenCV's pool), the colour and image finders, screenshots.
struct ReadingCase {
  const char* name;
  const char* body;
};
const ReadingCase kReadings[] = {
    {"whole-screen text readings", "qel.ocr.read({});"},
    {"text waits with both engines",
     "qel.ocr.findTexts('NoSuchWordHere', {scope: 'desktop', timeout: 2, required: false});"},
    {"colour and image searches and screenshots",
     "qel.findColors('#E11D48', {scope: 'desktop', timeout: 1, required: false});"
     "qel.shot.desktop('heaps.png');"
     "qel.findImage('heaps.png', {scope: 'desktop', timeout: 1, required: false});"},
};

// The bound: the two shared heaps, and the further 64 MiB pieces that a heap takes on as it grows.
constexpr int kMaxHeaps = 6;

TEST(MallocHeaps, TheProgramsThreadsShareAFewHeapsAfterEveryKindOfScreenReading) {
  setenv("QELVANE_OCR_MODELS", kInstalledOcrModels.c_str(), 1);
  for (const ReadingCase& c : kReadings) {
    SCOPED_TRACE(c.name);
    TestDisplay display({.width = 1920, .height = 1080, .window_manager = true});
    Desk desk;
    ASSERT_TRUE(desk.ok());
    // A terminal full of text on the left half: what the readings read.
    ChildProgram term =
        xterm_showing({"-geometry", "130x60+0+0", "-fa", "DejaVu Sans Mono", "-fs", "10"},
                      "ls -l /usr/bin | head -n 70");
    ASSERT_TRUE(wait_until([&] { return desk.has_client("XTerm"); }, 60s)) << "no xterm window";
    mark_machine_measured();
    const fs::path macro = display.home() / "heaps.d.js";
    std::ofstream(macro) << "for (var i = 0; i < 3; i++) {" << c.body
                         << "}\nqel.log('readings done');\n";
    ChildProgram app({app_binary(), "--run", macro.string()});
    const fs::path log = app_data_folder() / "log.txt";
    ASSERT_TRUE(wait_until(
        [&] {
          return std::regex_search(file_text(log), std::regex("heaps\\.d\\.js (completed|failed)"));
        },
        180s))
        << file_text(log);
    const std::string text = file_text(log);
    EXPECT_NE(text.find("readings done"), std::string::npos) << text;
    EXPECT_NE(text.find("heaps.d.js completed"), std::string::npos) << text;
    // Many more threads than heaps, so that heaps of their own would show. The program's pools
    // are as wide as the cores it may use: on two cores it runs 15 or 16 threads, on eight more.
    EXPECT_GT(thread_count(app.pid()), 2 * kMaxHeaps);
    EXPECT_LE(allocator_heaps(app.pid()), kMaxHeaps);
  }
}

}  // namespace
}  // namespace qel::test
