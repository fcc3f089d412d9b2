#include <time.h>

#include <cstdio>

#include "shared/app_state.h"

namespace qel {
namespace {

// Seconds east of UTC, taken once: a zone or daylight change while running does not move it.
int64_t local_offset_secs() {
  static const int64_t offset = [] {
    time_t now = ::time(nullptr);
    struct tm tm {};
    if (!localtime_r(&now, &tm)) return int64_t{0};
    return static_cast<int64_t>(tm.tm_gmtoff);
  }();
  return offset;
}

// A line break inside a field would let the text pass for further entries of log.txt.
void append_escaped(std::string& out, std::string_view field) {
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\x0B') {
      out += "\\v";
    } else if (c == '\x0C') {
      out += "\\f";
    } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == '\x7F') {
      // NUL and the other control characters (a run's name from a peer may hold them): raw, they
      // make the file binary to tools and move a terminal's cursor when it is shown there.
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[static_cast<unsigned char>(c) & 0xF];
    } else if (c == '\xC2' && i + 1 < field.size() && field[i + 1] == '\x85') {
      out += "\\u0085";
      ++i;
    } else if (c == '\xE2' && i + 2 < field.size() && field[i + 1] == '\x80' &&
               (field[i + 2] == '\xA8' || field[i + 2] == '\xA9')) {
      out += field[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string log_time_stamp_at(int64_t unix_ns, int64_t offset_secs) {
  int64_t secs = unix_ns / 1'000'000'000;
  int64_t sub = unix_ns % 1'000'000'000;
  if (sub < 0) {  // before 1970: floor, so the sub-second part stays non-negative
    sub += 1'000'000'000;
    --secs;
  }
  int64_t day = (secs + offset_secs) % 86400;
  if (day < 0) day += 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(day / 3600),
                static_cast<int>((day / 60) % 60), static_cast<int>(day % 60),
                static_cast<int>(sub / 1'000'000));
  return buf;
}

std::string log_time_stamp() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return log_time_stamp_at(ns, local_offset_secs());
}

std::string cut_log_text(std::string_view text) {
  if (text.size() <= kRunLogTextLimit) return std::string(text);
  size_t keep = kRunLogTextLimit;
  // Back to the first byte of a character (a UTF-8 continuation byte is 10xxxxxx).
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + "\xE2\x80\xA6[cut: " + std::to_string(text.size()) +
         " bytes in all]";
}

LogEntry clone_log_entry(const LogEntry& e) { return e; }

std::string log_file_line(const LogEntry& e) {
  std::string line;
  line.reserve(e.time.size() + e.kind.size() + e.run.size() + e.text.size() + 16);
  append_escaped(line, e.time);
  line += " [";
  append_escaped(line, e.kind);
  line += "] [";
  append_escaped(line, e.run);
  if (!e.call_id.empty()) {
    line += " / ";
    append_escaped(line, e.call_id);
  }
  line += "] ";
  append_escaped(line, e.text);
  line += '\n';
  return line;
}

void append_run_log(AppState& s, std::string_view kind, std::string_view text,
                    std::string_view color) {
  LogEntry e;
  e.time = log_time_stamp();
  bool from_caller = false;
  {
    auto caller = s.caller.lock();
    if (caller->has_value()) {
      e.run = (*caller)->macro_name;
      e.call_id = (*caller)->call_id;
      from_caller = true;
    }
  }
  if (!from_caller) e.run = s.macro_name.get();
  e.kind = kind;
  e.text = cut_log_text(text);
  e.color = color;
  {
    auto file = s.log_file.lock();
    if (file->has_value()) (void)(*file)->write(log_file_line(e));
  }
  auto log = s.run_log.lock();
  // Numbered under the run-log lock, so that the log is in sequence order without holes even
  // while several threads append: readers forward "every line after N" from it.
  e.seq = s.log_seq.fetch_add(1) + 1;
  log->push_back(std::move(e));
  if (log->size() > kRunLogLimit) log->erase(log->begin(), log->end() - kRunLogLimit);
}

}  // namespace qel
