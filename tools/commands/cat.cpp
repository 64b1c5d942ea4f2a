// chanlog cat [-o OUT] FILE...: recordings one after the other in time, as one data file. They
// must have the same channels (names and units, in the same order) and the same rate; their
// sample blocks are copied unchanged, by the kernel where both ends are files.
#include <climits>
#include <memory>
#include <optional>
#include <utility>

#include "chanlog/data_reader.h"
#include "commands/commands.h"
#include "program/blocks.h"
#include "program/inputs.h"
#include "program/number_text.h"
#include "program/outputs.h"
#include "program/progress.h"

namespace chanlog::cli {
namespace {

struct cat_options {
  std::vector<std::string> files;
  data_output output{rate_check::none};  // the inputs' rate, as their headers gave it
};

[[noreturn]] void mismatch(const std::string& line) {
  throw error(line, error_kind::mismatch);
}

// Exact comparison, as the merge compares rates: 0 matches -0, and a NaN matches nothing.
void check_same_layout(const recording_header& first, const std::string& first_path,
                       const recording_header& other, const std::string& path) {
  if (first.channels.size() != other.channels.size())
    mismatch("Channel count differs: " + number_text(std::int64_t{first.n_channels()}) + " in " +
             first_path + ", " + number_text(std::int64_t{other.n_channels()}) + " in " + path);
  for (std::size_t c = 0; c < first.channels.size(); ++c)
    if (first.channels[c] != other.channels[c])
      mismatch("Channel " + number_text(std::int64_t(c)) +
               " differs: " + channel_label(first.channels[c]) + " in " + first_path + ", " +
               channel_label(other.channels[c]) + " in " + path);
  if (!(first.frequency == other.frequency))
    mismatch("Rate differs: " + rate_text(first.frequency) + " in " + first_path + ", " +
             number_text(other.frequency) + " in " + path);
}

void run_cat(cat_options& options, const context& shared) {
  // First every text part, so that nothing is written (and no run number taken) unless all of
  // them fit together. Files are closed again and reopened for their samples, so that memory
  // does not grow with the number of inputs; what cannot be opened twice (standard input, a
  // pipe such as <(...), a FIFO) stays open.
  std::vector<std::optional<data_reader>> kept(options.files.size());
  refuse_standard_input_twice(options.files);
  recording_header layout;
  std::vector<std::int32_t> points;
  std::int64_t total_points = 0;
  for (std::size_t i = 0; i < options.files.size(); ++i) {
    const std::string& path = options.files[i];
    auto input = data_reader::open(path);
    const recording_header& h = input.header();
    if (i == 0)
      layout = h;
    else
      check_same_layout(layout, options.files[0], h, path);
    points.push_back(h.n_points);
    total_points += h.n_points;
    if (path == "-" || !input.block_checked()) kept[i].emplace(std::move(input));
  }
  if (total_points > INT32_MAX)
    throw error("The inputs hold " + number_text(total_points) +
                    " points together, more than a data file can (" +
                    number_text(std::int64_t{INT32_MAX}) + ")",
                error_kind::invalid_argument);
  layout.n_points = std::int32_t(total_points);

  data_writer output = options.output.start(layout);
  const std::uint64_t row_bytes = layout.row_bytes();
  progress bar(shared, "cat", std::uint64_t(total_points) * row_bytes);
  for (std::size_t i = 0; i < options.files.size(); ++i) {
    const std::string& path = options.files[i];
    if (!kept[i]) kept[i].emplace(data_reader::open(path));
    data_reader& input = *kept[i];
    if (input.header().n_points != points[i] || input.header().channels != layout.channels ||
        !(input.header().frequency == layout.frequency))
      throw error(path + " changed while it was read", error_kind::bad_file);
    copy_rows(input, output, points[i], bar);
    kept[i].reset();
  }
  output.commit();
  options.output.announce();
}

}  // namespace

void add_cat(CLI::App& program, context& shared) {
  auto options = std::make_shared<cat_options>();
  CLI::App* command =
      program.add_subcommand("cat", "Recordings one after the other in time, as one data file");
  command->footer([] {
    return std::string(
        "The points of the first input, then those of the second, ... The inputs must have the\n"
        "same channels (names and units, in the same order) and exactly the same rate. Their\n"
        "samples are copied unchanged.\n");
  });
  command->add_option("FILE", options->files, "Data files (- for standard input, once)")
      ->required();
  options->output.add_to(*command);
  command->callback([options, &shared] { run_cat(*options, shared); });
}

}  // namespace chanlog::cli
