/*
 * Computes power spectra with tables built once in the constructor; power() overwrites `spectrum_`
 * each call, so threads can't share an object.
 */
#include "pictures/real_fft.h"

#include "chanlog/error.h"
#include "program/number_text.h"

namespace chanlog::cli {

real_fft::real_fft(std::size_t size)
    : size_(size),
      config_(size % 2 == 0 && size <= std::size_t(INT32_MAX)
                  ? kiss_fftr_alloc(int(size), 0, nullptr, nullptr)
                  : nullptr),
      spectrum_(size / 2 + 1) {
  // Null too for an odd size or one beyond int, which never reach kissfft.
  if (!config_)
    throw error("Can't make a Fourier transform of " + number_text(std::int64_t(size)) + " points.",
                error_kind::out_of_memory);
}

void real_fft::power(std::span<const float> samples, std::span<double> power) {
  kiss_fftr(config_.get(), samples.data(), spectrum_.data());
  // size / 2 + 1 bins, 513 for 1024 samples: `power` needs that room.
  for (std::size_t k = 0; k < spectrum_.size(); ++k) {
    double r = spectrum_[k].r, i = spectrum_[k].i;
    power[k] = r * r + i * i;
  }
}

}  // namespace chanlog::cli
