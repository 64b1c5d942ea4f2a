#include "pictures/spectrogram_power.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <system_error>
#include <thread>

#include "chanlog/error.h"
#include "pictures/real_fft.h"

namespace chanlog::cli {
namespace {

// Samples held at once beyond the last window (16 MiB), and batches summed between two
// hand-overs to the threads: enough for every thread to have many, few enough that their sums
// stay small beside the picture.
constexpr std::size_t chunk_samples = std::size_t{1} << 22;
constexpr std::size_t max_batches = 256;
// Points of the windows a batch holds, about: each batch is summed by one thread into a row of
// partial sums, so that the cost of handing it over is small beside its transforms.
constexpr std::size_t batch_points = std::size_t{1} << 16;
constexpr unsigned max_threads = 16;

struct batch {
  std::int64_t first, end;  // windows
  int column;
};

// What every thread reads: the taper, and what turns a bin's |X|^2 into a density.
struct transform_plan {
  std::size_t window, hop;
  std::vector<float> taper;
  std::vector<double> density;
  const std::vector<bin_span>* rows;
};

#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define CHANLOG_WINDOW_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
#endif
#ifndef CHANLOG_WINDOW_CLONES
#define CHANLOG_WINDOW_CLONES
#endif

// The bits of the largest magnitude of x[0] to x[n - 1], at least 0x7f800000 where one of them
// is a NaN or infinity: told by the bits, many at a time.
CHANLOG_WINDOW_CLONES std::uint32_t largest_bits(const float* x, std::size_t n) {
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < n; ++i)
    largest = std::max(largest, std::bit_cast<std::uint32_t>(x[i]) & 0x7fffffffu);
  return largest;
}

// x scaled by `to_unit` (a power of two: exact) and tapered.
CHANLOG_WINDOW_CLONES void taper_scaled(const float* x, double to_unit, const float* taper,
                                        float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = float(double(x[i]) * to_unit) * taper[i];
}

// A thread's own transform and buffers, made once for the whole recording.
struct worker {
  explicit worker(std::size_t window) : fft(window), tapered(window), power(window / 2 + 1) {}
  real_fft fft;
  std::vector<float> tapered;
  std::vector<double> power;
};

// Sums the power of the windows of `b` into `out` (a value for each pixel row) and returns how
// many windows were summed. `held` holds the samples from window `held_first` on.
std::int64_t sum_batch(worker& w, const transform_plan& plan, const batch& b,
                       std::span<const float> held, std::int64_t held_first,
                       std::span<double> out) {
  std::fill(out.begin(), out.end(), 0.0);
  std::int64_t summed = 0;
  const std::size_t n = plan.window;
  for (std::int64_t j = b.first; j < b.end; ++j) {
    const float* x = held.data() + std::size_t(j - held_first) * plan.hop;
    // A window with a NaN or infinity in it has no spectrum.
    const std::uint32_t largest = largest_bits(x, n);
    if (largest >= 0x7f800000u) continue;
    ++summed;
    if (largest == 0) continue;  // silence adds nothing but its count
    // Brought to a magnitude near 1 by a power of two, which changes no digit: the transform in
    // float then neither overflows nor loses its small bins to underflow, whatever the scale
    // of the samples, and its power is scaled back in double.
    int exponent = 0;
    std::frexp(double(std::bit_cast<float>(largest)), &exponent);
    const double to_unit = std::ldexp(1.0, -exponent);
    taper_scaled(x, to_unit, plan.taper.data(), w.tapered.data(), n);
    w.fft.power(w.tapered, w.power);
    const double back = std::ldexp(1.0, 2 * exponent);
    const auto& rows = *plan.rows;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      double strongest = 0;
      for (std::size_t k = rows[r].first; k < rows[r].end; ++k)
        strongest = std::max(strongest, w.power[k] * plan.density[k]);
      out[r] += strongest * back;
    }
  }
  return summed;
}

}  // namespace

unsigned usable_processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(CPU_COUNT(&set), 1));
}

