// HDF5 through libhdf5 (hdf5_file.h gives the layout): export writes the samples as they are, one
// chunk a block of rows, optionally shuffled and deflated; import reads the same layout from any
// writer, bit for bit where it holds float32. This is the work, in the chanlog-hdf5 module; the
// names, recognition and options are the program's (hdf5_front.cpp).
#include "formats/hdf5_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "chanlog/data_writer.h"
#include "chanlog/sample_bytes.h"
#include "chanlog/scratch_file.h"
#include "formats/edf_file.h"
#include "formats/hdf5_file.h"
#include "modules/entries.h"
#include "program/blocks.h"
#include "program/number_text.h"
#include "program/progress.h"

namespace chanlog::cli {
namespace {

// What --compress gives deflate: its middle, which on samples compresses nearly as well as its
// best at a fraction of the time.
constexpr int deflate_level = 4;

class hdf5_format final : hdf5_choices {
 public:
  explicit hdf5_format(const hdf5_choices& choices) : hdf5_choices(choices) {}
  void export_recording(export_job& job);
  void import_recording(import_job& job);

 private:
  void write_file(export_job& job, int fd);
};

void hdf5_format::write_file(export_job& job, int fd) {
  const recording_header& header = job.header;
  const std::size_t width = header.channels.size();
  const std::size_t rows = rows_per_block(header);
  hdf5::writer out(fd, job.output_name(), header, rows, compress_ ? deflate_level : 0);
  progress bar(job.shared, "Exporting " + job.input_name, std::uint64_t(header.n_points));
  if (width > 0) {
    auto blocks = job.blocks(true, rows * header.row_bytes());
    for (auto values = blocks->next_values(); !values.empty(); values = blocks->next_values()) {
      out.write_rows(values);
      bar.advance(values.size() / width);
    }
  }
  out.close();
}

void hdf5_format::export_recording(export_job& job) {
  file_writer file = job.start_output();
  // libhdf5 seeks and reads back what it wrote: the temporary is opened again for that, and a
  // pipe, or a temporary that cannot be opened again, gets the file from a scratch file once
  // it is complete.
  int again = -1;
  if (!file.is_direct())
    again = ::open(edf::descriptor_path(file.descriptor()).c_str(), O_RDWR | O_CLOEXEC);
  if (again >= 0) {
    struct closer {
      int fd;
      ~closer() { ::close(fd); }
    } closing{again};
    write_file(job, again);
  } else {
    scratch_file spool;
    write_file(job, spool.descriptor());
    std::vector<std::byte> block(block_bytes);
    for (std::uint64_t at = 0; std::size_t n = spool.read_at(at, block); at += n)
      file.write(std::span(block).first(n));
  }
  file.commit();
}

void hdf5_format::import_recording(import_job& job) {
  const std::string& name = job.input.name();
  std::optional<float> rate;
  if (rate_ && rate_->count() > 0) {
    std::string text = rate_->as<std::string>();
    float value = 0;
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size() || !(value > 0))
      throw CLI::ValidationError("--rate", "a number above 0");
    rate = value;
  }
  int fd = job.input.seekable_descriptor();
  hdf5::reader in(fd, name, dataset_, rate);
  const recording_header& header = in.header();
  if (!in.conversion().empty()) job.shared.note(name + " holds " + in.conversion());
  data_writer out = job.output.start(header);
  write_imported_rows(job, out, rows_per_block(header),
                      [&](std::span<float> rows) { return in.read_rows(rows); });
  out.commit();
  job.output.announce();
}

}  // namespace
}  // namespace chanlog::cli

void chanlog_hdf5_export(const chanlog::cli::hdf5_choices& choices, chanlog::cli::export_job& job) {
  chanlog::cli::hdf5_format(choices).export_recording(job);
}

void chanlog_hdf5_import(const chanlog::cli::hdf5_choices& choices, chanlog::cli::import_job& job) {
  chanlog::cli::hdf5_format(choices).import_recording(job);
}
