// Collects the mean real time of every benchmark of one run, so that ratios between them can be
// printed from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace qel::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_ns[r.benchmark_name()] = r.GetAdjustedRealTime() *
                                       (r.time_unit == benchmark::kMillisecond   ? 1e6
                                        : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                 : 1.0);
        for (const auto& [key, c] : r.counters) counters[r.benchmark_name()][key] = c.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ns(const std::string& name) const {
    auto it = times_ns.find(name);
    return it == times_ns.end() ? 0 : it->second;
  }
  // A user counter of a benchmark (0 when it has none).
  double counter(const std::string& name, const std::string& key) const {
    auto it = counters.find(name);
    if (it == counters.end()) return 0;
    auto c = it->second.find(key);
    return c == it->second.end() ? 0 : c->second;
  }
  void ratio(const char* label, const std::string& a, const std::string& b, const char* target) const {
    double na = ns(a), nb = ns(b);
    if (na <= 0 || nb <= 0) {
      std::printf("%-58s n/a\n", label);
      return;
    }
    std::printf("%-58s %8.3f  (%.3f ms / %.3f ms; target %s)\n", label, na / nb, na / 1e6, nb / 1e6, target);
  }
  std::map<std::string, double> times_ns;
  std::map<std::string, std::map<std::string, double>> counters;
};

}  // namespace qel::bench
