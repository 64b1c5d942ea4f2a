// Reading and writing a data file of 256 MiB of samples (8 channels x 8,388,608 points), each
// beside a hand-written floor that does only what cannot be avoided, and reading a text part of
// 100,000 channels. The files live on tmpfs (/dev/shm, or CHANLOG_BENCH_DIR), so the page cache
// is warm and the program's own cost is measured, not the disk's. Compare medians and ratios:
//   data_file_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//                   --benchmark_enable_random_interleaving=true
//
// Every read goes into fresh memory, as a program that loads a recording gets it: the record (or
// the floor's buffer) is allocated and released in each iteration. Both writes end as a
// committed write must, with fsync and a rename over the previous file; on tmpfs the fsync is
// free.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/chanlog.h"
#include "chanlog/data_reader.h"

namespace {

constexpr std::int32_t kChannels = 8;
constexpr std::int32_t kPoints = 8'388'608;
constexpr std::int32_t kWideChannels = 100'000;
constexpr std::int32_t kWidePoints = 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSwapBufferBytes = std::size_t{1} << 20;

// The scratch directory and what the benchmarks share; made in main before they run.
struct files {
  std::string dir;
  std::string recording;  // 256 MiB of samples
  std::string wide;       // 100,000 channels
  std::string written;    // target of the write benchmarks
  std::string text;       // the recording's text part
  std::unique_ptr<CHANLOG_DATA> record;
};
files* shared = nullptr;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::unique_ptr<CHANLOG_DATA> make_recording(const std::string& path, std::int32_t n_channels,
                                             std::int32_t n_points) {
  auto record = malloc_chanlog_data(n_channels, n_points);
  record->filename = path;
  record->frequency = 1000;
  for (std::int32_t c = 0; c < n_channels; ++c) {
    record->names[std::size_t(c)] = "ch" + std::to_string(c);
    record->units[std::size_t(c)] = "V";
  }
  for (std::size_t i = 0; i < record->data.size(); ++i)
    record->data[i] = float(i % 1000) * 0.001f + float(i % std::size_t(n_channels));
  write_chanlog_file(*record);
  return record;
}

std::string text_part_of(const CHANLOG_DATA& record) {
  std::string text = std::to_string(record.total_n_numbers) + " " +
                     std::to_string(record.n_channels) + " " + std::to_string(record.n_points) +
                     " 1000.000000\n";
  for (std::size_t c = 0; c < record.names.size(); ++c)
    text += record.names[c] + " " + record.units[c] + "\n";
  return text + "\n\n";
}

std::int64_t sample_bytes() {
  return std::int64_t{kChannels} * kPoints * 4;
}

// The floors' own byte swap: the plain loop, whatever the compiler makes of it.
void swap_in_place(std::uint32_t* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) values[i] = __builtin_bswap32(values[i]);
}

void swap_copy(const std::uint32_t* from, std::uint32_t* to, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) to[i] = __builtin_bswap32(from[i]);
}

// Runs `operation` once untimed, then once per iteration. Memory that the process has never
// had costs the kernel extra the first time (finding and clearing huge pages), whichever code
// asks for it, and the first write makes its file where later ones replace it: the untimed run
// puts a benchmark and its floor in the same state.
template <class Operation>
void run(benchmark::State& state, Operation operation) {
  operation();
  for (auto _ : state) operation();
}

void BM_ReadRecord(benchmark::State& state) {
  const std::string& path = shared->recording;
  run(state, [&] {
    auto record = chanlog::read_record(path);
    benchmark::DoNotOptimize(record->data.data());
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

// Knows where the samples start; one read of them into fresh huge-page-advised memory, then the
// swap in place.
void BM_ReadFloor(benchmark::State& state) {
  const std::string& path = shared->recording;
  const auto offset = off_t(shared->text.size());
  const auto bytes = std::size_t(sample_bytes());
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  run(state, [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    void* memory = std::aligned_alloc(kHugePage, rounded);
    if (!memory) throw std::bad_alloc();
    (void)::madvise(memory, rounded, MADV_HUGEPAGE);
    auto* values = static_cast<std::uint32_t*>(memory);
    auto* into = static_cast<char*>(memory);
    for (std::size_t done = 0; done < bytes;) {
      ssize_t n = ::pread(fd, into + done, bytes - done, offset + off_t(done));
      if (n <= 0) fail("read " + path);
      done += std::size_t(n);
    }
    ::close(fd);
    swap_in_place(values, bytes / 4);
    benchmark::DoNotOptimize(values);
    benchmark::ClobberMemory();
    std::free(memory);
  });
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

void BM_WriteRecord(benchmark::State& state) {
  shared->record->filename = shared->written;
  run(state, [&] { write_chanlog_file(*shared->record); });
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

// A new file next to the target: the text part, then the samples swapped into a reused buffer of
// 1 MiB and written one buffer at a time; fsync and rename over the target, as the writer does.
void BM_WriteFloor(benchmark::State& state) {
  const std::string& target = shared->written;
  const std::string temporary = target + ".new";
  const std::string& text = shared->text;
  const auto* values = reinterpret_cast<const std::uint32_t*>(shared->record->data.data());
  const std::size_t count = shared->record->data.size();
  std::vector<std::uint32_t> buffer(kSwapBufferBytes / 4);
  run(state, [&] {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail("open " + temporary);
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) fail("write");
    for (std::size_t done = 0; done < count;) {
      std::size_t n = std::min(buffer.size(), count - done);
      swap_copy(values + done, buffer.data(), n);
      if (::write(fd, buffer.data(), n * 4) != ssize_t(n * 4)) fail("write");
      done += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) fail("fsync " + temporary);
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail("rename " + temporary);
  });
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

// 100,000 channels and 10 points: the text part is nearly all there is to read.
void BM_ReadWideTextPart(benchmark::State& state) {
  const std::string& path = shared->wide;
  run(state, [&] {
    auto record = chanlog::read_record(path);
    benchmark::DoNotOptimize(record->names.data());
  });
  state.SetItemsProcessed(state.iterations() * kWideChannels);
}

BENCHMARK(BM_ReadRecord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFloor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFloor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWideTextPart)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* base = std::getenv("CHANLOG_BENCH_DIR");
  std::string pattern = std::string(base && *base ? base : "/dev/shm") + "/chanlog-bench.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror(pattern.c_str());
    return 1;
  }
  files scratch;
  scratch.dir = pattern;
  scratch.recording = scratch.dir + "/recording";
  scratch.wide = scratch.dir + "/wide";
  scratch.written = scratch.dir + "/written";
  int status = 0;
  try {
    scratch.record = make_recording(scratch.recording, kChannels, kPoints);
    scratch.text = text_part_of(*scratch.record);
    // The read floor reads the samples from where this text part says they start.
    if (std::filesystem::file_size(scratch.recording) != scratch.text.size() + sample_bytes())
      throw std::runtime_error("the recording's text part is not the one expected");
    make_recording(scratch.wide, kWideChannels, kWidePoints);
    shared = &scratch;
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    status = 1;
  }
  shared = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(scratch.dir, ignored);
  benchmark::Shutdown();
  return status;
}
