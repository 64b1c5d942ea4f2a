// chanlog stats [--json|--csv] [-c NAME,...] FILE...: one pass over each file's samples, with the
// figures of every channel (or of those named) as a table, CSV or one JSON document.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "analysis/channel_stats.h"
#include "chanlog/data_reader.h"
#include "commands/commands.h"
#include "formats/csv.h"
#include "program/blocks.h"
#include "program/channel_choice.h"
#include "program/inputs.h"
#include "program/number_text.h"
#include "program/output.h"
#include "program/point_range.h"
#include "program/progress.h"
#include "program/read_ahead.h"
#include "program/text_table.h"

namespace chanlog::cli {
namespace {

// The blocks read ahead are what the pass holds, whatever the length of the recording.
struct stats_options {
  std::vector<std::string> files;
  channel_choice channels;
  range_choice range;
  bool json = false;
  bool csv = false;
};

// Only the channels reported are kept, so that a file of many channels is not held twice.
struct file_stats {
  // Its n_points is overwritten in gather with the size of the range, so the reports give the
  // points read and not those of the file.
  recording_header header;                  // with the channels reported, in their order
  // Kept apart because the header's own channel list is already cut down to the channels reported.
  std::int32_t n_channels = 0;              // in the file
  // Runs in step with header.channels and figures: entry i of each belongs to the same channel,
  // and the reports index them with one i.
  std::vector<std::size_t> columns;         // the file's columns of the channels reported
  std::vector<channel_figures> figures;     // one for each of them
  // Shown by the table's heading line and by JSON; the CSV rows carry no range.
  std::optional<std::int64_t> first_point;  // of a range, where one was given
};

// Accumulates over every channel of the file, since blocks hold whole rows, and applies the choice
// of channels only when the figures are picked at the end. The choice and the range are resolved
// before any sample is read.
file_stats gather(const std::string& path, const stats_options& options, const context& shared) {
  auto input = data_reader::open(path);
  const recording_header& h = input.header();
  const point_range points = options.range.points_of(h, path);
  // The last two members start empty: figures are filled after the pass, first_point only when a
  // range was given.
  file_stats result{
      options.channels.chosen(h, path), h.n_channels(), options.channels.columns(h, path), {}, {}};
  result.header.n_points = std::int32_t(points.size());
  if (options.range.given()) result.first_point = points.first;
  // Sized by the file's channels, not the chosen ones, so that figures() can be asked by file
  // column.
  channel_stats stats(h.channels.size());
  if (!h.channels.empty()) {
    // The input must stand at the range's first row before read_ahead starts taking rows from it.
    input.skip_rows(points.first);
    progress bar(shared, "stats " + path, std::uint64_t(points.size()) * h.row_bytes());
    read_ahead blocks(input, points.size(), rows_per_block(h));
    // An empty block marks the end of the range.
    for (auto words = blocks.next(); !words.empty(); words = blocks.next()) {
      stats.add(words);
      // The bar's total is in bytes and a word is 4 of them.
      bar.advance(words.size() * 4);
    }
  }
  // With columns {4, 1}, figures[0] is that of file column 4 and figures[1] that of column 1.
  for (std::size_t c : result.columns) result.figures.push_back(stats.figures(c));
  return result;
}

// The figures are given to the precision of the samples: that of a float.
std::string figure_text(double value, const std::string& none) {
  // NaN means there is no such figure; the caller picks the text for that, "-" in the table and
  // nothing in CSV.
  return std::isnan(value) ? none : number_text(float(value));
}

// Hides the two-argument count_text of the enclosing namespace from unqualified calls here, which
// is why text_report writes cli::count_text for counts with a noun.
std::string count_text(std::int64_t value) {
  return number_text(value);
}

std::string text_report(const std::string& path, const file_stats& s) {
  const recording_header& h = s.header;
  std::string range;
  // The end is exclusive: a first point of 100 with 150 points reads 100:250.
  if (s.first_point)
    range = " (points " + count_text(*s.first_point) + ":" +
            count_text(*s.first_point + h.n_points) + ")";
  std::string text = path + ": " + cli::count_text(h.n_points, "point") + range + ", " +
                     cli::count_text(s.n_channels, "channel") + ", " + rate_text(h.frequency) +
                     "\n";
  // Without channels to report, the heading line stands alone, with no empty table under it.
  if (s.columns.empty()) return text;
  // One flag a column: false for the two of text, true for the eight of numbers. A new column
  // needs its flag, its heading and its cell in each row.
  text_table table({false, false, true, true, true, true, true, true, true, true});
  table.add_row({"channel", "unit", "count", "min", "max", "mean", "rms", "std", "nan", "inf"});
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const channel& c = h.channels[i];
    const channel_figures& f = s.figures[i];
    table.add_row({c.name, c.unit, count_text(f.count), figure_text(f.min, "-"),
                   figure_text(f.max, "-"), figure_text(f.mean, "-"), figure_text(f.rms, "-"),
                   figure_text(f.std, "-"), count_text(f.nan), count_text(f.infinite)});
  }
  return text + table.text("  ");
}

// Gives rows only. The header line is printed once by run_stats, and its names must stay in the
// order of the fields here.
std::string csv_rows(const std::string& path, const file_stats& s) {
  std::string text;
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const channel& c = s.header.channels[i];
    const channel_figures& f = s.figures[i];
    // Each field in the list is followed by a comma, so the last one, the count of infinities, is
    // added after the loop with the line end.
    for (const std::string& field :
         {csv::field(path), csv::field(c.name), csv::field(c.unit), count_text(f.count),
          figure_text(f.min, ""), figure_text(f.max, ""), figure_text(f.mean, ""),
          figure_text(f.rms, ""), figure_text(f.std, ""), count_text(f.nan)})
      text += field + ',';
    text += count_text(f.infinite) + '\n';
  }
  return text;
}

