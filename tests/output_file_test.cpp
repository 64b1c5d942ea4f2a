#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "chanlog/chanlog.h"
#include "chanlog/data_writer_state.h"
#include "chanlog/error.h"
#include "chanlog/file_system.h"
#include "chanlog/record.h"
#include "support.h"

namespace {

using test_support::read_file;
using test_support::run;
using test_support::run_in_child;
using test_support::scratch_dir;
using test_support::write_file;

using test_support::example_record;
const std::string example_bytes = test_support::example_bytes();

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Makes the k-th failable call fail: once, or from then on. Each failing call does what a real
// failure does (a failing close still releases the descriptor).
class faulty_file_system : public chanlog::file_system {
 public:
  enum class persistence { once, from_then_on };
  faulty_file_system(int fail_at, persistence how, bool tmpfile_supported)
      : fail_at_(fail_at), how_(how), tmpfile_supported_(tmpfile_supported) {}

  int calls() const { return calls_; }
  // The kind of the first call that was made to fail and whose failure matters (not the close
  // of a descriptor that was only opened to check the right to write), or empty.
  const std::string& failed_kind() const { return failed_kind_; }

  int open(const char* path, int flags, mode_t mode) override {
    if (!tmpfile_supported_ && (flags & O_TMPFILE) == O_TMPFILE) return fail_with(EOPNOTSUPP);
    if (fails("open")) return fail_with(EACCES);
    int fd = file_system::open(path, flags, mode);
    probe_fd_ = (flags & (O_CREAT | O_TMPFILE)) ? -1 : fd;
    return fd;
  }
  ssize_t write(int fd, const void* bytes, std::size_t n) override {
    if (fails("write")) return fail_with(ENOSPC);
    // Short writes, to run the loop that finishes them.
    return file_system::write(fd, bytes, n > 7 ? n / 2 : n);
  }
  int fsync(int fd) override { return fails("fsync") ? fail_with(EIO) : file_system::fsync(fd); }
  int close(int fd) override {
    int closed = file_system::close(fd);
    return fails(fd == probe_fd_ ? "" : "close") ? fail_with(EIO) : closed;
  }
  int rename(const char* from, const char* to) override {
    return fails("rename") ? fail_with(EIO) : file_system::rename(from, to);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    return fails("linkat") ? fail_with(EIO)
                           : file_system::linkat(from_dir, from, to_dir, to, flags);
  }
  int fchmod(int fd, mode_t mode) override {
    return fails("fchmod") ? fail_with(EPERM) : file_system::fchmod(fd, mode);
  }

 private:
  bool fails(const char* kind) {
    ++calls_;
    bool fail = how_ == persistence::once ? calls_ == fail_at_ : calls_ >= fail_at_;
    if (fail && failed_kind_.empty()) failed_kind_ = kind;  // stays empty for a probe
    return fail;
  }
  static int fail_with(int error_number) {
    errno = error_number;
    return -1;
  }

