// The chanlog program as the tool tests run it: in a directory of the test's, with standard input
// given or /dev/null; and the one check of a command line that it refuses.
#pragma once

#include <gtest/gtest.h>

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

// A command line the program refuses, the subcommand first: the status it ends with, and what
// standard error says after the program's name ("chanlog cut: "): the whole of it for a failure
// (255), the start of it for a bad command line (2), after which a hint follows.
struct refusal {
  std::vector<std::string> args;
  int status;
  std::string err;
};

// Runs the refused command line and checks its status and messages, and that it printed nothing
// on standard output; returns what it did, for the test's own checks of what was left behind.
inline test_support::run_result expect_refused(const refusal& c, const std::string& cwd = "",
                                               const std::optional<std::string>& input = {}) {
  SCOPED_TRACE(testing::PrintToString(c.args));
  auto result = chanlog_run(c.args, cwd, input);
  std::string name = "chanlog";
  if (!c.args.empty() && !c.args.front().starts_with('-')) name += " " + c.args.front();
  EXPECT_EQ(result.exit_status, c.status);
  EXPECT_EQ(result.out, "");
  if (c.status == 2)
    EXPECT_TRUE(result.err.starts_with(name + ": " + c.err)) << result.err;
  else
    EXPECT_EQ(result.err, name + ": " + c.err);
  return result;
}

}  // namespace tool_test
