// decode_samples and encode_samples: the reader's and writer's conversions offered on bytes the
// caller holds.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chanlog/error.h"
#include "chanlog/sample_bytes.h"
#include "support.h"

namespace {

// The bits are copied, not converted: 0x3f800000 becomes 1.0, where a numeric conversion would
// give 1065353216.
std::vector<float> floats_of_bits(const std::vector<std::uint32_t>& bits) {
  std::vector<float> values;
  for (std::uint32_t b : bits) values.push_back(std::bit_cast<float>(b));
  return values;
}

// Results are compared as integers because a NaN is unequal even to itself, while 0.0 equals -0.0:
// comparing floats would reject correct NaNs and miss a lost sign.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

// Quiet and signalling NaNs with payloads, infinities, signed zeros, the smallest subnormal and
// ordinary values: whatever the bits, they come through unchanged.
const std::vector<std::uint32_t> awkward_bits = {0x7fc00001, 0xffc12345, 0x7f800001, 0xff812345,
                                                 0x7f800000, 0xff800000, 0x00000000, 0x80000000,
                                                 0x00000001, 0x3f800000, 0xc0490fdb, 0x12345678};

TEST(DecodeSamples, GivesTheValuesOfBigEndianBytesBitForBit) {
  const auto values = floats_of_bits(awkward_bits);
  const std::string bytes = test_support::be_bytes(values);
  std::vector<float> decoded(values.size());
  chanlog::decode_samples(std::as_bytes(std::span(bytes)), decoded);
  EXPECT_EQ(bits_of(decoded), awkward_bits);
}

TEST(DecodeSamples, WorksInPlace) {
  const std::string bytes = test_support::be_bytes(floats_of_bits(awkward_bits));
  std::vector<float> values(awkward_bits.size());
  // The big-endian bytes now lie in the floats' own storage, so source and destination are the
  // same memory and each value's four bytes must be read before they are overwritten.
  std::memcpy(values.data(), bytes.data(), bytes.size());
  chanlog::decode_samples(std::as_bytes(std::span(values)), values);
  EXPECT_EQ(bits_of(values), awkward_bits);
}

TEST(EncodeSamples, GivesTheBytesOfADataFileInPlaceOrNot) {
  const auto values = floats_of_bits(awkward_bits);
  const std::string expected = test_support::be_bytes(values);
  std::vector<std::byte> bytes(expected.size());
  chanlog::encode_samples(values, bytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), expected);
  // A copy is encoded in place, since values is needed unchanged for the last check.
  auto in_place = values;
  chanlog::encode_samples(in_place, std::as_writable_bytes(std::span(in_place)));
  // After encoding, the storage holds file bytes rather than usable floats, so it is compared as
  // raw memory.
  EXPECT_EQ(std::memcmp(in_place.data(), expected.data(), expected.size()), 0);
  // Twelve values need 48 bytes; room for 5 must be refused.
  EXPECT_THROW(chanlog::encode_samples(values, std::span(bytes).first(5)), chanlog::error);
}

TEST(DecodeSamples, RefusesSizesThatDoNotMatch) {
  const std::vector<std::byte> bytes(9);
  // Neither too few nor too many bytes will do. Dividing the byte count by 4 would miss three of
  // these: 1, 5 and 9 bytes give 0, 1 and 2, the very value counts asked for, with one byte left
  // over.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 0}, {3, 1}, {5, 1}, {4, 2}, {9, 2}};
  for (auto [n_bytes, n_values] : cases) {
    std::vector<float> values(n_values);
    try {
      chanlog::decode_samples(std::span(bytes).first(n_bytes), values);
      ADD_FAILURE() << n_values << " values from " << n_bytes << " bytes";
    } catch (const chanlog::error& e) {
      EXPECT_EQ(e.kind(), chanlog::error_kind::invalid_argument);
    }
  }
}

}  // namespace
