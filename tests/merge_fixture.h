// Recordings built byte by byte for the merge tests, and the file a merge of two of them must
// write, worked out independently of the library.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace merge_fixture {

struct recording {
  std::vector<std::string> channels;  // "name unit", in column order
  std::int32_t n_points = 0;
  std::string frequency = "500.000000";  // as it stands in the header
  std::string samples;                   // the sample block as it stands in the file

  std::size_t row_bytes() const { return channels.size() * 4; }
  std::string text() const {
    std::string text = std::to_string(channels.size() * std::size_t(n_points)) + " " +
                       std::to_string(channels.size()) + " " + std::to_string(n_points) + " " +
                       frequency + "\n";
    for (const auto& channel : channels) text += channel + "\n";
    return text + "\n\n";
  }
  std::string bytes() const { return text() + samples; }
};

// Sample bytes of every kind: random bit patterns hold signalling and quiet NaNs with payloads,
// subnormals, infinities and -0, so that any conversion of the values on the way shows.
inline std::string arbitrary_samples(std::size_t n_bytes, unsigned seed) {
  std::minstd_rand bits(seed);
  std::string samples(n_bytes, '\0');
  for (char& byte : samples) byte = static_cast<char>(bits() & 0xff);
  return samples;
}

inline recording make_recording(std::vector<std::string> channels, std::int32_t n_points,
                                std::string frequency, unsigned seed) {
  recording r{std::move(channels), n_points, std::move(frequency), ""};
  r.samples = arbitrary_samples(r.row_bytes() * std::size_t(n_points), seed);
  return r;
}

// a's channels then b's; row i of a followed by row i of b; a's frequency text.
inline std::string expected_merge(const recording& a, const recording& b) {
  recording merged{a.channels, a.n_points, a.frequency, ""};
  merged.channels.insert(merged.channels.end(), b.channels.begin(), b.channels.end());
  for (std::size_t i = 0; i < std::size_t(a.n_points); ++i) {
    merged.samples += a.samples.substr(i * a.row_bytes(), a.row_bytes());
    merged.samples += b.samples.substr(i * b.row_bytes(), b.row_bytes());
  }
  return merged.bytes();
}

}  // namespace merge_fixture
