// The list of formats, and what export and import ask of it.
#include <algorithm>

#include "chanlog/error.h"
#include "chanlog/sample_bytes.h"
#include "formats/edf_format.h"
#include "formats/format.h"
#include "formats/hdf5_format.h"
#include "formats/sound_format.h"
#include "formats/table_format.h"
#include "program/channel_choice.h"
#include "program/progress.h"

namespace chanlog::cli {

// The order counts: the lookups below return the first format that matches.
format_list all_formats() {
  format_list formats;
  formats.push_back(make_table_format());  // csv and tsv; first, as what a name gives by default
  formats.push_back(make_sound_format());  // wav, and the sound files libsndfile reads
  formats.push_back(make_edf_format());    // edf and bdf, EDF+ and BDF+ as well, through EDFlib
  formats.push_back(make_hdf5_format());   // hdf5, through libhdf5
  return formats;
}

// The dot is part of the match, so "x.tsv" gives "tsv" while a file called just "tsv" gives "".
// Case counts as well: "x.TSV" doesn't match "tsv". A format with other endings overrides this.
std::string format::name_for_path(std::string_view path) const {
  for (const std::string& name : names())
    if (path.ends_with("." + name)) return name;
  return "";
}

// By default a format claims no content, so only its name or a file's name can choose it.
bool format::recognises(std::span<const std::byte>, std::string&) const {
  return false;
}

// By default a format has nothing to say about a file's first bytes, and the search goes on to the
// next one.
std::optional<file_kind> format::kind_of(std::span<const std::byte>) const {
  return std::nullopt;
}

std::optional<chosen_format> format_of_content(const format_list& formats,
                                               const import_input& input) {
  for (const auto& f : formats) {
    // A fresh name for each format, so that nothing a format wrote while declining reaches the
    // next.
    std::string name;
    if (f->reads() && f->recognises(input.head(), name)) return chosen_format{f.get(), name};
  }
  return std::nullopt;
}

// Asks the formats whether or not they read, and takes the first answer.
std::optional<file_kind> kind_of(const format_list& formats, std::span<const std::byte> head) {
  for (const auto& f : formats)
    if (auto kind = f->kind_of(head)) return kind;
  return std::nullopt;
}

// Reached when a format doesn't override it; writes() is false by default, so the lookups for
// export pass such a format over.
void format::export_recording(export_job& job) {
  throw error("chanlog export does not write " + job.format, error_kind::invalid_argument);
}

// The counterpart for import, for a format that leaves reads() false.
void format::import_recording(import_job& job) {
  throw error("chanlog import does not read " + job.format, error_kind::invalid_argument);
}

std::unique_ptr<read_ahead> export_job::blocks(bool host_floats, std::size_t block_bytes) const {
  // At least 1, as a recording without channels has rows of no bytes and the division below needs
  // a divisor.
  const std::size_t row_bytes = std::max<std::size_t>(header.row_bytes(), 1);
  // A block is at least one row, even where a row is larger than block_bytes: 65536 bytes of
  // 12-byte rows make 5461 rows. When the chosen columns are the input's own in their order, an
  // empty list stands for the whole row.
  return std::make_unique<read_ahead>(
      input, header.n_points, std::max<std::size_t>(block_bytes / row_bytes, 1),
      block_form{.columns = all_in_order(columns, input.header().channels.size())
                                ? std::vector<std::size_t>{}
                                : columns,
                 .host_floats = host_floats});
}

void write_imported_rows(import_job& job, data_writer& out, std::size_t block_rows,
                         const std::function<std::size_t(std::span<float> rows)>& fill) {
  const std::size_t width = out.header().channels.size();
  // Rows without channels have no bytes to write, and the progress count below divides by width.
  if (width == 0) return;
  progress bar(job.shared, "Importing " + job.input.name(), std::uint64_t(out.header().n_points));
  read_ahead blocks(
      [&](std::span<std::byte> room) {
        // room has to hold block_rows * width floats; the size given to blocks below, at 4 bytes a
        // value, is that.
        std::span<float> values(reinterpret_cast<float*>(room.data()), block_rows * width);
        // Cuts the block to the rows that fill delivered. At the end fill returns 0, the block is
        // empty and the loop below stops.
        auto rows = values.first(fill(values) * width);
        // Encoded in place: source and target are the same bytes, so no second buffer is needed.
        encode_samples(rows, std::as_writable_bytes(rows));
        return rows.size_bytes();
      },
      block_rows * width * 4);
  for (auto bytes = blocks.next_bytes(); !bytes.empty(); bytes = blocks.next_bytes()) {
    out.write_raw(bytes);
    // Bytes back to rows: 4096 bytes of 2 channels are 512 rows.
    bar.advance(bytes.size() / 4 / width);
  }
}

// A format with two names puts both in the list, next to each other.
std::vector<std::string> format_names(const format_list& formats, bool writing) {
  std::vector<std::string> names;
  for (const auto& f : formats)
    if (writing ? f->writes() : f->reads())
      for (const std::string& name : f->names()) names.push_back(name);
  return names;
}

void add_format_option(CLI::App& command, std::string& format, const format_list& formats,
                       bool writing, const std::string& otherwise) {
  // The check refuses, while the command line is parsed, a name that no format takes in this
  // direction.
  command.add_option("--format", format, "The format; without it, " + otherwise)
      ->check(CLI::IsMember(format_names(formats, writing)));
}

std::string formats_help(const format_list& formats, bool writing) {
  std::string text = "Formats:";
  // A line shows just the first of a format's names; its description has to mention the others.
  for (const auto& f : formats)
    if (writing ? f->writes() : f->reads())
      text += "\n  " + f->names().front() + ": " + f->description();
  return text;
}

std::optional<chosen_format> find_format(const format_list& formats, const std::string& name,
                                         bool writing) {
  for (const auto& f : formats) {
    if (!(writing ? f->writes() : f->reads())) continue;
    auto names = f->names();
    // Keeps the name as given, not the format's first, since a format with several names may act
    // on which was chosen.
    if (std::find(names.begin(), names.end(), name) != names.end())
      return chosen_format{f.get(), name};
  }
  return std::nullopt;
}

// Only formats that work in the wanted direction are asked, so an ending that belongs to a format
// that only reads doesn't choose it for export.
std::optional<chosen_format> format_of_path(const format_list& formats, std::string_view path,
                                            bool writing) {
  for (const auto& f : formats) {
    if (!(writing ? f->writes() : f->reads())) continue;
    if (std::string name = f->name_for_path(path); !name.empty())
      return chosen_format{f.get(), name};
  }
  return std::nullopt;
}

void refuse_other_formats_options(const format_list& formats, const format& chosen,
                                  const std::string& name) {
  for (const auto& f : formats) {
    // Compared by address, so chosen must be an element of this same list and not another instance
    // of the format.
    if (f.get() == &chosen) continue;
    auto own = chosen.options();
    for (const CLI::Option* option : f->options()) {
      // An option two formats share stands once on the command line and belongs to both.
      if (option->count() == 0 || std::find(own.begin(), own.end(), option) != own.end()) continue;
      std::string names;
      // Joins the names for the message: "csv and tsv".
      for (const std::string& n : f->names()) names += (names.empty() ? "" : " and ") + n;
      throw CLI::ValidationError(option->get_name(), "is for " + names + ", not " + name);
    }
  }
}

}  // namespace chanlog::cli
