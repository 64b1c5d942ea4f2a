/*
 * Checks the data file format in both directions: the exact bytes the writer produces, and what
 * the reader accepts, refuses or reports about given bytes. Reading mostly goes through
 * read_bytes, which parses bytes held in memory and returns the record, the listing and the
 * failure line together, so one call can be checked from several sides. Samples are compared as
 * bit patterns, not as numbers. The public read_chanlog ends the process on a failure, so its
 * refusals are observed from a child process, as are reads from a pipe.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "broken_files.h"
#include "chanlog/chanlog.h"
#include "chanlog/data_reader.h"
#include "chanlog/error.h"
#include "chanlog/format.h"
#include "chanlog/listing.h"
#include "chanlog/record.h"
#include "support.h"

namespace {

using test_support::be_bytes;
using test_support::data_file;
using test_support::read_file;
using test_support::run_in_child;
using test_support::scratch_dir;
using test_support::write_file;

using test_support::example_record;
using test_support::example_text;
using test_support::example_values;

// The record stays null when the bytes are refused, while the listing keeps the lines reported
// before the failure.
struct read_outcome {
  std::unique_ptr<CHANLOG_DATA> record;
  std::string listing;
  std::string failure;  // the message line, when refused
};

// The name is what messages call the file, and it also becomes the record's filename: a test that
// writes the record back must pass a path it may create. An exception other than chanlog::error is
// not caught here and fails the calling test.
read_outcome read_bytes(const std::string& bytes, const std::string& name = "file") {
  read_outcome outcome;
  try {
    auto input = chanlog::data_reader::from_memory(
        std::as_bytes(std::span(bytes)), name,
        {.listing = [&](std::string_view line) { outcome.listing += line; }});
    outcome.record = chanlog::read_record(input);
  } catch (const chanlog::error& e) {
    outcome.failure = e.what();
  }
  return outcome;
}

// Comparing floats directly would hide errors, since a NaN never equals itself and -0.0f equals
// 0.0f although their bits are 0x80000000 and 0. As integers, a lost NaN payload or sign shows up.
std::vector<std::uint32_t> bits_of(const chanlog::sample_array& values) {
  std::vector<std::uint32_t> bits;
  for (float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

TEST(DataFile, ExampleIsWrittenByteForByteAndReadBack) {
  scratch_dir dir;
  write_chanlog_file(*example_record(dir / "example"));
  std::string bytes = read_file(dir / "example");
  // 33 bytes of text, then 2 channels times 3 points times 4 bytes: 33 + 24 = 57.
  ASSERT_EQ(bytes.size(), 57u);
  EXPECT_EQ(bytes.substr(0, 33), example_text);
  // 1.0f is 0x3F800000 and -2.0f is 0xC0000000, most significant byte first. The length 8 is
  // needed because the literal contains zero bytes, at which a plain string conversion would stop.
  EXPECT_EQ(bytes.substr(33, 8), std::string("\x3F\x80\x00\x00\xC0\x00\x00\x00", 8));
  EXPECT_EQ(bytes, data_file(example_text, example_values));

  testing::internal::CaptureStdout();
  auto record = read_chanlog(dir / "example");
  // The listing goes to standard output, so stdio's buffer is emptied before the captured text is
  // fetched.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "3 points, 2 channels in sample, 6 numbers total, 100 samples/second.\n"
            "0: pos m\n"
            "1: vel m/s\n");
  EXPECT_EQ(record->filename, dir / "example");
  EXPECT_EQ(record->n_channels, 2);
  EXPECT_EQ(record->n_points, 3);
  EXPECT_EQ(record->total_n_numbers, 6);
  EXPECT_EQ(record->frequency, 100.0f);
  EXPECT_EQ(record->names, (std::vector<std::string>{"pos", "vel"}));
  EXPECT_EQ(record->units, (std::vector<std::string>{"m", "m/s"}));
  EXPECT_EQ(bits_of(record->data), bits_of(example_values));
}

TEST(DataFile, RoundTripKeepsEveryBitOfTheSamples) {
  const std::vector<float> specials = {
      std::bit_cast<float>(0x7fc00001u),  // quiet NaN with a payload
      std::bit_cast<float>(0xffa00005u),  // negative signalling NaN
      -0.0f,
      0.0f,
      std::numeric_limits<float>::denorm_min(),
      -std::numeric_limits<float>::denorm_min() * 77,
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::max(),
      std::numeric_limits<float>::lowest(),
      1.0f / 3,
      -123.456f};
  scratch_dir dir;
  // The 12 values fill 3 channels of 4 points. The list's length must stay a multiple of 3: the
  // division rounds down, so with 13 values the copy below would run past the 12 allocated.
  auto record = malloc_chanlog_data(3, std::int32_t(specials.size() / 3));
  record->filename = dir / "specials";
  record->frequency = 44.1f;
  record->names = {"a", "b\xc3\xa9", "c_with-long.name"};
  record->units = {"V", "m/s^2", "%"};
  std::copy(specials.begin(), specials.end(), record->data.begin());
  write_chanlog_file(*record);

  auto read = read_bytes(read_file(dir / "specials"));
  ASSERT_EQ(read.failure, "");
  EXPECT_EQ(read.record->names, record->names);
  EXPECT_EQ(read.record->units, record->units);
  EXPECT_EQ(read.record->n_points, 4);
  EXPECT_EQ(bits_of(read.record->data), bits_of(specials));
  // The header carries six decimals: 44.1f is written 44.099998 and reads back as 44.1f.
  EXPECT_NE(read_file(dir / "specials").find("12 3 4 44.099998\n"), std::string::npos);
  // Six decimals are off by at most 0.0000005, while floats near 44 lie about 0.0000038 apart, so
  // the nearest float is still the one written.
  EXPECT_EQ(read.record->frequency, 44.1f);
}

TEST(DataFile, BigEndianOnEveryHost) {
  // The sample bytes are spelled out instead of made by data_file, so a byte order mistake shared
  // by that helper and the reader would not go unnoticed.
  auto read = read_bytes("2 1 2 1\nx u\n\n\n" + std::string("\x3F\x80\x00\x00\xC0\x00\x00\x00", 8));
  ASSERT_EQ(read.failure, "");
  EXPECT_EQ(read.record->data[0], 1.0f);
  EXPECT_EQ(read.record->data[1], -2.0f);
}

struct accepted_case {
  const char* what;
  std::string bytes;
  std::int32_t n_channels, n_points;
  float frequency;
  std::vector<std::string> names, units;
  std::vector<float> values;
};

TEST(DataFile, AcceptsWhatTheFormatAllows) {
  // The counts come from the second and third fields, so "999 2 1 5.5" is 2 channels of 1 point. A
  // 1 followed by 39 zeros is 1e39, beyond the largest float of about 3.4e38, and is read as
  // infinity instead of being refused.
  const accepted_case cases[] = {
      {"first field not the product",
       data_file("999 2 1 5.5\na b\nc d\n\n\n", {1, 2}),
       2,
       1,
       5.5f,
       {"a", "c"},
       {"b", "d"},
       {1, 2}},
      {"negative first field", data_file("-7 1 1 1\na b\n\n\n", {3}), 1, 1, 1, {"a"}, {"b"}, {3}},
      {"tokens spread over lines",
       data_file("4 2 2 10\n\t pos\n\nm   vel\fm/s\n\n\n", {1, 2, 3, 4}),
       2,
       2,
       10,
       {"pos", "vel"},
       {"m", "m/s"},
       {1, 2, 3, 4}},
      // Not the single space of the writer's lines: read as the separator all the same.
      {"tab between name and unit",
       data_file("2 2 1 1\nx\tm\ny s\n\n\n", {1, 2}),
       2,
       1,
       1,
       {"x", "y"},
       {"m", "s"},
       {1, 2}},
      {"header fields on several lines",
       data_file("  2\n1\n2\n0.5\nx y\n\n\n", {7, 8}),
       1,
       2,
       0.5f,
       {"x"},
       {"y"},
       {7, 8}},
      {"no channels", "0 0 5 250.000000\n\n\n", 0, 5, 250, {}, {}, {}},
      {"no points", "0 2 0 1\na b\nc d\n\n\n", 2, 0, 1, {"a", "c"}, {"b", "d"}, {}},
      {"tiny frequency reads as itself", "0 0 0 0.0000001\n\n\n", 0, 0, 1e-7f, {}, {}, {}},
      {"frequency in exponent form", "0 0 0 5e2\n\n\n", 0, 0, 500, {}, {}, {}},
      {"frequency beyond a float in plain digits",
       "0 0 0 1" + std::string(39, '0') + "\n\n\n",
       0,
       0,
       std::numeric_limits<float>::infinity(),
       {},
       {},
       {}},
      {"bytes after the sample block",
       data_file("1 1 1 1\na b\n\n\n", {9}) + "trailing",
       1,
       1,
       1,
       {"a"},
       {"b"},
       {9}},
      {"longest token",
       "0 1 0 1\n" + std::string(999, 'n') + " u\n\n\n",
       1,
       0,
       1,
       {std::string(999, 'n')},
       {"u"},
       {}},
      {"signed counts", data_file("+2 +1 +2 +1\na b\n\n\n", {1, 2}), 1, 2, 1, {"a"}, {"b"}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_bytes(c.bytes);
    ASSERT_EQ(read.failure, "");
    EXPECT_EQ(read.record->n_channels, c.n_channels);
    EXPECT_EQ(read.record->n_points, c.n_points);
    // Computed from the counts, whatever the first field says: the case starting with 999 must
    // give 2, the one starting with -7 must give 1.
    EXPECT_EQ(read.record->total_n_numbers, c.n_channels * c.n_points);
    EXPECT_EQ(read.record->frequency, c.frequency);
    EXPECT_EQ(read.record->names, c.names);
    EXPECT_EQ(read.record->units, c.units);
    EXPECT_EQ(bits_of(read.record->data), bits_of(c.values));
  }
}

TEST(DataFile, TinyFrequencyIsWrittenAsZeroAndReadsBackAsZero) {
  scratch_dir dir;
  auto record = malloc_chanlog_data(0, 0);
  record->filename = dir / "slow";
  record->frequency = 0.0000001f;
  write_chanlog_file(*record);
  // The loss happens in writing: 0.0000001 rounds to zero at six decimals, whereas the reader
  // keeps that value when a file spells it out. An empty record still gets its header line and the
  // two empty lines.
  EXPECT_EQ(read_file(dir / "slow"), "0 0 0 0.000000\n\n\n");
  EXPECT_EQ(read_bytes(read_file(dir / "slow")).record->frequency, 0.0f);
}

TEST(DataFile, ProductIsWrittenWhateverTheFileSaid) {
  scratch_dir dir;
  auto read = read_bytes(data_file("999 1 2 1\na b\n\n\n", {1, 2}), dir / "copy");
  ASSERT_EQ(read.failure, "");
  write_chanlog_file(*read.record);
  // These ten characters cover the product and both counts: 1 channel times 2 points puts 2 where
  // the file had 999.
  EXPECT_EQ(read_file(dir / "copy").substr(0, 10), "2 1 2 1.00");
}

TEST(DataFile, RefusesBrokenFilesWithTheirMessage) {
  for (const auto& c : test_support::broken_files()) {
    SCOPED_TRACE(c.what);
    auto read = read_bytes(c.bytes);
    EXPECT_EQ(read.failure, c.message("file"));
    EXPECT_FALSE(read.record);
  }
}

TEST(DataFile, ListsWhatItReadBeforeTheFailure) {
  // The text ends after the second channel's name, before its unit. The first channel was complete
  // and is listed; the second is not.
  auto read = read_bytes("4 2 2 500\npos m\nvel");
  EXPECT_EQ(read.failure, "Header error reading file");
  EXPECT_EQ(read.listing,
            "2 points, 2 channels in sample, 4 numbers total, 500 samples/second.\n0: pos m\n");
}

TEST(DataFile, PublicReaderEndsTheProcessWithOneLineAndStatus255) {
  scratch_dir dir;
  for (const auto& c : test_support::broken_files()) {
    SCOPED_TRACE(c.what);
    write_file(dir / "file", c.bytes);
    // Entering the directory lets the child open the plain name "file", so the expected message is
    // the same as for bytes in memory.
    test_support::working_dir here(dir.path());
    auto result = run_in_child([] { read_chanlog("file"); });
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, c.message("file") + "\n");
  }
  auto missing = run_in_child([&] { read_chanlog(dir / "missing"); });
  EXPECT_EQ(missing.exit_status, 255);
  EXPECT_EQ(missing.err, "Couldn't open " + (dir / "missing") + " file for read.\n");
  EXPECT_EQ(missing.out, "");
  // Opening a directory for reading succeeds on Linux, so this refusal does not come from the open
  // call alone.
  auto directory = run_in_child([&] { read_chanlog(dir.path()); });
  EXPECT_EQ(directory.err, "Couldn't open " + dir.path() + " file for read.\n");
}

// The address space this process has mapped, in bytes.
std::uint64_t mapped_bytes() {
  // The label "VmSize:" is 7 characters long and the number after it is in units of 1024 bytes;
  // stoull skips the blanks before it and stops at the unit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Reads `bytes` with read_chanlog from a pipe that another process fills, in a child that ends
// with status 0 when it read `values`; `prepare` runs in the child first.
test_support::run_result read_from_pipe(const std::string& bytes, const std::vector<float>& values,
                                        const std::function<void()>& prepare = {}) {
  return run_in_child([&] {
    // Runs before the fork, so a limit set here also holds for the process that fills the pipe.
    if (prepare) prepare();
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::exit(3);
    // A pipe holds far less than the 12 MB some callers send, so a single process would block in
    // the write with nobody reading.
    if (::fork() == 0) {
      ::close(pipe_fds[0]);
      (void)!::write(pipe_fds[1], bytes.data(), bytes.size());
      // Leaves without flushing stdio buffers or running exit handlers inherited from the parent,
      // which would otherwise act twice.
      std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    // The reading process has closed its own write end by now. While that stayed open the pipe
    // would never report its end, and a truncated block would wait forever.
    auto record = read_chanlog("/dev/fd/" + std::to_string(pipe_fds[0]));
    // The sizes are compared first, so that memcmp stays within both arrays.
    bool same = record->data.size() == values.size() &&
                std::memcmp(record->data.data(), values.data(), values.size() * 4) == 0;
    std::exit(same ? 0 : 1);
  });
}

TEST(DataFile, ReadsFromAPipeWhoseSizeIsUnknown) {
  // Enough values that the growing array has to grow several times.
  std::vector<float> values(3'000'000);
  // Whole numbers below 2^24 are exact in a float and so are their halves, so the values are
  // distinct and a chunk lost or moved while the array grows changes the result.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.5f;
  std::string bytes = data_file("0 3 1000000 1\na b\nc d\ne f\n\n\n", values);
  auto result = read_from_pipe(bytes, values);
  EXPECT_EQ(result.exit_status, 0) << result.err;

  // One byte less leaves the last value with 3 of its 4 bytes.
  auto truncated = read_from_pipe(bytes.substr(0, bytes.size() - 1), values);
  EXPECT_EQ(truncated.exit_status, 255);
  EXPECT_TRUE(truncated.err.starts_with("Sample block too short reading /dev/fd/"))
      << truncated.err;

  // A pipe's size is not known before it ends, so memory for the samples grows with what
  // arrives: two billion values announced and a thousand sent are refused within an address
  // space far smaller than the 8 GiB announced.
  std::string announced = data_file("0 1 2147483647 1\na b\n\n\n", std::vector<float>(1000, 1));
  auto billions = read_from_pipe(announced, {}, [] {
    // Counted from what is already mapped, because the program itself takes an amount that differs
    // between builds; the reader gets 256 MiB on top. Allocating by the header's count would
    // exceed that and fail with another message.
    rlim_t room = mapped_bytes() + (rlim_t{256} << 20);
    rlimit limit{room, room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::exit(4);
  });
  EXPECT_EQ(billions.exit_status, 255);
  EXPECT_TRUE(billions.err.starts_with("Sample block too short reading /dev/fd/")) << billions.err;
  EXPECT_EQ(std::count(billions.err.begin(), billions.err.end(), '\n'), 1) << billions.err;
}

// A terminal says "end" once per Ctrl-D: asking again would wait for more. The reader remembers
// the end of its input, wherever it meets it.
TEST(DataFile, EndOfInputIsAskedForOnce) {
  class counting_source final : public chanlog::byte_source {
   public:
    explicit counting_source(std::string bytes) : bytes_(std::move(bytes)) {}
    std::size_t read_some(std::span<std::byte> buffer) override {
      if (ended_) ++asked_after_end_;
      std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
      std::memcpy(buffer.data(), bytes_.data() + at_, n);
      at_ += n;
      // A request with an empty buffer also returns 0 and so counts as the end here.
      ended_ = n == 0;
      return n;
    }
    // No known size, as for a terminal, so the reader can learn of the end only by asking.
    std::optional<std::uint64_t> bytes_left() const override { return std::nullopt; }
    int asked_after_end_ = 0;

   private:
    std::string bytes_;
    std::size_t at_ = 0;
    bool ended_ = false;
  };
  const std::string cut_in_text = "6 2 3 100.000000\npos m\nvel";
  const std::string whole = test_support::example_bytes();
  // Cuts the last value in half, so this input passes the text part and meets its end in
  // read_values, while the other one already fails in read_text_part.
  const std::string cut_in_block = whole.substr(0, whole.size() - 2);
  for (const std::string* bytes : {&cut_in_text, &cut_in_block}) {
    counting_source source(*bytes);
    chanlog::reader input(source, "tty");
    try {
      chanlog::read_text_part(input, {});
      std::vector<float> values(6);
      input.read_values(values);
      ADD_FAILURE() << "read to the end";
    } catch (const chanlog::error&) {
    }
    // The source is declared outside the try block so that its count can still be read after the
    // refusal.
    EXPECT_EQ(source.asked_after_end_, 0);
  }
}

}  // namespace
