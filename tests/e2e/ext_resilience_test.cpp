// The built program under load and after a hard stop: a flood of peers that never say hello
// under the usual limit of 1,024 open files, a restart behind connections in TIME_WAIT, and the
// temporary files a killed writer leaves behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/json.h"
#include "net/ws_stream.h"
#include "tests/e2e/app_process.h"
#include "tests/e2e/ext_peer.h"
#include "tests/support/ports.h"
#include "tests/support/test_display.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path home() { return fs::path(std::getenv("HOME")); }
fs::path home_folder() { return home() / "Desktop" / "qelvane"; }

// What log.txt gained since it held `from` bytes.
std::string log_since(size_t from) {
  std::string all = app_log_text();
  return all.size() > from ? all.substr(from) : std::string();
}

// The program with this limit of open files, soft and hard, so that it cannot raise it.
pid_t spawn_with_file_limit(rlim_t files) {
  use_free_ports();
  pid_t pid = fork();
  if (pid != 0) return pid;
  struct rlimit lim {
    files, files
  };
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
  execl(app_binary(), app_binary(), static_cast<char*>(nullptr));
  _exit(127);
}

// A link port for this test, written into the settings with the MCP token.
uint16_t prepare_link() {
  TestDisplay::shared({.window_manager = true});
  const uint16_t port = free_app_ports().link;
  fs::create_directories(home_folder());
  std::ofstream(home_folder() / "settings.json") << "{\"mcpBridgePort\": " << (port - 1) << "}";
  std::ofstream(home() / ".qelvane_mcp_token") << "e2e-token\n";
  mark_machine_measured();
  return port;
}

std::string listening_line(uint16_t port) {
  return "extension endpoint listening on ws://127.0.0.1:" + std::to_string(port) + "/";
}

// An admitted extension connection, tried again while places are taken (bounded).
std::unique_ptr<WsStream> admitted_extension(uint16_t port, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ws = WsStream::connect("127.0.0.1", port, "/", "e2e", 5s);
    if (ws &&
        (*ws)
            ->write_text(json_text(Json{{"type", "hello"},
                                        {"client", "qelvane-extension"},
                                        {"token", "e2e-token"},
                                        {"browser", "Chrome"},
                                        {"version", "9"}}))
            .ok() &&
        next_of(**ws, "hello_ok", 5s)) {
      return std::move(*ws);
    }
    std::this_thread::sleep_for(100ms);  // a place among the waiting connections comes free
  }
  return nullptr;
}

// Under the usual limit of 1,024 open files a flood of peers that never say hello (each held
// for 5 s with a thread and four descriptors) used to take every descriptor, and the next macro
// run ended the process. Now the flood is refused at accept and the program goes on.
TEST(ExtResilience, FloodOfSilentPeersUnderTheUsualFileLimitLeavesRunsAndTheExtension) {
  const uint16_t port = prepare_link();
  ASSERT_GT(port, 1025);
  const size_t log_from = app_log_text().size();
  ChildProgram app = ChildProgram::adopt(spawn_with_file_limit(1024));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(wait_until(
      [&] { return log_since(log_from).find(listening_line(port)) != std::string::npos; }, 30s))
      << log_since(log_from);

  // More connections at once than once took every descriptor (251), each held open by this side.
  std::mutex mu;
  std::vector<std::unique_ptr<WsStream>> silent;
  int refused = 0;
  const auto flood_began = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> flooders;
    for (int t = 0; t < 30; ++t) {
      flooders.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto ws = WsStream::connect("127.0.0.1", port, "/", "silent", 5s);
          std::lock_guard lk(mu);
          if (ws) {
            silent.push_back(std::move(*ws));
          } else {
            ++refused;
          }
        }
      });
    }
    for (auto& f : flooders) f.join();
  }
  ASSERT_TRUE(!app.ended()) << log_since(log_from);
  EXPECT_GT(refused, 0);
  // 16 wait at once, each at most about 5 s: more get in only as earlier ones are sent away.
  const auto flood_secs = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - flood_began)
                              .count();
  EXPECT_LE(silent.size(), 16u * size_t(flood_secs / 5 + 2));

  auto ext = admitted_extension(port, 30s);
  ASSERT_TRUE(ext) << log_since(log_from);
  // A macro run while the flood's connections are still open on this side.
  std::optional<Json> done;
  for (int attempt = 0; attempt < 20 && !done && !app.ended(); ++attempt) {
    ASSERT_TRUE(ext->write_text(json_text(Json{{"type", "run_script"},
                                               {"id", attempt},
                                               {"name", "flood"},
                                               {"script", "qel.log('after the flood ' + 6 * 7);"}}))
                    .ok());
    done = next_of(*ext, "run_done", 3s);
  }
  ASSERT_TRUE(done) << log_since(log_from);
  EXPECT_EQ((*done)["ok"], true) << *done;
  const std::string log = log_since(log_from);
  EXPECT_NE(log.find("after the flood 42"), std::string::npos);
  EXPECT_NE(log.find("extension endpoint: connection refused: 16 connections are still waiting for "
                     "their hello"),
            std::string::npos);
  EXPECT_TRUE(!app.ended());
  ext->close();
  app.end();
}

// TIME_WAIT entries of the listening port (/proc/net/tcp: local address, state 06).
int time_wait_entries(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    n += local.ends_with(wanted) && state == "06";
  }
  return n;
}

// Reads until the program closes the link; false when it is still open after `timeout`.
bool closed_by_program(WsStream& ws, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = ws.read_for(100ms);
    if (!r || (r->has_value() && (*r)->kind == WsMessage::kClose)) return true;
  }
  return false;
}

