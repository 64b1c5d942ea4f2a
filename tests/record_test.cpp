#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "chanlog/chanlog.h"
#include "chanlog/data_writer.h"
#include "chanlog/error.h"
#include "chanlog/record.h"
#include "support.h"

namespace {

using test_support::run_in_child;

TEST(Record, CountsGiveTheArraysTheyNeedAndNoMore) {
  struct shape {
    std::int32_t n_channels, n_points;
    std::size_t names, values;
  };
  // Names and units follow the channel count alone, values the product: 3 channels without points
  // still have 3 names, 10 points without channels have nothing, and 2 channels of 3 points have 2
  // names and 6 values.
  for (auto s : {shape{0, 0, 0, 0}, shape{3, 0, 3, 0}, shape{0, 10, 0, 0}, shape{2, 3, 2, 6}}) {
    auto record = malloc_chanlog_data(s.n_channels, s.n_points);
    EXPECT_EQ(record->n_channels, s.n_channels);
    EXPECT_EQ(record->n_points, s.n_points);
    EXPECT_EQ(record->total_n_numbers, std::int32_t(s.values));
    EXPECT_EQ(record->names.size(), s.names);
    EXPECT_EQ(record->units.size(), s.names);
    EXPECT_EQ(record->data.size(), s.values);
    EXPECT_EQ(record->data.empty(), s.values == 0);
    EXPECT_EQ(record->frequency, 0.0f);
    EXPECT_TRUE(record->filename.empty());
  }
}

TEST(Record, RefusesNegativeCountsAndProductsBeyondThirtyTwoBits) {
  struct refusal {
    std::int32_t n_channels, n_points;
    const char* line;
  };
  // The product alone can't decide: -2 times -3 is a plausible 6, so each sign matters. 65536
  // times 32768 is 2^31, one more than an int32 holds, and INT32_MAX times 2 would wrap to -2 in
  // 32 bits.
  const refusal cases[] = {
      {-1, 10, "malloc_chanlog_data: Can't make a record of -1 channels and 10 points\n"},
      {3, -2, "malloc_chanlog_data: Can't make a record of 3 channels and -2 points\n"},
      {-2, -3, "malloc_chanlog_data: Can't make a record of -2 channels and -3 points\n"},
      {65536, 32768,
       "malloc_chanlog_data: Can't make a record of 65536 channels and 32768 points\n"},
      {INT32_MAX, 2,
       "malloc_chanlog_data: Can't make a record of 2147483647 channels and 2 points\n"},
  };
  for (const auto& c : cases) {
    auto result = run_in_child([&] { malloc_chanlog_data(c.n_channels, c.n_points); });
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, c.line);
    EXPECT_EQ(result.out, "");
  }
}

// The merge adds the channel counts of its inputs in 64 bits: a sum beyond 32 bits is refused
// even when there are no points, since a file could not carry that count. The line names no
// operation; the fail-fast operations put malloc_chanlog_data before it.
TEST(Record, CountBeyondThirtyTwoBitsIsRefusedWhateverTheProduct) {
  struct refusal {
    std::int64_t n_channels, n_points;
    const char* line;
  };
  const refusal cases[] = {
      {std::int64_t{INT32_MAX} + 1, 0, "Can't make a record of 2147483648 channels and 0 points"},
      {0, std::int64_t{1} << 32, "Can't make a record of 0 channels and 4294967296 points"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      chanlog::record_size(c.n_channels, c.n_points);
      ADD_FAILURE() << "accepted";
    } catch (const chanlog::error& e) {
      EXPECT_STREQ(e.what(), c.line);
      EXPECT_EQ(e.kind(), chanlog::error_kind::invalid_argument);
      EXPECT_STREQ(e.operation(), "malloc_chanlog_data");
    }
  }
  EXPECT_EQ(chanlog::record_size(INT32_MAX, 0), 0);
}

// A record declared without malloc_chanlog_data is an empty recording, whatever the memory it
// is made in held before.
TEST(Record, DefaultRecordIsAnEmptyRecording) {
  alignas(CHANLOG_DATA) unsigned char storage[sizeof(CHANLOG_DATA)];
  // With every byte 0xff, a count left unset reads as -1 and a float as NaN, so a missing
  // initialiser can't pass by finding zeros.
  std::memset(storage, 0xff, sizeof storage);
  // Without parentheses after the type, new does no zeroing of its own first, which could hide a
  // member lacking an initialiser.
  auto* record = new (storage) CHANLOG_DATA;
  EXPECT_EQ(record->total_n_numbers, 0);
  EXPECT_EQ(record->n_points, 0);
  EXPECT_EQ(record->n_channels, 0);
  EXPECT_EQ(record->frequency, 0.0f);
  EXPECT_TRUE(record->data.empty());
  EXPECT_EQ(record->data.data(), nullptr);
  test_support::scratch_dir dir;
  record->filename = dir / "empty";
  chanlog::write_record(*record);
  // Three zero counts and the frequency are followed by two empty lines, and no sample bytes come
  // after them.
  EXPECT_EQ(test_support::read_file(dir / "empty"), "0 0 0 0.000000\n\n\n");
  // An object made by placement new is not destroyed at the end of the scope, so its strings and
  // vectors are released by hand.
  record->~CHANLOG_DATA();
}

TEST(Record, LargestProductIsAccepted) {
  // 2^31 - 1 values: the counts are at the limit, not beyond it. No memory is touched.
  auto result = run_in_child([] {
    // The values would take almost 8 GiB, so the attempt is made in a child, which hands its
    // verdict back through the exit status.
    auto record = malloc_chanlog_data(1, INT32_MAX);
    std::exit(record->total_n_numbers == INT32_MAX ? 0 : 1);
  });
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

TEST(Record, FindChannelMatchesWholeNamesExactlyAndFirstWins) {
  auto record = malloc_chanlog_data(4, 1);
  // "pos" stands at 0 and 2 to show that the first match wins, and "Vel" differs from "vel" only
  // in case.
  record->names = {"pos", "vel", "pos", "Vel"};
  struct lookup {
    const char* name;
    std::int32_t index;
    const char* line;
  };
  const lookup cases[] = {
      {"pos", 0, "Found pos at 0\n"}, {"vel", 1, "Found vel at 1\n"},
      {"Vel", 3, "Found Vel at 3\n"}, {"VEL", -1, "Didn't find VEL\n"},
      {"po", -1, "Didn't find po\n"}, {"pos ", -1, "Didn't find pos \n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_channel(c.name, *record), c.index);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
  // Having points but no channels leaves no names to search, which counts as not found.
  auto empty = malloc_chanlog_data(0, 5);
  testing::internal::CaptureStdout();
  EXPECT_EQ(find_channel("pos", *empty), -1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Didn't find pos\n");
}

// A caller may leave the lists longer or shorter than the count: only names that are both a
// channel by the count and in the list are looked at.
TEST(Record, FindChannelLooksOnlyAtTheChannelsTheCountHolds) {
  auto record = malloc_chanlog_data(2, 1);
  record->names = {"pos", "vel", "acc"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(find_channel("acc", *record), -1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Didn't find acc\n");
  record->names = {"pos"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(find_channel("vel", *record), -1);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Didn't find vel\n");
}

}  // namespace
