// Samples are big-endian binary32 on disk on every host. All conversion goes through these
// helpers, which work on whole blocks so that the compiler can vectorise the swap.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace chanlog {

inline constexpr std::size_t value_bytes = 4;

inline std::uint32_t swap32(std::uint32_t v) {
  return __builtin_bswap32(v);
}

// Copies `count` 4-byte values from `from` to `to`, converting between big-endian and host order.
inline void copy_swap_be32(const void* from, void* to, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    const auto* in = static_cast<const unsigned char*>(from);
    auto* out = static_cast<unsigned char*>(to);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t v;
      std::memcpy(&v, in + i * value_bytes, value_bytes);
      v = swap32(v);
      std::memcpy(out + i * value_bytes, &v, value_bytes);
    }
  } else if (from != to) {
    std::memcpy(to, from, count * value_bytes);
  }
}

// Converts `count` 4-byte values between big-endian and host order, in place.
inline void swap_be32_in_place(void* values, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) copy_swap_be32(values, values, count);
}

}  // namespace chanlog
