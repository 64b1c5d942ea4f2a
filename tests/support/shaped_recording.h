// Recordings of a known shape for the tests of pictures: each channel's samples given as a
// function of the point, written through the library's streaming writer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct shaped_channel {
  std::string name;
  std::function<float(std::int64_t point)> value;
  std::string unit = "V";
};

void write_shaped_recording(const std::string& path, float rate, std::int64_t points,
                            const std::vector<shaped_channel>& channels);

}  // namespace test_support
