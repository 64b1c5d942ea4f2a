#include "parallel_decode.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "chanlog/sample_bytes.h"

namespace chanlog::python {
namespace {

// Beyond four, the gain is small on a machine that others share; below 16 MiB a piece, starting
// a thread costs more than it saves.
constexpr std::size_t most_threads = 4;
constexpr std::size_t least_values_a_thread = std::size_t{4} << 20;

}  // namespace

void decode_in_parallel(std::span<const std::byte> bytes, std::span<float> values) {
  if (bytes.size() != values.size() * 4) {
    decode_samples(bytes, values);  // refuses the sizes as it always does
    return;
  }
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t pieces = std::clamp(values.size() / least_values_a_thread, std::size_t{1},
                                        std::min(most_threads, cores));
  const std::size_t per_piece = (values.size() + pieces - 1) / pieces;
  auto decode_piece = [&](std::size_t piece) {
    std::size_t first = std::min(values.size(), piece * per_piece);
    std::size_t n = std::min(per_piece, values.size() - first);
    decode_samples(bytes.subspan(first * 4, n * 4), values.subspan(first, n));
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(pieces - 1);
  std::size_t started = 1;
  try {
    for (; started < pieces; ++started) helpers.emplace_back(decode_piece, started);
  } catch (const std::system_error&) {
    // No more threads to be had: this one does the rest.
  }
  for (std::size_t piece = started; piece < pieces; ++piece) decode_piece(piece);
  decode_piece(0);
}

}  // namespace chanlog::python
