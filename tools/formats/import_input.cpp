/*
 * Buffers the input's first bytes for recognition, then replays them ahead of the rest, so that
 * even a pipe is read whole.
 */
#include "formats/import_input.h"

#include <algorithm>
#include <cstring>

#include "program/blocks.h"

namespace chanlog::cli {

import_input::import_input(const std::string& path)
    : file_(input_file::open(path)), size_(file_.size()) {
  head_.resize(head_bytes);
  std::size_t got = 0;
  while (got < head_.size()) {
    std::size_t n = file_.read(std::span(head_).subspan(got));
    if (n == 0) break;
    got += n;
  }
  // A 100-byte file leaves 100 bytes here, so read() gives out no zero padding.
  head_.resize(got);
}

std::size_t import_input::read(std::span<std::byte> buffer) {
  if (head_given_ < head_.size()) {
    std::size_t n = std::min(buffer.size(), head_.size() - head_given_);
    std::memcpy(buffer.data(), head_.data() + head_given_, n);
    head_given_ += n;
    // May be short: with 96 head bytes left, a larger buffer gets 96.
    return n;
  }
  return file_.read(buffer);
}

int import_input::seekable_descriptor() {
  if (size_) {
    file_.rewind();
    return file_.descriptor();
  }
  // The first call drains the pipe, so later ones reuse its copy.
  if (!copy_) {
    copy_.emplace();
    copy_->append(head_);
    std::vector<std::byte> block(block_bytes);
    while (std::size_t n = file_.read(block)) copy_->append(std::span(block).first(n));
  }
  return copy_->descriptor();
}

}  // namespace chanlog::cli
