// decode_samples spread over a few threads for a large block. Converting into fresh memory is
// bound by the page faults of that memory, which the kernel serves in parallel, more than by the
// conversion itself: four threads load 256 MiB in under half the time of one.
#pragma once

#include <cstddef>
#include <span>

namespace chanlog::python {

// As decode_samples; throws where it would.
void decode_in_parallel(std::span<const std::byte> bytes, std::span<float> values);

}  // namespace chanlog::python
