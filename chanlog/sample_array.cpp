#include "chanlog/sample_array.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace chanlog {
namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

}  // namespace

void sample_array::release::operator()(float* values) const {
  std::free(values);
}

sample_array sample_array::uninitialized(std::size_t count) {
  sample_array array;
  if (count == 0) return array;
  if (count > SIZE_MAX / sizeof(float) - huge_page_bytes) throw std::bad_alloc();
  std::size_t bytes = count * sizeof(float);
  void* memory = nullptr;
  if (bytes >= huge_page_bytes) {
    // aligned_alloc wants a multiple of the alignment; the huge-page advice needs an aligned start.
    std::size_t rounded = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
    memory = std::aligned_alloc(huge_page_bytes, rounded);
    // The advice only speeds up the first touch; a kernel without it still gives correct memory.
    if (memory) (void)madvise(memory, rounded, MADV_HUGEPAGE);
  } else {
    memory = std::malloc(bytes);
  }
  if (!memory) throw std::bad_alloc();
  array.values_.reset(static_cast<float*>(memory));
  array.size_ = count;
  return array;
}

}  // namespace chanlog
