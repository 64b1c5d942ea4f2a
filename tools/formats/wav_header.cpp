#include "formats/wav_header.h"

#include <array>
#include <cstring>

namespace chanlog::cli {
namespace {

constexpr std::uint16_t format_extensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT: the format code 3 in the base GUID, as it stands in a file.
constexpr std::array<unsigned char, 16> subtype_float = {
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The extension after cbSize: 22 bytes, then 2 more of zeros (cbSize is "at least 22"), where
// readers that take the subformat for the format (sox) look for a size of their own, and warn
// without one.
constexpr std::uint16_t extension_bytes = 24;
constexpr std::uint32_t format_chunk_bytes = 18 + extension_bytes;

void put16(std::string& out, std::uint16_t value) {
  out += char(value & 0xFF);
  out += char(value >> 8);
}

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += char((value >> shift) & 0xFF);
}

void put64(std::string& out, std::uint64_t value) {
  put32(out, std::uint32_t(value));
  put32(out, std::uint32_t(value >> 32));
}

void put_id(std::string& out, std::string_view id) {
  out.append(id.substr(0, 4));
}

std::uint64_t data_bytes(const wav_layout& layout) {
  return layout.frames * layout.channels * 4;
}

std::uint64_t padded(std::uint64_t bytes) {
  return bytes + (bytes & 1);
}

// Bytes of the chunks from "WAVE" to the samples, ds64 left out.
std::uint64_t chunk_bytes(const wav_layout& layout) {
  return 4 + (8 + format_chunk_bytes) + (8 + 4) + (8 + padded(layout.chunk_data.size())) + 8;
}

constexpr std::uint64_t ds64_bytes = 8 + 28;

}  // namespace

bool needs_rf64(const wav_layout& layout) {
  return chunk_bytes(layout) + data_bytes(layout) > UINT32_MAX;
}

std::string wav_header(const wav_layout& layout) {
  const bool rf64 = needs_rf64(layout);
  const std::uint64_t data = data_bytes(layout);
  const std::uint64_t riff = chunk_bytes(layout) + (rf64 ? ds64_bytes : 0) + data;
  std::string out;
  put_id(out, rf64 ? "RF64" : "RIFF");
  put32(out, rf64 ? UINT32_MAX : std::uint32_t(riff));
  put_id(out, "WAVE");
  if (rf64) {
    put_id(out, "ds64");
    put32(out, 28);
    put64(out, riff);
    put64(out, data);
    put64(out, layout.frames);
    put32(out, 0);  // no table of other chunks' sizes
  }
  put_id(out, "fmt ");
  put32(out, format_chunk_bytes);
  put16(out, format_extensible);
  put16(out, layout.channels);
  put32(out, layout.rate);
  put32(out, layout.rate * 4u * layout.channels);  // bytes a second; the caller keeps it in range
  put16(out, std::uint16_t(4 * layout.channels));  // a frame
  put16(out, 32);                                  // bits a sample
  put16(out, extension_bytes);
  put16(out, 32);  // valid bits
  put32(out, 0);   // channel mask: measurements, not loudspeakers in places
  out.append(reinterpret_cast<const char*>(subtype_float.data()), subtype_float.size());
  put16(out, 0);
  put_id(out, "fact");
  put32(out, 4);
  put32(out, layout.frames > UINT32_MAX ? UINT32_MAX : std::uint32_t(layout.frames));
  put_id(out, layout.chunk_id);
  put32(out, std::uint32_t(layout.chunk_data.size()));
  out.append(layout.chunk_data);
  if (layout.chunk_data.size() & 1) out += '\0';
  put_id(out, "data");
  put32(out, rf64 ? UINT32_MAX : std::uint32_t(data));
  return out;
}

}  // namespace chanlog::cli
