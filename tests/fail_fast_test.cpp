// The fail-fast boundary: whatever a failure throws, the process ends with one line on standard
// error and exit status 255, never with an abort.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "chanlog/error.h"
#include "chanlog/fail_fast.h"
#include "support.h"

namespace {

TEST(FailFast, EveryFailureEndsAsOneLineAndStatus255) {
  struct thrown {
    const char* what;
    void (*raise)();
    std::string line;
  };
  const thrown cases[] = {
      {"chanlog::error",
       [] { throw chanlog::error("Header error reading f", chanlog::error_kind::bad_file); },
       "Header error reading f"},
      {"memory that ran out inside the library", [] { throw chanlog::error::out_of_memory(); },
       "tool: Out of memory."},
      {"the library's own line of running out of memory",
       [] { throw chanlog::error("Out of memory.", chanlog::error_kind::out_of_memory); },
       "Out of memory."},
      {"a failure that belongs to a classic operation",
       [] {
         throw chanlog::error("Couldn't allocate memory of size 8",
                              chanlog::error_kind::out_of_memory, 0, "malloc_chanlog_data");
       },
       "malloc_chanlog_data: Couldn't allocate memory of size 8"},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, "tool: Out of memory."},
      // What a vector says of a channel list too long for it, as on a 32-bit build.
      {"std::length_error", [] { std::vector<int>().reserve(std::size_t(-1)); },
       "tool: Out of memory."},
      {"another standard exception", [] { throw std::runtime_error("odd"); }, "tool: odd"},
      {"something else", [] { throw 42; }, "tool: Unexpected failure."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = test_support::run_in_child([&] { chanlog::fail_fast("tool", c.raise); });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, c.line + "\n");
  }
}

// AddressSanitizer reserves terabytes of address space at start, and ends the process itself
// when an allocation fails instead of throwing std::bad_alloc.
#if defined(__SANITIZE_ADDRESS__)
#define CHANLOG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHANLOG_TEST_ASAN 1
#endif
#endif

// merge-chanlog in address spaces of 6 to 32 MiB (ulimit -v): the first input has so many
// channels that reading its list runs out in the smallest, the buffers for its rows of samples in
// the middle ones (on Debian 12, from about 8 to 10 MiB), and the largest let the merge through.
// Whatever runs out, the merge ends with one line and status 255 and leaves no run file.
TEST(FailFast, MergeThatRunsOutOfMemorySaysSoAndLeavesNoRunFile) {
#ifdef CHANLOG_TEST_ASAN
  GTEST_SKIP() << "no address space limit under AddressSanitizer";
#endif
  test_support::scratch_dir dir;
  constexpr int wide_channels = 1 << 18, points = 4;
  std::string wide = std::to_string(wide_channels * points) + " " + std::to_string(wide_channels) +
                     " " + std::to_string(points) + " 1\n";
  for (int i = 0; i < wide_channels; ++i) wide += "a b\n";
  test_support::write_file(
      dir / "wide", wide + "\n\n" + std::string(std::size_t(wide_channels) * points * 4, '\0'));
  test_support::write_file(dir / "narrow", "4 1 4 1\nc d\n\n\n" + std::string(16, '\0'));
  const std::set<std::string> memory_lines = {
      "merge-chanlog: Out of memory.\n",
      "malloc_chanlog_data: Can't allocate memory for names or units.\n"};
  std::set<std::string> seen;
  for (int mib = 6; mib <= 32; mib += 2) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const std::string run_dir = dir / std::to_string(mib);
    std::filesystem::create_directory(run_dir);
    test_support::run_options in_run_dir;
    in_run_dir.cwd = run_dir;
    auto result =
        test_support::run({"/bin/sh", "-c", "ulimit -v \"$1\" && shift && exec \"$@\" > /dev/null",
                           "sh", std::to_string(mib * 1024), MERGE_CHANLOG, "../wide", "../narrow"},
                          in_run_dir);
    auto left = test_support::scratch_dir::entries_of(run_dir);
    if (result.exit_status == 0) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(left, (std::vector<std::string>{"d00000", "last_data"}));
      seen.insert("success");
      continue;
    }
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_TRUE(memory_lines.contains(result.err)) << result.err;
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"last_data"});
    seen.insert(result.err);
  }
  EXPECT_TRUE(seen.contains("merge-chanlog: Out of memory.\n"));
  EXPECT_TRUE(seen.contains("success"));
}

}  // namespace
