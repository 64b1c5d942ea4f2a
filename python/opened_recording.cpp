#include "opened_recording.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "chanlog/data_reader.h"
#include "chanlog/error.h"
#include "chanlog/input_file.h"

namespace chanlog::python {
namespace {

// What a pipe holds of the block, in an array that grows with what arrives, so that a header
// announcing gigabytes costs nothing until they come. A block that ends early is refused by the
// reader as too short.
std::vector<std::byte> read_block(data_reader& input, std::uint64_t size) {
  constexpr std::uint64_t first_bytes = 1 << 20;
  std::vector<std::byte> bytes;
  std::size_t filled = 0;
  while (filled < size) {
    bytes.resize(std::size_t(std::min(size, std::max<std::uint64_t>(2 * filled, first_bytes))));
    filled += input.read_raw(std::span(bytes).subspan(filled));
  }
  return bytes;
}

}  // namespace

void sample_block::unmap::operator()(std::byte* base) const {
  ::munmap(base, length);
}

sample_block::sample_block(mapping file, std::size_t offset, std::size_t size)
    : mapping_(std::move(file)), bytes_(mapping_.get() + offset, size) {}

sample_block::sample_block(std::vector<std::byte> bytes) : owned_(std::move(bytes)) {
  bytes_ = owned_;
}

opened_recording open_recording(const std::string& path) {
  // Opened here rather than by data_reader::open so that the file mapped is the one whose header
  // and size the reader checked, even if another file takes its name meanwhile.
  auto file = input_file::open(path, false);
  auto input = data_reader::from_descriptor(file.descriptor(), path);
  opened_recording opened{.header = input.header(), .block = {}};
  const std::uint64_t block_size = std::uint64_t(opened.header.n_values()) * 4;
  if (!input.block_checked()) {
    opened.block = std::make_shared<sample_block>(read_block(input, block_size));
    return opened;
  }
  // The reader has checked that the whole block is there; bytes after it are not mapped. The
  // offset is that of the text part's length, which no page boundary needs to match, so the
  // mapping starts at the beginning of the file.
  const std::uint64_t offset = input.block_offset();
  const auto length = std::size_t(offset + block_size);
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.descriptor(), 0);
  if (base == MAP_FAILED) throw error("Couldn't map " + path + " file.", error_kind::system, errno);
  sample_block::mapping mapped(static_cast<std::byte*>(base), {length});
  opened.block = std::make_shared<sample_block>(std::move(mapped), std::size_t(offset),
                                                std::size_t(block_size));
  return opened;
}

}  // namespace chanlog::python
