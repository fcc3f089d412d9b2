// Collects the real and CPU time of every benchmark of one run (the median where it is repeated),
// so that ratios between them can be printed from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "table_rows.h"

namespace qel::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // The mean times of each benchmark's run; with repetitions, the median of the repetitions (a
  // busy machine slows some of them a lot).
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // The name of the runs, without the aggregate's suffix.
      const std::string name =
          median ? r.benchmark_name().substr(0, r.benchmark_name().size() - 7) : r.benchmark_name();
      if ((r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians_.count(name)) ||
          median) {
        const double unit = r.time_unit == benchmark::kMillisecond   ? 1e6
                            : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                                     : 1.0;
        times_ns[name] = r.GetAdjustedRealTime() * unit;
        cpu_times_ns[name] = r.GetAdjustedCPUTime() * unit;
        if (median) {
          medians_.insert(name);
        } else {
          for (const auto& [key, c] : r.counters) counters[name][key] = c.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The CPU time of a benchmark (of every thread of the process where it measures process time).
  double cpu_ns(const std::string& name) const {
    auto it = cpu_times_ns.find(name);
    return it == cpu_times_ns.end() ? 0 : it->second;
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
  void ratio(const char* label, const std::string& a, const std::string& b,
             const char* target) const {
    const TableRows rows(0, 58);
    double na = ns(a), nb = ns(b);
    if (na <= 0 || nb <= 0) {
      rows.not_measured(label);
      return;
    }
    rows.row(label, "%8.3f  (%.3f ms / %.3f ms; target %s)", na / nb, na / 1e6, nb / 1e6, target);
  }
  std::map<std::string, double> times_ns, cpu_times_ns;
  std::map<std::string, std::map<std::string, double>> counters;

 private:
  std::set<std::string> medians_;
};

}  // namespace qel::bench
