// The formats chanlog export and import convert to and from, behind one small interface: each
// says what it is called, which file names and first bytes are its own, what it reads and writes,
// and which options it takes. export and import consult the list (format_list.cpp); a new format
// is one file here and one line there. HACKING.md has the steps.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/data_reader.h"
#include "chanlog/data_writer.h"
#include "chanlog/file_writer.h"
#include "chanlog/input_file.h"
#include "formats/import_input.h"
#include "program/outputs.h"
#include "program/point_range.h"
#include "program/program.h"
#include "program/read_ahead.h"

namespace chanlog::cli {

// What export hands a format: a recording, positioned at the first point to write, and what of
// it to write.
struct export_job {
  std::string format;                // the name chosen ("tsv")
  data_reader& input;                // at point points.first
  std::string input_name;            // as messages give it
  recording_header header;           // of what is written: the chosen channels and points
  std::vector<std::size_t> columns;  // the input's columns of header's channels
  point_range points;                // of the input
  const file_output& output;
  context& shared;

  // The output, complete or not at all, and how messages name it.
  file_writer start_output() const { return output.start(input_name); }
  std::string output_name() const { return output.name_for(input_name); }
  // The chosen rows in blocks of about `block_bytes` bytes (whole rows), read ahead: as host
  // floats, or as the words that stand in the file.
  std::unique_ptr<read_ahead> blocks(bool host_floats, std::size_t block_bytes) const;
};

// What import hands a format: the file, not yet read beyond its first bytes, and where the data
// file goes.
struct import_job {
  std::string format;  // the name chosen or recognised
  import_input& input;
  data_output& output;
  context& shared;
};

// What a file is, as its first bytes show it, for messages.
struct file_kind {
  std::string words;                      // "a FLAC sound file"
  std::vector<std::string> name_endings;  // "flac": names that say as much
};

// Writes the rows of an import to `out`: `fill` puts the next whole rows into the host floats it
// is handed, at most `block_rows` of them, and returns how many (0 at the end). It runs on the
// read-ahead's helper, which also turns them into the file's byte order, so that this thread
// only writes; the library that `fill` reads through is then used by one thread at a time. Returns
// once the helper is done.
void write_imported_rows(import_job& job, data_writer& out, std::size_t block_rows,
                         const std::function<std::size_t(std::span<float> rows)>& fill);

class format {
 public:
  virtual ~format() = default;

  // The names --format takes for it, its own first (the table format is "csv" and "tsv").
  virtual std::vector<std::string> names() const = 0;
  // One line for --help and the manual.
  virtual std::string description() const = 0;
  // The name a file's name chooses ("x.tsv": "tsv"), or "" when it chooses none of this format's.
  virtual std::string name_for_path(std::string_view path) const;
  // Whether `head`, the first bytes of a file (up to import_input::head_bytes of them), shows it
  // to be of this format; `name` is set to the name it is then read under.
  virtual bool recognises(std::span<const std::byte> head, std::string& name) const;
  // What `head` shows the file to be, where it is a kind of file this format reads, also where
  // that is not enough to choose the format (a table); nothing otherwise. chanlog info says it of
  // a file that is no data file, and import of one whose name says otherwise.
  virtual std::optional<file_kind> kind_of(std::span<const std::byte> head) const;

  virtual bool writes() const { return false; }
  virtual bool reads() const { return false; }
  // Adds the options this format takes to export or import; see own().
  virtual void add_export_options(CLI::App&) {}
  virtual void add_import_options(CLI::App&) {}
  virtual void export_recording(export_job& job);
  virtual void import_recording(import_job& job);

  // The options this format added, so that a command refuses them when another format is chosen.
  const std::vector<const CLI::Option*>& options() const { return options_; }

 protected:
  // Every option a format adds goes through here.
  CLI::Option* own(CLI::Option* option) {
    options_.push_back(option);
    return option;
  }

 private:
  std::vector<const CLI::Option*> options_;
};

using format_list = std::vector<std::unique_ptr<format>>;

// One of each format, for one subcommand of one run: a format keeps the values of its options.
format_list all_formats();

// The names of the formats that write (export) or read (import), for --format.
std::vector<std::string> format_names(const format_list& formats, bool writing);
// Adds --format to export (`writing`) or import, taking those names; `otherwise` says what
// chooses the format when it is not given.
void add_format_option(CLI::App& command, std::string& format, const format_list& formats,
                       bool writing, const std::string& otherwise);
// "Formats:" and a line for each, for the footer of --help.
std::string formats_help(const format_list& formats, bool writing);

struct chosen_format {
  format* chosen;
  std::string name;
};
// The format `name` names, or nothing.
std::optional<chosen_format> find_format(const format_list& formats, const std::string& name,
                                         bool writing);
// The format the first bytes of `input` choose, or nothing.
std::optional<chosen_format> format_of_content(const format_list& formats,
                                               const import_input& input);
// What the first bytes of a file show it to be, by any format that can tell.
std::optional<file_kind> kind_of(const format_list& formats, std::span<const std::byte> head);
// The format a file name chooses, or nothing.
std::optional<chosen_format> format_of_path(const format_list& formats, std::string_view path,
                                            bool writing);
// Refuses, as a bad command line, an option given that belongs to a format other than `chosen`.
void refuse_other_formats_options(const format_list& formats, const format& chosen,
                                  const std::string& name);

}  // namespace chanlog::cli
