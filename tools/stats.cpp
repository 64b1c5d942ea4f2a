// chanlog stats [--json|--csv] [-c NAME,...] FILE...: one pass over each file's samples, with the
// figures of every channel (or of those named) as a table, CSV or one JSON document.
#include <algorithm>
#include <cmath>
#include <memory>

#include "channel_stats.h"
#include "read_ahead.h"
#include "subcommands.h"
#include "text_table.h"

namespace chanlog::cli {
namespace {

// Rows are read 1 MiB at a time (or a row at a time, when a row is larger): the blocks read ahead
// are what the pass holds, whatever the length of the recording.
constexpr std::size_t block_bytes = 1 << 20;

struct stats_options {
  std::vector<std::string> files;
  std::vector<std::string> channels;
  bool json = false;
  bool csv = false;
};

// Only the channels reported are kept, so that a file of many channels is not held twice.
struct file_stats {
  recording_header header;               // with the channels reported, in their order
  std::int32_t n_channels = 0;           // in the file
  std::vector<std::size_t> columns;      // the file's columns of the channels reported
  std::vector<channel_figures> figures;  // one for each of them
};

file_stats gather(const std::string& path, const std::vector<std::string>& names,
                  const context& shared) {
  auto input = data_reader::open(path);
  const recording_header& h = input.header();
  file_stats result{{.n_points = h.n_points, .frequency = h.frequency, .channels = {}},
                    h.n_channels(),
                    select_channels(h, names, path),
                    {}};
  for (std::size_t c : result.columns) result.header.channels.push_back(h.channels[c]);
  channel_stats stats(h.channels.size());
  if (!h.channels.empty()) {
    progress bar(shared, "stats " + path, std::uint64_t(h.n_values()) * 4);
    read_ahead blocks(input, h.n_points, std::max<std::size_t>(block_bytes / h.row_bytes(), 1));
    for (auto words = blocks.next(); !words.empty(); words = blocks.next()) {
      stats.add(words);
      bar.advance(words.size() * 4);
    }
  }
  for (std::size_t c : result.columns) result.figures.push_back(stats.figures(c));
  return result;
}

// The figures are given to the precision of the samples: that of a float.
std::string figure_text(double value, const std::string& none) {
  return std::isnan(value) ? none : number_text(float(value));
}

std::string count_text(std::int64_t value) {
  return number_text(value);
}

std::string text_report(const std::string& path, const file_stats& s) {
  const recording_header& h = s.header;
  std::string text = path + ": " + count_text(h.n_points) + " points, " + count_text(s.n_channels) +
                     " channels, " + number_text(h.frequency) + " samples/second\n";
  if (s.columns.empty()) return text;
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

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string csv_rows(const std::string& path, const file_stats& s) {
  std::string text;
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const channel& c = s.header.channels[i];
    const channel_figures& f = s.figures[i];
    for (const std::string& field :
         {csv_field(path), csv_field(c.name), csv_field(c.unit), count_text(f.count),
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
  return {{"path", path},
          {"points", s.header.n_points},
          {"rate", json_number(s.header.frequency)},
          {"channels", channels}};
}

void run_stats(const stats_options& options, context& shared) {
  nlohmann::json reports = nlohmann::json::array();
  if (options.csv) print("file,channel,unit,count,min,max,mean,rms,std,nan,inf\n");
  bool first = true;
  report_each_file(options.files, shared, options.json ? &reports : nullptr,
                   [&](const std::string& path) {
                     file_stats s = gather(path, options.channels, shared);
                     if (options.json) {
                       reports.push_back(json_report(path, s));
                     } else if (options.csv) {
                       print(csv_rows(path, s));
                     } else {
                       print((first ? "" : "\n") + text_report(path, s));
                       first = false;
                     }
                   });
  if (options.json) print_json(reports);
}

}  // namespace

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
        "finite samples has none (- in the table, empty in CSV, null in JSON).\n");
  });
  command->add_option("FILE", options->files, "Data files (- for standard input)")->required();
  command
      ->add_option("-c,--channels", options->channels,
                   "Only these channels, by exact name, in this order")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->type_name("NAME,...");
  auto* json = command->add_flag("--json", options->json,
                                 "One JSON document: an array with one object a file");
  command
      ->add_flag("--csv", options->csv, "CSV with a header line: one line a channel of each file")
      ->excludes(json);
  command->callback([options, &shared] { run_stats(*options, shared); });
}

}  // namespace chanlog::cli
