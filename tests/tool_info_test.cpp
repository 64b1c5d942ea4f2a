// chanlog info, run as the real program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support.h"
#include "tool_program.h"

namespace {

using test_support::scratch_dir;
using test_support::write_file;

using tool_test::chanlog_run;
using namespace std::string_literals;

// Output follows argument order with one blank line between inputs and none after the last. The 57
// bytes are 33 of text header and 24 of samples: 3 points × 2 channels × 4 bytes. The duration is
// 3 points / 100 per second = 0.03.
TEST(Info, ShowsTheTextPartOfEachFile) {
  scratch_dir dir;
  write_file(dir / "example", test_support::example_bytes());
  auto result = chanlog_run({"info", "example", "-"}, dir.path(), test_support::example_bytes());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "example: 3 points, 2 channels, 100 samples/second, 0.03 seconds, 57 bytes\n"
            "  0  pos  m\n"
            "  1  vel  m/s\n"
            "\n"
            "-: 3 points, 2 channels, 100 samples/second, 0.03 seconds, size unknown\n"
            "  0  pos  m\n"
            "  1  vel  m/s\n");
}

// The size is that of the input that was read: - is standard input even beside a file named -,
// and a file on standard input has its size.
TEST(Info, TheSizeIsThatOfTheInputRead) {
  scratch_dir dir;
  write_file(dir / "example", test_support::example_bytes());
  // 100 bytes longer than the example, so a run that opened this file by name would report 157
  // instead of null or 57.
  write_file(dir / "-", test_support::example_bytes() + std::string(100, '\0'));
  auto piped = chanlog_run({"info", "--json", "-"}, dir.path(), test_support::example_bytes());
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(nlohmann::json::parse(piped.out)[0]["size"], nullptr);
  // The shell does the redirection, so standard input is the file itself rather than a pipe. $0 is
  // the argument after the script, the program's path, and exec makes the exit status the
  // program's own.
  auto redirected = test_support::run(
      {"/bin/sh", "-c", "exec \"$0\" info --json - < example", tool_test::program},
      {.cwd = dir.path(), .extra_env = {}, .input = {}});
  EXPECT_EQ(redirected.exit_status, 0) << redirected.err;
  EXPECT_EQ(nlohmann::json::parse(redirected.out)[0]["size"], 57);
}

TEST(Info, BrokenFilesAreNamedAndTheRestStillShown) {
  scratch_dir dir;
  write_file(dir / "good", test_support::example_bytes());
  // 40 bytes keep the whole 33-byte header and 7 of the 24 sample bytes, so the header parses and
  // only the sample block fails.
  write_file(dir / "cut", test_support::example_bytes().substr(0, 40));
  auto result = chanlog_run({"info", "cut", "missing", "good"}, dir.path());
  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.err,
            "chanlog info: Sample block too short reading cut\n"
            "chanlog info: Couldn't open missing file for read: No such file or directory\n");
  // The blank separator line belongs between files that are shown: the two failures ahead of this
  // one leave no empty line at the start.
  EXPECT_TRUE(result.out.starts_with("good: 3 points")) << result.out;

  // In JSON a failed file keeps its place in the array, as an object with an error text, while the
  // exit status is still 255.
  auto json = chanlog_run({"info", "--json", "good", "cut"}, dir.path());
  EXPECT_EQ(json.exit_status, 255);
  auto document = nlohmann::json::parse(json.out);
  // An assertion that ends the test, because indexing a non-const JSON array past its end would
  // append nulls instead of failing.
  ASSERT_EQ(document.size(), 2u);
  EXPECT_EQ(document[0]["path"], "good");
  EXPECT_EQ(document[0]["points"], 3);
  EXPECT_EQ(document[0]["channels"], 2);
  EXPECT_EQ(document[0]["rate"], 100.0);
  EXPECT_EQ(document[0]["duration"], 0.03);
  EXPECT_EQ(document[0]["size"], 57);
  EXPECT_EQ(document[0]["channel_list"][1],
            (nlohmann::json{{"index", 1}, {"name", "vel"}, {"unit", "m/s"}}));
  EXPECT_EQ(document[1]["error"], "Sample block too short reading cut");
}

// What import reads is not a data file, and info says what it is: by the first bytes, so that
// the name does not matter. Anything else keeps the data file's own message.
TEST(Info, FilesForImportAreNamedAsSuch) {
  scratch_dir dir;
  // The s suffix keeps the NUL bytes, at which a plain literal would be cut short. The FORM
  // literal is split because \x40 would otherwise take the A that follows as another hex digit.
  const std::pair<std::string, std::string> files[] = {
      {"RIFF\x24\0\0\0WAVEfmt "s, "a WAV sound file"},
      {"fLaC\0\0\0\x22"s, "a FLAC sound file"},
      {"FORM\0\0\0\x40"
       "AIFCFVER"s,
       "an AIFF sound file"},
      {"OggS\0\x02"s, "an Ogg sound file"},
      {".snd\0\0\0\x18"s, "an AU sound file"},
      {"YEAR,co2\n1958,315.7\n", "a table"},
      {"time [s]\tx [m]\n0\t1\n", "a table"},
  };
  int n = 0;
  for (const auto& [bytes, words] : files) {
    SCOPED_TRACE(words);
    // Names file0, file1 and so on carry no extension, so only the content can decide the answer.
    std::string name = "file" + std::to_string(n++);
    write_file(dir / name, bytes);
    tool_test::expect_refused(
        {{"info", name},
         255,
         name + " is " + words + ", not a data file: chanlog import reads it\n"},
        dir.path());
  }
  write_file(dir / "junk", std::string("\x01\x02junk", 6));
  tool_test::expect_refused({{"info", "junk"}, 255, "Header error reading junk\n"}, dir.path());
  // The same bytes as the FLAC row above, but on standard input they get the general header
  // message, without a mention of import.
  tool_test::expect_refused({{"info", "-"}, 255, "Header error reading -\n"}, dir.path(),
                            "fLaC\0\0\0\x22"s);
}

// Counts of one are singular; a duration is given to three significant digits in text, and
// exactly in JSON.
TEST(Info, OneOfAThingAndDurationsAsPeopleReadThem) {
  scratch_dir dir;
  write_file(dir / "one", std::string("1 1 1 1.000000\nx m\n\n\n") + std::string(4, '\0'));
  std::string long_one = "68545 1 68545 48000.000000\nx m\n\n\n";
  // Zero bytes stand for 68545 samples of 4 bytes: 274180, plus 33 of header, gives the 274213
  // expected below.
  long_one.resize(long_one.size() + 68545 * 4, '\0');
  write_file(dir / "long", long_one);
  auto text = chanlog_run({"info", "one", "long"}, dir.path());
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_EQ(text.out,
            "one: 1 point, 1 channel, 1 sample/second, 1 second, 25 bytes\n"
            "  0  x  m\n"
            "\n"
            "long: 68545 points, 1 channel, 48000 samples/second, 1.43 seconds, 274213 bytes\n"
            "  0  x  m\n");
  auto json = nlohmann::json::parse(chanlog_run({"info", "--json", "long"}, dir.path()).out);
  // 68545 / 48000 is about 1.42802, shown as 1.43 in text; the exact comparison needs JSON to
  // carry enough digits to give back the same double.
  EXPECT_EQ(json[0]["duration"], 68545.0 / 48000);
  auto stats = chanlog_run({"stats", "one"}, dir.path());
  EXPECT_TRUE(stats.out.starts_with("one: 1 point, 1 channel, 1 sample/second\n")) << stats.out;
}

}  // namespace
