// Every kind of broken input, given to merge-chanlog as its first or its second file, ends the
// tool with its message and exit status 255, writes no data file and leaves the counter as it
// was: an input is refused before the run number is taken.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "broken_files.h"
#include "support.h"

namespace {

using test_support::read_file;
using test_support::run;
using test_support::scratch_dir;
using test_support::write_file;

const std::string good_file = test_support::data_file("2 1 2 1.000000\nx V\n\n\n", {1.0f, 2.0f});

class BrokenInput : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "good", good_file);
    write_file(dir / "last_data", "7\n");
  }

  // Runs the merge with `bad` in the given place and checks the failure and what it left.
  void expect_refusal(const std::string& bad, bool first, const std::string& message,
                      const std::vector<std::string>& prefix = {}) {
    SCOPED_TRACE(first ? "as first input" : "as second input");
    auto before = dir.entries();
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {MERGE_CHANLOG, first ? bad : "good", first ? "good" : bad});
    test_support::run_options options;
    options.cwd = dir.path();
    auto result = run(argv, options);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, message + "\n");
    std::string reading_bad = "Reading: " + bad + "\n";
    EXPECT_EQ(result.out.find(reading_bad), first ? 0 : result.out.find("Reading: " + bad));
    EXPECT_NE(result.out.find(reading_bad), std::string::npos);
    if (first) {
      EXPECT_EQ(result.out.find("Reading: good"), std::string::npos) << result.out;
    }
    EXPECT_EQ(dir.entries(), before) << "a file was written";
    EXPECT_EQ(read_file(dir / "last_data"), "7\n");
    write_file(dir / "last_data", "7\n");
  }

  scratch_dir dir;
};

TEST_F(BrokenInput, EveryKindIsRefusedBeforeTheRunNumberIsTaken) {
  auto files = test_support::broken_files();
  files.push_back(
      {"only a header line", "2 1 2 1.000000\n", test_support::broken_file::refusal::header});
  for (const auto& broken : files) {
    SCOPED_TRACE(broken.what);
    write_file(dir / "bad", broken.bytes);
    for (bool first : {true, false}) expect_refusal("bad", first, broken.message("bad"));
  }
}

TEST_F(BrokenInput, WhatIsNoDataFileAtAllCannotBeOpened) {
  std::filesystem::create_directory(dir / "folder");
  for (bool first : {true, false}) {
    expect_refusal("folder", first, "Couldn't open folder file for read.");
    expect_refusal("missing", first, "Couldn't open missing file for read.");
  }
}

TEST_F(BrokenInput, UnreadableFileIsRefusedForAnUnprivilegedUser) {
  auto prefix = test_support::unprivileged_prefix();
  if (!prefix) GTEST_SKIP() << "no unprivileged user to run as";
  write_file(dir / "secret", good_file);
  ::chmod((dir / "secret").c_str(), 0200);
  test_support::give_to_unprivileged(dir / "secret");
  for (bool first : {true, false})
    expect_refusal("secret", first, "Couldn't open secret file for read.", *prefix);
}

TEST_F(BrokenInput, PipesAreReadToTheEndBeforeTheRunNumberIsTaken) {
  // The size of a pipe is not known in advance, so its sample block is copied aside and checked
  // before anything else happens: every kind of broken input is refused as from a regular file,
  // before the run number is taken and, as the first input, before the second is even opened.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const auto& broken : test_support::broken_files()) {
    SCOPED_TRACE(broken.what);
    for (bool first : {true, false}) {
      std::thread feeder([&] { write_file(dir / "fifo", broken.bytes); });
      expect_refusal("fifo", first, broken.message("fifo"));
      feeder.join();
    }
  }
}

}  // namespace
