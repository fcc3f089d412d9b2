/*
 * Starts an xterm whose shell creates a marker file after printing; start_until_up watches for
 * that file, and the markers are deleted before the last xterm is returned.
 */
#include "tests/support/xterm_showing.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "tests/support/process_tree.h"

namespace qel::test {

ChildProgram xterm_showing(const std::vector<std::string>& options, const std::string& shows,
                           Ending ending, const std::string& then) {
  namespace fs = std::filesystem;
  static std::atomic<int> started{0};
  // Its own file for each start, so that a stalled xterm's shell cannot mark a later one up.
  const fs::path marker_stem =
      fs::temp_directory_path() /
      ("qel-xterm-shown-" + std::to_string(::getpid()) + "-" + std::to_string(started++));
  auto marker = [&](int attempt) {
    return fs::path(marker_stem.string() + "-" + std::to_string(attempt));
  };
  // start records its attempt here, so the check looks only at the newest xterm's marker.
  int current = 0;
  auto start = [&](int attempt) {
    current = attempt;
    std::error_code ignored;
    // A leftover file of this name would report the shell up at once.
    fs::remove(marker(attempt), ignored);
    std::vector<std::string> argv{"xterm"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const char* a : {"-e", "sh", "-c"}) argv.emplace_back(a);
    argv.push_back(shows + "; : > \"$0\"; " + then);
    // sh -c takes the argument after the script as $0, so the path needs no quoting in it.
    argv.push_back(marker(attempt).string());
    return ChildProgram(argv, ending);
  };
  ChildProgram xterm = start_until_up(
      start, [&] { return fs::exists(marker(current)); }, std::chrono::seconds(15), 4,
      [](ChildProgram& stalled) {
        std::cerr << "xterm's shell had not shown its text after 15 s; starting another. Its "
                     "processes:"
                  << describe_processes(stalled.pid()) << "\n";
      });
  // Earlier attempts may have left markers too; removing one that was never created does nothing.
  for (int attempt = 0; attempt <= current; ++attempt) {
    std::error_code ignored;
    fs::remove(marker(attempt), ignored);
  }
  return xterm;
}

}  // namespace qel::test
