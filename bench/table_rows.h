// The rows of a bench's table, printed with the same spacing in every bench.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace qel::bench {

// The rows of a bench's table: after `indent` spaces, each row's label padded to `width`, then its
// figures, or "n/a" where they could not be measured.
class TableRows {
 public:
  TableRows(int indent, int width) : indent_(indent), width_(width) {}
  // `figures` and what follows it as printf takes them.
  __attribute__((format(printf, 3, 4))) void row(const std::string& label, const char* figures,
                                                 ...) const {
    std::printf("%*s%-*s ", indent_, "", width_, label.c_str());
    va_list args;
    va_start(args, figures);
    std::vprintf(figures, args);
    va_end(args);
    std::printf("\n");
  }
  void not_measured(const std::string& label) const { row(label, "n/a"); }

 private:
  int indent_, width_;
};

}  // namespace qel::bench
