// chanlog export and import of EDF, BDF and HDF5, run as the real program: round trips within half
// a step (EDF, BDF) or bit for bit (HDF5), what export refuses before it writes, EDF files that
// EDFlib's own API writes and HDF5 files that libhdf5 writes in other layouts, a table of bad
// files that each give one line and leave nothing behind, and chanlog info of an EDF file.
#include <edflib.h>
#include <hdf5.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chanlog/data_reader.h"
#include "formats/edf_file.h"
#include "support.h"
#include "tool_program.h"

namespace {

using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;
using tool_test::chanlog_run;
using tool_test::expect_refused;

// A whole recording in memory. The samples lie row by row, so channel c of point i is values[i *
// n_channels + c]; the tests index on that, as in 5 * 700 + 3 for the fourth channel of point 700.
struct recording {
  chanlog::recording_header header;
  std::vector<float> values;
};

// The vector gets its full size, points times channels, from the header before read_rows is handed
// it, so one call brings in all the rows.
recording read_recording(const std::string& path) {
  auto input = chanlog::data_reader::open(path);
  recording r{input.header(), std::vector<float>(std::size_t(input.header().n_values()))};
  input.read_rows(r.values);
  return r;
}

// Builds the text that stands before the samples: a line with values, channels, points and rate, a
// line for each channel, then two empty lines. 1000 points of 5 channels at 500 begin "5000 5 1000
// 500.000000". Some tests compare an imported file with this one byte for byte, so the text has to
// match what the program writes, down to the spacing. std::to_string gives the rate six decimals,
// so a rate that needs more would not survive.
std::string data_text(const chanlog::recording_header& h) {
  std::string text = std::to_string(h.n_values()) + " " + std::to_string(h.n_channels()) + " " +
                     std::to_string(h.n_points) + " " + std::to_string(h.frequency) + "\n";
  // One space parts name from unit, which is why the EDF labels below come back with underscores:
  // "EEG Fpz-Cz" as a channel name would put a second space in the line.
  for (const auto& c : h.channels) text += c.name + " " + c.unit + "\n";
  return text + "\n\n";
}

// The counts in the text come from the header alone, so r.values must hold exactly n_values()
// floats. Tests that alter a recording first do it in place and keep the size.
void write_recording(const std::string& path, const recording& r) {
  write_file(path, test_support::data_file(data_text(r.header), r.values));
}

// Channels a quantiser finds hard: around 0, an offset, a constant, a wide range and tiny values.
recording varied(float rate, std::int32_t points) {
  // The order of the channels here is the order of the push_back calls in the loop. Tests lean on
  // it by number: 0 is sine, 1 is offset, 2 is flat and 3 is wide.
  recording r{{points,
               rate,
               {{"sine", "V"}, {"offset", "m"}, {"flat", "N"}, {"wide", "Pa"}, {"tiny", "uV"}}},
              {}};
  for (std::int32_t i = 0; i < points; ++i) {
    // At 0.5 samples/second t goes up in steps of 2 whole seconds, so each sine is sampled at its
    // zeros and each channel comes out all but constant. The same function thus also gives ranges
    // of nearly no width.
    double t = i / double(rate);
    r.values.push_back(float(0.75 * std::sin(2 * M_PI * 7 * t)));
    r.values.push_back(float(250 + 40 * std::cos(2 * M_PI * 0.5 * t)));
    // The smallest and largest value of this channel are equal, so a range taken straight from the
    // samples would have no width to divide into steps.
    r.values.push_back(3.5f);
    r.values.push_back(float(1e5 * std::sin(2 * M_PI * 3 * t) - 2e4));
    r.values.push_back(float(1e-6 * std::sin(2 * M_PI * 11 * t)));
  }
  return r;
}

// Goes from data file to EDF or BDF and back through two runs of the program, then measures the
// error from the samples themselves as well as reading it from the export's own report. The header
// must come back equal, points included, so the data records must hold the recording exactly, with
// no filling at the end.
TEST(EdfExport, ReadsBackWithinHalfAStepOfEachChannel) {
  struct shape {
    float rate;
    std::int32_t points;
    double record_duration;
  };
  for (const char* form : {"edf", "bdf"}) {
    // The last number is the record length export has to settle on. At 500 a record of 1 s holds
    // 500 samples and 2000 points fill 4. At 0.5 a second holds half a sample, so it takes 2 s; at
    // 1000.5 likewise, for 2001 samples. 1234 points do not divide into records of 500, but 1.234
    // s holds 617 and two of those fit. 441 points at 44100 last just 0.01 s.
    for (shape s : {shape{500, 2000, 1}, shape{0.5f, 8, 2}, shape{1000.5f, 4002, 2},
                    shape{500, 1234, 1.234}, shape{44100, 441, 0.01}}) {
      SCOPED_TRACE(std::string(form) + " at " + std::to_string(s.rate));
      scratch_dir dir;
      recording r = varied(s.rate, s.points);
      write_recording(dir / "in", r);
      auto exported =
          chanlog_run({"export", "--format", form, "--json", "-o", dir / "x", dir / "in"});
      ASSERT_EQ(exported.exit_status, 0) << exported.err;
      auto report = nlohmann::json::parse(exported.out);
      EXPECT_DOUBLE_EQ(report["record_duration"].get<double>(), s.record_duration);
      ASSERT_EQ(
          chanlog_run({"import", "--format", form, "-o", dir / "back", dir / "x"}).exit_status, 0);
      recording back = read_recording(dir / "back");
      EXPECT_EQ(back.header, r.header);
      // Each channel has a step of its own, so the errors are gathered channel by channel: i
      // starts at c and moves on by a whole row. A bound shared by all would let the coarse step
      // of "wide" hide a total loss of "tiny".
      for (std::size_t c = 0; c < r.header.channels.size(); ++c) {
        const auto& channel = report["channels"][c];
        double step = channel["step"], largest = 0;
        EXPECT_LE(channel["largest_error_steps"].get<double>(), 0.5);
        for (std::size_t i = c; i < r.values.size(); i += r.header.channels.size())
          largest = std::max(largest, std::fabs(double(back.values[i]) - double(r.values[i])));
        // Half a step, and the rounding of the value read back to a float.
        double magnitude = std::max(std::fabs(channel["physical_min"].get<double>()),
                                    std::fabs(channel["physical_max"].get<double>()));
        // The factor 1 + 1e-6 leaves room for rounding in the double arithmetic. A float keeps 24
        // significant bits, so rounding to it moves a value by at most 2^-24 of its size, about
        // 5.96e-8; hence 6e-8 times the larger end of the range. For a constant 3.5 that term is
        // about 2.1e-7.
        EXPECT_LE(largest, step * 0.5 * (1 + 1e-6) + magnitude * 6e-8) << r.header.channels[c].name;
      }
    }
  }
}

// The rounding of whole rows at once gives the digital values and largest errors of rounding
// each sample by itself, whatever the width (rows that fill no whole group of lanes, or leave a
// few lanes at the end), with samples that are not finite. No range holds 0, so that lanes padded
// with anything would show in the errors.
TEST(EdfExport, RoundsRowsAsEachSampleByItself) {
  namespace edf = chanlog::cli::edf;
  // Lies inside the range of each channel made below, from -3 to -2 for channel 0 up to -15 to
  // -2.6 for channel 12, so it can stand in for a sample of whichever channel the infinity falls
  // on.
  const float replacement = -3.0f;
  for (const edf::sample_form* form : {&edf::edf_form, &edf::bdf_form}) {
    for (std::size_t width : {1, 3, 5, 8, 13}) {
      SCOPED_TRACE(std::string(form->name) + ", " + std::to_string(width) + " channels");
      std::vector<edf::quantiser> channels;
      std::vector<double> low, high;
      for (std::size_t c = 0; c < width; ++c) {
        low.push_back(-3.0 - double(c));
        high.push_back(-2.0 - 0.05 * double(c));
        auto range = edf::choose_range(low.back(), high.back());
        ASSERT_TRUE(range);
        channels.emplace_back(*range, *form);
      }
      // One row_quantiser serves all the batches of a width, and its largest errors build up from
      // call to call. The expected errors in `largest` therefore start at 0 here, outside the loop
      // over batches.
      edf::row_quantiser rows(channels, replacement);
      std::vector<double> largest(width, 0);
      std::uint32_t state = 12345;
      // Batches of one full group, a single row, one row short of a group, 7 rows, then a full
      // group again, so that a short batch is followed by a full one and anything left over from
      // it would show.
      for (std::size_t n : {rows.group_rows(), std::size_t{1}, rows.group_rows() - 1,
                            std::size_t{7}, rows.group_rows()}) {
        std::vector<float> values(n * width);
        for (std::size_t i = 0; i < values.size(); ++i) {
          // A fixed seed gives the same samples on each run. The product wraps modulo 2^32, as
          // unsigned arithmetic does; dropping the low 8 bits leaves 24, and dividing by 2^24
          // gives a share from 0 up to but not including 1, which is then placed between the
          // channel's low and high.
          state = state * 1664525u + 1013904223u;
          double at = double(state >> 8) / double(1 << 24);
          values[i] = float(low[i % width] + at * (high[i % width] - low[i % width]));
        }
        values[0] = std::nanf("");
        // The middle of the batch falls on different channels: 7 rows of 3 give index 10, which is
        // channel 1. With one row of one channel the middle is index 0, so the infinity takes the
        // place of the NaN.
        values[values.size() / 2] = -INFINITY;
        // Filled with 7 beforehand, so a position that round leaves untouched shows as a wrong
        // value unless 7 happens to be the right one.
        std::vector<std::int32_t> digital(values.size(), 7);
        rows.round(values, digital);
        for (std::size_t i = 0; i < values.size(); ++i) {
          // The single-sample path is given the replacement in place of a sample that is not
          // finite, and hands back its error through the second argument. The error of a replaced
          // sample is thus measured from the replacement and counts towards the largest.
          double v = std::isfinite(values[i]) ? values[i] : replacement, error = 0;
          ASSERT_EQ(digital[i], channels[i % width].digital(v, error)) << "value " << i;
          largest[i % width] = std::max(largest[i % width], error);
        }
      }
      for (std::size_t c = 0; c < width; ++c)
        EXPECT_EQ(rows.largest_error(c), largest[c]) << "channel " << c;
    }
  }
}

// A file long enough for the first pass to be shared out in parts, its extremes in different
// parts: the ranges and the file are those of one pass over the same rows from a pipe, for all
// channels and for a choice of channels and points.
TEST(EdfExport, FindsTheRangesOfALongFileAsOfAPipe) {
  // That makes 198608 points. The extremes sit in different stretches of 65536: 40 at point 3 in
  // the first, -7.25 at 100000 in the second, -40 at 150000 in the third, and 9.5 at 198603 in the
  // 2000 points left over. A range that missed one stretch, or did not join them, would lose one
  // of these.
  const std::int32_t points = 3 * 65536 + 2000;
  recording r{{points, 1000, {{"a", "V"}, {"b", "V"}, {"c", "V"}}}, {}};
  for (std::int32_t i = 0; i < points; ++i) {
    r.values.push_back(float(std::sin(i * 0.001)));
    r.values.push_back(i == 100000 ? -7.25f : i == points - 5 ? 9.5f : float(i % 1000) / 1000);
    r.values.push_back(i == 3 ? 40.0f : i == 150000 ? -40.0f : 0.5f);
  }
  scratch_dir dir;
  write_recording(dir / "in", r);
  const std::string bytes = read_file(dir / "in");
  // The second choice turns the channels round and ends before point 198603, so the 9.5 of channel
  // b must not reach its range, while the extremes at points 3, 100000 and 150000 stay in.
  for (std::vector<std::string> choice :
       {std::vector<std::string>{},
        std::vector<std::string>{"-c", "c,b", "--points", "2:198000"}}) {
    SCOPED_TRACE(choice.empty() ? "all" : "a choice");
    std::vector<std::string> from_file = {"export", "--format", "edf",
                                          "--json", "-o",       dir / "file"};
    std::vector<std::string> from_pipe = {"export", "--format", "edf",
                                          "--json", "-o",       dir / "pipe"};
    for (auto* args : {&from_file, &from_pipe})
      args->insert(args->end(), choice.begin(), choice.end());
    from_file.push_back(dir / "in");
    from_pipe.push_back("-");
    auto file = chanlog_run(from_file), pipe = chanlog_run(from_pipe, "", bytes);
    ASSERT_EQ(file.exit_status, 0) << file.err;
    ASSERT_EQ(pipe.exit_status, 0) << pipe.err;
    auto file_report = nlohmann::json::parse(file.out),
         pipe_report = nlohmann::json::parse(pipe.out);
    EXPECT_EQ(file_report["channels"], pipe_report["channels"]);
    EXPECT_EQ(read_file(dir / "file"), read_file(dir / "pipe"));
    // Comparing the two runs would not show a mistake they share, so the known extremes are
    // checked as well. They hold for the whole recording alone: the choice has two channels, and b
    // loses its 9.5 there.
    if (choice.empty()) {
      EXPECT_EQ(file_report["channels"][1]["physical_min"], -7.25);
      EXPECT_EQ(file_report["channels"][1]["physical_max"], 9.5);
      EXPECT_EQ(file_report["channels"][2]["physical_min"], -40);
      EXPECT_EQ(file_report["channels"][2]["physical_max"], 40);
    }
  }
}

// A pipe cannot be wound back, so whatever the header says must be right when it is first sent,
// and nothing can be filled in once the records are out. The format is named for the piped run
// because "-" has no ending to tell it by.
TEST(EdfExport, WritesTheSameBytesToAPipeAsToAFile) {
  scratch_dir dir;
  write_recording(dir / "in", varied(500, 1000));
  ASSERT_EQ(chanlog_run({"export", "--format", "bdf", "-o", dir / "x.bdf", dir / "in"}).exit_status,
            0);
  auto piped =
      chanlog_run({"export", "--format", "bdf", "-o", "-", "-"}, "", read_file(dir / "in"));
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(piped.out, read_file(dir / "x.bdf"));
}

// Each input differs from one that could be exported in a single respect, so the message shows
// which check spoke. Status 255 goes with what the recording does not allow, and 2 with options
// that do not go together.
TEST(EdfExport, RefusesBeforeWritingAnything) {
  scratch_dir dir;
  recording nan = varied(500, 1000);
  nan.values[5 * 700 + 3] = std::nanf("");
  write_recording(dir / "nan", nan);
  recording odd = varied(0.01f, 10);
  write_recording(dir / "odd", odd);
  // 44101 is prime, so equal records could hold only one sample or all 44101. One sample lasts
  // about 0.023 ms, below the 1 ms minimum, and all of them last 1.0000227 s, which is no whole
  // number of 10 us steps.
  recording prime = varied(44100, 44101);
  write_recording(dir / "prime", prime);
  recording wide = varied(500, 500);
  // As a whole number 3e8 takes nine digits, one more than the 8 characters of the field. It
  // replaces point 0 of channel 0, which is why the message names sine although the recording is
  // called wide.
  wide.values[0] = 3e8f;
  write_recording(dir / "wide", wide);
  recording named = varied(500, 500);
  named.header.channels[1].name = "a_channel_name_of_24_chr";
  write_recording(dir / "named", named);
  const std::string out = dir / "out.edf";
  // The / binds tighter than the +, and joining an empty name leaves the directory with its
  // separator at the end, so why + "nan to EDF..." reads as the full path of that input.
  const std::string why = "Can't export " + dir / "";
  for (const auto& c : std::vector<tool_test::refusal>{
           {{"export", "-o", out, dir / "nan"},
            255,
            why + "nan to EDF: channel wide has a NaN or infinite sample at point 700 "
                  "(--non-finite VALUE writes a value in its place)\n"},
           {{"export", "-o", out, dir / "odd"},
            255,
            why + "odd to EDF: no data record of 1 ms to 60 s (in steps of 10 us) holds a whole "
                  "number of samples at 0.01 samples/second, says that rate exactly and cuts 10 "
                  "points into whole records of 5 channels (at most 4194304 bytes); cut it to "
                  "whole seconds with chanlog cut --points\n"},
           {{"export", "-o", out, dir / "prime"}, 255, ""},
           {{"export", "-o", out, dir / "wide"},
            255,
            why + "wide to EDF: channel sine ranges from -0.75 to 3e+08, beyond what 8 "
                  "characters of a header give (-9999999 to 99999999)\n"},
           {{"export", "-o", out, dir / "named"},
            255,
            why + "named to EDF: channel a_channel_name_of_24_chr's name has 24 characters, and "
                  "a label holds 16 (--shorten makes it fit)\n"},
           {{"export", "--format", "edf", "--json", dir / "named"}, 2, "--json: needs -o FILE"},
           {{"export", "--format", "hdf5", "--shorten", "-o", out, dir / "named"},
            2,
            "--shorten: is for edf and bdf, not hdf5"},
       }) {
    if (c.err.empty()) {  // the message names the point count; only its start is checked
      auto result = chanlog_run(c.args);
      EXPECT_EQ(result.exit_status, 255);
      EXPECT_TRUE(result.err.find("no data record") != std::string::npos) << result.err;
    } else {
      expect_refused(c);
    }
    EXPECT_FALSE(test_support::exists(out));
    // Looking for the output by name would miss a half-written file under a temporary name; the
    // full listing shows that too.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"named", "nan", "odd", "prime", "wide"}));
  }
}

// Both long names begin with the same 16 characters, "temperature_left", so cutting them alone
// would give two signals one label. The second gives up its last two characters for "~1" and still
// fits in 16. A unit has 8 characters, which leaves "degrees_".
TEST(EdfExport, MapsNonFiniteSamplesAndShortensNamesApart) {
  scratch_dir dir;
  recording r = varied(500, 500);
  r.header.channels[0].name = "temperature_left_sensor";
  r.header.channels[1].name = "temperature_left_sensor_2";
  r.header.channels[2].unit = "degrees_celsius";
  r.values[5 * 10] = INFINITY;
  write_recording(dir / "in", r);
  auto result = chanlog_run(
      {"export", "--shorten", "--non-finite", "0", "--json", "-o", dir / "x.edf", dir / "in"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  auto report = nlohmann::json::parse(result.out);
  EXPECT_EQ(report["channels"][0]["label"], "temperature_left");
  EXPECT_EQ(report["channels"][1]["label"], "temperature_le~1");
  EXPECT_EQ(report["channels"][2]["dimension"], "degrees_");
  EXPECT_EQ(report["channels"][0]["non_finite"], 1);
  auto info = nlohmann::json::parse(chanlog_run({"info", "--json", dir / "x.edf"}).out);
  EXPECT_EQ(info[0]["signal_list"][1]["label"], "temperature_le~1");
  ASSERT_EQ(chanlog_run({"import", "-o", dir / "back", dir / "x.edf"}).exit_status, 0);
  // Zero need not fall on a digital value, so it comes back as the nearest one. The channel spans
  // about 1.5 over 65535 steps, some 2.3e-5 each, so the error is near 1.1e-5 at worst, well
  // inside the 1e-4 allowed.
  EXPECT_NEAR(read_recording(dir / "back").values[5 * 10], 0, 1e-4);
}

// An EDF+ file as another program writes it through EDFlib's API: two signals at 200 Hz with
// digital samples of their own ranges, one at 50 Hz, and an annotation.
std::vector<int> write_with_edflib(const std::string& path) {
  int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, 3);
  EXPECT_GE(h, 0);
  const int rates[] = {200, 200, 50};
  const char* labels[] = {"EEG Fpz-Cz", "EOG horizontal", "Resp oro-nasal"};
  // The signals differ on purpose: the first has a physical range that is not centred on 0, the
  // second a 12-bit digital range, and the third another rate and no unit. A reader that used one
  // signal's scale for another would give wrong values.
  for (int s = 0; s < 3; ++s) {
    edf_set_samplefrequency(h, s, rates[s]);
    edf_set_physical_maximum(h, s, s == 0 ? 500.25 : 1000);
    edf_set_physical_minimum(h, s, s == 0 ? -300 : -1000);
    edf_set_digital_maximum(h, s, s == 1 ? 2047 : 32767);
    edf_set_digital_minimum(h, s, s == 1 ? -2048 : -32768);
    edf_set_label(h, s, labels[s]);
    edf_set_physical_dimension(h, s, s == 2 ? "" : "uV");
  }
  edf_set_startdatetime(h, 2001, 2, 3, 4, 5, 6);
  std::vector<int> written;
  // EDFlib takes one record's worth of samples at each call and goes round the signals in order,
  // so the loop over signals must be the inner one and none may be left out, not even the one
  // whose samples are not kept for the comparison.
  for (int record = 0; record < 3; ++record)
    for (int s = 0; s < 3; ++s) {
      std::vector<int> samples;
      // The samples run from -2000 to 2000, inside even the -2048 to 2047 of the second signal, so
      // no sample is clipped on the way in and the reader can be held to exact values.
      for (int i = 0; i < rates[s]; ++i)
        samples.push_back(((record * 7919 + i * 104729 + s * 31) % 4001) - 2000);
      edfwrite_digital_samples(h, samples.data());
      if (s < 2) written.insert(written.end(), samples.begin(), samples.end());
    }
  // The library counts these times in units of 100 microseconds: 12500 is 1.25 s and 5000 is 0.5
  // s, the onset and duration looked for in the info output.
  edfwrite_annotation_utf8(h, 12500, 5000, "eyes closed");
  EXPECT_EQ(edfclose_file(h), 0);
  return written;  // of the first two signals, record by record
}

// First the mixed rates are refused, then the same file is imported with the odd signal left out,
// and then by choice of signals. Leaving something out is still a success, so the notes on
// standard error come with status 0 and must say what the data file lacks.
TEST(EdfImport, ReadsWhatEdflibsOwnWriterPutIn) {
  scratch_dir dir;
  std::vector<int> written = write_with_edflib(dir / "other.edf");
  expect_refused({{"import", "-o", dir / "x", dir / "other.edf"},
                  255,
                  dir / "other.edf" +
                      ": its signals are not all at 200 samples/second, as a recording's channels "
                      "are: Resp_oro-nasal at 50 (choose signals of one rate with -c, or leave the "
                      "others out with --skip-other-rates)\n"});
  EXPECT_FALSE(test_support::exists(dir / "x"));
  auto result = chanlog_run({"import", "--skip-other-rates", "-o", dir / "x", dir / "other.edf"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "chanlog import: " + dir / "other.edf" +
                            ": left out, at other rates: Resp_oro-nasal at 50\n"
                            "chanlog import: " +
                            dir / "other.edf" +
                            " holds 1 annotation, which a data file does not: chanlog info "
                            "--json " +
                            dir / "other.edf" + " lists them\n");
  recording r = read_recording(dir / "x");
  EXPECT_EQ(r.header.frequency, 200);
  EXPECT_EQ(r.header.channels,
            (std::vector<chanlog::channel>{{"EEG_Fpz-Cz", "uV"}, {"EOG_horizontal", "uV"}}));
  ASSERT_EQ(r.values.size(), 3u * 200 * 2);
  const double phys_max[] = {500.25, 1000}, phys_min[] = {-300, -1000};
  const int dig_max[] = {32767, 2047}, dig_min[] = {-32768, -2048};
  for (int record = 0; record < 3; ++record)
    for (int s = 0; s < 2; ++s)
      for (int i = 0; i < 200; ++i) {
        // The comparison is exact, so the expected value follows the same order of operations as
        // the library: bitvalue * (offset + digital) in double, then one rounding to float. For
        // the second signal bitvalue is 2000 / 4095 and offset is 2047.5 - 2047 = 0.5, so 2047
        // gives 1000 and -2048 gives -1000.
        double bitvalue = (phys_max[s] - phys_min[s]) / (dig_max[s] - dig_min[s]);
        double offset = phys_max[s] / bitvalue - dig_max[s];
        int digital = written[std::size_t((record * 2 + s) * 200 + i)];
        float expected = float(bitvalue * (offset + digital));
        // The two sides are laid out differently: `written` has a block of 200 samples for each
        // signal of a record, the recording has a row for each point. Sample 5 of signal 1 in
        // record 1 is written[605] and values[411].
        ASSERT_EQ(r.values[std::size_t((record * 200 + i) * 2 + s)], expected);
      }
  // -c chooses signals by label or by name, in its order; the one at 50 Hz on its own.
  ASSERT_EQ(chanlog_run({"import", "-c", "Resp oro-nasal", "-o", dir / "resp", dir / "other.edf"})
                .exit_status,
            0);
  recording resp = read_recording(dir / "resp");
  EXPECT_EQ(resp.header.frequency, 50);
  EXPECT_EQ(resp.header.channels, (std::vector<chanlog::channel>{{"Resp_oro-nasal", "1"}}));
  // One signal is chosen by its channel name, the other by its label, and in the reverse of the
  // file's order, so the first channel shows that the order of the list wins.
  ASSERT_EQ(chanlog_run(
                {"import", "-c", "EOG_horizontal,EEG Fpz-Cz", "-o", dir / "two", dir / "other.edf"})
                .exit_status,
            0);
  EXPECT_EQ(read_recording(dir / "two").header.channels[0].name, "EOG_horizontal");

  auto info = nlohmann::json::parse(chanlog_run({"info", "--json", dir / "other.edf"}).out)[0];
  EXPECT_EQ(info["format"], "EDF+");
  EXPECT_EQ(info["start"], "2001-02-03T04:05:06");
  EXPECT_EQ(info["signal_list"].size(), 3u);
  EXPECT_EQ(info["signal_list"][2]["rate"], 50);
  ASSERT_EQ(info["annotations"].size(), 1u);
  EXPECT_EQ(info["annotations"][0]["text"], "eyes closed");
  EXPECT_DOUBLE_EQ(info["annotations"][0]["onset"].get<double>(), 1.25);
  EXPECT_DOUBLE_EQ(info["annotations"][0]["duration"].get<double>(), 0.5);
  auto text = chanlog_run({"info", dir / "other.edf"});
  EXPECT_NE(text.out.find("annotation at 1.25 s for 0.5 s: eyes closed\n"), std::string::npos)
      << text.out;
}

// A copy of `bytes` with `text` written over the field at `at`, padded with spaces.
std::string with_field(std::string bytes, std::size_t at, std::size_t length,
                       const std::string& text) {
  // The result is as long as the input whatever the text, because a longer one is cut to the
  // field. The offsets of later fields thus stay right, and a damaged file differs in one field
  // alone.
  bytes.replace(at, length, (text + std::string(length, ' ')).substr(0, length));
  return bytes;
}

// An EDF+ file written by hand as other writers may lay it out: the annotations first, then two
// signals of one rate among one of another, so that each signal is found at its own place in the
// records.
TEST(EdfImport, FindsEachSignalInTheRecordsOfAnotherLayout) {
  struct signal {
    std::string label;
    int samples;  // a record
  };
  // The samples a record give the places: 60 bytes of annotations, then A at 60, slow at 68 and B
  // at 70, in records of 78 bytes. The count 30 also marks the annotation signal when the units
  // are written below, so no other signal may have it.
  const std::vector<signal> signals = {{"EDF Annotations", 30}, {"A", 4}, {"slow", 1}, {"B", 4}};
  const int records = 3;
  auto fixed = [](std::string text, std::size_t length) {
    return (text + std::string(length, ' ')).substr(0, length);
  };
  std::string file = fixed("0", 8) + fixed("X X X X", 80) +
                     fixed("Startdate 01-JAN-2001 X X X", 80) + "01.01.0100.00.00" +
                     fixed(std::to_string(256 * (signals.size() + 1)), 8) + fixed("EDF+C", 44) +
                     fixed(std::to_string(records), 8) + fixed("1", 8) +
                     fixed(std::to_string(signals.size()), 4);
  // An EDF header holds one field for all the signals before the next field begins, not signal by
  // signal, so each call writes one such column. The widths add up to 256 bytes a signal, which
  // the size check after the calls confirms.
  auto each = [&](auto&& text, std::size_t length) {
    for (const signal& s : signals) file += fixed(text(s), length);
  };
  each([](const signal& s) { return s.label; }, 16);
  each([](const signal&) { return ""; }, 80);
  each([](const signal& s) { return s.samples == 30 ? "" : "uV"; }, 8);
  each([](const signal&) { return "-100"; }, 8);
  each([](const signal&) { return "100"; }, 8);
  each([](const signal&) { return "-32768"; }, 8);
  each([](const signal&) { return "32767"; }, 8);
  each([](const signal&) { return ""; }, 80);
  each([](const signal& s) { return std::to_string(s.samples); }, 8);
  each([](const signal&) { return ""; }, 32);
  ASSERT_EQ(file.size(), 256 * (signals.size() + 1));
  std::vector<int> a, b;
  for (int r = 0; r < records; ++r) {
    // Each record of an EDF+ file opens its annotations with its own start time, here 0, 1 or 2 s,
    // ended by two bytes 0x14 with no text between them. Zero bytes fill the rest of the 60.
    std::string tal = "+" + std::to_string(r) + "\x14\x14";
    file += tal + std::string(60 - tal.size(), '\0');
    // Samples are 16-bit two's complement with the low byte first: -32768 goes out as 00 80, and
    // 32767 as ff 7f.
    auto put = [&](int digital) {
      file += char(digital & 0xff);
      file += char((digital >> 8) & 0xff);
    };
    // A climbs from the lowest digital value and stays negative, B falls from the highest and
    // stays positive, and the signal between them is a constant 7. Samples taken from the wrong
    // place would therefore not pass for the right ones, and both ends of the digital range are
    // covered.
    for (int i = 0; i < 4; ++i) a.push_back(-32768 + 9000 * r + 1111 * i), put(a.back());
    put(7);
    for (int i = 0; i < 4; ++i) b.push_back(32767 - 7000 * r - 333 * i), put(b.back());
  }
  scratch_dir dir;
  write_file(dir / "hand.edf", file);
  auto result = chanlog_run({"import", "--skip-other-rates", "-o", dir / "x", dir / "hand.edf"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  recording r = read_recording(dir / "x");
  EXPECT_EQ(r.header.frequency, 4);
  EXPECT_EQ(r.header.channels, (std::vector<chanlog::channel>{{"A", "uV"}, {"B", "uV"}}));
  ASSERT_EQ(r.values.size(), 2u * 4 * records);
  // With these ranges offset comes to 32767.5 - 32767 = 0.5, so -32768 becomes -100 and 32767
  // becomes 100.
  const double bitvalue = 200.0 / 65535, offset = 100 / bitvalue - 32767;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(r.values[2 * i], float(bitvalue * (offset + a[i]))) << i;
    EXPECT_EQ(r.values[2 * i + 1], float(bitvalue * (offset + b[i]))) << i;
  }
}

TEST(EdfImport, RefusesBadFilesInOneLineAndWritesNothing) {
  scratch_dir dir;
  write_recording(dir / "in", varied(500, 1000));
  // The bad files are all made from this one. It has five channels and an annotation signal, so
  // the header takes 256 * 7 = 1792 bytes, and 1000 points give two records of 5 * 500 * 2 bytes
  // of samples plus 114 of annotations, the 5114 of the messages.
  ASSERT_EQ(chanlog_run({"export", "-o", dir / "good.edf", dir / "in"}).exit_status, 0);
  const std::string good = read_file(dir / "good.edf");
  const std::size_t signals_at = 256 + 6 * 216;  // the samples a record, after 6 signals' fields
  struct bad {
    std::string name, bytes, message;
  };
  const std::string n = ": ";
  // The offsets follow from the widths of the header fields: the header size is at 184, the number
  // of records at 236, the duration at 244 and the number of signals at 252. The digital maxima
  // begin 128 bytes a signal into the signal part, and 40000 is more than 16 bits can hold. With
  // 99999999 samples the record becomes 199999998 + 4 * 1000 + 114 = 200004112 bytes.
  for (const bad& b : std::vector<bad>{
           {"empty", "",
            "cut short: 0 bytes, less than the 256 of the fixed part of an EDF or "
            "BDF header"},
           {"cut_in_header", good.substr(0, 700),
            "cut short: its header of 1792 bytes ends after 700"},
           {"cut_in_records", good.substr(0, good.size() - 1),
            "cut short: its header gives 2 data records of 5114 bytes, and 10227 bytes follow "
            "the header"},
           {"version", with_field(good, 0, 8, "1"),
            "no EDF or BDF file: its first 8 bytes are \"1\""},
           {"header_size", with_field(good, 184, 8, "1024"),
            "its header gives \"1024\" as its size, where the header of 6 signals takes 1792 "
            "bytes"},
           {"no_signals", with_field(good, 252, 4, "0"),
            "its header gives \"0\" as its number of signals, where EDFlib reads 1 to 640"},
           {"many_signals", with_field(good, 252, 4, "9999"),
            "its header gives \"9999\" as its number of signals, where EDFlib reads 1 to 640"},
           {"unfinished", with_field(good, 236, 8, "-1"),
            "its header gives -1 data records: its writer did not finish it"},
           {"records", with_field(good, 236, 8, "x"),
            "its header gives \"x\" as its number of data records"},
           {"absurd_records", with_field(good, 236, 8, "99999999"),
            "cut short: its header gives 99999999 data records of 5114 bytes, and 10228 bytes "
            "follow the header"},
           {"duration", with_field(good, 244, 8, "soon"),
            "its header gives \"soon\" as the duration of a data record"},
           {"absurd_samples", with_field(good, signals_at, 8, "99999999"),
            "its data records are 200004112 bytes each, more than the 10485760 EDFlib reads"},
           {"no_samples", with_field(good, signals_at, 8, "0"),
            "its header gives \"0\" as the samples in a data record of signal \"sine\""},
           {"digital_range", with_field(good, 256 + 6 * 128, 8, "40000"),
            "EDFlib finds its header or its annotations out of the format"},
       }) {
    SCOPED_TRACE(b.name);
    write_file(dir / b.name, b.bytes);
    for (const char* command : {"import", "info"}) {
      // The format is named for import so that the empty file and the one with a wrong version are
      // still read as EDF. info has to tell the format from the bytes, which is why those two are
      // passed over for it below.
      std::vector<std::string> args{command, "--format", "edf", "-o", dir / "out", dir / b.name};
      if (std::string(command) == "info") args = {command, dir / b.name};
      auto result = chanlog_run(args);
      // Without the first bytes of one, info reads a data file.
      if (std::string(command) == "info" && (b.name == "version" || b.name == "empty")) continue;
      EXPECT_EQ(result.exit_status, 255);
      EXPECT_EQ(result.err,
                "chanlog " + std::string(command) + ": " + dir / b.name + n + b.message + "\n");
      EXPECT_FALSE(test_support::exists(dir / "out"));
    }
  }
}

// An HDF5 file in the layout of another writer: a dataset of `type` with the rate as a double.
void write_hdf5(const std::string& path, hid_t type, const std::vector<double>& values,
                std::vector<hsize_t> dims, bool names) {
  hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  // The product of dims must equal values.size(), since the write below takes that many doubles
  // from the vector: {3, 2} is three points of two channels, {6} a single column.
  hid_t space = H5Screate_simple(int(dims.size()), dims.data(), nullptr);
  hid_t d = H5Dcreate2(file, "samples", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  // The memory type is double whatever the file's type is, and HDF5 converts on writing. For
  // 16-bit integers it drops the fraction, so 0.1 and 1e-3 are stored as 0 and 3.25 as 3.
  H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  hid_t scalar = H5Screate(H5S_SCALAR);
  hid_t a = H5Acreate2(d, "rate", H5T_IEEE_F64BE, scalar, H5P_DEFAULT, H5P_DEFAULT);
  double rate = 128;
  H5Awrite(a, H5T_NATIVE_DOUBLE, &rate);
  H5Aclose(a);
  if (names) {  // fixed-length strings, as numpy's bytes arrays give them
    hid_t s = H5Tcopy(H5T_C_S1);
    // Each string takes exactly 6 bytes, filled up with zeros: "left" and two, "right" and one.
    // The list has two names, so it suits data of two channels.
    H5Tset_size(s, 6);
    hsize_t n = 2;
    hid_t list = H5Screate_simple(1, &n, nullptr);
    hid_t u = H5Dcreate2(file, "channel", s, list, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(u, s, H5S_ALL, H5S_ALL, H5P_DEFAULT, "left\0\0right\0");
    H5Dclose(u);
    H5Sclose(list);
    H5Tclose(s);
  }
  // By default HDF5 keeps a file open while any object in it is open, even after H5Fclose. Each
  // handle is therefore closed, so that the file is complete before the program reads it.
  H5Sclose(scalar);
  H5Dclose(d);
  H5Sclose(space);
  H5Fclose(file);
}

TEST(Hdf5, ExportAndImportBitForBitThroughFilesAndPipes) {
  scratch_dir dir;
  recording r = varied(500, 3000);
  // Negative zero, the smallest denormal, both infinities, a quiet NaN with a payload and a
  // signalling NaN. The remainders modulo 977 are all different (522, 1, 436, 958, 792 and 110),
  // so none overwrites another. A step that did arithmetic on the samples could change such bits.
  for (std::uint32_t bits :
       {0x80000000u, 0x00000001u, 0x7f800000u, 0xff800000u, 0x7fc12345u, 0xffbadbadu})
    r.values[bits % 977] = std::bit_cast<float>(bits);
  write_recording(dir / "in", r);
  for (const char* compress : {"", "--compress"}) {
    std::vector<std::string> args{"export", "-o", dir / "x.h5", dir / "in"};
    if (*compress) args.push_back(compress);
    ASSERT_EQ(chanlog_run(args).exit_status, 0);
    ASSERT_EQ(chanlog_run({"import", "-o", dir / "back", dir / "x.h5"}).exit_status, 0);
    // Whole files are compared, not floats: a NaN is unequal to itself, and -0 equals 0, so
    // comparing values would fail on the one and miss a change in the other.
    EXPECT_EQ(read_file(dir / "back"), read_file(dir / "in"));
    auto piped = chanlog_run({"import", "-o", "-", "-"}, "", read_file(dir / "x.h5"));
    EXPECT_EQ(piped.out, read_file(dir / "in"));
  }
  auto out = chanlog_run({"export", "--format", "hdf5", "-o", "-", dir / "in"});
  ASSERT_EQ(out.exit_status, 0);
  write_file(dir / "piped.h5", out.out);
  ASSERT_EQ(chanlog_run({"import", "-o", dir / "back", dir / "piped.h5"}).exit_status, 0);
  EXPECT_EQ(read_file(dir / "back"), read_file(dir / "in"));
  // The round trips have been checked by now, so without h5dump just the outside reading of the
  // file is skipped. x.h5 is the one from the last turn of the loop, the compressed one.
  if (std::string(H5DUMP_PROGRAM).empty()) GTEST_SKIP() << "no h5dump";
  auto dumped = test_support::run(
      {H5DUMP_PROGRAM, "-d", "/samples", "-b", "BE", "-o", dir / "dumped", dir / "x.h5"});
  ASSERT_EQ(dumped.exit_status, 0) << dumped.err;
  EXPECT_EQ(read_file(dir / "dumped"), test_support::be_bytes(r.values));
}

TEST(Hdf5, ImportsTheLayoutOfOtherWriters) {
  scratch_dir dir;
  // -2 and 7 are whole, 3.25 is exact as a float, and 0.1 and 1e-3 are not, so the same list shows
  // plain copying, rounding to float and the loss of fractions in integers.
  std::vector<double> values{0.1, -2, 3.25, 1e-3, 7, -0.0};
  struct other {
    std::string name;
    hid_t type;
    std::vector<hsize_t> dims;
    bool names;
    std::string note;
  };
  for (const other& o : std::vector<other>{
           {"big_endian", H5T_IEEE_F32BE, {3, 2}, true, ""},
           {"doubles",
            H5T_IEEE_F64LE,
            {3, 2},
            false,
            " holds 64-bit floats: each is rounded to the nearest 32-bit float\n"},
           {"integers",
            H5T_STD_I16LE,
            {6},
            false,
            " holds integers: each becomes the nearest float\n"},
       }) {
    SCOPED_TRACE(o.name);
    std::string path = dir / (o.name + ".h5");
    write_hdf5(path, o.type, values, o.dims, o.names);
    auto result = chanlog_run({"import", "-o", dir / o.name, path});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, o.note.empty() ? "" : "chanlog import: " + path + o.note);
    recording r = read_recording(dir / o.name);
    EXPECT_EQ(r.header.frequency, 128);
    // A dataset of one dimension is read as a single channel. With no names in the file it is
    // called ch0, with "1" as its unit.
    if (o.dims.size() == 1) {
      EXPECT_EQ(r.header.channels, (std::vector<chanlog::channel>{{"ch0", "1"}}));
      EXPECT_EQ(r.values, (std::vector<float>{0, -2, 3, 0, 7, 0}));
    } else {
      EXPECT_EQ(r.header.channels[0].name, o.names ? "left" : "ch0");
      for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(r.values[i], float(values[i]));
    }
  }
  // --rate stands in for the attribute and is checked against it.
  expect_refused({{"import", "--rate", "100", "-o", dir / "x", dir / "doubles.h5"},
                  255,
                  dir / "doubles.h5" + ": its rate is 128 samples/second, not 100\n"});
  expect_refused({{"import", "--dataset", "/other", "-o", dir / "x", dir / "doubles.h5"},
                  255,
                  dir / "doubles.h5" + ": no dataset /other (--dataset names another)\n"});
}

TEST(Hdf5, RefusesBadFilesInOneLineAndWritesNothing) {
  scratch_dir dir;
  write_recording(dir / "in", varied(500, 300));
  ASSERT_EQ(chanlog_run({"export", "-o", dir / "good.h5", dir / "in"}).exit_status, 0);
  const std::string good = read_file(dir / "good.h5");
  std::string scrambled = good;
  // The first 8 bytes, the HDF5 signature, are left alone, so the file is still taken for HDF5 and
  // the failure comes from what lies behind it.
  for (std::size_t i = 8; i < 200 && i < scrambled.size(); ++i) scrambled[i] = char(i * 37);
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"cut.h5", good.substr(0, good.size() / 2)},
           {"signature_only.h5", good.substr(0, 8)},
           {"scrambled.h5", scrambled}}) {
    SCOPED_TRACE(name);
    write_file(dir / name, bytes);
    auto result = chanlog_run({"import", "-o", dir / "out", dir / name});
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_TRUE(result.err.starts_with("chanlog import: " + dir / name + ": ")) << result.err;
    // HDF5 prints a trace of many lines on standard error by default when a call fails. Counting
    // the line ends makes sure that the program's own message is all that appears.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(test_support::exists(dir / "out"));
  }
}

}  // namespace
