// Merges started at the same moment in one directory must each get a run of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chanlog/run_counter.h"
#include "merge_fixture.h"
#include "support.h"

namespace {

using merge_fixture::expected_merge;
using merge_fixture::make_recording;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::spawn;
using test_support::wait_for;
using test_support::write_file;

// Lets the merges reading `fifos` go at the same moment. Each write end is opened once its merge
// has opened the read end, which lets that merge on to wait for its first bytes; when every merge
// waits there, all are given their input at once.
void release_together(const std::vector<std::string>& fifos, const std::string& bytes) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<int> write_ends;
  for (const auto& fifo : fifos) {
    int fd;
    while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("no merge opened " + fifo);
      std::this_thread::sleep_for(1ms);
    }
    write_ends.push_back(fd);
  }
  for (int fd : write_ends) {
    // Far less than a pipe holds, so one write takes it all.
    if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
      throw std::runtime_error("cannot feed a merge");
  }
  for (int fd : write_ends) ::close(fd);
}

// Runs `rounds` rounds of `merges_at_once` merges released together, with `readers` processes
// asking last_data for the latest run all the while, and checks that every merge got a run of its
// own, complete and valid, and that the counter moved by one per merge.
void race_merges(int merges_at_once, int rounds, int readers) {
  const auto first = make_recording({"x m", "y m", "z m"}, 100, "500.000000", 17);
  const auto second = make_recording({"force N", "torque N*m"}, 100, "500.000000", 41);
  scratch_dir dir, logs;
  write_file(dir / "b", second.bytes());
  // The first input of each merge comes through a FIFO of its own, which holds the merges back
  // until all of them have started: processes started one after the other would seldom meet.
  std::vector<std::string> fifos;
  for (int i = 0; i < merges_at_once; ++i) {
    fifos.push_back(logs / ("first-" + std::to_string(i)));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
  }
  // Readers never see a counter half rewritten: every answer is a run name.
  std::vector<pid_t> reading;
  for (int i = 0; i < readers; ++i)
    reading.push_back(spawn({TAKE_NAMES, "-r", std::to_string(rounds * 100)}, dir.path(),
                            logs / ("reader-" + std::to_string(i))));

  for (int round = 0; round < rounds; ++round) {
    std::vector<pid_t> started;
    for (int i = 0; i < merges_at_once; ++i)
      started.push_back(spawn({MERGE_CHANLOG, fifos[std::size_t(i)], "b"}, dir.path(),
                              logs / std::to_string(round * merges_at_once + i)));
    try {
      release_together(fifos, first.bytes());
    } catch (const std::exception& failure) {
      for (pid_t pid : started) ::kill(pid, SIGKILL);  // else they would wait for input forever
      for (pid_t pid : started) wait_for(pid);
      FAIL() << failure.what();
    }
    for (pid_t pid : started) EXPECT_EQ(wait_for(pid), 0);
  }
  for (int i = 0; i < readers; ++i) {
    EXPECT_EQ(wait_for(reading[std::size_t(i)]), 0)
        << read_file(logs / ("reader-" + std::to_string(i) + ".err"));
  }

  for (int i = 0; i < rounds * merges_at_once; ++i)
    EXPECT_EQ(read_file(logs / (std::to_string(i) + ".err")), "") << "merge " << i;
  EXPECT_EQ(read_file(dir / "last_data"), std::to_string(rounds * merges_at_once) + "\n");
  std::vector<std::string> expected_entries = {"b"};
  const std::string expected = expected_merge(first, second);
  for (int run = 0; run < rounds * merges_at_once; ++run) {
    std::string name = chanlog::run_name(run);
    expected_entries.push_back(name);
    if (test_support::exists(dir / name)) {
      EXPECT_EQ(read_file(dir / name), expected) << name;
    }
  }
  expected_entries.push_back("last_data");
  EXPECT_EQ(dir.entries(), expected_entries);
}

TEST(MergeConcurrency, MergesStartedTogetherEachGetTheirOwnRun) {
  race_merges(16, 3, 0);
}

// 320 merges in all, with readers: without the lock, some names collide in every run.
TEST(MergeConcurrency, ManyMergesWithReadersBesideThem) {
  race_merges(32, 10, 4);
}

}  // namespace
