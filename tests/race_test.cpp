// Processes started together in one directory never get the same run name.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chanlog/run_counter.h"
#include "support.h"

namespace {

using test_support::run;

// The newline that ends the last name adds no empty entry, so 200 printed lines give exactly 200
// strings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts every command at once and collects what each printed.
std::vector<test_support::run_result> run_together(
    const std::vector<std::vector<std::string>>& commands, const std::string& cwd) {
  std::vector<std::future<test_support::run_result>> running;
  // Launching with std::launch::async gives each command its own thread; a deferred launch would
  // run them one after another inside get() and no race would occur. The lambdas hold references
  // to commands and cwd, which stay valid because every future is collected before this function
  // returns.
  for (const auto& argv : commands)
    running.push_back(std::async(std::launch::async, [&argv, &cwd] {
      test_support::run_options options;
      options.cwd = cwd;
      return run(argv, options);
    }));
  std::vector<test_support::run_result> results;
  // Results keep the order of the commands, whichever process ends first, so the caller can tell
  // takers from readers by index.
  for (auto& r : running) results.push_back(r.get());
  return results;
}

TEST(Race, ProcessesTakingNamesTogetherGetDistinctContiguousNumbers) {
  constexpr int processes = 8, names_each = 200;
  for (bool counter_exists : {false, true}) {
    SCOPED_TRACE(counter_exists ? "counter at 500" : "no counter file yet");
    test_support::scratch_dir dir;
    int first = counter_exists ? 500 : 0;
    if (counter_exists) test_support::write_file(dir / "last_data", "500\n");
    std::vector<std::vector<std::string>> commands(processes,
                                                   {TAKE_NAMES, std::to_string(names_each)});
    // Readers beside them: last_data must never see a half-written counter.
    for (int i = 0; i < 2; ++i) commands.push_back({TAKE_NAMES, "-r", "300"});
    auto results = run_together(commands, dir.path());

    std::set<std::string> taken;
    // Slots 0 to 7 hold the takers and 8 and 9 the readers, which must exit with 0 but whose
    // output is not compared.
    for (int i = 0; i < processes + 2; ++i) {
      ASSERT_EQ(results[std::size_t(i)].exit_status, 0) << results[std::size_t(i)].err;
      if (i >= processes) continue;
      auto names = lines_of(results[std::size_t(i)].out);
      ASSERT_EQ(names.size(), std::size_t(names_each));
      // Each process sees its own names in increasing order.
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
      // The set drops duplicates, so a name handed out twice leaves fewer than 1600 entries and
      // the comparison below fails.
      taken.insert(names.begin(), names.end());
    }
    std::set<std::string> expected;
    // Starting at 500, the 1600 names run from 500 to 2099 and the counter ends at 2100.
    for (int n = first; n < first + processes * names_each; ++n)
      expected.insert(chanlog::run_name(n));
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(test_support::read_file(dir / "last_data"),
              std::to_string(first + processes * names_each) + "\n");
  }
}

}  // namespace
