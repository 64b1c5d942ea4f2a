/*
 * Hands out blocks of words from one source function, filled ahead by a helper thread into a ring
 * of slots, or filled on demand in the first slot when no helper runs. Both constructors end in
 * start(), which allocates the slots and may launch the thread; next() and next_values() are only
 * other views of next_bytes(). Under the mutex, read_, taken_ and released_ decide who may touch a
 * slot: the helper publishes a block by raising read_, and the caller gives one back by raising
 * released_. A failure travels in its slot and surfaces when the caller reaches that block.
 */
#include "program/read_ahead.h"

#include <algorithm>
#include <system_error>

#include "chanlog/sample_bytes.h"

namespace chanlog::cli {

read_ahead::read_ahead(data_reader& input, std::int64_t rows, std::size_t rows_per_block,
                       block_form form)
    : input_(&input),
      rows_left_(std::max<std::int64_t>(rows, 0)),
      rows_per_block_(std::max<std::size_t>(rows_per_block, 1)),
      form_(std::move(form)) {
  const std::size_t width = input.header().channels.size();
  const std::size_t kept = form_.columns.empty() ? width : form_.columns.size();
  // Picking columns needs the whole rows somewhere first; without picking, rows are read straight
  // into the slot.
  if (!form_.columns.empty()) whole_rows_.resize(rows_per_block_ * width);
  if (width == 0 || kept == 0) rows_left_ = 0;  // rows of nothing: nothing to read
  source_ = [this](std::span<std::byte> room) { return fill_rows(room); };
  // A recording that fits in one block leaves nothing to overlap, so it gets no helper.
  const bool several_blocks = std::uint64_t(rows_left_) > rows_per_block_;
  start(rows_per_block_ * kept * 4, several_blocks && input.block_checked());
}

read_ahead::read_ahead(block_source source, std::size_t block_bytes, bool on_helper)
    : source_(std::move(source)) {
  start(block_bytes, on_helper);
}

void read_ahead::start(std::size_t block_bytes, bool on_helper) {
  // Rounded down to whole words, but at least one: 10 bytes become 8, and 3 become 4.
  block_bytes_ = std::max<std::size_t>(block_bytes, 4) / 4 * 4;
  const std::size_t words = block_bytes_ / 4;
  slots_[0].words = std::make_unique_for_overwrite<std::uint32_t[]>(words);
  if (!on_helper) return;
  for (std::size_t i = 1; i < slot_count; ++i)
    slots_[i].words = std::make_unique_for_overwrite<std::uint32_t[]>(words);
  try {
    // The thread starts last, as read_blocks() uses source_, block_bytes_ and all the slots at
    // once.
    helper_ = std::thread(&read_ahead::read_blocks, this);
  } catch (const std::system_error&) {
    // No thread to be had: each block is read when it is needed.
  }
}

read_ahead::~read_ahead() {
  if (!helper_.joinable()) return;
  {
    // Set under the lock, or the helper could test the condition, miss the change and then sleep
    // through the notification. join() still waits for a read in progress.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

std::size_t read_ahead::fill_rows(std::span<std::byte> room) {
  const std::size_t width = input_->header().channels.size();
  // The last block may be short: 1000 rows in blocks of 400 come as 400, 400 and 200, then 0 bytes
  // mark the end.
  const auto rows = std::size_t(std::min<std::int64_t>(rows_left_, std::int64_t(rows_per_block_)));
  if (rows == 0) return 0;
  std::size_t words = rows * width;
  auto* out = reinterpret_cast<std::uint32_t*>(room.data());
  if (form_.columns.empty()) {
    input_->read_raw(room.first(words * 4));
  } else {
    input_->read_raw(std::as_writable_bytes(std::span(whole_rows_).first(words)));
    const std::size_t kept = form_.columns.size();
    // With 4 channels and columns {2, 0}, row 1 fills out[2] and out[3] from whole_rows_[6] and
    // whole_rows_[4].
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t i = 0; i < kept; ++i)
        out[r * kept + i] = whole_rows_[r * width + form_.columns[i]];
    words = rows * kept;
  }
  rows_left_ -= std::int64_t(rows);
  // Decoded in place: the words and the floats share the slot's storage.
  if (form_.host_floats)
    decode_samples(room.first(words * 4), std::span(reinterpret_cast<float*>(out), words));
  return words * 4;
}

void read_ahead::fill(slot& s) noexcept {
  try {
    // Whatever the source throws is kept in the slot, since an exception leaving the helper thread
    // would end the program.
    s.bytes = source_(std::as_writable_bytes(std::span(s.words.get(), block_bytes_ / 4)));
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
    // An empty or failed block is the last one; the caller stops there too.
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
    // With two blocks taken, released_ becomes 2 and the helper may go on up to block 4.
    released_ = taken_;  // the caller is done with the block it had
    changed_.notify_all();
    changed_.wait(lock, [&] { return read_ > taken_; });
    s = &slots_[taken_++ % slot_count];
  }
  if (s->failure) {
    ended_ = true;
    std::rethrow_exception(s->failure);
  }
  // Later calls must return early, as the helper has stopped and waiting for another block would
  // never end.
  if (s->bytes == 0) ended_ = true;
  return {reinterpret_cast<const std::byte*>(s->words.get()), s->bytes};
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
