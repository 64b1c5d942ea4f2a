/*
 * Guards the single read of standard input, and keeps a run over many files going when one of them
 * fails.
 */
#include "program/inputs.h"

#include <algorithm>

#include "chanlog/error.h"

namespace chanlog::cli {

void refuse_standard_input_twice(const std::vector<std::string>& paths) {
  if (std::count(paths.begin(), paths.end(), "-") > 1)
    throw error("Standard input (-) is named more than once", error_kind::invalid_argument);
}

void report_each_file(const std::vector<std::string>& files, context& shared, nlohmann::json* json,
                      const std::function<void(const std::string& path)>& report) {
  refuse_standard_input_twice(files);
  for (const auto& path : files) {
    try {
      report(path);
    } catch (const error& failure) {
      // Only chanlog::error is caught here; any other exception from the callback leaves the loop,
      // and the files after it are not reported.
      shared.report(failure);
      if (json) json->push_back({{"path", path}, {"error", failure_text(failure)}});
    }
  }
}

}  // namespace chanlog::cli
