// The range of every channel of a recording, read as a stream through the C++ API:
//   channel_ranges FILE
// Memory stays at one block of rows whatever the size of the file; a broken file is reported
// with the library's message instead of ending the program inside the library.
#include <chanlog/data_reader.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    auto input = chanlog::data_reader::open(argv[1]);
    const auto& channels = input.header().channels;
    std::vector<float> low(channels.size(), std::numeric_limits<float>::infinity());
    std::vector<float> high(channels.size(), -std::numeric_limits<float>::infinity());
    std::vector<float> rows(4096 * channels.size());
    while (std::size_t n = input.read_rows(rows)) {
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
          low[c] = std::min(low[c], rows[r * channels.size() + c]);
          high[c] = std::max(high[c], rows[r * channels.size() + c]);
        }
      }
    }
    std::printf("%d points at %g samples per second\n", input.header().n_points,
                double(input.header().frequency));
    for (std::size_t c = 0; c < channels.size(); ++c)
      std::printf("%s [%s]: %g to %g\n", channels[c].name.c_str(), channels[c].unit.c_str(),
                  double(low[c]), double(high[c]));
  } catch (const chanlog::error& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