nlohmann::json json_report(const std::string& path, const file_stats& s) {
  nlohmann::json channels = nlohmann::json::array();
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const channel& c = s.header.channels[i];
    const channel_figures& f = s.figures[i];
    // The index is the column in the file, not the place in this array, so it still identifies a
    // channel when only some are reported.
    channels.push_back({{"index", s.columns[i]},
                        {"name", c.name},
                        {"unit", c.unit},
                        {"count", f.count},
                        {"min", json_float(float(f.min))},
                        {"max", json_float(float(f.max))},
                        {"mean", json_float(float(f.mean))},
                        {"rms", json_float(float(f.rms))},
                        {"std", json_float(float(f.std))},
                        {"nan", f.nan},
                        {"inf", f.infinite}});
  }
  nlohmann::json report = {{"path", path},
                           {"points", s.header.n_points},
                           {"rate", json_number(s.header.frequency)},
                           {"channels", channels}};
  // The key is absent, not null, when no range was given.
  if (s.first_point) report["first_point"] = *s.first_point;
  return report;
}

// Table and CSV text is printed as each file is done, while JSON is gathered and printed after the
// last file, since it must be one document.
void run_stats(const stats_options& options, context& shared) {
  nlohmann::json reports = nlohmann::json::array();
  if (options.csv) print("file,channel,unit,count,min,max,mean,rms,std,nan,inf\n");
  bool first = true;
  report_each_file(options.files, shared, options.json ? &reports : nullptr,
                   [&](const std::string& path) {
                     file_stats s = gather(path, options, shared);
                     if (options.json) {
                       reports.push_back(json_report(path, s));
                     } else if (options.csv) {
                       print(csv_rows(path, s));
                     } else {
                       // A blank line separates reports. The flag is cleared only after a report
                       // is printed, so a file that throws in gather leaves no stray blank line
                       // before the first one.
                       print((first ? "" : "\n") + text_report(path, s));
                       first = false;
                     }
                   });
  if (options.json) print_json(reports);
}

}  // namespace

// The parser fills the options after this function has returned, so the callback's shared pointer
// keeps them alive. The context is held by reference and must outlive the program object.
void add_stats(CLI::App& program, context& shared) {
  auto options = std::make_shared<stats_options>();
  CLI::App* command = program.add_subcommand(
      "stats",
      "Per channel: minimum, maximum, mean, RMS and standard deviation, NaN and infinities");
  command->footer([] {
    return std::string(
        "For each channel: the count of its finite samples, their minimum, maximum, mean, RMS "
        "(the\n"
        "root of the mean of squares) and standard deviation (the population's: divided by the\n"
        "count), and the counts of NaN and infinite samples, which are kept out of the other\n"
        "figures. The figures are given to the precision of the samples (float); a channel "
        "without\n"
        "finite samples has none (- in the table, empty in CSV, null in JSON).\n" +
        std::string(range_help) + "\n");
  });
  command->add_option("FILE", options->files, "Data files (- for standard input)")->required();
  options->channels.add_to(*command, "to report");
  options->range.add_to(*command);
  auto* json = command->add_flag("--json", options->json,
                                 "One JSON document: an array with one object a file");
  command
      ->add_flag("--csv", options->csv, "CSV with a header line: one line a channel of each file")
      ->excludes(json);
  command->callback([options, &shared] { run_stats(*options, shared); });
}

}  // namespace chanlog::cli
