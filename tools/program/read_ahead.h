// Blocks of rows read on a helper thread while the caller works on the block before: copying out
// of the page cache (or decoding a sound file) then overlaps the caller's work, so that a pass
// takes about as long as the slower of the two rather than their sum. The helper can also pick
// the channels a subcommand wants and turn the words into host floats, so that the caller only
// does its own work. Reads from a pipe are made when each block is needed: a pipe gives no block
// size to check in advance, and a helper blocked on it could keep the caller waiting after a
// failure. Every failure is rethrown by next() in the order of the blocks, so that the caller
// sees what a plain loop of reads would have shown. A recording's rows are read to an address
// placed like their offset in the file (within a page; words kept as they stand, to the four-byte
// boundary below it): on some processors the kernel's copy out of the page cache is several times
// faster so than into memory a few bytes off (bench/README.md).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "chanlog/data_reader.h"

namespace chanlog::cli {

// What the helper makes of each block of a recording's rows.
struct block_form {
  // The columns kept of each row, in this order (empty: every column as it stands).
  std::vector<std::size_t> columns;
  // Host floats rather than the big-endian words of the file.
  bool host_floats = false;
};

class read_ahead {
 public:
  // Fills `room` with what comes next and returns how many bytes it put there, 0 at the end.
  using block_source = std::function<std::size_t(std::span<std::byte> room)>;

  // Reads `rows` rows (no more than the input has left) from where `input` stands,
  // `rows_per_block` (at least 1) at a time. The input is used by the helper thread until this
  // object is destroyed.
  read_ahead(data_reader& input, std::int64_t rows, std::size_t rows_per_block,
             block_form form = {});
  // Blocks of up to `block_bytes` bytes (a multiple of 4) from `source`, on the helper unless
  // `on_helper` is false. `source` is called from one thread at a time.
  read_ahead(block_source source, std::size_t block_bytes, bool on_helper = true);
  ~read_ahead();
  read_ahead(const read_ahead&) = delete;
  read_ahead& operator=(const read_ahead&) = delete;

  // The next block, empty once everything has been read; valid until the following call.
  // Throws what reading that block threw.
  std::span<const std::byte> next_bytes();
  // The same as words of four bytes: as they stand in the file, or host floats' bits.
  std::span<const std::uint32_t> next();
  // The same as host floats (block_form::host_floats).
  std::span<const float> next_values();

 private:
  struct slot {
    std::unique_ptr<std::byte[]> storage;  // block_bytes_ and a page to place the rows in
    const std::byte* data = nullptr;       // the block, within storage, four-byte aligned
    std::size_t bytes = 0;
    std::exception_ptr failure;
  };

  void start(std::size_t block_bytes, bool on_helper);
  const std::byte* fill_rows(std::byte* storage, std::size_t& bytes);
  void fill(slot& s) noexcept;
  void read_blocks() noexcept;

  block_source source_;
  std::size_t block_bytes_ = 0;
  // A recording's rows: what is left to read of them, and how each block is made.
  data_reader* input_ = nullptr;
  std::int64_t rows_left_ = 0;
  std::size_t rows_per_block_ = 0;
  block_form form_;
  std::uint64_t file_offset_ = 0;      // of the next row
  std::vector<std::byte> whole_rows_;  // where rows wait to be picked from or converted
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
  bool ended_ = false;  // the caller has had the empty block that ends the input
};

}  // namespace chanlog::cli
