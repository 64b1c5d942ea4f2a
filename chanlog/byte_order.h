// Samples are big-endian binary32 on disk on every host. All conversion goes through these
// helpers, which work on whole blocks so that the swap is vectorised.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace chanlog {

inline constexpr std::size_t value_bytes = 4;

// Copies `count` 4-byte values from `from` to `to`, converting between big-endian and host order.
// `from` and `to` are the same memory or do not overlap.
void copy_swap_be32(const void* from, void* to, std::size_t count);

// Converts `count` 4-byte values between big-endian and host order, in place.
inline void swap_be32_in_place(void* values, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) copy_swap_be32(values, values, count);
}

}  // namespace chanlog
