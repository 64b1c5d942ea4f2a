// Reports laid out in columns for a terminal: each column as wide as its widest cell, text to the
// left and numbers to the right, two spaces apart.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace chanlog::cli {

class text_table {
 public:
  // `right_aligned[i]` says whether column i holds numbers.
  explicit text_table(std::vector<bool> right_aligned);
  void add_row(std::vector<std::string> cells);
  // Every row as a line starting with `indent`, without trailing spaces.
  std::string text(const std::string& indent = "") const;

 private:
  std::vector<bool> right_aligned_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace chanlog::cli
