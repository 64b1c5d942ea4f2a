/*
 * Writes bytes out in full, or has the kernel copy them from another file, both at the
 * descriptor's current position.
 */
#include "chanlog/descriptor_sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "chanlog/error.h"

namespace chanlog {

void descriptor_sink::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = fs_.write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno; ENOSPC stands in, and throwing keeps the loop from
    // spinning.
    if (n <= 0) throw error(failure_, error_kind::system, n < 0 ? errno : ENOSPC);
    bytes = bytes.subspan(std::size_t(n));
  }
}

std::uint64_t descriptor_sink::copy_from(int from, std::uint64_t n) {
  for (;;) {
    // Asks for at most 1 GiB, so copying 3 GiB takes the caller several calls.
    ssize_t copied =
        fs_.copy_file_range(from, fd_, std::size_t(std::min<std::uint64_t>(n, 1 << 30)));
    if (copied >= 0) return std::uint64_t(copied);
    if (errno != EINTR) return 0;  // a pipe or terminal, say: written instead
  }
}

}  // namespace chanlog
