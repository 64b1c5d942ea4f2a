// Power spectra of windows of real samples, by kissfft (Debian's libkissfft-dev), which owns the
// transform's tables; this class owns kissfft's handle.
#pragma once

#include <kiss_fftr.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace chanlog::cli {

class real_fft {
 public:
  // Transforms of `size` samples, an even number. Throws chanlog::error when kissfft refuses.
  explicit real_fft(std::size_t size);

  std::size_t size() const { return size_; }
  // |X_k|^2 for k = 0 to size / 2 of the `size` values in `samples`, into `power`: squared in
  // double, so that no spectrum of floats overflows or loses its small bins there.
  void power(std::span<const float> samples, std::span<double> power);

 private:
  struct config_release {
    void operator()(kiss_fftr_state* config) const { kiss_fftr_free(config); }
  };

  std::size_t size_;
  std::unique_ptr<kiss_fftr_state, config_release> config_;
  std::vector<kiss_fft_cpx> spectrum_;
};

}  // namespace chanlog::cli
