/*
 * Converts samples between floats in memory and their stored bytes, using the same swapping copy
 * in both directions.
 */
#include "chanlog/sample_bytes.h"

#include "chanlog/byte_order.h"

namespace chanlog {

void decode_samples(std::span<const std::byte> bytes, std::span<float> values) {
  // The copy takes only a count of values, so a shorter span would be overrun.
  if (bytes.size() != values.size() * value_bytes)
    throw error("The sample bytes do not fill the values exactly.", error_kind::invalid_argument);
  copy_swap_be32(bytes.data(), values.data(), values.size());
}

void encode_samples(std::span<const float> values, std::span<std::byte> bytes) {
  if (bytes.size() != values.size() * value_bytes)
    throw error("The sample bytes do not fill the values exactly.", error_kind::invalid_argument);
  copy_swap_be32(values.data(), bytes.data(), values.size());
}

}  // namespace chanlog
