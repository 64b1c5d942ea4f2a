// merge-chanlog when the disk refuses the output part way: a file size limit, a full file system.
// Each ends with the write message and exit status 255, leaves an existing run file as it was and
// no temporary file behind.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "merge_fixture.h"
#include "support.h"

namespace {

using merge_fixture::make_recording;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;

// About 400 KB each: the merged file is 800 KB.
const auto first = make_recording({"x m", "y m"}, 50'000, "500.000000", 3);
const auto second = make_recording({"f N", "g N"}, 50'000, "500.000000", 4);

// Runs the merge in `dir` with standard output and error captured, after `prepare` ran in the
// child (signal dispositions and limits are inherited across exec).
test_support::run_result merge_in(const std::string& dir, std::vector<std::string> args,
                                  void (*prepare)()) {
  return test_support::run_in_child([&] {
    prepare();
    if (::chdir(dir.c_str()) != 0) std::_Exit(3);
    std::vector<char*> argv{const_cast<char*>(MERGE_CHANLOG)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(MERGE_CHANLOG, argv.data());
    std::_Exit(4);
  });
}

void limit_file_size() {
  ::signal(SIGXFSZ, SIG_IGN);  // then the write fails with EFBIG instead of killing the process
  rlimit limit{300'000, 300'000};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

void nothing() {}

TEST(DiskFaults, FileSizeLimitStopsTheWritePartWay) {
  scratch_dir dir;
  write_file(dir / "a", first.bytes());
  write_file(dir / "b", second.bytes());
  // A new run file, and the one case where the output replaces an input: with one argument and
  // no counter, the second input and the output are both d00000.
  write_file(dir / "last_data", "5\n");
  auto new_run = merge_in(dir.path(), {"a", "b"}, limit_file_size);
  EXPECT_EQ(new_run.exit_status, 255);
  EXPECT_EQ(new_run.err, "Couldn't write d00005 file.\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b", "last_data"}));
  EXPECT_EQ(read_file(dir / "last_data"), "6\n");

  std::filesystem::remove(dir / "last_data");
  std::filesystem::rename(dir / "b", dir / "d00000");
  auto replacing = merge_in(dir.path(), {"a"}, limit_file_size);
  EXPECT_EQ(replacing.exit_status, 255);
  EXPECT_EQ(replacing.err, "Couldn't write d00000 file.\n");
  EXPECT_EQ(read_file(dir / "d00000"), second.bytes());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "d00000", "last_data"}));
}

// A small tmpfs of its own is the one full file system a test can have; mounting needs root.
class FullFileSystem : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::running_as_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::filesystem::create_directory(outside / "small");
    if (::mount("tmpfs", (outside / "small").c_str(), "tmpfs", 0, "size=600k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2((outside / "small").c_str(), MNT_DETACH);
  }
  scratch_dir outside;
  bool mounted = false;
};

TEST_F(FullFileSystem, NoSpaceLeftIsReportedAndTheOldRunKept) {
  const std::string small = outside / "small";
  write_file(outside / "a", first.bytes());
  write_file(outside / "b", second.bytes());
  auto new_run = merge_in(small, {outside / "a", outside / "b"}, nothing);
  EXPECT_EQ(new_run.exit_status, 255);
  EXPECT_EQ(new_run.err, "Couldn't write d00000 file.\n");
  EXPECT_EQ(test_support::scratch_dir::entries_of(small), std::vector<std::string>{"last_data"});

  // The run being replaced is an input, and stays whole when its replacement does not fit.
  write_file(small + "/d00000", second.bytes());
  std::filesystem::remove(small + "/last_data");
  auto replacing = merge_in(small, {outside / "a"}, nothing);
  EXPECT_EQ(replacing.exit_status, 255);
  EXPECT_EQ(replacing.err, "Couldn't write d00000 file.\n");
  EXPECT_EQ(read_file(small + "/d00000"), second.bytes());
  EXPECT_EQ(test_support::scratch_dir::entries_of(small),
            (std::vector<std::string>{"d00000", "last_data"}));
}

}  // namespace