// A program killed with connections it had closed behind it listens again at once on restart,
// instead of failing with "Address already in use" until TIME_WAIT is over (about a minute).
TEST(ExtResilience, RestartAfterKillListensAgainOverTimeWait) {
  const uint16_t port = prepare_link();
  ASSERT_GT(port, 1025);
  size_t log_from = app_log_text().size();
  ChildProgram app = ChildProgram::adopt(spawn_app({}));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(wait_until(
      [&] { return log_since(log_from).find(listening_line(port)) != std::string::npos; }, 30s))
      << log_since(log_from);

  // A peer the program sends away: the program closes the connection first, so TIME_WAIT is on
  // the program's side of its own port.
  for (int i = 0; i < 3; ++i) {
    auto ws = WsStream::connect("127.0.0.1", port, "/", "refused", 5s);
    ASSERT_TRUE(ws) << ws.error();
    ASSERT_TRUE((*ws)->write_text(R"({"type":"hello","token":"wrong"})").ok());
    EXPECT_TRUE(closed_by_program(**ws, 10s));
  }
  ASSERT_TRUE(wait_until([&] { return time_wait_entries(port) > 0; }, 10s))
      << "no closed connection in TIME_WAIT on port " << port;

  app.end();
  log_from = app_log_text().size();
  app = ChildProgram::adopt(spawn_app({}));
  ASSERT_TRUE(app.started());
  EXPECT_TRUE(wait_until(
      [&] { return log_since(log_from).find(listening_line(port)) != std::string::npos; }, 30s))
      << log_since(log_from);
  EXPECT_GT(time_wait_entries(port), 0) << "the restart must have met the TIME_WAIT entries";
  EXPECT_EQ(log_since(log_from).find("cannot listen on port"), std::string::npos)
      << log_since(log_from);
  auto ext = admitted_extension(port, 10s);
  EXPECT_TRUE(ext);
  if (ext) ext->close();
  app.end();
}

// Temporary files a writer killed between write and rename left in the home folder are removed
// at start when no live writer can hold them; everything else stays.
TEST(ExtResilience, StartRemovesStaleTemporariesOfItsOwnFilesOnly) {
  const uint16_t port = prepare_link();
  // A process id that is surely gone: a child that has ended and was reaped.
  pid_t gone = spawn({"true"});
  ASSERT_GT(gone, 0);
  wait_exit(gone);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool old;  // last written an hour ago
    bool stays;
  };
  const Case cases[] = {
      {".settings.json." + dead + ".aB3dE9", false, false},  // its writer is gone
      {".keys.json." + dead + ".Zz0Zz0", false, false},
      {".settings.json.q1W2e3", true, false},               // an earlier build's name, old
      {".settings.json.r4T5y6", false, true},               // an earlier build's name, fresh
      {".settings.json." + live + ".u7I8o9", false, true},  // a live writer's
      {".notes.txt." + dead + ".p0A1s2", false, true},      // not a file of the program
      {".settings.json." + dead + ".toolong", true, true},  // not a temporary's name
  };
  for (const Case& c : cases) {
    fs::path p = home_folder() / c.name;
    std::ofstream(p) << "{\"partial\":";
    if (c.old) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const size_t log_from = app_log_text().size();
  ChildProgram app = ChildProgram::adopt(spawn_app({}));
  ASSERT_TRUE(app.started());
  bool up = wait_until(
      [&] { return log_since(log_from).find(listening_line(port)) != std::string::npos; }, 30s);
  app.end();
  ASSERT_TRUE(up) << log_since(log_from);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(home_folder() / c.name), c.stays) << c.name;
    std::error_code ec;
    fs::remove(home_folder() / c.name, ec);
  }
  EXPECT_NE(log_since(log_from).find("removed 3 temporary settings file(s)"), std::string::npos)
      << log_since(log_from);
}

// Macro saves cut short by a kill leave their hidden temporaries in the macro folder and its
// sub-folders; the next start removes those whose writer is gone, and nothing else.
TEST(ExtResilience, StartRemovesStaleTemporariesOfMacroSaves) {
  const uint16_t port = prepare_link();
  pid_t gone = spawn({"true"});
  ASSERT_GT(gone, 0);
  wait_exit(gone);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getpid());
  const fs::path macros = home_folder() / "macros";
  struct Case {
    fs::path name;
    bool stays;
  };
  const Case cases[] = {
      {".big.js." + dead + ".aB3dE9", false},
      {"web/.login.d.js." + dead + ".Zz0Zz0", false},
      {".open.js." + live + ".u7I8o9", true},  // a live writer's
      {"keep.js", true},
      {".notes.txt." + dead + ".p0A1s2", true},
  };
  for (const Case& c : cases) {
    fs::create_directories((macros / c.name).parent_path());
    std::ofstream(macros / c.name) << "qel.log('half";
  }
  const size_t log_from = app_log_text().size();
  ChildProgram app = ChildProgram::adopt(spawn({app_binary()}));
  ASSERT_TRUE(app.started());
  bool up = wait_until(
      [&] { return log_since(log_from).find(listening_line(port)) != std::string::npos; }, 30s);
  app.end();
  ASSERT_TRUE(up) << log_since(log_from);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(macros / c.name), c.stays) << c.name;
    std::error_code ec;
    fs::remove(macros / c.name, ec);
  }
  EXPECT_NE(log_since(log_from).find("removed 2 temporary macro file(s)"), std::string::npos)
      << log_since(log_from);
}

}  // namespace
}  // namespace qel::test
