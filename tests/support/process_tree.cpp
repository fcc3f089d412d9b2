/*
 * Walks a process and its descendants through /proc and turns each into a short entry for a log.
 * process_tree gathers the pids first, and describe_processes then reads stat, sched and wchan for
 * each of them. A process may end between those steps, so a file that cannot be read simply counts
 * as empty text.
 */
#include "tests/support/process_tree.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace qel::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The value of `key` in /proc/PID/sched ("key : value" lines), empty when absent.
std::string sched_field(const std::string& sched, const std::string& key) {
  std::istringstream lines(sched);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string word;
    name >> word;
    if (word != key) continue;
    std::istringstream value(line.substr(colon + 1));
    value >> word;
    return word;
  }
  return {};
}

}  // namespace

std::vector<pid_t> process_tree(pid_t top) {
  std::vector<pid_t> out;
  std::function<void(pid_t)> add = [&](pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code gone;  // the process may end while it is read
    if (!fs::exists(proc, gone)) return;
    out.push_back(pid);
    // The kernel lists children under the thread that forked them, so reading the main thread
    // alone would miss those started by other threads.
    for (const auto& task : fs::directory_iterator(proc / "task", gone)) {
      std::istringstream children(read_text(task.path() / "children"));
      for (pid_t child; children >> child;) add(child);
    }
  };
  if (top > 0) add(top);
  return out;
}

std::string describe_processes(pid_t top) {
  std::string out;
  for (pid_t pid : process_tree(top)) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    const std::string stat = read_text(proc / "stat");
    // The name may itself hold spaces or parentheses: in "7 (a) b) S" it is "a) b", which only the
    // last ")" ends. A process that has gone gives empty text and is skipped.
    const auto open = stat.find('('), paren = stat.rfind(')');
    if (open == std::string::npos || paren == std::string::npos) continue;
    // After the name: state, then 35 fields to the core it last ran on.
    std::istringstream rest(stat.substr(paren + 2));
    std::string state, field;
    rest >> state;
    // State is field 3 of stat, so the 36th word read after it is field 39, the core.
    for (int i = 0; i < 36 && rest >> field;) ++i;
    const std::string sched = read_text(proc / "sched");
    out += " [" + std::to_string(pid) + " " + stat.substr(open + 1, paren - open - 1) + " " +
           state + " " + read_text(proc / "wchan") + " cpu " + field +
           " ran=" + sched_field(sched, "se.sum_exec_runtime") +
           "ms switches=" + sched_field(sched, "nr_switches") + "]";
  }
  return out.empty() ? " none" : out;
}

}  // namespace qel::test