spectrogram_power::spectrogram_power(const spectrogram_layout& layout, read_ahead& samples,
                                     progress& bar, unsigned threads)
    : windows_(layout.windows),
      columns_(int(std::min<std::int64_t>(layout.windows, layout.width))),
      rows_(int(layout.rows.size())),
      sums_(std::size_t(columns_) * std::size_t(rows_)),
      counts_(std::size_t(columns_)) {
  const std::size_t n = layout.window, hop = n / 2, bins = n / 2 + 1;
  // Periodic Hann; the power is a density, unit^2 per Hz, one-sided: every bin but the first
  // and the last stands for its mirror image too.
  transform_plan plan{n, hop, std::vector<float>(n), std::vector<double>(bins), &layout.rows};
  double taper_energy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    plan.taper[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n)));
    taper_energy += double(plan.taper[i]) * plan.taper[i];
  }
  for (std::size_t k = 0; k < bins; ++k)
    plan.density[k] = (k == 0 || 2 * k == n ? 1 : 2) / (layout.rate * taper_energy);

  threads = std::clamp(threads, 1u, max_threads);
  const auto batch_windows = std::int64_t(std::max<std::size_t>(1, batch_points / n));
  std::vector<std::unique_ptr<worker>> workers;
  std::vector<batch> batches;
  batches.reserve(max_batches);
  std::vector<double> partial(max_batches * std::size_t(rows_));
  std::vector<std::int64_t> summed(max_batches);
  std::vector<float> held;      // the samples from window held_first on
  std::vector<float> incoming;  // the samples after those, read ahead
  held.reserve(2 * chunk_samples + n);
  incoming.reserve(chunk_samples + n);
  std::int64_t held_first = 0;
  bool ended = false;
  // Appends at least `count` samples to `to` (whole blocks), fewer only at the end.
  auto read_into = [&](std::vector<float>& to, std::size_t count) {
    for (std::size_t got = 0; got < count;) {
      auto block = samples.next_values();
      if (block.empty()) {
        ended = true;
        return;
      }
      bar.advance(block.size());
      to.insert(to.end(), block.begin(), block.end());
      got += block.size();
    }
  };

  for (std::int64_t next = 0; next < windows_;) {
    // The batches of this hand-over: cut where a column ends or the fixed grid of batches
    // does, so that the same windows are summed together however the work is shared.
    batches.clear();
    std::int64_t j = next;
    while (j < windows_ && batches.size() < max_batches) {
      int c = column_of_window(j);
      std::int64_t column_end = ((std::int64_t(c) + 1) * windows_ + columns_ - 1) / columns_;
      std::int64_t end = std::min({column_end, (j / batch_windows + 1) * batch_windows, windows_});
      if (!batches.empty() && std::size_t(end - next) * hop > chunk_samples) break;
      batches.push_back({j, end, c});
      j = end;
    }
    const std::size_t needed = std::size_t(j - 1 - held_first) * hop + n;
    if (held.size() < needed) read_into(held, needed - held.size());
    if (held.size() < needed)
      throw error("The recording ended before its last window", error_kind::bad_file);
    const unsigned running = unsigned(std::min<std::size_t>(threads, batches.size()));
    while (workers.size() < running) workers.push_back(std::make_unique<worker>(n));
    std::atomic<std::size_t> next_batch{0};
    auto work = [&](worker& w) {
      for (std::size_t b;
           (b = next_batch.fetch_add(1, std::memory_order_relaxed)) < batches.size();)
        summed[b] =
            sum_batch(w, plan, batches[b], held, held_first,
                      std::span(partial).subspan(b * std::size_t(rows_), std::size_t(rows_)));
    };
    {
      std::vector<std::jthread> helpers;
      helpers.reserve(running);
      for (unsigned t = 1; t < running; ++t) {
        try {
          helpers.emplace_back(work, std::ref(*workers[t]));
        } catch (const std::system_error&) {
          break;  // fewer threads: the others take the batches
        }
      }
      // The samples of the next hand-over are read meanwhile, so that reading costs little
      // more than the slower of the two.
      if (!ended) read_into(incoming, chunk_samples);
      work(*workers[0]);
    }

    // In the order of time, whichever thread summed each batch.
    for (std::size_t b = 0; b < batches.size(); ++b) {
      double* sums = &sums_[std::size_t(batches[b].column) * std::size_t(rows_)];
      const double* from = &partial[b * std::size_t(rows_)];
      for (int r = 0; r < rows_; ++r) sums[r] += from[r];
      counts_[std::size_t(batches[b].column)] += summed[b];
    }
    held.erase(held.begin(), held.begin() + std::ptrdiff_t(std::size_t(j - held_first) * hop));
    held.insert(held.end(), incoming.begin(), incoming.end());
    incoming.clear();
    held_first = next = j;
  }
}

double spectrogram_power::mean(int column, int row) const {
  auto n = counts_[std::size_t(column)];
  if (n == 0) return NAN;
  return sums_[std::size_t(column) * std::size_t(rows_) + std::size_t(row)] / double(n);
}

}  // namespace chanlog::cli
