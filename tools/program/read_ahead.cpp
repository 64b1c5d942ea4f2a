/*
 * Hands out consecutive blocks of bytes, from a recording's rows or from a callback, through a
 * ring of slots. With a helper, read_blocks() fills the slots in turn and next_bytes() waits for
 * each; without one, next_bytes() fills slot 0 itself. Both ways go through fill(), which keeps an
 * exception in the slot for next_bytes() to rethrow. The counters read_, taken_ and released_,
 * guarded by the mutex, decide which thread may use a slot, so that blocks are filled without
 * holding it.
 */
#include "program/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "chanlog/sample_bytes.h"

namespace chanlog::cli {
namespace {

constexpr std::size_t page_bytes = 4096;

// Where in `storage` (of a page more than it holds) bytes from `file_offset` go.
std::byte* placed(std::byte* storage, std::uint64_t file_offset) {
  // The unsigned subtraction may wrap, harmlessly, since 4096 is a power of two. With storage 16
  // bytes into a page and a file offset 10 into one, the step is 4090, which lands 10 bytes into
  // the next page.
  return storage + (file_offset - reinterpret_cast<std::uintptr_t>(storage)) % page_bytes;
}

}  // namespace

read_ahead::read_ahead(data_reader& input, std::int64_t rows, std::size_t rows_per_block,
                       block_form form)
    : input_(&input),
      rows_left_(std::max<std::int64_t>(rows, 0)),
      rows_per_block_(std::max<std::size_t>(rows_per_block, 1)),
      form_(std::move(form)) {
  const std::size_t width = input.header().channels.size();
  const std::size_t kept = form_.columns.empty() ? width : form_.columns.size();
  if (!form_.columns.empty() || form_.host_floats)
    whole_rows_.resize(rows_per_block_ * width * 4 + page_bytes);
  // Rows already taken from the input are counted in, so that this is the offset of the next one.
  file_offset_ = input.block_offset() + std::uint64_t(input.header().n_points - input.rows_left()) *
                                            input.header().row_bytes();
  if (width == 0 || kept == 0) rows_left_ = 0;  // rows of nothing: nothing to read
  const bool several_blocks = std::uint64_t(rows_left_) > rows_per_block_;
  start(rows_per_block_ * kept * 4, several_blocks && input.block_checked());
}

read_ahead::read_ahead(block_source source, std::size_t block_bytes, bool on_helper)
    : source_(std::move(source)) {
  start(block_bytes, on_helper);
}

void read_ahead::start(std::size_t block_bytes, bool on_helper) {
  // Whole words only, and at least one: 10 becomes 8, and 3 becomes 4.
  block_bytes_ = std::max<std::size_t>(block_bytes, 4) / 4 * 4;
  const std::size_t room = block_bytes_ + (input_ ? page_bytes : 0);
  slots_[0].storage = std::make_unique_for_overwrite<std::byte[]>(room);
  if (!on_helper) return;
  for (std::size_t i = 1; i < slot_count; ++i)
    slots_[i].storage = std::make_unique_for_overwrite<std::byte[]>(room);
  try {
    helper_ = std::thread(&read_ahead::read_blocks, this);
  } catch (const std::system_error&) {
    // No thread to be had: each block is read when it is needed.
  }
}

read_ahead::~read_ahead() {
  if (!helper_.joinable()) return;
  {
    // Without the lock, the helper could test stopping_ just before it is set, miss the
    // notification and sleep for good. A read under way is finished before join() returns.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

const std::byte* read_ahead::fill_rows(std::byte* storage, std::size_t& bytes) {
  const std::size_t width = input_->header().channels.size();
  const auto rows = std::size_t(std::min<std::int64_t>(rows_left_, std::int64_t(rows_per_block_)));
  bytes = 0;
  if (rows == 0) return storage;
  const std::size_t raw = rows * width * 4;
  const std::uint64_t at = file_offset_;
  file_offset_ += raw;
  rows_left_ -= std::int64_t(rows);
  if (form_.columns.empty() && !form_.host_floats) {
    // Words as they stand go where they are aligned, off the file offset by up to 3 bytes: a
    // move down within the cache after the read cost more than the misplaced copy (AMD EPYC).
    std::byte* block = placed(storage, at / 4 * 4);
    input_->read_raw(std::span(block, raw));
    bytes = raw;
    return block;
  }
  std::byte* whole = placed(whole_rows_.data(), at);
  input_->read_raw(std::span(whole, raw));
  if (form_.columns.empty()) {
    bytes = raw;
  } else {
    const std::size_t kept = form_.columns.size();
    // When columns 2 and 0 are kept of rows 3 wide, row 1 first copies the word at byte 20 to byte
    // 8.
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t i = 0; i < kept; ++i)
        std::memcpy(storage + 4 * (r * kept + i), whole + 4 * (r * width + form_.columns[i]), 4);
    bytes = rows * kept * 4;
    whole = storage;
  }
  // Picked columns already lie in storage and are converted in place; otherwise the input is still
  // in whole_rows_.
  if (form_.host_floats)
    decode_samples(std::span(whole, bytes),
                   std::span(reinterpret_cast<float*>(storage), bytes / 4));
  return storage;
}

void read_ahead::fill(slot& s) noexcept {
  try {
    if (input_) {
      s.data = fill_rows(s.storage.get(), s.bytes);
    } else {
      s.data = s.storage.get();
      s.bytes = source_(std::span(s.storage.get(), block_bytes_));
    }
  } catch (...) {
    s.bytes = 0;
    s.failure = std::current_exception();
  }
}

void read_ahead::read_blocks() noexcept {
  for (std::size_t j = 0;; ++j) {
    {
      std::unique_lock lock(mutex_);
      // Slot j % slot_count is free once the caller has moved on from block j - slot_count.
      changed_.wait(lock, [&] { return stopping_ || j < released_ + slot_count; });
      if (stopping_) return;
    }
    slot& s = slots_[j % slot_count];
    fill(s);
    {
      std::lock_guard lock(mutex_);
      ++read_;
    }
    changed_.notify_all();
    // A failed or empty block is the last one published: next_bytes() sets ended_ on it, and so
    // never waits for another.
    if (s.failure || s.bytes == 0) return;
  }
}

std::span<const std::byte> read_ahead::next_bytes() {
  if (ended_) return {};
  slot* s = &slots_[0];
  if (!helper_.joinable()) {
    fill(*s);
  } else {
    std::unique_lock lock(mutex_);
    // On the second call released_ becomes 1, which lets the helper put block 3 into slot 0.
    released_ = taken_;  // the caller is done with the block it had
    changed_.notify_all();
    changed_.wait(lock, [&] { return read_ > taken_; });
    s = &slots_[taken_++ % slot_count];
  }
  if (s->failure) {
    ended_ = true;
    std::rethrow_exception(s->failure);
  }
  if (s->bytes == 0) ended_ = true;
  return {s->data, s->bytes};
}

std::span<const std::uint32_t> read_ahead::next() {
  auto bytes = next_bytes();
  return {reinterpret_cast<const std::uint32_t*>(bytes.data()), bytes.size() / 4};
}

std::span<const float> read_ahead::next_values() {
  auto bytes = next_bytes();
  return {reinterpret_cast<const float*>(bytes.data()), bytes.size() / 4};
}

}  // namespace chanlog::cli
