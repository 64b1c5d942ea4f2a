// chanlog import [--format F] [-o OUT] FILE: a file of another format (formats/) as a data file.
// The format is --format, else what FILE's name ends in, else what its first bytes show, else a
// CSV table.
#include <memory>

#include "commands/commands.h"
#include "formats/format.h"
#include "formats/import_input.h"
#include "program/outputs.h"

namespace chanlog::cli {
namespace {

struct import_options {
  std::string file;
  std::string format;
  data_output output;
  format_list formats = all_formats();
};

std::optional<chosen_format> recognised(const format_list& formats, const import_input& input) {
  for (const auto& f : formats) {
    std::string name;
    if (f->reads() && f->recognises(input.head(), name)) return chosen_format{f.get(), name};
  }
  return std::nullopt;
}

void run_import(import_options& options, context& shared) {
  auto chosen = !options.format.empty() ? find_format(options.formats, options.format, false)
                                        : format_of_path(options.formats, options.file, false);
  std::optional<import_input> input;
  if (!chosen) {
    input.emplace(options.file);
    chosen = recognised(options.formats, *input);
  }
  if (!chosen) chosen = find_format(options.formats, "csv", false);
  refuse_other_formats_options(options.formats, *chosen->chosen, chosen->name);
  if (!input) input.emplace(options.file);
  import_job job{
      .format = chosen->name, .input = *input, .output = options.output, .shared = shared};
  chosen->chosen->import_recording(job);
}

}  // namespace

void add_import(CLI::App& program, context& shared) {
  auto options = std::make_shared<import_options>();
  CLI::App* command =
      program.add_subcommand("import", "A table, a sound file or another format as a data file");
  command->add_option("FILE", options->file, "The file to read (- for standard input)")->required();
  std::string formats;
  for (const auto& f : options->formats)
    if (f->reads()) formats += "\n  " + f->names().front() + ": " + f->description();
  command
      ->add_option("--format", options->format,
                   "The format; without it, what FILE's name ends in (.csv, .tsv, .wav, ...), "
                   "else what its first bytes show, otherwise csv")
      ->check(CLI::IsMember(format_names(options->formats, false)));
  options->output.add_to(*command, true);
  for (const auto& f : options->formats) f->add_import_options(*command);
  command->footer(
      "Formats:" + formats + "\n" +
      "Tables: the heading row names each column name [unit] (a missing unit is refused); a "
      "first column headed time [s] is the time column, unless --no-time. The rate is --rate, "
      "else (rows - 1) / the last time. Every time must be index / rate to within 2^-22 (two "
      "steps of a float's precision) of the larger of itself and one row's spacing, so the "
      "first is 0. Numbers may be nan, inf or -inf, quoted or with spaces around them; each is "
      "rounded to the nearest float, and one that would become an infinity or 0 is refused. CR "
      "LF line ends, a UTF-8 byte-order mark and a missing last newline are fine. A ragged row, "
      "a field that is not a number, an empty line or a name or unit a data file cannot carry "
      "is refused with FILE:LINE:COLUMN, and nothing is written.\n"
      "Sound files: float WAV is read bit for bit. Integer PCM becomes floats as libsndfile "
      "scales it: the integer divided by 2^(bits-1), so 16-bit -32768 is -1 (8-bit WAV, which "
      "is unsigned, is first moved to be signed). 64-bit floats and 32-bit integers are rounded "
      "to floats, with a note on standard error. Names and units come from the \"chlg\" chunk "
      "that chanlog export writes, otherwise ch0, ch1, ... with unit 1.");
  command->callback([options, &shared] { run_import(*options, shared); });
}

}  // namespace chanlog::cli
