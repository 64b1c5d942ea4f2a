// decode_samples spread over a few threads for a large block. On one core, the byte swap (a
// scalar loop) and the page faults of the fresh array that receives the values take most of the
// time; both share out well, and four threads load 256 MiB in under half the time of one.
#pragma once

#include <cstddef>
#include <span>

namespace chanlog::python {

// As decode_samples; throws where it would.
void decode_in_parallel(std::span<const std::byte> bytes, std::span<float> values);

}  // namespace chanlog::python
