#include "chanlog/byte_order.h"

#include "chanlog/sample_bytes.h"

namespace chanlog {

// Baseline x86-64 has no byte shuffle, so there the swap runs a value at a time; with AVX2 a
// shuffle swaps eight at once, taking the conversion close to the speed of a copy. The machine
// the program runs on picks the version (bench/README.md has the figures).
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define CHANLOG_SWAP_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef CHANLOG_SWAP_CLONES
#define CHANLOG_SWAP_CLONES
#endif

CHANLOG_SWAP_CLONES void copy_swap_be32(const void* from, void* to, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    const auto* in = static_cast<const unsigned char*>(from);
    auto* out = static_cast<unsigned char*>(to);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t v;
      std::memcpy(&v, in + i * value_bytes, value_bytes);
      v = host_order(v);
      std::memcpy(out + i * value_bytes, &v, value_bytes);
    }
  } else if (from != to) {
    std::memcpy(to, from, count * value_bytes);
  }
}

}  // namespace chanlog
