#include "pictures/spectrogram_power.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "chanlog/error.h"
#include "chanlog/sample_bytes.h"
#include "pictures/real_fft.h"
#include "pictures/spectrogram_fft.h"

namespace chanlog::cli {
namespace {

// Samples read for one hand-over of batches to the threads (4 MiB; as many again are read
// meanwhile), and the most batches a hand-over has: enough for every thread to have several,
// few enough that their sums stay small beside the picture.
constexpr std::size_t chunk_samples = std::size_t{1} << 20;
constexpr std::size_t max_batches = 256;
// Points of the windows a batch holds, about: each batch is summed by one thread into a row of
// partial sums, so that the cost of handing it over is small beside its transforms.
constexpr std::size_t batch_points = std::size_t{1} << 14;
constexpr unsigned max_threads = 16;
// What the threads' own buffers may take together: long windows get fewer threads.
constexpr std::size_t worker_budget = std::size_t{64} << 20;

// Threads that wait for work and run it together with the caller's, so that a recording of many
// hand-overs starts its threads once.
class thread_team {
 public:
  explicit thread_team(unsigned helpers) {
    threads_.reserve(helpers);
    for (unsigned i = 1; i <= helpers; ++i) {
      try {
        threads_.emplace_back([this, i] { serve(i); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the others take the batches
      }
    }
  }
  ~thread_team() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }
  thread_team(const thread_team&) = delete;
  thread_team& operator=(const thread_team&) = delete;

  unsigned size() const { return unsigned(threads_.size()) + 1; }

  // Runs task(0) here and task(i) on each helper, and returns once every one has ended,
  // rethrowing what task(0) threw (the helpers' tasks throw nothing).
  void run(const std::function<void(unsigned)>& task) {
    {
      std::lock_guard lock(mutex_);
      task_ = &task;
      busy_ = threads_.size();
      ++generation_;
    }
    changed_.notify_all();
    std::exception_ptr failure;
    try {
      task(0);
    } catch (...) {
      failure = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    if (failure) std::rethrow_exception(failure);
  }

 private:
  void serve(unsigned i) {
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(unsigned)>* task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        task = task_;
      }
      (*task)(i);
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_, done_;
  const std::function<void(unsigned)>* task_ = nullptr;
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last, so that they are joined before the rest goes
};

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
  // Every row shows one bin (rows as many as bins or more): then a batch sums bins, with one
  // pass a window that the compiler vectorises, and hands each row its bin's sum.
  bool one_bin_a_row;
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

// x scaled by `to_unit` (a power of two: exact) and tapered, to out[i * stride].
CHANLOG_WINDOW_CLONES void taper_scaled(const float* x, double to_unit, const float* taper,
                                        float* out, std::size_t stride, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i * stride] = float(double(x[i]) * to_unit) * taper[i];
}

// A thread's own transform and buffers, made once for the whole recording.
struct worker {
  worker(std::size_t window, bool sums_bins)
      : tapered(lane_fft::handles(window) ? 0 : window),
        power((lane_fft::handles(window) ? lane_fft::lanes : 1) * (window / 2 + 1)),
        bin_sums(sums_bins ? window / 2 + 1 : 0) {
    if (lane_fft::handles(window))
      lanes.emplace(window);
    else
      fft.emplace(window);
  }
  std::optional<lane_fft> lanes;  // eight windows at a time, or
  std::optional<real_fft> fft;    // one
  std::vector<float> tapered;     // for `fft`
  std::vector<double> power;      // of each lane's window
  std::vector<double> bin_sums;   // only where every row shows one bin
};

// Adds the power of a window, `power` before it is scaled `back`, to the rows or the bins.
void add_window(worker& w, const transform_plan& plan, std::span<const double> power, double back,
                std::span<double> out) {
  if (plan.one_bin_a_row) {
    for (std::size_t k = 0; k < power.size(); ++k)
      w.bin_sums[k] += power[k] * plan.density[k] * back;
    return;
  }
  const auto& rows = *plan.rows;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    double strongest = 0;
    for (std::size_t k = rows[r].first; k < rows[r].end; ++k)
      strongest = std::max(strongest, power[k] * plan.density[k]);
    out[r] += strongest * back;
  }
}

// Sums the power of the windows of `b` into `out` (a value for each pixel row) and returns how
// many windows were summed. `held` holds the samples from window `held_first` on. Each window
// is added in the order of time, eight at a time or one.
std::int64_t sum_batch(worker& w, const transform_plan& plan, const batch& b,
                       std::span<const float> held, std::int64_t held_first,
                       std::span<double> out) {
  std::fill(out.begin(), out.end(), 0.0);
  std::fill(w.bin_sums.begin(), w.bin_sums.end(), 0.0);
  std::int64_t summed = 0;
  const std::size_t n = plan.window, bins = n / 2 + 1;
  std::array<int, lane_fft::lanes> exponents{};
  std::size_t filled = 0;
  auto add_lanes = [&] {
    if (filled == 0) return;
    w.lanes->power(w.power);
    for (std::size_t l = 0; l < filled; ++l)
      add_window(w, plan, std::span(w.power).subspan(l * bins, bins),
                 std::ldexp(1.0, 2 * exponents[l]), out);
    filled = 0;
  };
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
    if (w.lanes) {
      taper_scaled(x, to_unit, plan.taper.data(), w.lanes->lane_input(filled), lane_fft::lanes, n);
      exponents[filled++] = exponent;
      if (filled == lane_fft::lanes) add_lanes();
    } else {
      taper_scaled(x, to_unit, plan.taper.data(), w.tapered.data(), 1, n);
      w.fft->power(w.tapered, w.power);
      add_window(w, plan, w.power, std::ldexp(1.0, 2 * exponent), out);
    }
  }
  add_lanes();
  if (plan.one_bin_a_row)
    for (std::size_t r = 0; r < plan.rows->size(); ++r) out[r] = w.bin_sums[(*plan.rows)[r].first];
  return summed;
}

}  // namespace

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
  transform_plan plan{n,
                      hop,
                      std::vector<float>(n),
                      std::vector<double>(bins),
                      &layout.rows,
                      std::all_of(layout.rows.begin(), layout.rows.end(),
                                  [](const bin_span& s) { return s.end - s.first == 1; })};
  double taper_energy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    plan.taper[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n)));
    taper_energy += double(plan.taper[i]) * plan.taper[i];
  }
  for (std::size_t k = 0; k < bins; ++k)
    plan.density[k] = (k == 0 || 2 * k == n ? 1 : 2) / (layout.rate * taper_energy);

  // A thread's buffers: the tapered window, kissfft's tables and spectrum, and the power.
  const std::size_t worker_bytes = n * (sizeof(float) + 3 * 8) + bins * sizeof(double);
  threads = std::clamp(threads, 1u, max_threads);
  threads = unsigned(std::clamp<std::size_t>(worker_budget / worker_bytes, 1, threads));
  const auto batch_windows = std::int64_t(std::max<std::size_t>(1, batch_points / n));
  thread_team team(threads - 1);
  std::vector<std::unique_ptr<worker>> workers;
  for (unsigned t = 0; t < team.size(); ++t)
    workers.push_back(std::make_unique<worker>(n, plan.one_bin_a_row));
  std::vector<batch> batches;
  batches.reserve(max_batches);
  std::vector<double> partial(max_batches * std::size_t(rows_));
  std::vector<std::int64_t> summed(max_batches);
  std::vector<float> held;      // the samples from window held_first on
  std::vector<float> incoming;  // the samples after those, read ahead
  held.reserve(2 * chunk_samples + n);
  incoming.reserve(2 * chunk_samples + n);
  std::int64_t held_first = 0;
  bool ended = false;
  // Appends at least `count` samples to `to` (whole blocks), fewer only at the end.
  auto read_into = [&](std::vector<float>& to, std::size_t count) {
    for (std::size_t got = 0; got < count;) {
      auto block = samples.next();
      if (block.empty()) {
        ended = true;
        return;
      }
      bar.advance(block.size());
      const std::size_t at = to.size();
      to.resize(at + block.size());
      decode_samples(std::as_bytes(block), std::span(to).subspan(at));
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
    // The samples from window j on stay for the next hand-over: read after room for them, so
    // that only they are copied once the threads are done with these.
    const std::size_t kept_from = std::size_t(j - held_first) * hop;
    incoming.resize(held.size() - kept_from);
    std::atomic<std::size_t> next_batch{0};
    team.run([&](unsigned t) {
      // The samples of the next hand-over are read meanwhile, so that reading costs little
      // more than the slower of the two.
      if (t == 0 && !ended) read_into(incoming, chunk_samples);
      for (std::size_t b;
           (b = next_batch.fetch_add(1, std::memory_order_relaxed)) < batches.size();)
        summed[b] =
            sum_batch(*workers[t], plan, batches[b], held, held_first,
                      std::span(partial).subspan(b * std::size_t(rows_), std::size_t(rows_)));
    });

    // In the order of time, whichever thread summed each batch.
    for (std::size_t b = 0; b < batches.size(); ++b) {
      double* sums = &sums_[std::size_t(batches[b].column) * std::size_t(rows_)];
      const double* from = &partial[b * std::size_t(rows_)];
      for (int r = 0; r < rows_; ++r) sums[r] += from[r];
      counts_[std::size_t(batches[b].column)] += summed[b];
    }
    std::copy(held.begin() + std::ptrdiff_t(kept_from), held.end(), incoming.begin());
    std::swap(held, incoming);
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
