// chanlog export [--format F] [-c NAME,...] [--points A:B | --seconds A:B] [-o OUT] FILE: a
// recording, or the chosen channels over a stretch of it, in another format (formats/), every
// value as it is. Streams: memory stays at a block of rows whatever the size of the recording.
#include <memory>

#include "commands/commands.h"
#include "formats/format.h"
#include "program/channel_choice.h"
#include "program/outputs.h"
#include "program/point_range.h"

namespace chanlog::cli {
namespace {

// Turns the command line into one export_job and hands it to the chosen format, which does the
// writing. add_export binds the options to an export_options; once they are parsed, the callback
// passes it to run_export, which settles the format, opens the input, works out channels and
// points, and moves the reader to the first chosen row. The format list lives beside the options
// because the same format objects first register their own options and are later searched for the
// one to run.
struct export_options {
  std::string file;
  std::string format;
  channel_choice channels;
  range_choice range;
  file_output output;
  format_list formats = all_formats();
};

void run_export(export_options& options, context& shared) {
  // With no --format, the ending of the output path decides, and path_for is given the input's
  // name to work that path out.
  auto chosen = !options.format.empty()
                    ? find_format(options.formats, options.format, true)
                    : format_of_path(options.formats, options.output.path_for(options.file), true);
  if (!chosen) chosen = find_format(options.formats, "csv", true);
  // Done before the input is opened, so a command line with another format's options fails without
  // reading anything.
  refuse_other_formats_options(options.formats, *chosen->chosen, chosen->name);
  auto input = data_reader::open(options.file);
  const recording_header& whole = input.header();
  recording_header header = options.channels.chosen(whole, options.file);
  const point_range points = options.range.points_of(whole, options.file);
  // The header describes the output, not the input: for a range starting at point 100 and holding
  // 200, n_points becomes 200 and the reader skips 100 rows.
  header.n_points = std::int32_t(points.size());
  input.skip_rows(points.first);
  export_job job{.format = chosen->name,
                 .input = input,
                 .input_name = options.file,
                 .header = header,
                 .columns = options.channels.columns(whole, options.file),
                 .points = points,
                 .output = options.output,
                 .shared = shared};
  chosen->chosen->export_recording(job);
}

}  // namespace

void add_export(CLI::App& program, context& shared) {
  auto options = std::make_shared<export_options>();
  CLI::App* command = program.add_subcommand(
      "export", "A recording in another format (CSV, TSV, WAV, ...), every value as it is");
  command->add_option("FILE", options->file, "The data file (- for standard input)")->required();
  add_format_option(*command, options->format, options->formats, true,
                    "what OUT's name ends in (.csv, .tsv, .wav, ...), otherwise csv");
  options->channels.add_to(*command, "to export");
  options->range.add_to(*command);
  options->output.add_to(*command, "the file");
  // Every format adds its options here, as the format is not known until parsing ends; run_export
  // then refuses those that belong to the others.
  for (const auto& f : options->formats) f->add_export_options(*command);
  command->footer(
      formats_help(options->formats, true) + "\n" + std::string(range_help) + "\n" +
      "Tables: a heading row \"time [s],x [m],...\" (cells quoted as RFC 4180 has it where they "
      "hold a comma or a quote; TSV the same with tabs), then one row a point. The time of point i "
      "is i / rate, computed in double. Each value is the shortest text that reads back to the "
      "same float, with a full stop whatever the locale; NaN is written nan (sign and payload "
      "are lost), infinities inf and -inf. chanlog import reads it back to the same data file "
      "(with --no-time, give it --no-time and --rate).\n"
      "WAV: IEEE float32, every value bit for bit (nothing normalised or clipped: values beyond "
      "+-1 stay), in the extensible format, RF64 where a WAV would pass 4 GiB, the channel "
      "names and units in a chunk \"chlg\" that chanlog import reads back. The rate must be a "
      "whole number.");
  // The callback's copy of the pointer keeps the options alive after this function returns, since
  // the parser writes into their fields later.
  command->callback([options, &shared] { run_export(*options, shared); });
}

}  // namespace chanlog::cli
