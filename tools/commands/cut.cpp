// chanlog cut [-c NAME,...] [--points A:B | --seconds A:B] [-o OUT] FILE: the chosen channels over
// the chosen range of points, as a new data file.
#include <memory>

#include "chanlog/data_reader.h"
#include "commands/commands.h"
#include "program/blocks.h"
#include "program/channel_choice.h"
#include "program/outputs.h"
#include "program/point_range.h"
#include "program/progress.h"
#include "program/read_ahead.h"

namespace chanlog::cli {
namespace {

struct cut_options {
  std::string file;
  channel_choice channels;
  range_choice range;
  data_output output{rate_check::none};  // the input's rate, as its header gave it
};

void run_cut(cut_options& options, const context& shared) {
  auto input = data_reader::open(options.file);
  const recording_header& h = input.header();
  const std::vector<std::size_t> columns = options.channels.columns(h, options.file);
  const point_range range = options.range.points_of(h, options.file);
  recording_header cut = options.channels.chosen(h, options.file);
  cut.n_points = std::int32_t(range.size());

  // Seeks where the input allows; a pipe is read through, before a run number is taken.
  input.skip_rows(range.first);
  data_writer output = options.output.start(cut);
  progress bar(shared, "cut", std::uint64_t(cut.n_points) * h.row_bytes());
  if (all_in_order(columns, h.channels.size())) {
    copy_rows(input, output, cut.n_points, bar);  // the rows as they stand
  } else {
    // The chosen words of each row, picked on the helper: nothing to convert on the way.
    read_ahead blocks(input, cut.n_points, rows_per_block(h), {.columns = columns});
    for (auto words = blocks.next_bytes(); !words.empty(); words = blocks.next_bytes()) {
      output.write_raw(words);
      bar.advance(words.size() / cut.row_bytes() * h.row_bytes());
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
  command->footer(std::string(range_help) + "\n");
  command->add_option("FILE", options->file, "The data file (- for standard input)")->required();
  options->channels.add_to(*command, "to keep");
  options->range.add_to(*command);
  options->output.add_to(*command);
  command->callback([options, &shared] { run_cut(*options, shared); });
}

}  // namespace chanlog::cli
