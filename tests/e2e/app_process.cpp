/*
 * Starts the built program for end-to-end tests and talks to it over two pipes in length-prefixed
 * JSON frames. A request goes through frame() and write(), and its reply comes back through
 * read_frame(), which builds on read_exact() and its deadline. The exit status is collected once
 * and kept in status_, which wait() and the destructor both consult. The free functions prepare
 * and read the files under the test's private folders, which they find through environment
 * variables, so these must be set first.
 */
#include "tests/e2e/app_process.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_display.h"

extern char** environ;

namespace qel::test {

const char* app_binary() { return QEL_APP_BINARY; }

Json host_request(AppProcess& app, int id, const char* method, const Json& params) {
  auto reply = app.call(json_text(Json{{"id", id}, {"method", method}, {"params", params}}));
  EXPECT_TRUE(reply) << method;
  if (!reply) return Json();
  auto parsed = parse_json(*reply);
  EXPECT_TRUE(parsed.ok()) << *reply;
  return parsed.ok() ? *parsed : Json();
}

Json call(AppProcess& app, const Json& request) {
  auto reply = app.call(json_text(request));
  if (!reply) return Json{{"error", "no reply"}};
  return parse_json(*reply, 64).value();
}

std::string app_log_text() {
  std::ifstream in(app_data_folder() / "log.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path app_data_folder() {
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "Qelvane RPA";
}

std::filesystem::path macro_folder() {
  return std::filesystem::path(std::getenv("HOME")) / "Desktop" / "qelvane" / "macros";
}

std::vector<Json> logged(const std::string& log, const std::string& key) {
  std::vector<Json> out;
  const std::string mark = "] " + key + ": ";
  // For the key "size" the mark is "] size: ", so the bracket that ends the log prefix must stand
  // right before the key.
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    // On a last line without a line break, find gives npos and the huge count is cut to the text's
    // end. With exceptions off, a line that does not parse still takes its place in the result.
    out.push_back(Json::parse(log.substr(from, log.find('\n', from) - from), nullptr, false));
  }
  return out;
}

void mark_machine_measured() {
  std::filesystem::path folder = app_data_folder();
  std::filesystem::create_directories(folder);
  std::filesystem::path file = folder / "selftest.json";
  if (std::filesystem::exists(file)) return;
  std::ofstream(file) << R"({
  "at": "09:00:00.000",
  "capture_age_ms": 27.0,
  "capture_fps": 44.0,
  "capture_lag_ms": 16.0,
  "capture_lag_p90_ms": 22.0,
  "dropped_keys": 0,
  "gap_max_ms": 41.0,
  "gap_median_ms": 22.0,
  "gap_p90_ms": 27.0,
  "input_lag_ms": 2.0,
  "os": "linux",
  "round_trip_ms": 31.0,
  "round_trip_p90_ms": 38.0,
  "scan_ms": 21.5,
  "stalls_gt50": 0,
  "verdict": "screen updates have measurable delay"
})";
}

AppPorts use_free_ports() {
  const std::filesystem::path file =
      std::filesystem::path(std::getenv("HOME")) / "Desktop" / "qelvane" / "settings.json";
  Json settings = Json::object();
  if (std::ifstream in(file, std::ios::binary); in) {
    // A file that does not parse gives a value that is no object, so settings stays empty and the
    // file is written anew below.
    Json read = Json::parse(in, nullptr, false);
    if (read.is_object()) settings = std::move(read);
  }
  // The second port is the bridge port plus one, so the limit keeps it within 16 bits: 65534 gives
  // 65535, while 65535 would wrap to 0.
  if (auto chosen = settings.find("mcpBridgePort");
      chosen != settings.end() && chosen->is_number_unsigned() && chosen->get<unsigned>() < 65535) {
    const auto bridge = chosen->get<uint16_t>();
    return {bridge, static_cast<uint16_t>(bridge + 1)};
  }
  const AppPorts ports = free_app_ports();
  EXPECT_GT(ports.bridge, 0) << "no free loopback ports";
  if (ports.bridge == 0) return ports;
  settings["mcpBridgePort"] = ports.bridge;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << settings.dump(2);
  return ports;
}

pid_t spawn_app(const std::vector<std::string>& args) {
  // Runs before the start so that the settings file already holds the port when the program comes
  // up.
  use_free_ports();
  std::vector<std::string> argv = {app_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv);
}

std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f(4, '\0');
  // Lowest byte first, whatever the machine's own order: a body of 300 bytes (0x12C) gets the
  // prefix 2C 01 00 00.
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return f + body;
}

AppProcess::AppProcess(const std::vector<std::string>& args) {
  int in[2], out[2];
  // On failure the members keep their -1 values, so the destructor has nothing to close or kill.
  if (pipe(in) != 0 || pipe(out) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not keep the parent's ends. With its own copy of in[1] open, it would never see
  // the end of its input after close_stdin().
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> argv = {app_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // The pointers refer into argv's strings, so argv must stay unchanged until the spawn; the list
  // has to end in a null pointer.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  if (posix_spawn(&pid_, cargs[0], &fa, nullptr, cargs.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. If it kept out[1], reading would not meet the end of output
  // when the program exits.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // Writing to a program that has ended then fails with EPIPE and write() returns false, instead
  // of the signal ending the test run. This holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
}

AppProcess::~AppProcess() {
  if (in_ >= 0) close(in_);
  // Once status_ is set the child has been reaped and its pid may belong to another process, so
  // only an uncollected child is killed.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// A pipe may take only part of the bytes, so the loop goes on from where the last write stopped; a
// call broken by a signal is repeated.
bool AppProcess::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void AppProcess::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool AppProcess::read_exact(char* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    // The time left is worked out anew in each round, so output that trickles in cannot extend the
    // deadline. Less than a whole millisecond counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::read(out_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the end of output, here before all n bytes came.
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::optional<std::string> AppProcess::read_frame(std::chrono::milliseconds timeout) {
  // One deadline covers prefix and body together. If the prefix takes 5 of 20 seconds, 15 remain
  // for the body.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Unsigned, so that a byte of 0x80 or more is not sign-extended when widened.
  unsigned char len[4];
  if (!read_exact(reinterpret_cast<char*>(len), 4, deadline)) return std::nullopt;
  uint32_t n =
      uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
  std::string body(n, '\0');
  if (!read_exact(body.data(), n, deadline)) return std::nullopt;
  return body;
}

std::optional<std::string> AppProcess::call(const std::string& request_json) {
  if (!write(frame(request_json))) return std::nullopt;
  return read_frame();
}

int AppProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // The kill still needs this wait, or the child would remain as a zombie.
      waitpid(pid_, nullptr, 0);
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Follows the shell's convention: exit code 3 gives 3, and an end by signal 9 gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

// Filled during static initialization, before any test body can change the environment. The
// explicit variable wins, then a non-empty XDG_CONFIG_HOME, then the home folder, taken from the
// user database when HOME is unset.
const std::filesystem::path kInstalledOcrModels = [] {
  if (const char* m = std::getenv("QELVANE_OCR_MODELS")) return std::filesystem::path(m);
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    return std::filesystem::path(x) / "qelvane" / "ocr-models";
  const char* home = std::getenv("HOME");
  std::string h = home ? home : getpwuid(getuid())->pw_dir;
  return std::filesystem::path(h) / ".config" / "qelvane" / "ocr-models";
}();

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace qel::test
