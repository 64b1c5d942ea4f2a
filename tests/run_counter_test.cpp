// The counter file "last_data" and the run names handed out from it, in a scratch directory.
// The operations that end the process are run in a forked child.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "chanlog/chanlog.h"
#include "chanlog/error.h"
#include "chanlog/run_counter.h"
#include "support.h"

namespace {

using test_support::read_file;
using test_support::run_in_child;
using test_support::scratch_dir;
using test_support::working_dir;
using test_support::write_file;

constexpr const char* untouched = "untouched";

TEST(RunCounter, EmptyDirectoryCountsFromZero) {
  scratch_dir dir;
  working_dir here(dir.path());
  std::strcpy(generated_file_name, untouched);

  EXPECT_EQ(last_data(), "d00000");
  EXPECT_STREQ(generated_file_name, untouched);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});

  EXPECT_EQ(generate_file_name(), "d00000");
  EXPECT_STREQ(generated_file_name, "d00000");
  EXPECT_EQ(generate_file_name(), "d00001");
  EXPECT_STREQ(generated_file_name, "d00001");
  EXPECT_EQ(read_file("last_data"), "2\n");

  EXPECT_EQ(last_data(), "d00001");
  EXPECT_STREQ(generated_file_name, "d00001");
}

const std::string bad_counter = "Bad run counter in last_data\n";

// What each operation makes of a counter file: a run name, or the line it ends the process with.
struct counter_case {
  std::string content;
  std::string latest;  // from last_data
  std::string next;    // from generate_file_name
  std::string after;   // the counter file after generate_file_name
};

bool is_failure(const std::string& answer) {
  return answer.ends_with('\n');
}

TEST(RunCounter, ContentOfTheCounterFile) {
  const counter_case cases[] = {
      {"42\n", "d00041", "d00042", "43\n"},
      {"0\n", "d-0001", "d00000", "1\n"},
      {"99999\n", "d99998", "d99999", "100000\n"},
      {"100000\n", "d99999", "d100000", "100001\n"},
      {"41", "d00040", "d00041", "42\n"},
      // Like scanf "%d": leading whitespace and a sign are taken, whatever follows is ignored.
      {"4x2", "d00003", "d00004", "5\n"},
      {"+7", "d00006", "d00007", "8\n"},
      {"  -3", "d-0004", "d-0003", "-2\n"},
      {"\n\t12 and more\n", "d00011", "d00012", "13\n"},
      // Blank counts like no counter file at all.
      {"", "d00000", "d00000", "1\n"},
      {" \n\t\n", "d00000", "d00000", "1\n"},
      {"abc", bad_counter, bad_counter, "abc"},
      {"-", bad_counter, bad_counter, "-"},
      {"2147483648\n", bad_counter, bad_counter, "2147483648\n"},
      {"-2147483649\n", bad_counter, bad_counter, "-2147483649\n"},
      // The ends of the range: the largest value has no next run, the smallest no previous one.
      {"2147483647\n", "d2147483646", bad_counter, "2147483647\n"},
      {"-2147483648\n", bad_counter, "d-2147483648", "-2147483647\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("counter file \"" + c.content + "\"");
    scratch_dir dir;
    working_dir here(dir.path());
    write_file("last_data", c.content);
    std::strcpy(generated_file_name, untouched);

    if (is_failure(c.latest)) {
      auto result = run_in_child([] { last_data(); });
      EXPECT_EQ(result.err, c.latest);
      EXPECT_EQ(result.exit_status, 255);
    } else {
      EXPECT_EQ(last_data(), c.latest);
      bool blank = c.content.find_first_not_of(" \t\n") == std::string::npos;
      EXPECT_STREQ(generated_file_name, blank ? untouched : c.latest.c_str());
    }
    EXPECT_EQ(read_file("last_data"), c.content);

    if (is_failure(c.next)) {
      auto result = run_in_child([] { generate_file_name(); });
      EXPECT_EQ(result.err, c.next);
      EXPECT_EQ(result.exit_status, 255);
    } else {
      EXPECT_EQ(generate_file_name(), c.next);
      EXPECT_STREQ(generated_file_name, c.next.c_str());
    }
    EXPECT_EQ(read_file("last_data"), c.after);
  }
}

// Fails every call of one kind with EIO.
class failing_counter_rewrite : public chanlog::file_system {
 public:
  enum class call { pwrite, ftruncate, close };
  explicit failing_counter_rewrite(call failing) : failing_(failing) {}
  ssize_t pwrite(int fd, const void* bytes, std::size_t n, off_t offset) override {
    return fails(call::pwrite) ? -1 : file_system::pwrite(fd, bytes, n, offset);
  }
  int ftruncate(int fd, off_t length) override {
    return fails(call::ftruncate) ? -1 : file_system::ftruncate(fd, length);
  }
  int close(int fd) override {
    int closed = file_system::close(fd);
    return fails(call::close) ? -1 : closed;
  }

 private:
  bool fails(call c) {
    if (c != failing_) return false;
    errno = EIO;
    return true;
  }
  call failing_;
};

TEST(RunCounter, CounterThatCannotBeRewrittenHandsOutNoName) {
  using call = failing_counter_rewrite::call;
  for (call failing : {call::pwrite, call::ftruncate, call::close}) {
    SCOPED_TRACE(int(failing));
    scratch_dir dir;
    working_dir here(dir.path());
    write_file("last_data", "42\n");
    failing_counter_rewrite fs(failing);
    try {
      chanlog::take_run_number(fs);
      ADD_FAILURE() << "a name was handed out";
    } catch (const chanlog::error& failure) {
      EXPECT_STREQ(failure.what(), "Couldn't write last_data file.");
    }
    // A number may be skipped, never handed out again.
    std::string counter = read_file("last_data");
    if (failing == call::pwrite)
      EXPECT_EQ(counter, "42\n");
    else
      EXPECT_TRUE(counter == "42\n" || counter == "43\n") << counter;
  }
}

TEST(RunCounter, WriteRefusedByTheSystemEndsTheProcess) {
  // The limit stops the write at once, or part way through the new digits: either way the
  // counter keeps its number, instead of mixing old and new digits into an older one.
  struct limited {
    const char* counter;
    rlim_t file_bytes;
  };
  for (auto c : {limited{"42\n", 0}, limited{"99999\n", 3}, limited{"9\n", 2}}) {
    SCOPED_TRACE(c.counter);
    scratch_dir dir;
    working_dir here(dir.path());
    write_file("last_data", c.counter);
    auto result = run_in_child([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{c.file_bytes, c.file_bytes};
      setrlimit(RLIMIT_FSIZE, &limit);
      generate_file_name();
    });
    EXPECT_EQ(result.err, "Couldn't write last_data file.\n");
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file("last_data"), c.counter);
  }
}

TEST(RunCounter, CounterThatIsNoFileCountsAsUnopenable) {
  // A FIFO would block both operations forever, a directory reads as nothing.
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "directory");
    scratch_dir dir;
    working_dir here(dir.path());
    if (fifo)
      ASSERT_EQ(::mkfifo("last_data", 0600), 0);
    else
      std::filesystem::create_directory("last_data");
    auto result = run_in_child([] {
      std::fputs(last_data().c_str(), stdout);
      generate_file_name();
    });
    EXPECT_EQ(result.out, "d00000");
    EXPECT_EQ(result.err, "Couldn't open last_data file for write.\n");
    EXPECT_EQ(result.exit_status, 255);
  }
}

}  // namespace
