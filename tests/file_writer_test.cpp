// The writer for files of other formats (pictures, exports): complete or absent like a data
// file, standard output for "-", and what it reports when it fails.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chanlog/error.h"
#include "chanlog/file_writer.h"
#include "support.h"

namespace {

using test_support::failure_of;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text));
}

TEST(FileWriter, TargetKeepsItsOldContentUntilTheCommit) {
  scratch_dir dir;
  write_file(dir / "picture.png", "old");
  {
    auto out = chanlog::file_writer::create(dir / "picture.png");
    out.write(bytes_of("new "));
    EXPECT_EQ(read_file(dir / "picture.png"), "old");
  }  // dropped without a commit, as after a failure
  EXPECT_EQ(read_file(dir / "picture.png"), "old");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"picture.png"});

  auto out = chanlog::file_writer::create(dir / "picture.png");
  out.write(bytes_of("new "));
  out.write(bytes_of("content"));
  out.commit();
  EXPECT_EQ(read_file(dir / "picture.png"), "new content");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"picture.png"});
  EXPECT_EQ(failure_of([&] { out.write(bytes_of("more")); }).kind(),
            chanlog::error_kind::invalid_argument);
}

// A sound file library writes through the descriptor and comes back to the start for its header.
TEST(FileWriter, ItsDescriptorSeeksUntilTheCommit) {
  scratch_dir dir;
  auto out = chanlog::file_writer::create(dir / "sound.wav");
  ASSERT_FALSE(out.is_direct());
  out.write(bytes_of("header placeholder, then data"));
  ASSERT_EQ(::pwrite(out.descriptor(), "HEADER", 6, 0), 6);
  EXPECT_FALSE(test_support::exists(dir / "sound.wav"));
  out.commit();
  EXPECT_EQ(read_file(dir / "sound.wav"), "HEADER placeholder, then data");
  EXPECT_TRUE(chanlog::file_writer::create("/dev/null").is_direct());
  auto standard_output = chanlog::file_writer::create("-");
  EXPECT_TRUE(standard_output.is_direct());
  EXPECT_EQ(standard_output.descriptor(), 1);
}

TEST(FileWriter, FailuresAreReportedWithTheTargetsName) {
  scratch_dir dir;
  write_file(dir / "taken", "old");
  auto taken = failure_of([&] {
    chanlog::file_writer::create(dir / "taken", {.mode = chanlog::write_mode::create_new});
  });
  EXPECT_EQ(taken.kind(), chanlog::error_kind::exists);
  EXPECT_EQ(taken.what(), "File " + (dir / "taken") + " already exists.");
  EXPECT_EQ(read_file(dir / "taken"), "old");

  auto no_directory = failure_of([&] { chanlog::file_writer::create(dir / "none/picture.png"); });
  EXPECT_EQ(no_directory.what(),
            "Couldn't open " + (dir / "none/picture.png") + " file for write.");
  EXPECT_EQ(no_directory.error_number(), ENOENT);

  // A device is written directly, so a full one fails at the write or at the commit.
  auto full = failure_of([&] {
    auto out = chanlog::file_writer::create("/dev/full");
    out.write(bytes_of("bytes"));
    out.commit();
  });
  EXPECT_EQ(full.what(), std::string("Couldn't write /dev/full file."));
  EXPECT_EQ(full.error_number(), ENOSPC);
}

TEST(FileWriter, DashIsStandardOutputUnlessThatIsTurnedOff) {
  auto result = test_support::run_in_child([] {
    auto out = chanlog::file_writer::create("-");
    out.write(bytes_of("to standard output"));
    out.commit();
  });
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "to standard output");

  scratch_dir dir;
  test_support::working_dir in(dir.path());
  auto out = chanlog::file_writer::create("-", {.dash_is_standard_output = false});
  out.write(bytes_of("a file"));
  out.commit();
  EXPECT_EQ(read_file(dir / "-"), "a file");
}

}  // namespace