  int fail_at_;
  persistence how_;
  bool tmpfile_supported_;
  int calls_ = 0;
  int probe_fd_ = -1;
  std::string failed_kind_;
};

struct fault_setting {
  faulty_file_system::persistence how;
  bool tmpfile_supported;
  bool target_exists;
};

class WriteFaults : public testing::TestWithParam<fault_setting> {};

// Fails the 1st, 2nd, ... call until the write gets through without reaching the fault: every
// failure gives its message and leaves the old target (or none), no temporary file and no open
// descriptor.
TEST_P(WriteFaults, EveryFailureLeavesTheTargetAsItWas) {
  const auto setting = GetParam();
  const std::string old_content = "old content\n";
  int failures = 0;
  for (int k = 1;; ++k) {
    ASSERT_LT(k, 100) << "the write never got through";
    SCOPED_TRACE("failing call " + std::to_string(k));
    scratch_dir dir;
    const std::string target = dir / "target";
    if (setting.target_exists) {
      write_file(target, old_content);
      ::chmod(target.c_str(), 0640);
    }
    faulty_file_system fs(k, setting.how, setting.tmpfile_supported);
    std::size_t descriptors = open_descriptors();
    std::string failure;
    try {
      chanlog::write_record(*example_record(target), fs);
    } catch (const chanlog::error& e) {
      failure = e.what();
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    bool fault_reached = fs.calls() >= k;
    if (failure.empty()) {
      EXPECT_EQ(read_file(target), example_bytes);
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
      if (setting.target_exists) {
        struct stat status;
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
      }
      if (!fault_reached) break;
      continue;  // a failure that does not matter (closing a probe) was passed over
    }
    ++failures;
    ASSERT_TRUE(fault_reached);
    const std::string& kind = fs.failed_kind();
    bool opening = kind == "open" || kind == "fchmod";
    EXPECT_EQ(failure, opening ? "Couldn't open " + target + " file for write."
                               : "Couldn't write " + target + " file.")
        << kind;
    if (setting.target_exists) {
      EXPECT_EQ(read_file(target), old_content);
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
    } else {
      EXPECT_TRUE(dir.entries().empty());
    }
  }
  EXPECT_GE(failures, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WriteFaults,
    testing::Values(fault_setting{faulty_file_system::persistence::once, true, false},
                    fault_setting{faulty_file_system::persistence::once, true, true},
                    fault_setting{faulty_file_system::persistence::from_then_on, true, true},
                    fault_setting{faulty_file_system::persistence::once, false, true},
                    fault_setting{faulty_file_system::persistence::from_then_on, false, false},
                    fault_setting{faulty_file_system::persistence::from_then_on, false, true}),
    [](const testing::TestParamInfo<fault_setting>& info) {
      const auto& s = info.param;
      return std::string(s.how == faulty_file_system::persistence::once ? "Once" : "FromThenOn") +
             (s.tmpfile_supported ? "_UnnamedTemporary" : "_NamedTemporary") +
             (s.target_exists ? "_ExistingTarget" : "_NewTarget");
    });

TEST(WriteFailures, FileSizeLimitKeepsTheOldContent) {
  scratch_dir dir;
  const std::string target = dir / "big";
  write_file(target, "previous run\n");
  auto result = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto record = malloc_chanlog_data(4, 100'000);
    record->filename = target;
    record->names = {"a", "b", "c", "d"};
    record->units = {"V", "V", "V", "V"};
    std::fill(record->data.begin(), record->data.end(), 1.0f);
    write_chanlog_file(*record);
  });
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "Couldn't write " + target + " file.\n");
  EXPECT_EQ(read_file(target), "previous run\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"big"});
}

TEST(WriteFailures, FullDeviceIsReported) {
  auto result = run_in_child([] { write_chanlog_file(*example_record("/dev/full")); });
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "Couldn't write /dev/full file.\n");
}

TEST(WriteFailures, UnwritableNamesAreRefusedBeforeAnythingIsOpened) {
  const std::pair<std::string, std::string> cases[] = {{"", "m"},          {"pos", ""},
                                                       {"two words", "m"}, {"pos", "m\n"},
                                                       {"tab\there", "m"}, {"pos", "m\r"}};
  scratch_dir dir;
  for (const auto& [name, unit] : cases) {
    SCOPED_TRACE(name + "|" + unit);
    auto record = example_record(dir / "target");
    record->names[1] = name;
    record->units[1] = unit;
    std::string failure;
    try {
      chanlog::write_record(*record);
    } catch (const chanlog::error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "Bad channel name or unit for " + (dir / "target"));
    EXPECT_TRUE(dir.entries().empty());
  }
  auto unset = malloc_chanlog_data(1, 1);
  unset->filename = dir / "unset";
  auto result = run_in_child([&] { write_chanlog_file(*unset); });
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "Bad channel name or unit for " + (dir / "unset") + "\n");
}

TEST(WriteTargets, PermissionBitsAreKeptOrComeFromTheUmask) {
  scratch_dir dir;
  write_file(dir / "kept", "old");
  ::chmod((dir / "kept").c_str(), 0604);
  write_chanlog_file(*example_record(dir / "kept"));
  mode_t previous = ::umask(027);
  write_chanlog_file(*example_record(dir / "new"));
  ::umask(previous);
  struct stat kept, created;
  ASSERT_EQ(::stat((dir / "kept").c_str(), &kept), 0);
  ASSERT_EQ(::stat((dir / "new").c_str(), &created), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0604u);
  EXPECT_EQ(created.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(dir / "kept"), example_bytes);
}

