// Builds the viewer's summary of a recording again and again, on a given number of threads, and
// prints each build's wall time: for choosing the threads and chunks of the build.
//   view_summary_bench RECORDING SUMMARY THREADS [ROUNDS [CHUNK_BYTES]]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chanlog/error.h"
#include "view/summary.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "Usage: %s RECORDING SUMMARY THREADS [ROUNDS [CHUNK_BYTES]]\n", argv[0]);
    return 2;
  }
  const unsigned threads = unsigned(std::atoi(argv[3]));
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::uint64_t chunk =
      argc > 5 ? std::strtoull(argv[5], nullptr, 10) : chanlog::view::default_chunk_bytes;
  try {
    for (int round = 0; round < rounds; ++round) {
      ::unlink(argv[2]);
      chanlog::view::build_progress progress;
      auto start = std::chrono::steady_clock::now();
      auto r = chanlog::view::open_summarised(argv[1], argv[1], argv[2], progress, threads, chunk);
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      std::printf("%.0f ms\n", took.count());
    }
  } catch (const chanlog::error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
