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

constexpr uint64_t bench_seed = 42;

// The library's generator as a uniform random bit generator, for distributions that take one.
struct xoshiro256pp_engine {
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return zelkit::xoshiro256pp_next(state); }
  zelkit::xoshiro256pp_state state = zelkit::xoshiro256pp_seeded(bench_seed);
};

void bench_std_normal_mt19937_64(benchmark::State& state) {
  std::mt19937_64 engine(bench_seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(normal(engine));
}
BENCHMARK(bench_std_normal_mt19937_64);

#ifdef GAUSSIAN_BENCH_HAVE_BOOST
void bench_boost_ziggurat_mt19937_64(benchmark::State& state) {
  boost::random::mt19937_64 engine(bench_seed);
  boost::random::normal_distribution<double> normal(0.0, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(normal(engine));
}
BENCHMARK(bench_boost_ziggurat_mt19937_64);

void bench_boost_ziggurat_xoshiro256pp(benchmark::State& state) {
  xoshiro256pp_engine engine;
  boost::random::normal_distribution<double> normal(0.0, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(normal(engine));
}
BENCHMARK(bench_boost_ziggurat_xoshiro256pp);
#endif

void bench_xoshiro256pp_to_double_floor(benchmark::State& state) {
  xoshiro256pp_engine engine;
  for (auto _ : state) benchmark::DoNotOptimize(static_cast<double>(engine() >> 11) * 0x1p-53);
}
BENCHMARK(bench_xoshiro256pp_to_double_floor);

void bench_gaussian_double(benchmark::State& state) {
  gaussian_seed(bench_seed);
  for (auto _ : state) benchmark::DoNotOptimize(gaussian_double(0.0, 1.0));
}
BENCHMARK(bench_gaussian_double);

}  // namespace

BENCHMARK_MAIN();
