// SPDX-License-Identifier: MIT
// The sample matrix of a record: an owning array of floats that is never zero-filled, since every
// entry is overwritten before use. Large arrays are asked for transparent huge pages, because the
// first touch of fresh memory, not the copy, dominates loading a big recording.
#pragma once

#include <cstddef>
#include <memory>

#include "chanlog/export.h"

namespace chanlog {

class CHANLOG_API sample_array {
 public:
  sample_array() = default;

  // An array of `count` floats with unset values. Throws std::bad_alloc when memory runs out.
  static sample_array uninitialized(std::size_t count);

  float* data() { return values_.get(); }
  const float* data() const { return values_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float& operator[](std::size_t i) { return values_.get()[i]; }
  const float& operator[](std::size_t i) const { return values_.get()[i]; }
  float* begin() { return data(); }
  float* end() { return data() + size_; }
  const float* begin() const { return data(); }
  const float* end() const { return data() + size_; }

 private:
  struct release {
    void operator()(float* values) const;
  };
  std::unique_ptr<float, release> values_;
  std::size_t size_ = 0;
};

}  // namespace chanlog
