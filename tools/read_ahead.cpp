/*
 * Hands out a known number of blocks of whole rows, read in order by a helper thread through a
 * ring of slots, or by next() itself when there is no helper. The helper counts finished blocks in
 * read_, while next() counts them in taken_ and frees the previous one through released_, all
 * under the mutex. blocks_ tells next() when to stop, and rows_left_ tells the helper.
 */
#include "read_ahead.h"

#include <algorithm>
#include <system_error>

namespace chanlog::cli {

// The block count is rounded up: 1000 rows by 400 give (1000 + 399) / 400 = 3. No channels or no
// rows give 0, so next() returns an empty span at once.
read_ahead::read_ahead(data_reader& input, std::int64_t rows, std::size_t rows_per_block)
    : input_(input),
      rows_left_(rows),
      rows_per_block_(std::max<std::size_t>(rows_per_block, 1)),
      row_words_(input.header().channels.size()),
      blocks_(row_words_ == 0 || rows <= 0
                  ? 0
                  : std::size_t((std::uint64_t(rows) + rows_per_block_ - 1) / rows_per_block_)) {
  const std::size_t words = rows_per_block_ * row_words_;
  slots_[0].words = std::make_unique_for_overwrite<std::uint32_t[]>(words);
  // Without a helper only slot 0 is used, so the others are not allocated.
  if (blocks_ < 2 || !input.block_checked()) return;
  for (std::size_t i = 1; i < slot_count; ++i)
    slots_[i].words = std::make_unique_for_overwrite<std::uint32_t[]>(words);
  try {
    helper_ = std::thread(&read_ahead::read_blocks, this);
  } catch (const std::system_error&) {
    // No thread to be had: each block is read when it is needed.
  }
}

read_ahead::~read_ahead() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

void read_ahead::fill(slot& s) {
  const auto rows = std::size_t(std::min<std::int64_t>(rows_left_, std::int64_t(rows_per_block_)));
  s.count = rows * row_words_;
  input_.read_raw({reinterpret_cast<std::byte*>(s.words.get()), s.count * sizeof(std::uint32_t)});
  // Counted down only after the read has succeeded.
  rows_left_ -= std::int64_t(rows);
}

void read_ahead::read_blocks() noexcept {
  // Once the helper runs, it alone uses rows_left_, so the count needs no lock.
  for (std::size_t j = 0; rows_left_ > 0; ++j) {
    {
      std::unique_lock lock(mutex_);
      // Slot j % slot_count is free once the caller has moved on from block j - slot_count.
      changed_.wait(lock, [&] { return stopping_ || j < released_ + slot_count; });
      if (stopping_) return;
    }
    slot& s = slots_[j % slot_count];
    try {
      fill(s);
    } catch (...) {
      s.failure = std::current_exception();
    }
    {
      // Raising read_ under the lock publishes the slot's words, count and failure to next().
      std::lock_guard lock(mutex_);
      ++read_;
    }
    changed_.notify_all();
    if (s.failure) return;
  }
}

std::span<const std::uint32_t> read_ahead::next() {
  slot* s = &slots_[0];
  if (!helper_.joinable()) {
    if (taken_ == blocks_) return {};
    fill(*s);
    ++taken_;
  } else {
    std::unique_lock lock(mutex_);
    if (taken_ == blocks_) return {};
    // This frees the slot behind the span returned last time, which is why that span ends with
    // this call.
    released_ = taken_;  // the caller is done with the block it had
    changed_.notify_all();
    changed_.wait(lock, [&] { return read_ > taken_; });
    s = &slots_[taken_++ % slot_count];
  }
  if (s->failure) std::rethrow_exception(s->failure);
  return {s->words.get(), s->count};
}

}  // namespace chanlog::cli
