// merge-chanlog when the disk refuses the output part way: a file size limit, a full file system.
// Each ends with the write message and exit status 255, leaves an existing run file as it was and
// no temporary file behind.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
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

// A pipe's sample block is copied to a temporary file before anything is merged; the size limit
// stops that copy, which is then what the failure names. Bounded, so that a copy that retries
// the refused write fails the test instead of holding it up.
TEST(DiskFaults, FileSizeLimitStopsTheCopyOfAPipe) {
  scratch_dir dir;
  write_file(dir / "b", second.bytes());
  auto result = test_support::run(
      {"/bin/sh", "-c", "trap '' XFSZ && ulimit -f 300 && exec timeout 10 \"$0\" /dev/stdin b",
       MERGE_CHANLOG},
      {.cwd = dir.path(), .extra_env = {"TMPDIR=" + dir.path()}, .input = first.bytes()});
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "Couldn't copy /dev/stdin to a temporary file.\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"b"});
}

// A tmpfs mounted in a mount namespace of its own, which a child process holds and does nothing
// else with. The mount is never seen outside that namespace and ends with the child: when this
// object goes, or, through the parent-death signal, when the test process dies in any way, a
// timeout's kill included. A mount of the test's own would outlive a killed test, and with it
// the scratch directory it sits in. This process reaches the file system through the child's
// root in /proc, which shows the child's mounts.
class private_tmpfs {
 public:
  // Mounts on `dir`, which must exist.
  private_tmpfs(const std::string& dir, const char* options) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Checking the parent afterwards covers one that died before the signal was asked for.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) std::_Exit(1);
      int error = 0;
      // Propagation made private first: where / is shared, as under systemd, the new mount would
      // otherwise show in the namespace the test was started in too.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0)
        error = errno;
      [[maybe_unused]] ssize_t written = ::write(report[1], &error, sizeof error);
      if (error != 0) std::_Exit(1);
      for (;;) ::pause();
    }
    ::close(report[1]);
    if (::read(report[0], &error_, sizeof error_) != sizeof error_) error_ = ECHILD;
    ::close(report[0]);
    path_ = "/proc/" + std::to_string(pid_) + "/root" + dir;
  }
  ~private_tmpfs() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  private_tmpfs(const private_tmpfs&) = delete;
  private_tmpfs& operator=(const private_tmpfs&) = delete;

  // The errno of the step that failed, 0 once mounted.
  int error() const { return error_; }
  // The mounted directory, as this process reaches it.
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  int error_ = 0;
  std::string path_;
};

// A small tmpfs of its own is the one full file system a test can have; mounting needs root.
class FullFileSystem : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::running_as_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::filesystem::create_directory(outside / "small");
    tmpfs.emplace(outside / "small", "size=600k");
    if (tmpfs->error() != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(tmpfs->error());
    small = tmpfs->path();
  }
  scratch_dir outside;
  std::optional<private_tmpfs> tmpfs;
  std::string small;
};

TEST_F(FullFileSystem, NoSpaceLeftIsReportedAndTheOldRunKept) {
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
