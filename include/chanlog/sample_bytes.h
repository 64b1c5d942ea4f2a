// SPDX-License-Identifier: MIT
// Sample bytes as they stand in a data file (big-endian binary32, row by row) turned into host
// floats and back, for callers that hold the bytes themselves: from read_raw, or from a file
// mapped into memory, or for write_raw. The conversion is the one the reader uses, so the values
// are the same bit for bit, NaN payloads included.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "chanlog/error.h"
#include "chanlog/export.h"

namespace chanlog {

// One sample word as it stands in a data file (its four bytes loaded as a host integer), in host
// byte order; the same swap turns it back. Inline, so that loops that test or sum words one by one
// stay vector loops.
constexpr std::uint32_t host_order(std::uint32_t word) noexcept {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(word);
  return word;
}

// The float that a sample word stands for.
inline float sample_value(std::uint32_t word) noexcept {
  return std::bit_cast<float>(host_order(word));
}

// Fills `values` from `bytes`, four bytes a value. The two may be the same memory but must not
// overlap otherwise. Throws (error_kind::invalid_argument) when the sizes do not match.
CHANLOG_API void decode_samples(std::span<const std::byte> bytes, std::span<float> values);

// The reverse: fills `bytes` with `values` as they stand in a data file, for callers that convert
// rows themselves (on a thread of their own, say) and write them with data_writer::write_raw.
// The same rules for memory and sizes.
CHANLOG_API void encode_samples(std::span<const float> values, std::span<std::byte> bytes);

}  // namespace chanlog
