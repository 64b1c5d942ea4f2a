// chanlog cut [-c NAME,...] [--points A:B | --seconds A:B] [-o OUT] FILE: the chosen channels over
// the chosen range of points, as a new data file.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>

#include "read_ahead.h"
#include "seconds_range.h"
#include "subcommands.h"

namespace chanlog::cli {
namespace {

constexpr std::size_t block_bytes = 1 << 20;
// All channels are copied by the kernel in pieces of this many bytes, for the progress bar.
constexpr std::uint64_t copy_piece_bytes = 64 << 20;

struct cut_options {
  std::string file;
  std::vector<std::string> channels;
  std::string points;
  std::string seconds;
  output_choice output;
};

// Points are integers; seconds are decimal numbers, read as every --seconds is. Nothing for
// text that is neither. An end left out is the start or the end of the recording.
std::optional<seconds_range> parse_range(std::string_view text, bool seconds) {
  if (seconds) return parse_seconds_range(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  seconds_range ends;
  for (auto [part, end] : {std::pair{text.substr(0, colon), &ends.from},
                           std::pair{text.substr(colon + 1), &ends.to}}) {
    if (part.empty()) continue;
    std::int64_t value = 0;
    auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || stop != part.data() + part.size()) return std::nullopt;
    *end = double(value);
  }
  return ends;
}

CLI::Validator range_validator(bool seconds) {
  return CLI::Validator(
      [seconds](std::string& text) -> std::string {
        if (parse_range(text, seconds)) return "";
        return "Not a range A:B of " + std::string(seconds ? "seconds" : "points") + ": " + text;
      },
      "");
}

std::string range_text(std::int64_t from, std::int64_t to) {
  return number_text(from) + ":" + number_text(to);
}

// The half-open range of points to cut, checked against the recording: never clamped, so that
// a range that is not there is not taken for a shorter one.
point_range chosen_points(const cut_options& options, const recording_header& h,
                          const std::string& path) {
  const std::int64_t n = h.n_points;
  if (options.points.empty() && options.seconds.empty()) return {0, n};
  const bool by_seconds = !options.seconds.empty();
  const std::string& text = by_seconds ? options.seconds : options.points;
  const seconds_range ends = *parse_range(text, by_seconds);
  const double rate = h.frequency;
  if (by_seconds && !(rate > 0 && std::isfinite(rate)))
    throw error("--seconds needs a positive rate; " + path + " has " + number_text(h.frequency) +
                    " samples/second",
                error_kind::invalid_argument);
  // A point stands for `seconds x rate` rounded to the nearest (halves away from zero). The
  // checks are made on doubles, so that a point too far off for an integer (or even for a
  // double: infinity) is simply outside.
  auto point_of = [&](std::optional<double> end, double otherwise) {
    if (!end) return otherwise;
    return by_seconds ? std::round(*end * rate) : *end;
  };
  const double from = point_of(ends.from, 0), to = point_of(ends.to, double(n));
  std::string what = by_seconds ? "Seconds " + text + " (points " + number_text(from) + ":" +
                                      number_text(to) + ")"
                                : "Points " + text;
  const bool finite = std::isfinite(from) && std::isfinite(to);
  if (finite && from >= to)
    throw error(what + " hold no point: the end must come after the start",
                error_kind::invalid_argument);
  if (!finite || from < 0 || to > double(n))
    throw error(what + " are not all in " + path + ", which has " + number_text(n) + " points (" +
                    range_text(0, n) + ")",
                error_kind::invalid_argument);
  return {std::int64_t(from), std::int64_t(to)};
}

bool all_in_order(const std::vector<std::size_t>& columns, std::size_t n_channels) {
  if (columns.size() != n_channels) return false;
  for (std::size_t c = 0; c < columns.size(); ++c)
    if (columns[c] != c) return false;
  return true;
}

void run_cut(cut_options& options, const context& shared) {
  auto input = data_reader::open(options.file);
  const recording_header& h = input.header();
  const std::vector<std::size_t> columns = select_channels(h, options.channels, options.file);
  const point_range range = chosen_points(options, h, options.file);
  recording_header cut{
      .n_points = std::int32_t(range.size()), .frequency = h.frequency, .channels = {}};
  for (std::size_t c : columns) cut.channels.push_back(h.channels[c]);

  // Seeks where the input allows; a pipe is read through, before a run number is taken.
  input.skip_rows(range.first);
  data_writer output = options.output.start(cut);
  const std::int64_t rows = cut.n_points;
  progress bar(shared, "cut", std::uint64_t(rows) * h.row_bytes());
  if (all_in_order(columns, h.channels.size())) {
    // The rows as they stand: by the kernel where both ends are files.
    const std::int64_t rows_per_piece =
        h.channels.empty() ? rows : std::max<std::int64_t>(copy_piece_bytes / h.row_bytes(), 1);
    for (std::int64_t done = 0, n; done < rows; done += n) {
      n = std::min(rows_per_piece, rows - done);
      output.copy_rows(input, n);
      bar.advance(std::uint64_t(n) * h.row_bytes());
    }
  } else {
    // The chosen words of each row, as they stand: nothing to convert on the way.
    const std::size_t width = h.channels.size(), chosen = columns.size();
    read_ahead blocks(input, rows, std::max<std::size_t>(block_bytes / h.row_bytes(), 1));
    std::vector<std::uint32_t> picked;
    for (auto words = blocks.next(); !words.empty(); words = blocks.next()) {
      const std::size_t n = words.size() / width;
      picked.resize(n * chosen);
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t i = 0; i < chosen; ++i)
          picked[r * chosen + i] = words[r * width + columns[i]];
      output.write_raw(std::as_bytes(std::span(picked)));
      bar.advance(words.size() * 4);
    }
  }
  output.commit();
  options.output.announce();
}

}  // namespace

void add_cut(CLI::App& program, context& shared) {
  auto options = std::make_shared<cut_options>();
  CLI::App* command = program.add_subcommand(
      "cut", "The chosen channels over a range of points, as a new data file");
  command->footer([] {
    return std::string(
        "Ranges are half-open: A:B is points A to B - 1, counted from 0; an end left out is the\n"
        "start or the end of the recording. --seconds A:B stands for the points round(A x rate)\n"
        "to round(B x rate), halves rounded away from zero. A range that is empty, reversed or "
        "not\n"
        "wholly inside the recording is refused, never shortened.\n");
  });
  command->add_option("FILE", options->file, "The data file (- for standard input)")->required();
  command
      ->add_option("-c,--channels", options->channels,
                   "The channels to keep, by exact name, in this order (default: all)")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->type_name("NAME,...");
  auto* points = command->add_option("--points", options->points, "Points A to B - 1")
                     ->type_name("A:B")
                     ->check(range_validator(false));
  command
      ->add_option("--seconds", options->seconds, "Seconds A to B, rounded to the nearest points")
      ->type_name("A:B")
      ->check(range_validator(true))
      ->excludes(points);
  options->output.add_to(*command);
  command->callback([options, &shared] { run_cut(*options, shared); });
}

}  // namespace chanlog::cli
