/*
 * Thins out repeated log lines by keeping, for each kind, when it was last logged and how many
 * lines were left out since. admit and flush share this table under one mutex; whichever tells the
 * count sets it back to zero, so it is told once.
 */
#include "shared/log_throttle.h"

namespace qel {
namespace {

// Lines of kinds beyond the limit are counted under this key.
const std::string kOverflow(1, '\0');

std::string left_out_text(uint64_t n) { return std::to_string(n) + " more like it not logged"; }

}  // namespace

LogThrottle::LogThrottle(Clock::duration interval, size_t max_kinds)
    : interval_(interval), max_kinds_(max_kinds < 1 ? 1 : max_kinds) {}

std::optional<std::string> LogThrottle::admit(const std::string& line, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = kinds_.find(line);
  if (it == kinds_.end()) {
    // With max_kinds_ 2 and a and b known, c opens the shared entry and is logged, then d and e
    // are counted there. The table thus holds at most max_kinds_ + 1 entries.
    const std::string& key = kinds_.size() < max_kinds_ ? line : kOverflow;
    it = kinds_.find(key);
    if (it == kinds_.end()) {
      kinds_.emplace(key, Kind{now, 0, line});
      return line;
    }
  }
  Kind& k = it->second;
  k.last_line = line;
  if (now - k.logged_at < interval_) {
    ++k.left_out;
    return std::nullopt;
  }
  std::string text = k.left_out == 0 ? line : line + " (" + left_out_text(k.left_out) + ")";
  k.logged_at = now;
  k.left_out = 0;
  return text;
}

std::vector<std::string> LogThrottle::flush(Clock::time_point now) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    Kind& k = it->second;
    if (now - k.logged_at < interval_) {
      ++it;
      continue;
    }
    if (k.left_out == 0) {
      it = kinds_.erase(it);
      continue;
    }
    out.push_back(k.last_line + ": " + left_out_text(k.left_out));
    k.logged_at = now;
    k.left_out = 0;
    ++it;
  }
  return out;
}

}  // namespace qel
