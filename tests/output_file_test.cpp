/*
 * Checks how chanlog puts a record, raw bytes or rows of samples under a name: through a temporary
 * that takes the name once it is complete, or directly when the name leads to a pipe, a device, a
 * FIFO or an open descriptor. Faults and interference come in through a file_system object passed
 * to the writer, while limits, exit statuses and standard error are observed in a child process or
 * a separately run program. Refusals surface as chanlog::error from the C++ calls, and as exit
 * status 255 with one line on standard error from a child. Tests in a scratch directory usually
 * end by comparing its exact listing, so that a temporary left behind shows up as an extra entry.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "chanlog/chanlog.h"
#include "chanlog/data_writer_state.h"
#include "chanlog/descriptor_sink.h"
#include "chanlog/error.h"
#include "chanlog/file_system.h"
#include "chanlog/file_writer.h"
#include "chanlog/output_file.h"
#include "chanlog/record.h"
#include "faulty_file_system.h"
#include "support.h"

namespace {

using test_support::read_file;
using test_support::run;
using test_support::run_in_child;
using test_support::scratch_dir;
using test_support::write_file;

using test_support::example_record;
// The complete file expected for example_record(); tests compare whole contents with it, so a
// truncated or doubled write fails as surely as a wrong byte.
const std::string example_bytes = test_support::example_bytes();

// Counts the entries of /proc/self/fd, which include the descriptor the iteration itself holds.
// That one is in every count, so only the difference between two counts means anything.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

using test_support::faulty_file_system;

// One combination under which the whole fault loop is run. The mode comes last and has a default,
// so that the settings for replacing can leave it out.
struct fault_setting {
  faulty_file_system::persistence how;
  bool tmpfile_supported;
  bool target_exists;
  chanlog::write_mode mode = chanlog::write_mode::replace;
};

// The calls whose failure makes the write refuse before anything is written.
bool fails_while_opening(const std::string& call) {
  // These strings are compared with what first_checked_failure() returns. A call that is not
  // listed here is expected to give the "Couldn't write" line instead of "Couldn't open".
  return call == "open" || call == "stat" || call == "lstat" || call == "readlink" ||
         call == "fchmod";
}

class WriteFaults : public testing::TestWithParam<fault_setting> {};

// Fails the 1st, 2nd, ... call until the write gets through without reaching the fault: every
// failure gives its message and leaves the old target (or none), no temporary file and no open
// descriptor. The target is reached through a symbolic link, so that following it can fail too.
TEST_P(WriteFaults, EveryFailureLeavesTheTargetAsItWas) {
  const auto setting = GetParam();
  const std::string old_content = "old content\n";
  int failures = 0;
  // Each round starts from a fresh directory and a fresh file system, so that k alone decides
  // where the fault falls. If an undisturbed write makes 12 calls, rounds 1 to 12 hit one each,
  // and round 13 sees calls() at 12, below k, and ends the loop.
  for (int k = 1;; ++k) {
    ASSERT_LT(k, 100) << "the write never got through";
    SCOPED_TRACE("failing call " + std::to_string(k));
    scratch_dir dir;
    const std::string target = dir / "target";
    std::filesystem::create_symlink("target", dir / "link");
    // Creating a new file refuses any existing name, even a link that leads nowhere, so that mode
    // has to name the target itself. The error line is expected to carry the name as given, not
    // the one the link leads to.
    const std::string named = setting.mode == chanlog::write_mode::replace ? dir / "link" : target;
    // The mode 0640 differs from what a new file gets under a usual umask (0644 with 022), so
    // finding it again after a successful write shows that it was carried over.
    if (setting.target_exists) {
      write_file(target, old_content);
      ::chmod(target.c_str(), 0640);
    }
    faulty_file_system fs({.fail_at = k,
                           .how = setting.how,
                           .tmpfile_supported = setting.tmpfile_supported,
                           .short_writes = true});
    // Counted just before the write and compared just after it, so that only descriptors the write
    // itself leaves open make a difference.
    std::size_t descriptors = open_descriptors();
    std::string failure;
    try {
      chanlog::write_record(*example_record(named), fs, {.mode = setting.mode});
    } catch (const chanlog::error& e) {
      failure = e.what();
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    // Fewer than k calls means that the k-th never came, so the write ran without any fault.
    bool fault_reached = fs.calls() >= k;
    const std::vector<std::string> all = {"link", "target"};
    // A temporary that could not be removed is all that may be left; nothing can do better.
    if (fs.failed("unlink (unchecked)")) {
      // Removed here so that the exact listings below hold in this case too.
      for (const auto& name : dir.entries())
        if (name.starts_with(".chanlog-")) std::filesystem::remove(dir / name);
    }
    // An empty string stands for "nothing was thrown", which works because the expected error
    // lines are never empty.
    if (failure.empty()) {
      EXPECT_EQ(read_file(target), example_bytes);
      EXPECT_EQ(dir.entries(), all);
      if (setting.target_exists) {
        struct stat status;
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
      }
      // Leaves only after the content, listing and mode have been checked, so that the undisturbed
      // write is checked as well.
      if (!fault_reached) break;
      // Success in spite of a fault is accepted only if no checked call failed; otherwise the
      // caller would be told that the data is in place when a step had gone wrong.
      EXPECT_EQ(fs.first_checked_failure(), "") << "a failure was passed over";
      continue;  // a failure that does not matter (closing a probe) was passed over
    }
    ++failures;
    // An error without the injected fault would have some other cause, and the name of the failed
    // call used below would explain nothing.
    ASSERT_TRUE(fault_reached);
    const std::string call = fs.first_checked_failure();
    // The first failure decides the message. Where calls go on failing from then on, the clean-up
    // fails too, and that must not change the line reported.
    EXPECT_EQ(failure, fails_while_opening(call) ? "Couldn't open " + named + " file for write."
                                                 : "Couldn't write " + named + " file.")
        << call;
    if (setting.target_exists) {
      EXPECT_EQ(read_file(target), old_content);
      EXPECT_EQ(dir.entries(), all);
    } else {
      // With no old target, only the link may remain, still leading nowhere.
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"link"});
    }
  }
  // Keeps the loop from passing without testing anything: if the write bypassed fs, calls() would
  // stay 0, round 1 would break at once and failures would be 0.
  EXPECT_GE(failures, 5);
}

// Creating a new file is paired only with an absent target. With an existing one the write would
// be refused without any fault, and the check that the fault was reached would stop the loop.
INSTANTIATE_TEST_SUITE_P(
    Settings, WriteFaults,
    testing::Values(fault_setting{faulty_file_system::persistence::once, true, false},
                    fault_setting{faulty_file_system::persistence::once, true, true},
                    fault_setting{faulty_file_system::persistence::from_then_on, true, true},
                    fault_setting{faulty_file_system::persistence::once, false, true},
                    fault_setting{faulty_file_system::persistence::from_then_on, false, false},
                    fault_setting{faulty_file_system::persistence::from_then_on, false, true},
                    fault_setting{faulty_file_system::persistence::once, true, false,
                                  chanlog::write_mode::create_new},
                    fault_setting{faulty_file_system::persistence::once, false, false,
                                  chanlog::write_mode::create_new}),
    [](const testing::TestParamInfo<fault_setting>& info) {
      // GoogleTest requires names that are unique and made of letters, digits and underscores, so
      // every field adds its part. The first setting becomes Once_UnnamedTemporary_NewTarget, and
      // the seventh differs from it only by _CreateNew.
      const auto& s = info.param;
      return std::string(s.how == faulty_file_system::persistence::once ? "Once" : "FromThenOn") +
             (s.tmpfile_supported ? "_UnnamedTemporary" : "_NamedTemporary") +
             (s.target_exists ? "_ExistingTarget" : "_NewTarget") +
             (s.mode == chanlog::write_mode::create_new ? "_CreateNew" : "");
    });

// A file that appears under the name while a new one is written is never replaced: the creation
// itself refuses the name, whichever way the temporary gets it.
TEST(CreateNew, FileThatAppearsMeanwhileIsKept) {
  for (bool tmpfile : {true, false}) {
    SCOPED_TRACE(tmpfile ? "unnamed temporary" : "named temporary");
    scratch_dir dir;
    const std::string target = dir / "run";
    faulty_file_system fs({.tmpfile_supported = tmpfile});
    // The other file appears just before bytes are written, when a check of the name made at the
    // start has already passed. Only the step that gives the temporary its name can still notice
    // it. The test for existence keeps later writes from creating it again.
    fs.before("write", [&] {
      if (!test_support::exists(target)) write_file(target, "someone else's\n");
    });
    std::string failure;
    try {
      chanlog::write_record(*example_record(target), fs, {.mode = chanlog::write_mode::create_new});
    } catch (const chanlog::error& e) {
      failure = e.what();
      EXPECT_EQ(e.kind(), chanlog::error_kind::exists);
    }
    // Also catches a write that threw nothing, since failure is then still empty.
    EXPECT_EQ(failure, "File " + target + " already exists.");
    EXPECT_EQ(read_file(target), "someone else's\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"run"});
  }
}

TEST(CreateNew, ExistingNameIsRefusedBeforeAnythingIsWritten) {
  scratch_dir dir;
  write_file(dir / "taken", "old");
  std::filesystem::create_symlink("nowhere", dir / "dangling");
  // A link that leads nowhere counts as a taken name, although following it finds no file.
  for (const char* name : {"taken", "dangling"}) {
    SCOPED_TRACE(name);
    faulty_file_system fs({});
    EXPECT_THROW(chanlog::write_record(*example_record(dir / name), fs,
                                       {.mode = chanlog::write_mode::create_new}),
                 chanlog::error);
    // Nothing created means that the refusal came before a temporary was made, not from its final
    // naming.
    EXPECT_TRUE(fs.created().empty());
  }
  EXPECT_EQ(read_file(dir / "taken"), "old");
  // The expected listing is alphabetical, not in order of creation.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dangling", "taken"}));
}

// Where O_TMPFILE is missing, the temporary has a name: beside the target, recognisable as
// chanlog's and as this process's, and gone once the file is in place.
TEST(NamedTemporary, IsMadeBesideTheTargetUnderARecognisableName) {
  scratch_dir dir;
  std::filesystem::create_directory(dir / "sub");
  faulty_file_system fs({.tmpfile_supported = false});
  chanlog::write_record(*example_record(dir / "sub/run"), fs);
  // An assertion rather than an expectation, because the lines below index the first element.
  ASSERT_EQ(fs.created().size(), 1u);
  // For process 4321 the name has to start with ".chanlog-4321-" and end with "-0.tmp"; what
  // stands between is left open. The fault test above finds leftovers by the same ".chanlog-"
  // start.
  const std::string prefix = dir / "sub/.chanlog-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(fs.created()[0].starts_with(prefix)) << fs.created()[0];
  EXPECT_TRUE(fs.created()[0].ends_with("-0.tmp")) << fs.created()[0];
  EXPECT_EQ(test_support::scratch_dir::entries_of(dir / "sub"), std::vector<std::string>{"run"});
}

TEST(WriteFailures, FileSizeLimitKeepsTheOldContent) {
  scratch_dir dir;
  const std::string target = dir / "big";
  write_file(target, "previous run\n");
  // The limit and the ignored signal apply to the whole process, so they are set in a child.
  // SIGXFSZ would otherwise kill it; once ignored, the write that passes the limit fails with an
  // error that can be reported.
  auto result = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // 4 channels of 100,000 points make 400,000 samples, so even one byte for each would pass the
    // limit of 65,536 bytes.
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
  // On Linux, /dev/full fails writes with ENOSPC, which gives a full disk without having to fill
  // one.
  auto result = run_in_child([] { write_chanlog_file(*example_record("/dev/full")); });
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "Couldn't write /dev/full file.\n");
}

// A write that takes nothing, with errno still EINTR from an earlier call: a device that stopped
// taking bytes, not an interruption. Should the loop take it for one, it ends after a while with
// EIO rather than spinning on.
class writes_taking_nothing final : public chanlog::file_system {
 public:
  // Only the writing calls are replaced. The others are inherited, so the output file is opened
  // and cleaned up as usual.
  ssize_t write(int, const void*, std::size_t) override { return nothing(); }
  ssize_t pwrite(int, const void*, std::size_t, off_t) override { return nothing(); }
  ssize_t pwritev(int, const iovec*, int, off_t) override { return nothing(); }

 private:
  // Calls 1 to 999 return 0 with errno at EINTR, and from call 1000 on the result is -1 with EIO.
  // A loop that consults errno after a result of 0 would therefore retry up to the EIO, which the
  // test tells apart from the expected ENOSPC.
  ssize_t nothing() {
    errno = ++calls_ < 1000 ? EINTR : EIO;
    return calls_ < 1000 ? 0 : -1;
  }
  int calls_ = 0;
};

TEST(WriteFailures, WriteTakingNothingIsAFullDeviceWhateverErrnoHeld) {
  scratch_dir dir;
  const std::string target = dir / "stalled";
  const std::byte bytes[8] = {};
  // The iov_base member of iovec is not const, hence the cast; writing only reads the bytes.
  const iovec pieces[] = {{const_cast<std::byte*>(bytes), sizeof bytes}};
  // Each output_file is a temporary object that is never committed, so the exception destroys it
  // on its way out. The empty listing at the end shows that it leaves no file.
  const std::pair<const char*, std::function<void(chanlog::file_system&)>> writes[] = {
      {"write", [&](chanlog::file_system& fs) { chanlog::output_file(target, fs).write(bytes); }},
      {"pwrite",
       [&](chanlog::file_system& fs) { chanlog::output_file(target, fs).write_at(bytes, 0); }},
      {"pwritev",
       [&](chanlog::file_system& fs) { chanlog::output_file(target, fs).write_at(pieces, 0); }},
      {"write to a descriptor",
       [&](chanlog::file_system& fs) {
         chanlog::descriptor_sink(STDOUT_FILENO, "Couldn't write " + target + " file.", fs)
             .write(bytes);
       }},
  };
  for (const auto& [call, write] : writes) {
    SCOPED_TRACE(call);
    // A new object for each case, so that its count of calls starts at 0 again.
    writes_taking_nothing fs;
    try {
      write(fs);
      ADD_FAILURE() << "the write got through";
    } catch (const chanlog::error& e) {
      EXPECT_EQ(std::string(e.what()), "Couldn't write " + target + " file.");
      // ENOSPC has to come from the writer itself, since the file system here sets only EINTR and
      // EIO.
      EXPECT_EQ(e.error_number(), ENOSPC);
    }
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(WriteFailures, UnwritableNamesAreRefusedBeforeAnythingIsOpened) {
  // In each pair just one side is bad, being empty or holding white space, so neither check can
  // hide a missing other one.
  const std::pair<std::string, std::string> cases[] = {{"", "m"},          {"pos", ""},
                                                       {"two words", "m"}, {"pos", "m\n"},
                                                       {"tab\there", "m"}, {"pos", "m\r"}};
  scratch_dir dir;
  for (const auto& [name, unit] : cases) {
    SCOPED_TRACE(name + "|" + unit);
    auto record = example_record(dir / "target");
    // The second channel is spoilt, so a check that stopped at the first would let the record
    // through.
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
  // Names and units are left as they come from the allocation; such a record has to be refused
  // like one with a bad name.
  auto unset = malloc_chanlog_data(1, 1);
  unset->filename = dir / "unset";
  auto result = run_in_child([&] { write_chanlog_file(*unset); });
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, "Bad channel name or unit for " + (dir / "unset") + "\n");
}

// Arrays that do not match the counts would have the writer take samples, names or units from
// beyond them, or write a header that misstates them.
TEST(WriteFailures, RecordWhoseContentsDoNotMatchItsCountsIsRefusedBeforeAnythingIsWritten) {
  scratch_dir dir;
  const std::string target = dir / "target";
  const std::string line = "Record counts don't match its contents for " + target;
  struct mismatch {
    const char* what;
    void (*spoil)(CHANLOG_DATA&);
  };
  // The example record has 2 channels of 3 points, so it needs 6 samples, and 5 is one too few.
  // The case with fewer channels shortens names and units alike, so that they agree with each
  // other and only the comparison with the channel count can find it.
  const mismatch cases[] = {
      {"fewer samples", [](CHANLOG_DATA& r) { r.data = chanlog::sample_array::uninitialized(5); }},
      {"no samples", [](CHANLOG_DATA& r) { r.data = {}; }},
      {"fewer channels",
       [](CHANLOG_DATA& r) {
         r.names.pop_back();
         r.units.pop_back();
       }},
      {"more units", [](CHANLOG_DATA& r) { r.units.push_back("V"); }},
      {"negative point count", [](CHANLOG_DATA& r) { r.n_points = -3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = example_record(target);
    c.spoil(*record);
    faulty_file_system fs({});
    try {
      chanlog::write_record(*record, fs);
      ADD_FAILURE() << "written";
    } catch (const chanlog::error& e) {
      EXPECT_EQ(e.what(), line);
      EXPECT_EQ(e.kind(), chanlog::error_kind::invalid_argument);
    }
    // Not even a look at the target is allowed, so the counts have to be checked before the first
    // call on the file system.
    EXPECT_EQ(fs.calls(), 0);
  }
  // The same refusal through write_chanlog_file, seen as an exit status and a line on standard
  // error.
  auto short_record = example_record(target);
  short_record->data = chanlog::sample_array::uninitialized(5);
  auto result = run_in_child([&] { write_chanlog_file(*short_record); });
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err, line + "\n");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(WriteFailures, EmptyFileNameIsRefusedBeforeAnythingIsWritten) {
  scratch_dir dir;
  // A temporary made "beside" an empty name would land in the working directory, so that is moved
  // to the scratch directory, where the listing would show it.
  test_support::working_dir here(dir.path());
  faulty_file_system fs({});
  std::string failure;
  try {
    chanlog::write_record(*example_record(""), fs);
  } catch (const chanlog::error& e) {
    failure = e.what();
  }
  // The two spaces are right: the empty name stands between them.
  EXPECT_EQ(failure, "Couldn't open  file for write.");
  EXPECT_EQ(fs.calls(), 0);
  EXPECT_TRUE(dir.entries().empty());
}

// Standard output, or any descriptor, reached by a path: written directly when it is a pipe (the
// kernel's link names no file there, so there is nowhere to put a temporary).
TEST(WriteTargets, DescriptorsReachedByPathAreWrittenDirectly) {
  for (const char* path : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
    SCOPED_TRACE(path);
    // Run as a program of its own, since the paths must lead to that process's standard output,
    // which is captured here.
    auto result = run({WRITE_EXAMPLE, path});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, example_bytes);
  }
}

// A descriptor on a regular file (a shell's `>> log`) reached by any of its paths is written where
// it stands, as "-" writes standard output: the file is not replaced under its owner, who goes on
// writing it, and the descriptor stays open.
TEST(WriteTargets, DescriptorOnAFileReachedByPathIsWrittenWhereItStands) {
  scratch_dir dir;
  const std::string log = dir / "log";
  // A user's own link to the descriptor must be recognised too, so the writer has to follow links
  // before it decides how to write.
  ASSERT_EQ(::symlink("/dev/fd/7", (dir / "link").c_str()), 0);
  const std::string pid = std::to_string(::getpid());
  // Three routes to the same bytes: a whole record, raw bytes, and a header followed by rows. Each
  // must treat the descriptor alike, so one expected content serves them all.
  const std::vector<std::function<void(const std::string&)>> writers = {
      [](const std::string& path) { chanlog::write_record(*example_record(path)); },
      [](const std::string& path) {
        auto out = chanlog::file_writer::create(path);
        out.write(std::as_bytes(std::span(example_bytes)));
        out.commit();
      },
      [](const std::string& path) {
        chanlog::recording_header header{
            .n_points = 3, .frequency = 100, .channels = {{"pos", "m"}, {"vel", "m/s"}}};
        auto out = chanlog::data_writer::create(path, header);
        out.write_rows(test_support::example_values);
        out.commit();
      },
  };
  // Different spellings of one descriptor. A comparison with the text "/dev/fd/" alone would miss
  // the process's own number, the doubled slash and the link.
  const std::vector<std::string> paths = {"/dev/fd/7", "/proc/self/fd/7", "/proc/" + pid + "/fd/7",
                                          "//dev/./fd/7", dir / "link"};
  for (const std::string& path : paths) {
    for (std::size_t w = 0; w < writers.size(); ++w) {
      // When appending, each write goes to the end of the file. Without it, bytes go to the
      // descriptor's own offset, which the writer has to use and move forward.
      for (int append : {O_APPEND, 0}) {
        SCOPED_TRACE(path + (append ? ", appending" : "") + ", writer " + std::to_string(w));
        write_file(log, "a\n");
        int fd = ::open(log.c_str(), O_WRONLY | append);
        ASSERT_GE(fd, 0);
        // Puts the offset behind the 2 bytes of "a\n", so that without O_APPEND the record starts
        // after them instead of over them.
        ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
        // The paths name the number 7, so the file has to be open under exactly that number.
        ASSERT_EQ(::dup2(fd, 7), 7);
        ::close(fd);
        struct stat before, after;
        ASSERT_EQ(::stat(log.c_str(), &before), 0);
        writers[w](path);
        EXPECT_GE(::fcntl(7, F_GETFD), 0) << "the descriptor was closed";
        // Plays the owner who goes on writing. Without O_APPEND, "b\n" lands behind the record
        // only if the writer moved this descriptor's offset; a file opened anew would have left it
        // at 2, inside the record.
        EXPECT_EQ(::write(7, "b\n", 2), 2);
        ::close(7);
        ASSERT_EQ(::stat(log.c_str(), &after), 0);
        // A replacement by renaming would give the name another inode, even if the content came
        // out right.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        EXPECT_EQ(read_file(log), "a\n" + example_bytes + "b\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link", "log"}));
      }
    }
  }
  // One open for reading only takes nothing.
  write_file(log, "keep\n");
  int fd = ::open(log.c_str(), O_RDONLY);
  ASSERT_EQ(::dup2(fd, 7), 7);
  ::close(fd);
  auto refused =
      test_support::failure_of([] { chanlog::write_record(*example_record("/dev/fd/7")); });
  EXPECT_STREQ(refused.what(), "Couldn't open /dev/fd/7 file for write.");
  // EBADF is what a write to a descriptor open only for reading gives, but here it has to arrive
  // as a failure to open.
  EXPECT_EQ(refused.error_number(), EBADF);
  ::close(7);
  EXPECT_EQ(read_file(log), "keep\n");
}

TEST(WriteTargets, PermissionBitsAreKeptOrComeFromTheUmask) {
  scratch_dir dir;
  write_file(dir / "kept", "old");
  ::chmod((dir / "kept").c_str(), 0604);
  write_chanlog_file(*example_record(dir / "kept"));
  // The umask belongs to the whole process, so it is put back right after the write, before an
  // assertion can leave the test. With 027 the usual 0666 becomes 0640, the mode expected below.
  mode_t previous = ::umask(027);
  write_chanlog_file(*example_record(dir / "new"));
  ::umask(previous);
  struct stat kept, created;
  ASSERT_EQ(::stat((dir / "kept").c_str(), &kept), 0);
  ASSERT_EQ(::stat((dir / "new").c_str(), &created), 0);
  // 0604 is a mode that a usual umask would not produce, so it can only have come from the old
  // file.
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
  // Goes through two links, chain to sub/link to sub/real. Resolving "real" against the top folder
  // instead of sub would create a stray file there, which the listing below would show.
  write_chanlog_file(*example_record(dir / "chain"));
  // The link stays, and the absent file it names is created in sub.
  write_chanlog_file(*example_record(dir / "dangling"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "chain"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "sub/link"));
  EXPECT_EQ(read_file(dir / "sub/real"), example_bytes);
  EXPECT_EQ(read_file(dir / "sub/absent"), example_bytes);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"chain", "dangling", "sub"}));

  // A link to itself never reaches a file, so following has to end with an error.
  std::filesystem::create_symlink("loop", dir / "loop");
  auto result = run_in_child([&] { write_chanlog_file(*example_record(dir / "loop")); });
  EXPECT_EQ(result.err, "Couldn't open " + (dir / "loop") + " file for write.\n");

  // A target of 256 bytes fills the first buffer that the link is read into; the alarm ends a
  // writer that would read it again and again.
  std::string long_target = "sub/";
  while (long_target.size() < 256 - std::string("real").size()) long_target += "./";
  // The loop brings 4 characters up to 252 in steps of 2, and "real" adds the last 4, which makes
  // exactly 256. Each "./" leaves the path leading to sub/real.
  long_target += "real";
  ASSERT_EQ(long_target.size(), 256u);
  std::filesystem::create_symlink(long_target, dir / "long");
  write_file(dir / "sub/real", "old");
  auto through_long = run_in_child([&] {
    ::alarm(5);
    write_chanlog_file(*example_record(dir / "long"));
  });
  EXPECT_EQ(through_long.exit_status, 0) << through_long.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "long"));
  EXPECT_EQ(read_file(dir / "sub/real"), example_bytes);
}

// Only root may give a file away; when it replaces another user's file, the new one keeps the
// old owner and group, and the set-user-ID bit that changing them would clear.
TEST(WriteTargets, RootReplacingAnotherUsersFileKeepsItsOwnerAndGroup) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "only root can give files away";
  scratch_dir dir;
  const std::string target = dir / "theirs";
  const uid_t other = 65534;  // nobody, whether or not the user database names it
  struct ownership {
    uid_t owner;
    gid_t group;
  };
  // Both owner and group foreign, then the group or the owner alone, so that each has to be
  // carried over by itself.
  for (auto o :
       {ownership{other, other}, ownership{other, ::getegid()}, ownership{::geteuid(), other}}) {
    SCOPED_TRACE(std::to_string(o.owner) + ":" + std::to_string(o.group));
    write_file(target, "old");
    ASSERT_EQ(::chown(target.c_str(), o.owner, o.group), 0);
    // Set after the change of owner, which would clear the set-user-ID bit.
    ASSERT_EQ(::chmod(target.c_str(), 04750), 0);
    write_chanlog_file(*example_record(target));
    struct stat status;
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, o.owner);
    EXPECT_EQ(status.st_gid, o.group);
    EXPECT_EQ(status.st_mode & 07777, 04750u);
    EXPECT_EQ(read_file(target), example_bytes);
  }
}

TEST(WriteTargets, DevicesAndFifosAreWrittenDirectly) {
  auto to_null = run_in_child([] { write_chanlog_file(*example_record("/dev/null")); });
  EXPECT_EQ(to_null.exit_status, 0) << to_null.err;

  scratch_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing waits until someone opens it for reading, so the reader needs its
  // own thread. It finishes once the writer closes its end, and received may be looked at only
  // after the join.
  std::thread reader([&] { received = read_file(fifo); });
  write_chanlog_file(*example_record(fifo));
  reader.join();
  EXPECT_EQ(received, example_bytes);
  // The FIFO is still the only entry, so no temporary was left beside it.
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
  // This file is read-only but its directory is not, so renaming over it would succeed. The
  // refusal has to come from the file's own permissions.
  write_file(dir / "open/read-only", "keep me");
  // The opposite case: the file may be written, but its directory takes no new entry, so no
  // temporary can be made beside it. The directory is closed only after this file is in it.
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

  // The counterpart to the refusals: the same user and program succeed on a new name in the open
  // directory, so the failures above come from permissions and not from a program that cannot run.
  auto argv = *prefix;
  argv.push_back(WRITE_EXAMPLE);
  argv.push_back(dir / "open/fresh");
  auto allowed = run(argv);
  EXPECT_EQ(allowed.exit_status, 0) << allowed.err;
  EXPECT_EQ(read_file(dir / "open/fresh"), example_bytes);
}

// In a sticky directory (as /tmp) a file that anyone may write may still not be replaced by
// anyone but its owner: refused at once, not after writing the whole temporary. The file must
// belong to someone else than the writer, and only root can make such a file.
TEST(WritePermissions, StickyDirectoryKeepsAnotherUsersFile) {
  auto prefix = test_support::unprivileged_prefix();
  if (!prefix) GTEST_SKIP() << "no unprivileged user to run as";
  if (!test_support::running_as_root())
    GTEST_SKIP() << "needs root, to make a file that belongs to another user than the writer";
  scratch_dir dir;
  std::filesystem::create_directory(dir / "sticky");
  ::chmod((dir / "sticky").c_str(), 01777);
  // The file stays root's while the writer is another user. Its mode and the directory's both let
  // anyone write, so the sticky bit alone forbids the replacement.
  write_file(dir / "sticky/shared", "keep me three");
  ::chmod((dir / "sticky/shared").c_str(), 0666);
  auto argv = *prefix;
  argv.push_back(WRITE_EXAMPLE);
  argv.push_back(dir / "sticky/shared");
  auto result = run(argv);
  EXPECT_EQ(result.exit_status, 255);
  // "Couldn't open" rather than "Couldn't write" shows that the refusal came at the start and not
  // from the final rename.
  EXPECT_EQ(result.err, "Couldn't open " + (dir / "sticky/shared") + " file for write.\n");
  EXPECT_EQ(read_file(dir / "sticky/shared"), "keep me three");
  EXPECT_EQ(test_support::scratch_dir::entries_of(dir / "sticky"),
            std::vector<std::string>{"shared"});
}

}  // namespace
