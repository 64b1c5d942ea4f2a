/*
 * Reads raw bytes from a path or standard input through one file_source, and can go back to where
 * the input stood when it was opened.
 */
#include "chanlog/input_file.h"

#include <unistd.h>

#include <cerrno>

#include "chanlog/api_guard.h"
#include "chanlog/byte_source.h"

namespace chanlog {

struct input_file::impl {
  std::string name;
  file_source source;
  std::optional<std::uint64_t> size;
  // Initialised last because it needs both source and size; -1 where the size is unknown, which
  // rewind reports as ESPIPE.
  off_t start;

  impl(const std::string& path, bool standard_input)
      : name(path),
        source(standard_input ? file_source(STDIN_FILENO, path) : file_source(path)),
        size(source.bytes_left()),
        start(size ? ::lseek(source.descriptor(), 0, SEEK_CUR) : -1) {}
};

input_file input_file::open(const std::string& path, bool dash_is_standard_input) {
  return reporting_as_error([&] {
    return input_file(std::make_unique<impl>(path, dash_is_standard_input && path == "-"));
  });
}

input_file::input_file(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
input_file::input_file(input_file&&) noexcept = default;
input_file& input_file::operator=(input_file&&) noexcept = default;
// Defaulted here, where impl is complete, as unique_ptr needs to delete it.
input_file::~input_file() = default;

const std::string& input_file::name() const {
  return impl_->name;
}

int input_file::descriptor() const {
  return impl_->source.descriptor();
}

// Measured once at opening, so reads do not change it.
std::optional<std::uint64_t> input_file::size() const {
  return impl_->size;
}

std::size_t input_file::read(std::span<std::byte> buffer) {
  return reporting_as_error([&] { return impl_->source.read_some(buffer); });
}

// Standard input redirected from a file and opened at byte 100 goes back to 100, not to 0.
void input_file::rewind() {
  reporting_as_error([&] {
    if (impl_->start < 0 || ::lseek(impl_->source.descriptor(), impl_->start, SEEK_SET) < 0)
      read_failure(impl_->name, impl_->start < 0 ? ESPIPE : errno);
    impl_->source.restart();
  });
}

}  // namespace chanlog
