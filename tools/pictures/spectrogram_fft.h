// Power spectra of eight windows at once, for windows whose length is a power of two: every step
// of the transform works on the same element of eight windows, one to a lane of a vector, so
// that each step is one vector instruction for all of them. kissfft transforms one window at a
// time in scalar steps; this is several times faster, and gives the same powers to rounding.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace chanlog::cli {

class lane_fft {
 public:
  static constexpr std::size_t lanes = 8;

  // Whether windows of `size` points are transformed here: powers of two from 4 points, up to
  // a size whose lanes stay in a core's cache.
  static bool handles(std::size_t size);

  explicit lane_fft(std::size_t size);

  // Where the caller puts the samples of a lane: sample i at [i * lanes]. Lanes left unfilled
  // are transformed too, their powers unused.
  float* lane_input(std::size_t lane) { return &input_[lane]; }
  // |X_k|^2 for k = 0 to size / 2 of each lane, into power[lane * (size / 2 + 1) + k].
  void power(std::span<double> power);

 private:
  std::size_t size_, half_;
  std::vector<float> input_;                    // size_ x lanes
  std::vector<float> re_, im_;                  // half_ x lanes, the complex transform
  std::vector<float> twiddle_re_, twiddle_im_;  // e^(-2 pi i m / half), m < half / 2
  std::vector<float> split_re_, split_im_;      // e^(-2 pi i k / size), k <= half
  std::vector<std::size_t> reversed_;           // bit-reversed indices of half_
};

}  // namespace chanlog::cli
