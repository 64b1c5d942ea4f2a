#include "pictures/spectrogram_fft.h"

#include <bit>
#include <cmath>
#include <numbers>

namespace chanlog::cli {
namespace {

// Windows up to 4096 points: their lanes (256 KiB) then stay in a core's second-level cache.
constexpr std::size_t largest_size = std::size_t{1} << 12;

using lane_vector = float __attribute__((vector_size(4 * lane_fft::lanes)));

#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define CHANLOG_LANE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
#endif
#ifndef CHANLOG_LANE_CLONES
#define CHANLOG_LANE_CLONES
#endif

// The lanes as memory holds them: eight floats, aligned as floats, through which any float may
// be read. Functions take and return pointers to them only: a vector by value would need AVX on
// the baseline.
using lane_memory = float __attribute__((vector_size(4 * lane_fft::lanes), aligned(4), may_alias));

struct lane_tables {
  const std::size_t* reversed;
  const float *twiddle_re, *twiddle_im, *split_re, *split_im;
};

// The real transform of `size` points as a complex one of half as many (the even samples the
// real parts, the odd ones the imaginary), radix 2 in place after a bit-reversed copy, then
// split into the spectrum of the real samples.
CHANLOG_LANE_CLONES void transform(const float* input_floats, float* re_floats, float* im_floats,
                                   const lane_tables& t, std::size_t size, double* power) {
  constexpr std::size_t w = lane_fft::lanes;
  const auto* input = reinterpret_cast<const lane_memory*>(input_floats);
  auto* re = reinterpret_cast<lane_memory*>(re_floats);
  auto* im = reinterpret_cast<lane_memory*>(im_floats);
  const std::size_t half = size / 2;
  for (std::size_t j = 0; j < half; ++j) {
    re[t.reversed[j]] = input[2 * j];
    im[t.reversed[j]] = input[2 * j + 1];
  }
  for (std::size_t length = 2; length <= half; length *= 2) {
    const std::size_t middle = length / 2, step = half / length;
    for (std::size_t start = 0; start < half; start += length) {
      for (std::size_t j = 0; j < middle; ++j) {
        const float wr = t.twiddle_re[j * step], wi = t.twiddle_im[j * step];
        const std::size_t a = start + j, b = a + middle;
        lane_vector xr = re[b], xi = im[b];
        lane_vector tr = wr * xr - wi * xi, ti = wr * xi + wi * xr;
        lane_vector ur = re[a], ui = im[a];
        re[a] = ur + tr;
        im[a] = ui + ti;
        re[b] = ur - tr;
        im[b] = ui - ti;
      }
    }
  }
  // X_k = E_k + e^(-2 pi i k / size) O_k, E and O the transforms of the even and odd samples,
  // drawn out of Z_k and the conjugate of Z_(half - k).
  for (std::size_t k = 0; k <= half; ++k) {
    const std::size_t a = k == half ? 0 : k, b = k == 0 ? 0 : half - k;
    lane_vector zr = re[a], zi = im[a], yr = re[b], yi = im[b];
    lane_vector er = (zr + yr) * 0.5f, ei = (zi - yi) * 0.5f;
    lane_vector or_ = (zi + yi) * 0.5f, oi = (yr - zr) * 0.5f;
    const float c = t.split_re[k], s = t.split_im[k];
    lane_vector xr = er + (c * or_ - s * oi), xi = ei + (c * oi + s * or_);
    for (std::size_t l = 0; l < w; ++l) {
      double r = xr[l], i = xi[l];
      power[l * (half + 1) + k] = r * r + i * i;
    }
  }
}

}  // namespace

bool lane_fft::handles(std::size_t size) {
  return size >= 4 && size <= largest_size && std::has_single_bit(size);
}

lane_fft::lane_fft(std::size_t size)
    : size_(size),
      half_(size / 2),
      input_(size * lanes),
      re_(half_ * lanes),
      im_(half_ * lanes),
      twiddle_re_(std::max<std::size_t>(half_ / 2, 1)),
      twiddle_im_(twiddle_re_.size()),
      split_re_(half_ + 1),
      split_im_(half_ + 1),
      reversed_(half_) {
  for (std::size_t m = 0; m < twiddle_re_.size(); ++m) {
    double angle = 2 * std::numbers::pi * double(m) / double(half_);
    twiddle_re_[m] = float(std::cos(angle));
    twiddle_im_[m] = float(-std::sin(angle));
  }
  for (std::size_t k = 0; k <= half_; ++k) {
    double angle = 2 * std::numbers::pi * double(k) / double(size_);
    split_re_[k] = float(std::cos(angle));
    split_im_[k] = float(-std::sin(angle));
  }
  const int bits = std::countr_zero(half_);
  for (std::size_t j = 0; j < half_; ++j) {
    std::size_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((j >> b) & 1) << (bits - 1 - b);
    reversed_[j] = r;
  }
}

void lane_fft::power(std::span<double> power) {
  lane_tables tables{reversed_.data(), twiddle_re_.data(), twiddle_im_.data(), split_re_.data(),
                     split_im_.data()};
  transform(input_.data(), re_.data(), im_.data(), tables, size_, power.data());
}

}  // namespace chanlog::cli
