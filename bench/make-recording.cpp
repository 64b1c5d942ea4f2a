// Writes a synthetic recording for the benchmarks, with the library's streaming writer, so that
// inputs of several GiB are made in a few MiB of memory:
//   make-recording PATH N_CHANNELS N_POINTS [NAME_PREFIX]
// Channel c is called NAME_PREFIX followed by c (default prefix "ch") with unit V, at 1000
// samples per second; the samples are a cheap pattern that differs per channel and point, so
// that nothing downstream can get away with copying zeros.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/data_writer.h"
#include "chanlog/fail_fast.h"
#include "chanlog/record.h"

namespace {

std::int32_t count_argument(std::string_view text) {
  std::int32_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

void write_recording(const std::string& path, std::int32_t n_channels, std::int32_t n_points,
                     const std::string& prefix) {
  chanlog::recording_header header{.n_points = n_points, .frequency = 1000.0f, .channels = {}};
  header.channels.reserve(std::size_t(n_channels));
  for (std::int32_t c = 0; c < n_channels; ++c)
    header.channels.push_back({prefix + std::to_string(c), "V"});
  auto output = chanlog::data_writer::create(path, header);
  // Whole rows per piece keep the pattern a function of (point, channel).
  const std::size_t row = std::max<std::size_t>(std::size_t(n_channels), 1);
  const auto total = std::size_t(header.n_values());
  std::vector<float> piece(std::max<std::size_t>((std::size_t{1} << 18) / row, 1) * row);
  for (std::size_t done = 0; done < total;) {
    std::size_t n = std::min(piece.size(), total - done);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t value = done + i;
      piece[i] = float(value / row % 1000) * 0.001f + float(value % row);
    }
    output.write_rows({piece.data(), n});
    done += n;
  }
  output.commit();
}

}  // namespace

int main(int argc, char** argv) {
  std::int32_t n_channels = argc >= 4 ? count_argument(argv[2]) : -1;
  std::int32_t n_points = argc >= 4 ? count_argument(argv[3]) : -1;
  if (argc < 4 || argc > 5 || n_channels < 0 || n_points < 0) {
    std::fprintf(stderr, "Usage: %s PATH N_CHANNELS N_POINTS [NAME_PREFIX]\n",
                 argc > 0 ? argv[0] : "make-recording");
    return 2;
  }
  std::string prefix = argc == 5 ? argv[4] : "ch";
  if (!chanlog::is_valid_token(prefix + "0")) {
    std::fprintf(stderr, "%s: a name prefix holds no whitespace\n", argv[0]);
    return 2;
  }
  chanlog::fail_fast("make-recording",
                     [&] { write_recording(argv[1], n_channels, n_points, prefix); });
  return 0;
}
