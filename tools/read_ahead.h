// Reading a block ahead on a second thread while this one writes the block before: a conversion
// that reads and writes as many bytes as cat then takes about as long as cat, which has the
// kernel copy them, instead of the sum of the two.
#pragma once

#include <cstddef>
#include <future>
#include <span>
#include <vector>

namespace chanlog::cli {

// Calls `read(block)` for the next block, which fills it and returns how many values it put
// there (0 at the end), on a second thread, while `write(values)` takes the block read before.
// Two blocks of `block_values` floats are all the memory it takes. A failure in either is thrown
// here, once the other has finished with its block.
template <class Read, class Write>
void read_ahead(std::size_t block_values, Read&& read, Write&& write) {
  std::vector<float> reading(block_values), written(block_values);
  auto next = [&read](std::span<float> block) {
    return std::async(std::launch::async, [&read, block] { return std::size_t(read(block)); });
  };
  std::future<std::size_t> pending = next(reading);
  while (std::size_t n = pending.get()) {
    reading.swap(written);
    pending = next(reading);
    write(std::span<const float>(written).first(n));
  }
}

}  // namespace chanlog::cli
