// The chanlog program as the tool tests run it: in a directory of the test's, with standard input
// given or /dev/null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace tool_test {

inline const std::string program = CHANLOG_PROGRAM;

inline test_support::run_result chanlog_run(std::vector<std::string> args,
                                            const std::string& cwd = "",
                                            const std::optional<std::string>& input = {}) {
  args.insert(args.begin(), program);
  return test_support::run(args, {.cwd = cwd, .extra_env = {}, .input = input});
}

}  // namespace tool_test
