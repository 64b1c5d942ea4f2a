/*
 * Writes plain bytes to a file that is put in place at the commit, or to standard output when the
 * path is "-" and the options allow it. Both go through one sink; the file pointer tells the two
 * cases apart wherever they differ. Nothing can be written after a successful commit.
 */
#include "chanlog/file_writer.h"

#include <unistd.h>

#include "chanlog/api_guard.h"
#include "chanlog/descriptor_sink.h"
#include "chanlog/format.h"
#include "chanlog/output_file.h"

namespace chanlog {

struct file_writer::impl {
  std::unique_ptr<byte_sink> sink;
  // Points into what sink owns; null means standard output.
  output_file* file = nullptr;  // when there is a file to put in place at the commit
  int fd = STDOUT_FILENO;       // when there is not
  bool committed = false;
};

file_writer::file_writer(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
file_writer::file_writer(file_writer&&) noexcept = default;
file_writer& file_writer::operator=(file_writer&&) noexcept = default;
file_writer::~file_writer() = default;

file_writer file_writer::create(const std::string& path, const write_options& options) {
  return reporting_as_error([&] {
    auto state = std::make_unique<impl>();
    if (options.dash_is_standard_output && path == "-") {
      state->sink =
          std::make_unique<descriptor_sink>(STDOUT_FILENO, "Couldn't write standard output.");
    } else {
      auto mode =
          options.mode == write_mode::create_new ? output_mode::create_new : output_mode::replace;
      auto file = std::make_unique<output_file>(path, system_file_system(), mode);
      // Taken before the move hands the file to sink, which knows it just as a byte_sink.
      state->file = file.get();
      state->sink = std::move(file);
    }
    return file_writer(std::move(state));
  });
}

void file_writer::write(std::span<const std::byte> bytes) {
  if (impl_->committed) out_of_order("The file was committed already.");
  reporting_as_error([&] { impl_->sink->write(bytes); });
}

int file_writer::descriptor() const {
  return impl_->file ? impl_->file->descriptor() : impl_->fd;
}

// Without a file to put in place, the bytes go straight to their destination.
bool file_writer::is_direct() const {
  return !impl_->file || impl_->file->is_direct();
}

void file_writer::commit() {
  if (impl_->committed) out_of_order("The file was committed already.");
  reporting_as_error([&] {
    if (impl_->file) impl_->file->commit();
  });
  // Reached only if the file's commit did not throw.
  impl_->committed = true;
}

}  // namespace chanlog
