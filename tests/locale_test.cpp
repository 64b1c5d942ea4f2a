// A program that has switched LC_NUMERIC to a locale with a decimal comma must still write and
// read the data file header, and list frequencies, with a full stop.
#include <gtest/gtest.h>

#include <clocale>

#include "chanlog/chanlog.h"
#include "support.h"

namespace {

class CommaLocale : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(test_support::enter_comma_locale(LC_NUMERIC), ""); }
  void TearDown() override { std::setlocale(LC_NUMERIC, "C"); }
};

TEST_F(CommaLocale, HeaderAndListingKeepTheFullStop) {
  test_support::scratch_dir dir;
  auto record = malloc_chanlog_data(1, 1);
  record->filename = dir / "rate";
  record->frequency = 500;
  record->names = {"x"};
  record->units = {"V"};
  record->data[0] = 1.5f;
  write_chanlog_file(*record);
  EXPECT_EQ(test_support::read_file(dir / "rate").substr(0, 19), "1 1 1 500.000000\nx ");

  test_support::write_file(dir / "fraction",
                           test_support::data_file("1 1 1 44.099998\nx V\n\n\n", {1.5f}));
  testing::internal::CaptureStdout();
  auto read = read_chanlog(dir / "fraction");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "1 points, 1 channels in sample, 1 numbers total, 44.1 samples/second.\n0: x V\n");
  EXPECT_EQ(read->frequency, 44.1f);
}

}  // namespace
