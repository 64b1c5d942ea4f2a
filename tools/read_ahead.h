// Rows of a recording in blocks of raw sample words (big-endian binary32, as they stand in the
// file), the next block read on a helper thread while the caller works on the current one. Copying
// out of the page cache then overlaps the caller's work, so that a pass over the samples takes
// about as long as the slower of the two rather than their sum. Reads from a pipe are made when
// each block is needed: a pipe gives no block size to check in advance, and a helper blocked on it
// could keep the caller waiting after a failure. Every failure is rethrown by next() in the order
// of the blocks, so that the caller sees what a plain loop of reads would have shown.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "chanlog/data_reader.h"

namespace chanlog::cli {

class read_ahead {
 public:
  // Reads `rows` rows (no more than the input has left) from where `input` stands,
  // `rows_per_block` (at least 1) at a time. The input is used by the helper thread until this
  // object is destroyed.
  read_ahead(data_reader& input, std::int64_t rows, std::size_t rows_per_block);
  ~read_ahead();
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;

  // The words of the next block of whole rows, empty once every row has been read; valid until
  // the following call. Throws what reading that block threw.
  std::span<const std::uint32_t> next();

 private:
  struct slot {
    std::unique_ptr<std::uint32_t[]> words;
    std::size_t count = 0;
    std::exception_ptr failure;
  };

  void fill(slot& s);
  void read_blocks() noexcept;

  data_reader& input_;
  std::int64_t rows_left_;
  const std::size_t rows_per_block_;
  const std::size_t row_words_;
  const std::size_t blocks_;  // in all
  // One block the caller works on, one ready for it, one being read: a spare block absorbs the
  // moments when one thread is held up (bench/README.md).
  static constexpr std::size_t slot_count = 3;
  slot slots_[slot_count];
  std::thread helper_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Blocks in order: read by the helper, taken by the caller, and given back by it.
  std::size_t read_ = 0, taken_ = 0, released_ = 0;
  bool stopping_ = false;
};

}  // namespace chanlog::cli
