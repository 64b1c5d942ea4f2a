// chanlog info [--json] FILE...: what the text part of each file says, without reading its
// samples, so that it is instant on a recording of any size. An EDF or BDF file, told by its
// first bytes, gets what its header says: its signals, and its annotations, which import leaves
// out.
#include <memory>

#include "chanlog/data_reader.h"
#include "commands/commands.h"
#include "formats/edf_info.h"
#include "formats/format.h"
#include "formats/import_input.h"
#include "program/inputs.h"
#include "program/number_text.h"
#include "program/output.h"

namespace chanlog::cli {
namespace {

struct info_options {
  std::vector<std::string> files;
  bool json = false;
};

std::string text_report(const std::string& path, const data_reader& input,
                        std::optional<std::uint64_t> size) {
  const recording_header& h = input.header();
  std::string text = path + ": " + count_text(h.n_points, "point") + ", " +
                     count_text(h.n_channels(), "channel") + ", " + rate_text(h.frequency) + ", " +
                     duration_text(h.duration()) + ", " +
                     (size ? count_text(std::int64_t(*size), "byte") : "size unknown") + "\n";
  for (std::size_t c = 0; c < h.channels.size(); ++c)
    text += "  " + number_text(std::int64_t(c)) + "  " + h.channels[c].name + "  " +
            h.channels[c].unit + "\n";
  return text;
}

nlohmann::json json_report(const std::string& path, const data_reader& input,
                           std::optional<std::uint64_t> size) {
  const recording_header& h = input.header();
  nlohmann::json channels = nlohmann::json::array();
  for (std::size_t c = 0; c < h.channels.size(); ++c)
    channels.push_back({{"index", c}, {"name", h.channels[c].name}, {"unit", h.channels[c].unit}});
  return {{"path", path},
          {"points", h.n_points},
          {"channels", h.n_channels()},
          {"rate", json_number(h.frequency)},
          {"duration", json_number(h.duration())},
          {"size", size ? nlohmann::json(*size) : nlohmann::json(nullptr)},
          {"channel_list", channels}};
}

// A file that is no data file may be one of those import reads: a sound file, a table. Said so,
// in place of the data file's own message, where its first bytes show it.
data_reader open_data_file(const std::string& path, const format_list& formats) {
  try {
    return data_reader::open(path);
  } catch (const error& failure) {
    if (failure.kind() != error_kind::bad_file || path == "-") throw;
    std::optional<file_kind> kind;
    try {
      kind = kind_of(formats, import_input(path).head());
    } catch (const error&) {  // gone meanwhile, say: the first failure tells
    }
    if (!kind) throw;
    throw error(path + " is " + kind->words + ", not a data file: chanlog import reads it",
                error_kind::bad_file);
  }
}

void run_info(const info_options& options, context& shared) {
  const format_list formats = all_formats();
  nlohmann::json reports = nlohmann::json::array();
  bool first = true;
  report_each_file(options.files, shared, options.json ? &reports : nullptr,
                   [&](const std::string& path) {
                     if (looks_like_edf(path)) {
                       edf_description d = describe_edf(path);
                       if (options.json) {
                         reports.push_back(std::move(d.json));
                       } else {
                         print((first ? "" : "\n") + d.text);
                         first = false;
                       }
                       return;
                     }
                     auto input = open_data_file(path, formats);
                     // As the input was when it was opened: the path may name another file
                     // by now, and - is standard input whatever the directory holds.
                     auto size = input.input_size();
                     if (options.json) {
                       reports.push_back(json_report(path, input, size));
                     } else {
                       print((first ? "" : "\n") + text_report(path, input, size));
                       first = false;
                     }
                   });
  if (options.json) print_json(reports);
}

}  // namespace

void add_info(CLI::App& program, context& shared) {
  auto options = std::make_shared<info_options>();
  CLI::App* command = program.add_subcommand(
      "info",
      "What each file holds: points, channels, rate, duration, size and the channel list "
      "(reads the text part only; of an EDF or BDF file, its header and annotations)");
  command
      ->add_option("FILE", options->files, "Data files, or EDF or BDF files (- for standard input)")
      ->required();
  command->add_flag("--json", options->json, "One JSON document: an array with one object a file");
  command->callback([options, &shared] { run_info(*options, shared); });
}

}  // namespace chanlog::cli
