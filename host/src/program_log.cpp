#include "host/program_log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace qel {
namespace {

struct LogSlot {
  std::mutex mutex;
  ProgramLog log;
};

// Never destroyed: a line may be written while the process exits.
LogSlot& slot() {
  static LogSlot& s = *new LogSlot;
  return s;
}

}  // namespace

void set_program_log(ProgramLog log) {
  std::lock_guard lock(slot().mutex);
  slot().log = std::move(log);
}

void program_log(std::string_view kind, std::string_view text) {
  ProgramLog log;
  {
    std::lock_guard lock(slot().mutex);
    log = slot().log;
  }
  if (log) {
    log(kind, text);
    return;
  }
  // One write: lines of several threads do not interleave.
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qel
