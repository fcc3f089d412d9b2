// The rows of a bench's table, printed with the same spacing in every bench.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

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
  // A row of one figure a column (a column each compared engine, say): each of `cells`, as the
  // caller formatted it, right-aligned in `column` characters with a blank before it, then `after`.
  void columns(const std::string& label, const std::vector<std::string>& cells, int column,
               const std::string& after = "") const {
    std::printf("%*s%-*s", indent_, "", width_, label.c_str());
    for (const std::string& c : cells) std::printf(" %*s", column, c.c_str());
    std::printf("%s\n", after.c_str());
  }
  // printf's text of one figure, for a cell.
  __attribute__((format(printf, 1, 2))) static std::string cell(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    std::string out(size_t(std::max(0, std::vsnprintf(nullptr, 0, format, args))), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    va_end(args);
    return out;
  }

 private:
  int indent_, width_;
};

}  // namespace qel::bench
