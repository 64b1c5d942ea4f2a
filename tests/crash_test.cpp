// Kills merge-chanlog with SIGKILL before, while and after it writes a large run file: the run
// file is then either absent or complete, the inputs are untouched, no temporary file is left,
// and the counter names no run that a later merge would overwrite.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chanlog/chanlog.h"
#include "chanlog/data_writer.h"
#include "chanlog/record.h"
#include "chanlog/run_counter.h"
#include "chanlog/run_names.h"
#include "support.h"

namespace {

using test_support::bytes_written;
using test_support::read_file;

void write_input(const std::string& path, std::int32_t n_channels, std::int32_t n_points,
                 float offset) {
  auto record = chanlog::make_record(n_channels, n_points);
  record->filename = path;
  record->frequency = 1000;
  for (std::int32_t c = 0; c < n_channels; ++c) {
    record->names[std::size_t(c)] = "ch" + std::to_string(c);
    record->units[std::size_t(c)] = "V";
  }
  for (std::size_t i = 0; i < record->data.size(); ++i) record->data[i] = offset + float(i);
  chanlog::write_record(*record);
}

std::int32_t counter_in(const std::string& dir) {
  return std::stoi(read_file(dir + "/last_data"));
}

TEST(Crash, KilledMergeLeavesACompleteRunFileOrNone) {
  // Large enough that the write takes a while; on tmpfs where there is one, so that the test
  // measures the program and not the disk.
  test_support::scratch_dir dir(test_support::large_scratch_base());
  constexpr std::int32_t n_channels = 8, n_points = 4 << 20;  // 128 MiB of samples per input
  write_input(dir / "a", n_channels, n_points, 0.5f);
  write_input(dir / "b", n_channels, n_points, -0.25f);
  const std::string a = read_file(dir / "a"), b = read_file(dir / "b");
  test_support::write_file(dir / "last_data", "100\n");

  const std::vector<std::string> merge = {MERGE_CHANLOG, "a", "b"};
  ASSERT_EQ(test_support::wait_for(test_support::spawn(merge, dir.path())), 0);
  const std::string complete = read_file(dir / "d00100");
  ASSERT_GT(complete.size(), a.size() + b.size() - 100);
  std::filesystem::remove(dir / "d00100");

  // Where to kill it, as a share of the run file written: 0 is at once, above 1 after the last
  // byte (while it syncs and names the file).
  const double kill_points[] = {0, 0.02, 0.25, 0.5, 0.9, 0.999, 1.0};
  int completed_before_kill = 0;
  for (double share : kill_points) {
    SCOPED_TRACE("killed at " + std::to_string(share));
    std::int32_t counter_before = counter_in(dir.path());
    pid_t pid = test_support::spawn(merge, dir.path());
    auto goal = std::uint64_t(share * double(complete.size()));
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (share > 0 && bytes_written(pid) < goal && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    ::kill(pid, SIGKILL);
    if (test_support::wait_for(pid) == 0) ++completed_before_kill;

    std::int32_t counter = counter_in(dir.path());
    EXPECT_GE(counter, counter_before);
    EXPECT_LE(counter, counter_before + 1);
    std::string run = chanlog::run_name(counter_before);
    if (test_support::exists(dir / run)) {
      EXPECT_EQ(counter, counter_before + 1);
      EXPECT_TRUE(read_file(dir / run) == complete) << run << " is incomplete";
    }
    EXPECT_FALSE(test_support::exists(dir / chanlog::run_name(counter)))
        << "the next merge would overwrite its run file";
    for (const auto& name : dir.entries())
      EXPECT_TRUE(name == "a" || name == "b" || name == "last_data" || name.starts_with("d00"))
          << "left behind: " << name;
  }
  EXPECT_TRUE(read_file(dir / "a") == a);
  EXPECT_TRUE(read_file(dir / "b") == b);
  EXPECT_LT(completed_before_kill, 3) << "the kills came too late to test anything";

  // A later merge goes on with the series and leaves a complete file.
  std::int32_t next = counter_in(dir.path());
  ASSERT_EQ(test_support::wait_for(test_support::spawn(merge, dir.path())), 0);
  EXPECT_TRUE(read_file(dir / chanlog::run_name(next)) == complete);
}

}  // namespace
