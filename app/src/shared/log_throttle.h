// Run-log lines that can repeat without end (a peer refused again and again) at most once a
// second for each kind: the first line of a kind is logged at once, the ones that follow within
// the interval are counted, and the next line logged for that kind, or flush, tells how many were
// left out. Nothing is lost but the repetition.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `max_kinds` kinds are told apart; lines of further kinds share one count.
  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1), size_t max_kinds = 32);

  // The text to log now for `line` (its own kind), or nullopt when it is left out. After left-out
  // lines: "<line> (<n> more like it not logged)".
  std::optional<std::string> admit(const std::string& line, Clock::time_point now = Clock::now());

  // For every kind whose left-out lines are not told yet and whose interval has passed:
  // "<line>: <n> more like it not logged" (the kind's last line). Kinds quiet for an interval are
  // forgotten.
  std::vector<std::string> flush(Clock::time_point now = Clock::now());

 private:
  struct Kind {
    Clock::time_point logged_at;
    uint64_t left_out = 0;
    std::string last_line;
  };
  const Clock::duration interval_;
  const size_t max_kinds_;
  std::mutex mu_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace qel
