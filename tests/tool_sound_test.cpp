// Sound files through chanlog export and import, run as the real program: the WAV that export
// writes as other readers (libsndfile, sox) see it, and the sound files of other programs as
// they come: written to a pipe with sizes that say "unknown", or cut short.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chanlog/data_reader.h"
#include "chanlog/data_writer.h"
#include "support.h"
#include "tool_program.h"

namespace {

using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;
using tool_test::chanlog_run;

// A sound file written by libsndfile: `values` as doubles scaled to the format, frame by frame.
std::string sound(const std::string& path, int format, int channels,
                  const std::vector<double>& values) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  (void)sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
  sf_writef_double(file, values.data(), sf_count_t(values.size()) / channels);
  sf_close(file);
  return read_file(path);
}

std::vector<double> ramp(std::size_t n) {
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) values.push_back(double(i % 200) * 100 - 10000);
  return values;
}

void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = char((value >> (8 * i)) & 0xFF);
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = char((value >> (8 * (3 - i))) & 0xFF);
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | std::uint8_t(bytes[at + std::size_t(i)]);
  return value;
}

std::uint64_t le64(const std::string& bytes, std::size_t at) {
  return le32(bytes, at) | std::uint64_t(le32(bytes, at + 4)) << 32;
}

chanlog::recording_header header_of(const std::string& data_file) {
  return chanlog::data_reader::from_memory(std::as_bytes(std::span(data_file)), "d").header();
}

// Every WAV that export writes is float32, more than 16 bits, so in the extensible format; sox,
// which warns of a float WAV in the plain format and of the usual extensible one, reads it
// without a word, with the rate, channels and length written.
TEST(Wav, ExportIsExtensibleAndSoxReadsItWithoutAWarning) {
  const std::string sox = SOX_PROGRAM;
  scratch_dir dir;
  for (int channels : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    chanlog::recording_header header{.n_points = 1000, .frequency = 22050, .channels = {}};
    for (int c = 0; c < channels; ++c) header.channels.push_back({"c" + std::to_string(c), "Pa"});
    auto out = chanlog::data_writer::create(dir / "d", header);
    out.write_rows(std::vector<float>(std::size_t(channels) * 1000, 0.25f));
    out.commit();
    ASSERT_EQ(chanlog_run({"export", "d", "-o", "s.wav"}, dir.path()).exit_status, 0);
    std::string wav = read_file(dir / "s.wav");
    ASSERT_GE(wav.size(), 22u);
    EXPECT_EQ(wav.substr(20, 2), "\xfe\xff");  // WAVE_FORMAT_EXTENSIBLE
    auto back = chanlog_run({"import", "s.wav", "-o", "back"}, dir.path());
    EXPECT_EQ(back.exit_status, 0) << back.err;
    EXPECT_EQ(read_file(dir / "back"), read_file(dir / "d"));
    if (sox.empty()) continue;
    auto played = test_support::run({sox, dir / "s.wav", "-n"});
    EXPECT_EQ(played.exit_status, 0);
    EXPECT_EQ(played.err, "");
    for (auto [option, expected] : {std::pair{"-r", std::string("22050\n")},
                                    {"-c", std::to_string(channels) + "\n"},
                                    {"-s", std::string("1000\n")},
                                    {"-e", std::string("Floating Point PCM\n")}}) {
      auto info = test_support::run({sox, "--i", option, dir / "s.wav"});
      EXPECT_EQ(info.out, expected) << option;
      EXPECT_EQ(info.err, "") << option;
    }
  }
  if (sox.empty()) GTEST_SKIP() << "sox is not installed: only libsndfile read the files";
}

