// chanlog import [--format F] [-o OUT] FILE: a file of another format (formats/) as a data file.
// The format is --format, else what FILE's first bytes show, else what its name ends in, else a
// CSV table.
#include <algorithm>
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

// The ending of a file's name ("csv" of "x.csv"), or "" where it has none.
std::string name_ending(const std::string& path) {
  auto dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  return path.substr(dot + 1);
}

void run_import(import_options& options, context& shared) {
  std::optional<chosen_format> chosen;
  if (!options.format.empty()) {
    chosen = find_format(options.formats, options.format, false);
    refuse_other_formats_options(options.formats, *chosen->chosen, chosen->name);
  } else if (auto by_name = format_of_path(options.formats, options.file, false)) {
    // A command line the name shows to be bad is refused before anything is read.
    refuse_other_formats_options(options.formats, *by_name->chosen, by_name->name);
  }
  import_input input(options.file);
  if (!chosen) {
    // What the first bytes show decides over what the name says: a sound file named x.csv is
    // still a sound file. Tables show nothing for sure, and are what is left.
    chosen = format_of_content(options.formats, input);
    if (chosen) {
      auto kind = chosen->chosen->kind_of(input.head());
      std::string ending = name_ending(options.file);
      if (kind && !ending.empty() &&
          std::find(kind->name_endings.begin(), kind->name_endings.end(), ending) ==
              kind->name_endings.end())
        shared.note(options.file + " is " + kind->words +
                    " by its first bytes, and is read as one");
    }
    if (!chosen) chosen = format_of_path(options.formats, options.file, false);
    if (!chosen) chosen = find_format(options.formats, "csv", false);
    refuse_other_formats_options(options.formats, *chosen->chosen, chosen->name);
  }
  import_job job{
      .format = chosen->name, .input = input, .output = options.output, .shared = shared};
  chosen->chosen->import_recording(job);
}

}  // namespace

void add_import(CLI::App& program, context& shared) {
  auto options = std::make_shared<import_options>();
  CLI::App* command =
      program.add_subcommand("import", "A table, a sound file or another format as a data file");
  command->add_option("FILE", options->file, "The file to read (- for standard input)")->required();
  add_format_option(*command, options->format, options->formats, false,
                    "what FILE's first bytes show (a sound file), else what its name ends in "
                    "(.csv, .tsv, .wav, .flac, ...), otherwise csv");
  options->output.add_to(*command, true);
  for (const auto& f : options->formats) f->add_import_options(*command);
  command->footer(
      formats_help(options->formats, false) + "\n" +
      "Tables: the heading row names each column name [unit]; a name alone gets the unit 1 "
      "(or --unit, --units), with a note. A first column headed time [s] is the time column, "
      "unless --no-time. The rate is --rate, else what a heading time [s] (rate R) says, else "
      "(rows - 1) / the last time. Every time must be index / rate to within 2^-22 (two steps "
      "of a float's precision) of the larger of itself and one row's spacing, so the first is "
      "0 (any start with --shift-time). Numbers may be nan, inf or -inf, quoted or with spaces "
      "around them (empty or --na TEXT for NaN); each is rounded to the nearest float, with a "
      "note where it loses digits (refused with --exact), and one that would become an infinity "
      "or 0 is refused. CR LF line ends, a UTF-8 byte-order mark and a missing last newline are "
      "fine. A ragged row, a field that is not a number, an empty line or a name or unit a data "
      "file cannot carry (unless --tidy-names) is refused with FILE:LINE:COLUMN, and nothing is "
      "written.\n"
      "Sound files: float WAV is read bit for bit. Integer PCM becomes floats as libsndfile "
      "scales it: the integer divided by 2^(bits-1), so 16-bit -32768 is -1 (8-bit WAV, which "
      "is unsigned, is first moved to be signed). 64-bit floats and 32-bit integers are rounded "
      "to floats, with a note on standard error. A file cut short is refused; one whose header "
      "says its length is unknown (written to a pipe) is read to its end. Names and units come "
      "from the \"chlg\" chunk that chanlog export writes, otherwise ch0, ch1, ... with unit "
      "1.");
  command->callback([options, &shared] { run_import(*options, shared); });
}

}  // namespace chanlog::cli
