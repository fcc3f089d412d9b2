// Runs the built program as its peers do: with pipes on standard input and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/json.h"
#include "tests/support/child_program.h"
#include "tests/support/ports.h"

namespace qel::test {

class AppProcess {
 public:
  explicit AppProcess(const std::vector<std::string>& args);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  bool write(const std::string& bytes);
  void close_stdin();
  // Reads one native-messaging frame; nullopt on end of output or timeout.
  std::optional<std::string> read_frame(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the exit status (kills after the timeout and answers -1).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends one request as a frame and answers the reply body.
  std::optional<std::string> call(const std::string& request_json);

 private:
  bool read_exact(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

std::string frame(const std::string& body);
const char* app_binary();

// One host method request by native messaging; the parsed reply, or null after a failed
// expectation (no reply, or one that is no JSON).
Json host_request(AppProcess& app, int id, const char* method, const Json& params);

// One request by native messaging; the parsed reply ({"error": "no reply"} when none came).
Json call(AppProcess& app, const Json& request);

// The program's data folder under the test's private configuration folder.
std::filesystem::path app_data_folder();
// The user's macro folder under the test's private home.
std::filesystem::path macro_folder();
// What a macro logged as "<key>: <json>" lines, in order (null for a line whose rest is no JSON).
std::vector<Json> logged(const std::string& log, const std::string& key);
// All of the data folder's log.txt ("" while there is none).
std::string app_log_text();
// Stores a measurement as a machine measured earlier has it, so that the window does not start
// the first-start self-test (which paints its strip and types into the window). Leaves an
// existing file alone.
void mark_machine_measured();

// Gives the program a test starts ports of its own instead of the defaults, which any other
// instance on the machine (another test, a user's program) may hold: writes a free MCP bridge
// port into the private home's settings.json, keeping the file's other keys, unless the test has
// chosen one there already. Answers the ports in force (zeros when none could be had).
AppPorts use_free_ports();
// Starts the desktop program (not the native-messaging host) with `args` on ports of its own;
// its pid, or -1.
pid_t spawn_app(const std::vector<std::string>& args);

// Where scripts/ocr-models put this user's models, read before a test display hides HOME.
extern const std::filesystem::path kInstalledOcrModels;
// A file's whole content ("" when it cannot be read).
std::string file_text(const std::filesystem::path& p);

}  // namespace qel::test