// A recording past 4 GiB of samples is RF64, its sizes in the ds64 chunk. The data file is
// sparse and only the head of the WAV is taken, so nothing of that size is read or written.
TEST(Wav, PastFourGibibytesIsRf64) {
  scratch_dir dir;
  constexpr std::int32_t n_points = 1 << 30;  // one channel: 4 GiB of samples
  {
    write_file(dir / "big", "");
    int fd = ::open((dir / "big").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string head = "1073741824 1 1073741824 48000.000000\nx V\n\n\n";
    ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
    ASSERT_EQ(::ftruncate(fd, off_t(head.size()) + (off_t{n_points} << 2)), 0);
    ::close(fd);
  }
  auto head = test_support::run(
      {"/bin/sh", "-c", "\"$0\" export big --format wav -o - | head -c 4096 > head.wav",
       tool_test::program},
      {.cwd = dir.path(), .extra_env = {}, .input = {}});
  std::string wav = read_file(dir / "head.wav");
  ASSERT_EQ(wav.size(), 4096u) << head.err;
  EXPECT_EQ(wav.substr(0, 4), "RF64");
  EXPECT_EQ(le32(wav, 4), UINT32_MAX);
  EXPECT_EQ(wav.substr(12, 4), "ds64");
  const std::uint64_t data_bytes = std::uint64_t{n_points} * 4;
  EXPECT_EQ(le64(wav, 28), data_bytes);
  EXPECT_EQ(le64(wav, 36), std::uint64_t{n_points});
  auto data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(le64(wav, 20), data + 8 + data_bytes - 8);  // the RIFF size: all after its field

  // libsndfile reads the whole of it, made as long as it says with zeros, as RF64 float.
  int fd = ::open((dir / "big.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, wav.data(), data + 8), ssize_t(data + 8));
  ASSERT_EQ(::ftruncate(fd, off_t(data + 8 + data_bytes)), 0);
  ::close(fd);
  SF_INFO info{};
  SNDFILE* file = sf_open((dir / "big.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, sf_count_t{n_points});
  EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.channels, 1);
  sf_close(file);
}

// A program that writes a WAV to a pipe cannot go back to give its sizes, and puts down a
// placeholder: sox 0x7ffff000 rounded down to whole frames, arecord 0x80000000, others 0x7fffffff
// or 0xffffffff. Such a file is read to its end, from a file and from a pipe.
TEST(Import, StreamedWavIsReadToItsEnd) {
  scratch_dir dir;
  const auto values = ramp(2 * 500);
  const std::string made = sound(dir / "made.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, values);
  auto data = made.find("data");
  ASSERT_NE(data, std::string::npos);
  ASSERT_EQ(chanlog_run({"import", "made.wav", "-o", "whole"}, dir.path()).exit_status, 0);
  const std::string whole = read_file(dir / "whole");
  for (std::uint32_t size : {0x7fffeffcu, 0x80000000u, 0x7fffffffu, 0xffffffffu}) {
    SCOPED_TRACE(size);
    std::string streamed = made;
    put_le32(streamed, 4, size == 0xffffffffu ? size : size + std::uint32_t(data) - 8 + 8);
    put_le32(streamed, data + 4, size);
    write_file(dir / "streamed.wav", streamed);
    auto from_file = chanlog_run({"import", "streamed.wav", "-o", "back"}, dir.path());
    EXPECT_EQ(from_file.exit_status, 0) << from_file.err;
    EXPECT_EQ(read_file(dir / "back"), whole);
    auto from_pipe =
        chanlog_run({"import", "--format", "wav", "-", "-o", "-"}, dir.path(), streamed);
    EXPECT_EQ(from_pipe.exit_status, 0) << from_pipe.err;
    EXPECT_EQ(from_pipe.out, whole);
  }
  const std::string sox = SOX_PROGRAM;
  if (sox.empty()) GTEST_SKIP() << "sox is not installed: no WAV of its own from a pipe";
  auto piped = test_support::run(
      {"/bin/sh", "-c",
       "\"$0\" -n -r 8000 -c 2 -b 16 -t wav - synth 0.5 sine 440 2>/dev/null | cat > sox.wav", sox},
      {.cwd = dir.path(), .extra_env = {}, .input = {}});
  ASSERT_EQ(piped.exit_status, 0);
  auto from_sox = chanlog_run({"import", "sox.wav", "-o", "sox"}, dir.path());
  EXPECT_EQ(from_sox.exit_status, 0) << from_sox.err;
  EXPECT_EQ(header_of(read_file(dir / "sox")).n_points, 4000);
}

// Every format whose header gives its length is refused cut short, as WAV is, naming the frames
// given and found; one that says "unknown" there (AU's 0xffffffff, the SSND size sox writes to a
// pipe) is read to its end.
TEST(Import, SoundFilesCutShortAreRefusedWhateverTheFormat) {
  struct cut_case {
    std::string name;
    int format;
  };
  const cut_case cases[] = {
      {"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"cut.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
      {"cut.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
      {"cut.au", SF_FORMAT_AU | SF_FORMAT_ULAW},
      {"cut.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
      {"cut.w64", SF_FORMAT_W64 | SF_FORMAT_DOUBLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.format));
    scratch_dir dir;
    write_file(dir / "last_data", "5\n");
    const std::string made = sound(dir / "made", c.format, 1, ramp(3000));
    write_file(dir / c.name, made.substr(0, made.size() - 2000));
    auto refused = chanlog_run({"import", "--format", "wav", c.name}, dir.path());
    EXPECT_EQ(refused.exit_status, 255);
    EXPECT_TRUE(refused.err.starts_with("chanlog import: " + c.name + " is cut short: "))
        << refused.err;
    EXPECT_TRUE(refused.err.ends_with(" of the 3000 frames its header gives are there\n"))
        << refused.err;
    EXPECT_EQ(read_file(dir / "last_data"), "5\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{c.name, "last_data", "made"}));
  }

  scratch_dir dir;
  std::string au = sound(dir / "made", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, ramp(3000));
  put_be32(au, 8, 0xffffffffu);
  write_file(dir / "streamed.au", au.substr(0, au.size() - 2000));
  std::string aiff = sound(dir / "made", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, ramp(3000));
  auto ssnd = aiff.find("SSND");
  auto comm = aiff.find("COMM");
  ASSERT_NE(ssnd, std::string::npos);
  ASSERT_NE(comm, std::string::npos);
  put_be32(aiff, 4, 0x7f000000u + std::uint32_t(ssnd) + 8);
  put_be32(aiff, ssnd + 4, 0x7f000008u);
  put_be32(aiff, comm + 10, 0x7f000000u / 2);
  write_file(dir / "streamed.aiff", aiff.substr(0, aiff.size() - 2000));
  for (const char* name : {"streamed.au", "streamed.aiff"}) {
    SCOPED_TRACE(name);
    auto result = chanlog_run({"import", "--format", "wav", name, "-o", "-"}, dir.path());
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(header_of(result.out).n_points, 2000);
  }
}

// A FLAC stream written to a pipe does not say how long it is: it is decoded to its end first.
TEST(Import, FlacOfUnknownLengthIsReadToItsEnd) {
  scratch_dir dir;
  std::string flac = sound(dir / "made.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, ramp(2 * 3000));
  ASSERT_TRUE(flac.starts_with("fLaC"));
  // STREAMINFO's 36-bit count of samples, at bytes 21 (low four bits) to 25: 0 is unknown.
  flac[21] = char(std::uint8_t(flac[21]) & 0xF0);
  std::memset(flac.data() + 22, 0, 4);
  write_file(dir / "stream.flac", flac);
  auto result = chanlog_run({"import", "--format", "wav", "stream.flac", "-o", "-"}, dir.path());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  auto header = header_of(result.out);
  EXPECT_EQ(header.n_points, 3000);
  EXPECT_EQ(header.channels.size(), 2u);
  auto known = chanlog_run({"import", "--format", "wav", "made.flac", "-o", "-"}, dir.path());
  EXPECT_EQ(result.out, known.out);
}

// A sound file is told by its first bytes, whatever its name says and from standard input too;
// where the name says something else, import says what it found.
TEST(Import, SoundFilesAreKnownByTheirFirstBytes) {
  struct kind_case {
    int format;
    std::string words;
    std::string ending;
  };
  const kind_case cases[] = {
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "a WAV sound file", "wav"},
      {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "a FLAC sound file", "flac"},
      {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "an AIFF sound file", "aiff"},
      {SF_FORMAT_OGG | SF_FORMAT_VORBIS, "an Ogg sound file", "ogg"},
      {SF_FORMAT_AU | SF_FORMAT_PCM_16, "an AU sound file", "au"},
      {SF_FORMAT_W64 | SF_FORMAT_PCM_16, "a Wave64 sound file", "w64"},
      {SF_FORMAT_CAF | SF_FORMAT_PCM_16, "a CAF sound file", "caf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    scratch_dir dir;
    const std::string made = sound(dir / ("made." + c.ending), c.format, 1, ramp(400));
    auto named = chanlog_run({"import", "made." + c.ending, "-o", "-"}, dir.path());
    ASSERT_EQ(named.exit_status, 0) << named.err;
    EXPECT_EQ(named.err, "");
    EXPECT_EQ(header_of(named.out).n_points, 400);
    write_file(dir / "plain", made);
    write_file(dir / "table.csv", made);
    for (const char* path : {"plain", "-"}) {
      auto result = chanlog_run({"import", path, "-o", "-"}, dir.path(), made);
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, named.out);
    }
    auto misnamed = chanlog_run({"import", "table.csv", "-o", "-"}, dir.path());
    EXPECT_EQ(misnamed.exit_status, 0) << misnamed.err;
    EXPECT_EQ(misnamed.err, "chanlog import: table.csv is " + c.words +
                                " by its first bytes, and is read as one\n");
    EXPECT_EQ(misnamed.out, named.out);
    tool_test::expect_refused(
        {{"import", "plain", "--rate", "5"}, 2, "--rate: is for csv and tsv, not wav"}, dir.path());
  }
}

}  // namespace
