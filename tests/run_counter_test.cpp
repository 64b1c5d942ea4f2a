// The counter file "last_data" and the run names handed out from it, in a scratch directory.
// The operations that end the process are run in a forked child.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "chanlog/chanlog.h"
#include "chanlog/error.h"
#include "chanlog/run_counter.h"
#include "faulty_file_system.h"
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

using test_support::faulty_file_system;

// Fails the 1st, 2nd, ... call of taking a name, once, until it gets through: every failure ends
// with one of the counter's messages, and the counter holds the old number or the next one (a
// number may be skipped, never handed out again), with or without a counter file to begin with.
TEST(RunCounter, EveryFailingCallHandsOutNoNumberTwice) {
  const std::set<std::string> messages = {
      "Couldn't open last_data file for write.", "Couldn't write last_data file.",
      "Couldn't read last_data file.", "Couldn't lock last_data file."};
  for (bool counter_exists : {true, false}) {
    SCOPED_TRACE(counter_exists ? "counter holding 42" : "no counter");
    const std::string before = counter_exists ? "42\n" : "";
    const std::string after = counter_exists ? "43\n" : "1\n";
    int refused = 0;
    for (int k = 1;; ++k) {
      ASSERT_LT(k, 50);
      SCOPED_TRACE("failing call " + std::to_string(k));
      scratch_dir dir;
      working_dir here(dir.path());
      if (counter_exists) write_file("last_data", before);
      faulty_file_system fs({.fail_at = k});
      try {
        EXPECT_EQ(chanlog::take_run_number(fs), counter_exists ? 42 : 0);
        EXPECT_EQ(read_file("last_data"), after);
        if (fs.calls() < k) break;
        EXPECT_EQ(fs.first_checked_failure(), "");
      } catch (const chanlog::error& failure) {
        ++refused;
        EXPECT_TRUE(messages.contains(failure.what())) << failure.what();
        if (test_support::exists("last_data")) {
          std::string counter = read_file("last_data");
          EXPECT_TRUE(counter == before || counter == after) << counter;
        }
      }
    }
    EXPECT_GE(refused, 6);
  }
}

// A read that keeps failing ends with the counter's message instead of being tried again; the
// guard stops a counter that would read on and on.
TEST(RunCounter, ReadErrorEndsWithTheReadMessage) {
  for (bool take : {true, false}) {
    SCOPED_TRACE(take ? "taking a name" : "naming the latest run");
    scratch_dir dir;
    working_dir here(dir.path());
    write_file("last_data", "42\n");
    auto operation = [take](chanlog::file_system& fs) {
      if (take)
        chanlog::take_run_number(fs);
      else
        chanlog::latest_run_number(fs);
    };
    faulty_file_system clean({});
    operation(clean);
    write_file("last_data", "42\n");
    auto first_read = std::find(clean.log().begin(), clean.log().end(), "read");
    ASSERT_NE(first_read, clean.log().end());
    faulty_file_system fs({.fail_at = int(first_read - clean.log().begin()) + 1,
                           .how = faulty_file_system::persistence::from_then_on});
    int reads = 0;
    fs.before("read", [&] {
      if (++reads > 10) throw std::runtime_error("read again and again");
    });
    try {
      operation(fs);
      ADD_FAILURE() << "no failure";
    } catch (const chanlog::error& e) {
      EXPECT_STREQ(e.what(), "Couldn't read last_data file.");
      EXPECT_EQ(e.error_number(), EIO);
    }
    EXPECT_EQ(read_file("last_data"), "42\n");
  }
}