TEST(WriteTargets, SymbolicLinksAreFollowed) {
  scratch_dir dir;
  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "sub/real", "old");
  std::filesystem::create_symlink("real", dir / "sub/link");  // relative to the link's folder
  std::filesystem::create_symlink("sub/link", dir / "chain");
  std::filesystem::create_symlink("sub/absent", dir / "dangling");
  write_chanlog_file(*example_record(dir / "chain"));
  write_chanlog_file(*example_record(dir / "dangling"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "chain"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "sub/link"));
  EXPECT_EQ(read_file(dir / "sub/real"), example_bytes);
  EXPECT_EQ(read_file(dir / "sub/absent"), example_bytes);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"chain", "dangling", "sub"}));

  std::filesystem::create_symlink("loop", dir / "loop");
  auto result = run_in_child([&] { write_chanlog_file(*example_record(dir / "loop")); });
  EXPECT_EQ(result.err, "Couldn't open " + (dir / "loop") + " file for write.\n");
}

TEST(WriteTargets, DevicesAndFifosAreWrittenDirectly) {
  auto to_null = run_in_child([] { write_chanlog_file(*example_record("/dev/null")); });
  EXPECT_EQ(to_null.exit_status, 0) << to_null.err;

  scratch_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = read_file(fifo); });
  write_chanlog_file(*example_record(fifo));
  reader.join();
  EXPECT_EQ(received, example_bytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"fifo"});

  auto into_directory = run_in_child([&] { write_chanlog_file(*example_record(dir.path())); });
  EXPECT_EQ(into_directory.err, "Couldn't open " + dir.path() + " file for write.\n");
}

// Root passes every permission check, so these run the writer as an unprivileged user.
TEST(WritePermissions, UnwritableTargetsAreRefusedAndLeftAlone) {
  auto prefix = test_support::unprivileged_prefix();
  if (!prefix) GTEST_SKIP() << "no unprivileged user to run as";
  scratch_dir dir;
  std::filesystem::create_directory(dir / "open");
  std::filesystem::create_directory(dir / "closed");
  write_file(dir / "open/read-only", "keep me");
  write_file(dir / "closed/writable", "keep me too");
  ::chmod((dir / "open/read-only").c_str(), 0444);
  ::chmod((dir / "closed/writable").c_str(), 0666);
  ::chmod((dir / "closed").c_str(), 0555);
  for (const char* path : {"open", "open/read-only", "closed", "closed/writable"})
    test_support::give_to_unprivileged(dir / path);

  struct attempt {
    std::string target;
    std::string kept;  // content that must stay; empty: must stay absent
  };
  const attempt attempts[] = {{dir / "open/read-only", "keep me"},
                              {dir / "closed/new", ""},
                              {dir / "closed/writable", "keep me too"}};
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.target);
    auto argv = *prefix;
    argv.push_back(WRITE_EXAMPLE);
    argv.push_back(a.target);
    auto result = run(argv);
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "Couldn't open " + a.target + " file for write.\n");
    if (a.kept.empty())
      EXPECT_FALSE(test_support::exists(a.target));
    else
      EXPECT_EQ(read_file(a.target), a.kept);
  }
  EXPECT_EQ(test_support::scratch_dir::entries_of(dir / "open"),
            std::vector<std::string>{"read-only"});
  EXPECT_EQ(test_support::scratch_dir::entries_of(dir / "closed"),
            std::vector<std::string>{"writable"});

  auto argv = *prefix;
  argv.push_back(WRITE_EXAMPLE);
  argv.push_back(dir / "open/fresh");
  auto allowed = run(argv);
  EXPECT_EQ(allowed.exit_status, 0) << allowed.err;
  EXPECT_EQ(read_file(dir / "open/fresh"), example_bytes);
}

}  // namespace
