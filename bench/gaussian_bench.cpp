// Per-draw cost of gaussian_double beside the usual alternatives and beside the floor, one
// generator step turned into a double. Compare medians of repeated runs:
//   gaussian_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <random>

#include "zelkit/gaussian.h"
#include "zelkit/xoshiro256pp.h"

#ifdef GAUSSIAN_BENCH_HAVE_BOOST
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/normal_distribution.hpp>
#endif

namespace {

constexpr uint64_t kSeed = 42;

// The library's generator as a uniform random bit generator, for distributions that take one.
struct xoshiro256pp_engine {
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return zelkit::xoshiro256pp_next(state); }
  zelkit::xoshiro256pp_state state = zelkit::xoshiro256pp_seeded(kSeed);
};

void BM_StdNormalMt19937_64(benchmark::State& state) {
  std::mt19937_64 engine(kSeed);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(normal(engine));
}
BENCHMARK(BM_StdNormalMt19937_64);

#ifdef GAUSSIAN_BENCH_HAVE_BOOST
void BM_BoostZigguratMt19937_64(benchmark::State& state) {
  boost::random::mt19937_64 engine(kSeed);
  boost::random::normal_distribution<double> normal(0.0, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(normal(engine));
}
BENCHMARK(BM_BoostZigguratMt19937_64);

void BM_BoostZigguratXoshiro256pp(benchmark::State& state) {
  xoshiro256pp_engine engine;
  boost::random::normal_distribution<double> normal(0.0, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(normal(engine));
}
BENCHMARK(BM_BoostZigguratXoshiro256pp);
#endif

void BM_Xoshiro256ppToDoubleFloor(benchmark::State& state) {
  xoshiro256pp_engine engine;
  for (auto _ : state) benchmark::DoNotOptimize(static_cast<double>(engine() >> 11) * 0x1p-53);
}
BENCHMARK(BM_Xoshiro256ppToDoubleFloor);

void BM_GaussianDouble(benchmark::State& state) {
  gaussian_seed(kSeed);
  for (auto _ : state) benchmark::DoNotOptimize(gaussian_double(0.0, 1.0));
}
BENCHMARK(BM_GaussianDouble);

}  // namespace

BENCHMARK_MAIN();