// A process started with standard input closed gets descriptor 0 for the counter: it is read,
// rewritten and closed like any other, and its lock goes with it (the alarm ends a process that
// would wait for a lock it still holds itself).
TEST(RunCounter, DescriptorZeroIsUsedAndClosedLikeAnyOther) {
  scratch_dir dir;
  working_dir here(dir.path());
  write_file("last_data", "42\n");
  auto result = run_in_child([] {
    ::close(STDIN_FILENO);
    ::alarm(5);
    auto show = [](const std::string& name) {
      bool zero_left_open = ::fcntl(STDIN_FILENO, F_GETFD) != -1;
      std::printf("%s%s\n", name.c_str(), zero_left_open ? ", 0 left open" : "");
    };
    show(last_data());
    // What a failed call before leaves in errno says nothing about the counter's opening.
    (void)::access("d00042", F_OK);
    show(generate_file_name());
    std::remove("last_data");
    show(generate_file_name());
  });
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "d00041\nd00042\nd00000\n");
  EXPECT_EQ(read_file("last_data"), "1\n");
}

// The new number is on the disk before the name is handed out, so that no run file written under
// it can outlive it in a power loss; a new counter's name as well.
TEST(RunCounter, CounterIsSyncedBeforeTheNameIsHandedOut) {
  for (bool counter_exists : {true, false}) {
    SCOPED_TRACE(counter_exists ? "counter holding 42" : "no counter");
    scratch_dir dir;
    working_dir here(dir.path());
    if (counter_exists) write_file("last_data", "42\n");
    faulty_file_system fs({});
    chanlog::take_run_number(fs);
    const auto& log = fs.log();
    auto at = [&](const std::string& call) {
      return std::find(log.begin(), log.end(), call) - log.begin();
    };
    EXPECT_LT(at("pwrite"), at("fsync"));
    EXPECT_LT(at("ftruncate"), at("fsync"));
    EXPECT_LT(at("fsync"), at("close"));
    // The directory is synced only when the counter was made.
    EXPECT_EQ(std::count(log.begin(), log.end(), "fsync (unchecked)"), counter_exists ? 0 : 1);
  }
}

TEST(RunCounter, WriteRefusedByTheSystemEndsTheProcess) {
  // The limit stops the write at once, or part way through the new digits: either way the
  // counter keeps its number, instead of mixing old and new digits into an older one.
  struct limited {
    const char* counter;
    rlim_t file_bytes;
  };
  // Over a shorter counter (an empty one, or one without its newline) the bytes written beyond
  // it are cut off again.
  for (auto c : {limited{"42\n", 0}, limited{"99999\n", 3}, limited{"9\n", 2}, limited{"", 1},
                 limited{"9", 2}}) {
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

// A counter that is a symbolic link to nothing is made through the link, as open(2) makes a
// file, so that a counter kept elsewhere (last_data -> ../runs/cnt) starts as a missing one does.
TEST(RunCounter, LinkToNothingIsMadeThroughTheLink) {
  struct link_case {
    std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
    std::string counter;                                     // the file that becomes the counter
  };
  const link_case cases[] = {
      {{{"last_data", "cnt"}}, "cnt"},
      {{{"last_data", "sub/cnt"}}, "sub/cnt"},
      {{{"last_data", "sub/link"}, {"sub/link", "cnt"}}, "sub/cnt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    scratch_dir dir;
    working_dir here(dir.path());
    std::filesystem::create_directory("sub");
    for (const auto& [name, target] : c.links)
      ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
    EXPECT_EQ(chanlog::take_run_number(), 0);
    EXPECT_EQ(chanlog::take_run_number(), 1);
    EXPECT_EQ(read_file(c.counter), "2\n");
    EXPECT_TRUE(std::filesystem::is_symlink("last_data"));
    EXPECT_EQ(last_data(), "d00001");
  }
  scratch_dir dir;
  working_dir here(dir.path());
  ASSERT_EQ(::symlink("missing/cnt", "last_data"), 0);
  auto nowhere = run_in_child([] { generate_file_name(); });
  EXPECT_EQ(nowhere.err, "Couldn't open last_data file for write.\n");
  EXPECT_EQ(nowhere.exit_status, 255);
}

}  // namespace
