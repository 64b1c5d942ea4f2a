// The public streaming API: readers on paths, descriptors, standard input and memory; writers to
// files, descriptors and memory; what each reports when it fails.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "broken_files.h"
#include "chanlog/data_reader.h"
#include "chanlog/data_reader_state.h"
#include "chanlog/data_writer.h"
#include "chanlog/data_writer_state.h"
#include "chanlog/error.h"
#include "chanlog/file_system.h"
#include "chanlog/format.h"
#include "chanlog/record.h"
#include "faulty_file_system.h"
#include "support.h"

namespace {

using test_support::example_bytes;
using test_support::example_text;
using test_support::example_values;
using test_support::failure_of;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;

// Three rows of two channels, so a block of 6 values or 24 bytes, lasting 3 / 100 = 0.03 seconds.
// The tests pair this header with example_text, example_values and example_bytes, so a change to
// one of them has to be made in all.
const chanlog::recording_header example_header{
    .n_points = 3, .frequency = 100, .channels = {{"pos", "m"}, {"vel", "m/s"}}};

// The span only borrows the string's storage, so the string has to stay alive and unchanged for as
// long as the span is used. Callers therefore keep the bytes in a named variable when a reader
// outlives the statement.
std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text));
}

// Values are compared by bit pattern rather than with ==, under which a NaN would differ from
// itself and -0.0 would pass for 0.0.
std::vector<std::uint32_t> bits(std::span<const float> values) {
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// Every row of `input`, read `rows_per_read` at a time.
std::vector<float> all_rows(chanlog::data_reader& input, std::size_t rows_per_read) {
  // The size of `piece` is what tells read_rows how many rows are wanted, since it gets no count
  // of its own.
  std::vector<float> rows, piece(rows_per_read * input.header().channels.size());
  // read_rows answers in rows, and 0 ends the loop. The last piece may be partly filled, so only
  // the values of the n rows are kept: with 2 channels and 5 rows asked for, `piece` holds 10
  // values, n is 3, and 3 * (10 / 5) = 6 values are appended.
  while (std::size_t n = input.read_rows(piece))
    rows.insert(rows.end(), piece.begin(),
                piece.begin() + std::ptrdiff_t(n * (piece.size() / rows_per_read)));
  return rows;
}

// The same recording is read through a path, a descriptor and memory, in pieces smaller than the
// recording (1 and 2 rows) and larger (5 rows). Header, offsets and values must not depend on
// either choice.
TEST(Reader, GivesTheHeaderThenRowsInPiecesFromEveryKindOfInput) {
  scratch_dir dir;
  write_file(dir / "example", example_bytes());
  const std::string example = example_bytes();
  int fd = ::open((dir / "example").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<chanlog::data_reader> readers;
  readers.push_back(chanlog::data_reader::open(dir / "example"));
  readers.push_back(chanlog::data_reader::from_descriptor(fd, "fd"));
  readers.push_back(chanlog::data_reader::from_memory(bytes_of(example), "memory"));
  // Two rows at a time leaves a short last piece (2 + 1), and five asks for more than the three
  // rows there are.
  for (std::size_t rows_per_read : {1, 2, 5}) {
    for (auto& input : readers) {
      SCOPED_TRACE(input.name() + " by " + std::to_string(rows_per_read));
      if (input.rows_left() == 0) continue;
      EXPECT_EQ(input.header(), example_header);  // a header holds no NaN here
      EXPECT_EQ(input.header().duration(), 0.03);
      // The sample block starts right after the text part, so its offset is the length of that
      // text.
      EXPECT_EQ(input.block_offset(), example_text.size());
      EXPECT_EQ(input.input_size(), example.size());
      // The size of each of these inputs can be known, so the length of the block is checked on
      // opening. A pipe differs, as WholeBlockOfAPipeIsCheckedWhenAsked shows.
      EXPECT_TRUE(input.block_checked());
      EXPECT_EQ(bits(all_rows(input, rows_per_read)), bits(example_values));
      EXPECT_EQ(input.rows_left(), 0);
    }
    // A reader goes through its input once, so each round gets new ones. The old ones go first,
    // then the shared descriptor is put back to the start, where the next reader expects the
    // header. The seek also shows that destroying a reader leaves a descriptor it was given open.
    readers.clear();
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    readers.push_back(chanlog::data_reader::open(dir / "example"));
    readers.push_back(chanlog::data_reader::from_descriptor(fd, "fd"));
    readers.push_back(chanlog::data_reader::from_memory(bytes_of(example), "memory"));
  }
  // The readers go before the descriptor that one of them reads from is closed.
  readers.clear();
  ::close(fd);
}

// A row here is 2 values of 4 bytes. The test takes 3 bytes, then the other 5 of row 0, skips row
// 1 and reads row 2, so raw reads, skips and row reads must all share one position.
TEST(Reader, RawBytesAndSkippedRowsStayInStep) {
  const std::string example = example_bytes();
  auto input = chanlog::data_reader::from_memory(bytes_of(example), "memory");
  std::vector<std::byte> raw(3);
  EXPECT_EQ(input.read_raw(raw), 3u);  // part of a value
  EXPECT_EQ(std::memcmp(raw.data(), example.data() + example_text.size(), 3), 0);
  std::vector<float> row(2);
  // Rows can be read only from a row boundary. The refusal must not move the position either, or
  // the 5 bytes asked for next would not end at row 0.
  EXPECT_THROW(input.read_rows(row), chanlog::error);  // from inside a row
  raw.resize(5);
  EXPECT_EQ(input.read_raw(raw), 5u);  // to the end of row 0
  EXPECT_EQ(input.rows_left(), 2);
  EXPECT_EQ(input.skip_rows(1), 1);
  EXPECT_EQ(input.read_rows(row), 1u);
  // Row 2 is values 4 and 5, the last two of the six.
  EXPECT_EQ(bits(row), bits(std::vector<float>(example_values.begin() + 4, example_values.end())));
  // skip_rows returns how many rows it passed over, which is capped by what is left. At the end
  // both it and read_raw give 0 instead of throwing.
  EXPECT_EQ(input.skip_rows(9), 0);
  EXPECT_EQ(input.read_raw(raw), 0u);
}

TEST(Reader, StandardInputIsADashUnlessThatIsTurnedOff) {
  scratch_dir dir;
  write_file(dir / "-", "not a data file");
  // The child replaces its own standard input and working directory, which leaves the test process
  // as it was. Exit status 3 means that the input could not be prepared, 4 that the header read
  // from it was wrong.
  auto result = test_support::run_in_child([&] {
    int in = ::open((dir / "example").c_str(), O_RDWR | O_CREAT, 0600);
    std::string bytes = example_bytes();
    if (::write(in, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::_Exit(3);
    ::lseek(in, 0, SEEK_SET);
    ::dup2(in, STDIN_FILENO);
    // This runs before the change of directory and must take the recording from descriptor 0.
    auto input = chanlog::data_reader::open("-");
    if (input.header() != example_header) std::_Exit(4);
    // From here on the relative name "-" leads to the file written above. Its text is no header,
    // so the error expected below proves that the file was opened and not standard input.
    test_support::working_dir here(dir.path());
    try {
      chanlog::data_reader::open("-", {.dash_is_standard_input = false});
    } catch (const chanlog::error& e) {
      std::fputs(e.what(), stdout);
    }
  });
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "Header error reading -");
}

TEST(Reader, FailuresSayWhatKindTheyAre) {
  scratch_dir dir;
  // A failure of the system carries its errno, so that a caller can tell a missing file (ENOENT)
  // from a directory (EISDIR). Content that breaks the format has the kind bad_file instead.
  auto missing = failure_of([&] { chanlog::data_reader::open(dir / "missing"); });
  EXPECT_STREQ(missing.what(), ("Couldn't open " + (dir / "missing") + " file for read.").c_str());
  EXPECT_EQ(missing.kind(), chanlog::error_kind::system);
  EXPECT_EQ(missing.error_number(), ENOENT);
  auto directory = failure_of([&] { chanlog::data_reader::open(dir.path()); });
  EXPECT_EQ(directory.error_number(), EISDIR);
  for (const auto& broken : test_support::broken_files()) {
    SCOPED_TRACE(broken.what);
    auto refused = failure_of([&] {
      auto input = chanlog::data_reader::from_memory(bytes_of(broken.bytes), "b");
      std::vector<float> rows(1 << 16);
      // A broken file may be refused on opening or only when its rows are read. Both happen inside
      // the one lambda, so either way the error reaches failure_of.
      while (input.read_rows(rows) > 0) {
      }
    });
    EXPECT_EQ(refused.what(), broken.message("b"));
    EXPECT_EQ(refused.kind(), chanlog::error_kind::bad_file);
  }
  // A read that fails (/proc/self/mem gives EIO at address 0) ends the reading at once; the
  // alarm ends a reader that would try again and again.
  auto unreadable = test_support::run_in_child([] {
    ::alarm(5);
    try {
      chanlog::data_reader::open("/proc/self/mem");
    } catch (const chanlog::error& e) {
      std::printf("%s %d", e.what(), e.error_number());
    }
  });
  EXPECT_EQ(unreadable.out, "Couldn't read /proc/self/mem file. " + std::to_string(EIO));
  // A reader stuck in a loop would have been ended by SIGALRM, which would show here as a signal
  // other than 0.
  EXPECT_EQ(unreadable.signal, 0);
}

// Rows beyond what the reader's buffer holds are passed over by seeking; a seek that fails is a
// failed read, not a skip from which later rows come from the wrong place.
TEST(Reader, FailedSeekPastRowsIsAFailedRead) {
  scratch_dir dir;
  // One channel of 100,000 floats makes a block of 400,000 bytes, which has to be larger than the
  // reader's buffer for the skip to need a seek.
  constexpr std::int32_t n_points = 100'000;
  std::vector<float> values(n_points);
  // Each row holds its own index, which a float keeps exactly up to 2^24, so a row read from the
  // wrong place gives itself away by its value.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i);
  {
    auto out = chanlog::data_writer::create(
        dir / "rec", {.n_points = n_points, .frequency = 1, .channels = {{"a", "V"}}});
    out.write_rows(values);
    out.commit();
  }
  // Both runs go through this one function, so they make the same calls in the same order up to
  // the failure. That is what lets a position in the first run's log pick the call to fail in the
  // second.
  auto skip_then_read = [&](chanlog::file_system& fs) {
    auto input = chanlog::data_reader::impl::open(dir / "rec", {}, fs);
    EXPECT_EQ(input.skip_rows(60'000), 60'000);
    std::vector<float> row(1);
    EXPECT_EQ(input.read_rows(row), 1u);
    return row[0];
  };
  test_support::faulty_file_system clean({});
  EXPECT_EQ(skip_then_read(clean), 60'000.0f);
  const auto& calls = clean.log();
  auto seek = std::find(calls.begin(), calls.end(), "lseek");
  // Without an lseek in the log there would be nothing to make fail, and the second run would
  // prove nothing.
  ASSERT_NE(seek, calls.end()) << "the rows were read, not passed over";
  // fail_at counts calls from 1 while the log is indexed from 0: a seek at index 4 is the 5th
  // call.
  test_support::faulty_file_system fs({.fail_at = int(seek - calls.begin()) + 1});
  auto failure = failure_of([&] { skip_then_read(fs); });
  EXPECT_EQ(failure.what(), "Couldn't read " + (dir / "rec") + " file.");
  EXPECT_EQ(failure.kind(), chanlog::error_kind::system);
  EXPECT_EQ(failure.error_number(), EIO);
}

TEST(Reader, ListsWhatItReadsOnlyWhenAsked) {
  const std::string example = example_bytes();
  std::string listing;
  // The reader is a temporary that is dropped at once, so the listing has to be made during
  // opening. The pieces are joined as they come, which pins their line ends too.
  chanlog::data_reader::from_memory(bytes_of(example), "m",
                                    {.listing = [&](std::string_view line) { listing += line; }});
  EXPECT_EQ(listing,
            "3 points, 2 channels in sample, 6 numbers total, 100 samples/second.\n"
            "0: pos m\n1: vel m/s\n");
}

// A pipe's sample block is copied aside when asked, so that its shortage shows at once.
TEST(Reader, WholeBlockOfAPipeIsCheckedWhenAsked) {
  // The block lacks its last byte, so 23 of 24 are there. Unchecked, rows 0 and 1 (16 bytes) still
  // read well and row 2 fails with 7 of its 8 bytes. Checked, the opening itself fails, with the
  // same message.
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "checked" : "streamed");
    std::string cut = example_bytes().substr(0, example_bytes().size() - 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The few bytes fit in the pipe's own buffer, so the write ends without a reader. Closing the
    // write end afterwards lets the reader see the end of the input instead of waiting for more.
    ASSERT_EQ(::write(fds[1], cut.data(), cut.size()), ssize_t(cut.size()));
    ::close(fds[1]);
    std::string failure;
    try {
      auto input =
          chanlog::data_reader::from_descriptor(fds[0], "pipe", {.check_whole_block = whole});
      // Reached only when the opening succeeded, which it must not do when the whole block was to
      // be checked.
      EXPECT_FALSE(whole) << "opened";
      EXPECT_FALSE(input.block_checked());
      // A pipe has no size to ask for, so the optional is empty.
      EXPECT_FALSE(input.input_size());
      std::vector<float> row(2);
      EXPECT_EQ(input.read_rows(row), 1u);
      EXPECT_EQ(input.read_rows(row), 1u);
      // This read meets the cut and throws. If it returned, `failure` would stay empty and the
      // comparison below would fail.
      input.read_rows(row);
    } catch (const chanlog::error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "Sample block too short reading pipe");
    ::close(fds[0]);
  }
}

TEST(Writer, WritesTheFileOnlyAtCommit) {
  scratch_dir dir;
  write_file(dir / "target", "old");
  {
    auto out = chanlog::data_writer::create(dir / "target", example_header);
    // Two values are one row of two channels, which leaves 2 of the 3 rows to write.
    out.write_rows(std::span(example_values).first(2));
    EXPECT_EQ(out.rows_left(), 2);
    EXPECT_EQ(read_file(dir / "target"), "old");
  }  // dropped without a commit
  EXPECT_EQ(read_file(dir / "target"), "old");
  // The dropped writer leaves the old content in place and no other file beside it.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});

  auto out = chanlog::data_writer::create(dir / "target", example_header);
  out.write_rows(std::span(example_values).first(4));
  // The last row goes in as raw bytes, which the writer takes as they are, so they must already
  // have the form of the file. Cutting them into 3 and 5 bytes splits a value, which raw writes
  // allow.
  std::string rest = test_support::be_bytes({example_values[4], example_values[5]});
  out.write_raw(bytes_of(rest).first(3));
  out.write_raw(bytes_of(rest).subspan(3));
  out.commit();
  EXPECT_EQ(read_file(dir / "target"), example_bytes());
}

TEST(Writer, MemoryAndDescriptorsGetTheSameBytes) {
  // The vector starts with a byte of its own to show that the commit replaces its content: a
  // commit that appended would leave that byte in front of the recording.
  std::vector<std::byte> memory = {std::byte{1}};
  {
    auto out = chanlog::data_writer::to_memory(memory, example_header);
    out.write_rows(example_values);
    EXPECT_EQ(memory.size(), 1u);  // untouched until the commit
    out.commit();
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.data()), memory.size()),
            example_bytes());
  scratch_dir dir;
  int fd = ::open((dir / "fd").c_str(), O_WRONLY | O_CREAT, 0600);
  auto out = chanlog::data_writer::to_descriptor(fd, "fd", example_header);
  out.write_rows(example_values);
  out.commit();
  ::close(fd);
  // The writer still exists here, so the commit itself must have written everything out, not the
  // destructor.
  EXPECT_EQ(read_file(dir / "fd"), example_bytes());
}

TEST(Writer, RefusesWhatTheFormatCannotCarryBeforeOpeningAnything) {
  scratch_dir dir;
  struct refused {
    const char* what;
    chanlog::recording_header header;
    std::string message;
  };
  const std::string target = dir / "t";
  // Among the less obvious cases, 2 channels of 2^30 points make 2^31 values, one more than a
  // signed 32-bit count holds. Six decimals turn a rate of 1e-07 into 0 and 1/3 into 0.333333, and
  // both are refused because the default check wants the rate kept exactly.
  const refused cases[] = {
      {"space in a name",
       {.n_points = 1, .frequency = 1, .channels = {{"a b", "V"}}},
       "Bad channel name or unit for " + target},
      {"empty unit",
       {.n_points = 1, .frequency = 1, .channels = {{"a", ""}}},
       "Bad channel name or unit for " + target},
      {"name the reader would refuse",
       {.n_points = 1, .frequency = 1, .channels = {{std::string(1000, 'n'), "V"}}},
       "Bad channel name or unit for " + target},
      {"negative points",
       {.n_points = -1, .frequency = 1, .channels = {}},
       "Can't write a recording of 0 channels and -1 points to " + target},
      {"more than 2^31 - 1 values",
       {.n_points = 1 << 30, .frequency = 1, .channels = {{"a", "V"}, {"b", "V"}}},
       "Can't write a recording of 2 channels and 1073741824 points to " + target},
      {"a rate the header holds as 0",
       {.n_points = 1, .frequency = 1e-7f, .channels = {}},
       "Can't write a rate of 1e-07 samples/second to " + target + ": its header would hold 0"},
      {"a rate the header rounds",
       {.n_points = 1, .frequency = 1.0f / 3, .channels = {}},
       "Can't write a rate of 0.33333334 samples/second to " + target +
           ": its header would hold 0.333333"},
      {"no rate",
       {.n_points = 1, .frequency = 0, .channels = {}},
       "Can't write a rate of 0 samples/second to " + target + ": a rate is finite and above 0"},
      {"a negative rate",
       {.n_points = 1, .frequency = -5, .channels = {}},
       "Can't write a rate of -5 samples/second to " + target + ": a rate is finite and above 0"},
      {"NaN",
       {.n_points = 1, .frequency = NAN, .channels = {}},
       "Can't write a rate of nan samples/second to " + target + ": a rate is finite and above 0"},
      {"an infinity",
       {.n_points = 1, .frequency = INFINITY, .channels = {}},
       "Can't write a rate of inf samples/second to " + target + ": a rate is finite and above 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = failure_of([&] { chanlog::data_writer::create(target, c.header); });
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(e.kind(), chanlog::error_kind::invalid_argument);
  }
  // Not even a temporary file may remain, so the header has to be checked before anything is
  // created.
  EXPECT_TRUE(dir.entries().empty());

  // Each refusal from here on must leave the writer usable and its position unchanged: 3 values
  // are not whole rows of 2, a commit needs all 3 rows, and a full block takes no more. The file
  // that comes out in the end proves that none of the refused calls wrote anything.
  auto out = chanlog::data_writer::create(target, example_header);
  EXPECT_EQ(failure_of([&] { out.write_rows(std::span(example_values).first(3)); }).kind(),
            chanlog::error_kind::invalid_argument);  // not whole rows
  EXPECT_EQ(failure_of([&] { out.commit(); }).kind(), chanlog::error_kind::invalid_argument);
  out.write_rows(example_values);
  EXPECT_EQ(failure_of([&] { out.write_rows(example_values); }).kind(),
            chanlog::error_kind::invalid_argument);  // beyond the block
  out.commit();
  EXPECT_EQ(read_file(target), example_bytes());
}

// The header holds the rate with six decimals. A writer told so writes what they hold of a rate
// that is above 0 (then its header() says so), and one that writes a rate read from a data file
// takes any.
TEST(Writer, RatesAreWrittenAsTheHeaderHoldsThemWhenAsked) {
  // The rate and the check it is written under decide the header line. A recording with no
  // channels keeps the rest of the output fixed: 0 values, 0 channels, 1 point, then empty lines
  // for the names and units.
  struct held {
    float rate;
    chanlog::rate_check check;
    std::string header_line;  // "": refused
  };
  const held cases[] = {
      {1.5e-6f, chanlog::rate_check::rounded, "0 0 1 0.000002\n"},
      {1.0f / 3, chanlog::rate_check::rounded, "0 0 1 0.333333\n"},
      {44100, chanlog::rate_check::exact, "0 0 1 44100.000000\n"},
      {1e-7f, chanlog::rate_check::rounded, ""},
      {0, chanlog::rate_check::rounded, ""},
      {1e-7f, chanlog::rate_check::none, "0 0 1 0.000000\n"},
      {NAN, chanlog::rate_check::none, "0 0 1 nan\n"},
      {-5, chanlog::rate_check::none, "0 0 1 -5.000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << int(c.check));
    chanlog::recording_header header{.n_points = 1, .frequency = c.rate, .channels = {}};
    std::vector<std::byte> memory;
    const chanlog::write_options options{.rate = c.check};
    // Rounding does not rescue a rate that six decimals hold as 0: 1e-7 is refused under `rounded`
    // and passes only under `none`.
    if (c.header_line.empty()) {
      EXPECT_EQ(
          failure_of([&] { chanlog::data_writer::to_memory(memory, header, options); }).kind(),
          chanlog::error_kind::invalid_argument);
      continue;
    }
    auto out = chanlog::data_writer::to_memory(memory, header, options);
    float held_rate = chanlog::header_rate(c.rate);
    // NaN is unequal to itself, so a rate that is NaN on both sides is accepted separately.
    EXPECT_TRUE(out.header().frequency == held_rate ||
                (std::isnan(held_rate) && std::isnan(out.header().frequency)));
    // Without channels the block is empty, so the commit needs no rows although the header counts
    // one point.
    out.commit();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.data()), memory.size()),
              c.header_line + "\n\n");
  }
}

TEST(Writer, CreateNewRefusesATakenNameAtOnceAndAtCommit) {
  scratch_dir dir;
  write_file(dir / "taken", "old");
  auto taken = failure_of([&] {
    chanlog::data_writer::create(dir / "taken", example_header,
                                 {.mode = chanlog::write_mode::create_new});
  });
  EXPECT_EQ(taken.kind(), chanlog::error_kind::exists);
  EXPECT_EQ(taken.what(), "File " + (dir / "taken") + " already exists.");

  // The name is still free, so the writer is made. The file that appears before the commit must
  // then win, which takes a second check at the moment the name is taken.
  auto out = chanlog::data_writer::create(dir / "late", example_header,
                                          {.mode = chanlog::write_mode::create_new});
  out.write_rows(example_values);
  write_file(dir / "late", "got there first");
  EXPECT_EQ(failure_of([&] { out.commit(); }).kind(), chanlog::error_kind::exists);
  EXPECT_EQ(read_file(dir / "late"), "got there first");
  EXPECT_EQ(read_file(dir / "taken"), "old");
  // `out` still exists at this point, so the failed commit must already have removed whatever it
  // had been writing to.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"late", "taken"}));
}

// The bytes the kernel copied.
class counting_copies final : public chanlog::file_system {
 public:
  ssize_t copy_file_range(int from, int to, std::size_t n) override {
    // The real copy is made and its result passed on unchanged. A failure (-1) or the end of the
    // input (0) adds nothing, so `bytes` is the sum of what was really copied, over all calls.
    ssize_t copied = file_system::copy_file_range(from, to, n);
    if (copied > 0) bytes += std::uint64_t(copied);
    return copied;
  }
  std::uint64_t bytes = 0;
};

// Whether the kernel copies between two files in `dir`, asked directly.
bool kernel_copies_in(const scratch_dir& dir) {
  write_file(dir / "probe-from", "x");
  int from = ::open((dir / "probe-from").c_str(), O_RDONLY);
  int to = ::open((dir / "probe-to").c_str(), O_WRONLY | O_CREAT, 0600);
  // copy_file_range can be refused by the kernel or the file system, so one byte is tried in the
  // very directory the test uses. A file that failed to open also counts as no.
  bool copies = from >= 0 && to >= 0 && ::copy_file_range(from, nullptr, to, nullptr, 1, 0) == 1;
  ::close(from);
  ::close(to);
  // The probe files are removed so that the directory is left as it was found.
  std::remove((dir / "probe-from").c_str());
  std::remove((dir / "probe-to").c_str());
  return copies;
}

// Rows copied from a reader: by the kernel between files, through memory otherwise, and from
// part way through, after the reader's buffer took some of the block. Between files all that the
// buffer did not hold goes through the kernel.
TEST(Writer, CopiedRowsAreTheSameBytes) {
  scratch_dir dir;
  std::vector<float> values(2 * 100'000);
  // Multiples of 0.25 up to 49999.75 are exact in a float and all different, so rows that are
  // lost, doubled or swapped change the bytes.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.25f;
  chanlog::recording_header header{
      .n_points = 100'000, .frequency = 1, .channels = {{"a", "V"}, {"b", "V"}}};
  {
    auto out = chanlog::data_writer::create(dir / "source", header);
    out.write_rows(values);
    out.commit();
  }
  const std::string source = read_file(dir / "source");
  for (bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "file to file" : "memory to file");
    auto input = from_file ? chanlog::data_reader::open(dir / "source")
                           : chanlog::data_reader::from_memory(bytes_of(source), "memory");
    // Declared before the writer that works through it, so it is destroyed after it.
    counting_copies fs;
    auto out = chanlog::create_data_writer(dir / "copy", header, {}, fs);
    std::vector<float> first(2 * 7);
    // Reading 7 rows first makes the reader fill its buffer, so the copy starts with rows that are
    // already in memory. Then 60,000 rows are copied and after them the other 39,993, which tests
    // a second copy going on where the first ended.
    ASSERT_EQ(input.read_rows(first), 7u);
    out.write_rows(first);
    out.copy_rows(input, 60'000);
    out.copy_rows(input, input.rows_left());
    out.commit();
    EXPECT_EQ(read_file(dir / "copy"), source);
    // Where the kernel does not copy, the bytes have been compared all the same and only the count
    // is left out.
    if (!kernel_copies_in(dir)) continue;
    // One buffer full, header included, reached the reader through memory, and the kernel must
    // have copied all the rest. A reader on memory has no descriptor to copy from, so its count is
    // 0.
    EXPECT_EQ(fs.bytes, from_file ? source.size() - chanlog::reader::default_buffer_bytes : 0);
  }
}

// A process started with standard input closed gets descriptor 0 for the first file it opens: a
// data file read or written through it is used like any other, and closed after.
TEST(RecordIo, DescriptorZeroIsUsedAndClosedLikeAnyOther) {
  scratch_dir dir;
  write_file(dir / "in", example_bytes());
  auto result = test_support::run_in_child([&] {
    ::close(STDIN_FILENO);
    // F_GETFD fails on a closed descriptor, so this tells whether the read or write before it left
    // descriptor 0 open.
    auto zero_left_open = [] {
      return ::fcntl(STDIN_FILENO, F_GETFD) != -1 ? ", 0 left open" : "";
    };
    try {
      auto record = chanlog::read_record(dir / "in");
      std::printf("read %zu values%s\n", record->data.size(), zero_left_open());
      // write_record takes its target from the record, so a new filename sends the copy to another
      // file.
      record->filename = dir / "out";
      chanlog::write_record(*record);
      std::printf("written%s\n", zero_left_open());
    } catch (const chanlog::error& e) {
      // An error is printed to the same output, so it shows up in the comparison below instead of
      // being lost with the child.
      std::printf("%s\n", e.what());
    }
  });
  EXPECT_EQ(result.out, "read 6 values\nwritten\n");
  EXPECT_EQ(read_file(dir / "out"), example_bytes());
}

TEST(RecordIo, ReadsAndWritesWholeRecordsWithoutListing) {
  scratch_dir dir;
  // The example record carries the path as its filename, which is where it is written. Reading it
  // back must restore the filename as well as the names and the exact bits of the values.
  chanlog::write_record(*test_support::example_record(dir / "x"));
  auto record = chanlog::read_record(dir / "x");
  EXPECT_EQ(record->filename, dir / "x");
  EXPECT_EQ(record->names, (std::vector<std::string>{"pos", "vel"}));
  EXPECT_EQ(bits(std::span(record->data.data(), record->data.size())), bits(example_values));
  EXPECT_EQ(read_file(dir / "x"), example_bytes());
}

}  // namespace
