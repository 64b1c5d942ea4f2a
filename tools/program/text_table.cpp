/*
 * Collects rows of cells, then lays them out in two passes, the first measuring each column and
 * the second padding its cells.
 */
#include "program/text_table.h"

#include <algorithm>

namespace chanlog::cli {

text_table::text_table(std::vector<bool> right_aligned)
    : right_aligned_(std::move(right_aligned)) {}

void text_table::add_row(std::vector<std::string> cells) {
  // Short rows gain empty cells and surplus ones are dropped, so text() can index every column.
  cells.resize(right_aligned_.size());
  rows_.push_back(std::move(cells));
}

std::string text_table::text(const std::string& indent) const {
  std::vector<std::size_t> widths(right_aligned_.size(), 0);
  for (const auto& row : rows_)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  std::string text;
  for (const auto& row : rows_) {
    std::string line = indent;
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::string padding(widths[i] - row[i].size(), ' ');
      if (i > 0) line += "  ";
      line += right_aligned_[i] ? padding + row[i] : row[i] + padding;
    }
    // For a line of spaces only, npos + 1 wraps to 0 and the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + '\n';
  }
  return text;
}

}  // namespace chanlog::cli
