// The process's peak resident memory, as the benchmarks report it beside their figures.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace qel::bench {

// The resident high-water mark of this process in MB (VmHWM).
inline double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Starts the high-water mark again at the current size.
inline void restart_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The largest peak of the child processes waited for so far, in MB.
inline double children_peak_rss_mb() {
  struct rusage ru {};
  return getrusage(RUSAGE_CHILDREN, &ru) == 0 ? double(ru.ru_maxrss) / 1024.0 : 0;
}

}  // namespace qel::bench
