// Writes the example recordings shipped in examples/, with the library's own writer:
//   make-examples DIR
// d00017: three position channels of a slow circle, d00041: two force channels, both 100 points
// at 500 samples per second, and a counter file that names d00042 as the next run.
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "chanlog/chanlog.h"

namespace {

void write_example(const std::string& path, const char* const (*channels)[2], int n_channels,
                   double (*value)(int channel, double t)) {
  constexpr int n_points = 100;
  constexpr float frequency = 500;
  auto record = malloc_chanlog_data(n_channels, n_points);
  record->frequency = frequency;
  record->filename = path;
  for (int c = 0; c < n_channels; ++c) {
    record->names[c] = channels[c][0];
    record->units[c] = channels[c][1];
  }
  for (int p = 0; p < n_points; ++p)
    for (int c = 0; c < n_channels; ++c)
      record->data[std::size_t(p * n_channels + c)] = float(value(c, p / double(frequency)));
  write_chanlog_file(*record);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s DIR\n", argc > 0 ? argv[0] : "make-examples");
    return 2;
  }
  std::string dir = argv[1];
  using std::numbers::pi;
  const char* const position[][2] = {{"x", "m"}, {"y", "m"}, {"z", "m"}};
  write_example(dir + "/d00017", position, 3, [](int c, double t) {
    double angle = 2 * pi * 2.5 * t;
    return c == 0 ? 0.1 * std::cos(angle) : c == 1 ? 0.1 * std::sin(angle) : 0.02 * t;
  });
  const char* const force[][2] = {{"force", "N"}, {"torque", "N*m"}};
  write_example(dir + "/d00041", force, 2, [](int c, double t) {
    return c == 0 ? 9.81 * (1 + 0.05 * std::sin(2 * pi * 10 * t)) : 0.3 * std::cos(2 * pi * 5 * t);
  });
  std::FILE* counter = std::fopen((dir + "/last_data").c_str(), "w");
  if (!counter || std::fputs("42\n", counter) < 0 || std::fclose(counter) != 0) {
    std::fprintf(stderr, "Couldn't write %s/last_data\n", dir.c_str());
    return 1;
  }
  return 0;
}
