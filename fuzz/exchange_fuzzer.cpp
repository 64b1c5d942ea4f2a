// The EDF, BDF and HDF5 readers of chanlog import on arbitrary bytes: a file is either read to its
// end, every sample of every signal, or refused with chanlog::error; anything else (a crash, a
// leak, an allocation beyond the limit, a hang) is reported by libFuzzer or the replay driver.
// The bytes go to an unnamed file in memory, which the readers are handed as the program hands
// them its descriptors. The first bytes choose the reader: HDF5's signature, else EDF and BDF;
// built with CHANLOG_FUZZ_EDF_ONLY, every input goes to the EDF and BDF reader (fuzz/README.md
// says why CI fuzzes that one only).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "chanlog/error.h"
#include "formats/edf_file.h"
#include "formats/hdf5_file.h"

namespace {

// Samples read at a time, so that memory stays at a block whatever the header claims.
constexpr std::size_t block = 4096;

void read_edf(int fd, std::uint64_t size) {
  using namespace chanlog::cli;
  edf::check_header(size, "input", [fd](std::uint64_t at, std::span<std::byte> bytes) {
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), off_t(at));
    return n < 0 ? std::size_t{0} : std::size_t(n);
  });
  edf::reader in(edf::descriptor_path(fd), "input");
  (void)in.annotations();
  // Import decodes whole records from the places the layout gives; each signal's samples must
  // lie inside its record, whatever the header says.
  const edf::header_facts facts = edf::check_header_of(fd, "input");
  if (const auto layout = in.layout(fd, facts)) {
    const int bytes = facts.bdf ? 3 : 2;
    std::vector<std::byte> record(layout->record_bytes);
    std::vector<float> values;
    long long records = std::min<long long>(in.header().datarecords_in_file, 4);
    for (long long r = 0; r < records; ++r) {
      const auto at = off_t(layout->header_bytes + std::uint64_t(r) * layout->record_bytes);
      if (::pread(fd, record.data(), record.size(), at) != ssize_t(record.size())) break;
      for (int s = 0; s < in.signals(); ++s) {
        const auto samples = std::size_t(in.signal(s).smp_in_datarecord);
        if (layout->offsets[std::size_t(s)] + samples * std::size_t(bytes) > record.size())
          std::abort();
        values.resize(samples);
        edf::decode_signal(record.data() + layout->offsets[std::size_t(s)], samples, bytes, 1.0,
                           0.0, values.data(), 1);
      }
    }
  }
  std::vector<int> samples(block);
  for (int s = 0; s < in.signals(); ++s) {
    long long left = in.signal(s).smp_in_file;
    while (left > 0) {
      std::size_t n = in.read_digital(s, samples);
      if (n == 0) std::abort();  // the header promised more, and the size was checked
      left -= (long long)n;
    }
  }
}

void read_hdf5(int fd) {
  using namespace chanlog::cli;
  hdf5::reader in(fd, "input", "/samples", 100.0f);
  std::size_t width = in.header().channels.size();
  if (width == 0) return;
  std::vector<float> rows(std::max(block / width, std::size_t{1}) * width);
  std::int64_t left = in.header().n_points;
  while (left > 0) {
    std::size_t n = in.read_rows(rows);
    if (n == 0) std::abort();
    left -= std::int64_t(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < size;) {
    ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) std::abort();
    at += std::size_t(n);
  }
  try {
#ifdef CHANLOG_FUZZ_EDF_ONLY
    if (false)
#else
    if (chanlog::cli::hdf5::recognises(std::as_bytes(std::span(data, size))))
#endif
      read_hdf5(fd);
    else
      read_edf(fd, size);
  } catch (const chanlog::error&) {
    // refused, as a bad file must be
  }
  ::close(fd);
  return 0;
}
