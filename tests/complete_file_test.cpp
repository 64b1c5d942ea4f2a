// The public complete-or-absent file for outputs in other formats: what it puts in place, what a
// file given up leaves, and a descriptor that a library may seek on before the commit.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "chanlog/complete_file.h"
#include "chanlog/error.h"
#include "support.h"

namespace {

using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text));
}

TEST(CompleteFile, IsThereWhenCommittedAndTheOldFileStaysUntilThen) {
  scratch_dir dir;
  write_file(dir / "table.csv", "old");
  {
    auto out = chanlog::complete_file::create(dir / "table.csv");
    out.write(bytes_of("new "));
    EXPECT_EQ(read_file(dir / "table.csv"), "old");
    out.write(bytes_of("text"));
  }  // given up
  EXPECT_EQ(read_file(dir / "table.csv"), "old");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"table.csv"});

  auto out = chanlog::complete_file::create(dir / "table.csv");
  out.write(bytes_of("header placeholder, then data"));
  // A sound file library writes its header last, over the first bytes.
  ASSERT_FALSE(out.is_direct());
  ASSERT_EQ(::pwrite(out.descriptor(), "HEADER", 6, 0), 6);
  out.commit();
  EXPECT_EQ(read_file(dir / "table.csv"), "HEADER placeholder, then data");
  EXPECT_THROW(out.write(bytes_of("more")), chanlog::error);
}

TEST(CompleteFile, RefusesWhatDataFilesRefuse) {
  scratch_dir dir;
  write_file(dir / "taken", "mine");
  try {
    chanlog::complete_file::create(dir / "taken", chanlog::write_mode::create_new);
    FAIL() << "an existing file was not refused";
  } catch (const chanlog::error& e) {
    EXPECT_EQ(e.kind(), chanlog::error_kind::exists);
    EXPECT_EQ(std::string(e.what()), "File " + dir / "taken" + " already exists.");
  }
  try {
    chanlog::complete_file::create(dir / "missing/table.csv");
    FAIL() << "a missing directory was not refused";
  } catch (const chanlog::error& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(std::string(e.what()),
              "Couldn't open " + dir / "missing/table.csv" + " file for write.");
  }
  EXPECT_EQ(read_file(dir / "taken"), "mine");

  // A device is written directly: there is nothing to put in place.
  auto null = chanlog::complete_file::create("/dev/null");
  EXPECT_TRUE(null.is_direct());
  null.write(bytes_of("gone"));
  null.commit();
}

}  // namespace
