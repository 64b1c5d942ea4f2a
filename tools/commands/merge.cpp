// chanlog merge FILE1 [FILE2]: what merge-chanlog does, by the same library call, with the same
// listing on standard output and the same messages, but for a mismatch of rates or lengths, told
// as cat tells one; an input may also be - for standard input.
// Its report is that listing alone, as merge-chanlog's is, so that whatever reads one reads the
// other; the run it wrote is the one the counter names last.
#include <memory>

#include "chanlog/merge.h"
#include "chanlog/run_names.h"
#include "commands/commands.h"
#include "program/inputs.h"
#include "program/number_text.h"
#include "program/output.h"

namespace chanlog::cli {
namespace {

struct merge_command_options {
  std::string first;
  std::string second;
};

void run_merge(const merge_command_options& options) {
  std::string second = options.second.empty() ? latest_run_name() : options.second;
  refuse_standard_input_twice({options.first, second});
  // As in merge-chanlog: the listing is buffered and flushed (and checked) once both inputs have
  // been listed, before the run number is taken, so that standard output that cannot be written
  // fails the merge before any run file exists.
  // A mismatch is told as cat tells one, naming the files; merge-chanlog keeps its own lines.
  auto mismatch_line = [&](const recording_header& a, const recording_header& b) {
    if (!(a.frequency == b.frequency))
      return "Rate differs: " + rate_text(a.frequency) + " in " + options.first + ", " +
             number_text(b.frequency) + " in " + second;
    return "Point count differs: " + number_text(std::int64_t{a.n_points}) + " in " +
           options.first + ", " + number_text(std::int64_t{b.n_points}) + " in " + second;
  };
  merge_into_next_run(options.first, second,
                      {.listing = print,
                       .before_naming = flush_output,
                       .dash_is_standard_input = true,
                       .mismatch_line = mismatch_line});
}

}  // namespace

void add_merge(CLI::App& program, context&) {
  auto options = std::make_shared<merge_command_options>();
  CLI::App* command = program.add_subcommand(
      "merge", "What merge-chanlog does: two recordings side by side, as the next run");
  command->footer([] {
    return std::string(
        "Joins two recordings of the same length and rate channel-wise into a new data file under\n"
        "the next run name (d00042, ...): every channel of FILE1, then every channel of FILE2,\n"
        "point for point. Without FILE2, the second input is the run most recently handed out.\n"
        "Lists each input on standard output, as merge-chanlog does, and nothing else.\n");
  });
  command->add_option("FILE1", options->first, "The first input (- for standard input)")
      ->required();
  command->add_option("FILE2", options->second,
                      "The second input (default: the run most recently handed out)");
  command->callback([options] { run_merge(*options); });
}

}  // namespace chanlog::cli
