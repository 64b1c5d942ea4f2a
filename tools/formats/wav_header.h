// What chanlog export writes before the samples of a WAV: written here rather than by libsndfile,
// since every length is known before the first sample, so that the file streams to a pipe, and
// since its format chunk is the extensible one that other readers expect of a file of more than
// two channels or more than 16 bits (every float32 WAV is one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace chanlog::cli {

// What the WAV holds: `frames` frames of `channels` float32 samples at `rate` a second, and one
// chunk of ours (`chunk_data` padded to an even size) before the samples.
struct wav_layout {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;
  std::string_view chunk_id;  // four letters
  std::string_view chunk_data;
};

// The bytes before the samples: RIFF, or RF64 where a RIFF's 32-bit sizes would not hold the file.
std::string wav_header(const wav_layout& layout);

// Whether `wav_header` writes RF64 for this layout.
bool needs_rf64(const wav_layout& layout);

}  // namespace chanlog::cli
