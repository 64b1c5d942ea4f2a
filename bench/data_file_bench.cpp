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
#include "chanlog/chanlog_c.h"
#include "chanlog/data_reader.h"
#include "chanlog/data_writer.h"
#include "chanlog/record.h"

namespace {

constexpr std::int32_t bench_channels = 8;
constexpr std::int32_t bench_points = 8'388'608;
constexpr std::int32_t wide_channels = 100'000;
constexpr std::int32_t wide_points = 10;
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
constexpr std::size_t swap_buffer_bytes = std::size_t{1} << 20;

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
  return std::int64_t{bench_channels} * bench_points * 4;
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

void bench_read_record(benchmark::State& state) {
  const std::string& path = shared->recording;
  run(state, [&] {
    auto record = chanlog::read_record(path);
    benchmark::DoNotOptimize(record->data.data());
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

// The streaming reader, whole rows into a reused buffer of 1 MiB: how tools read.
void bench_read_rows(benchmark::State& state) {
  const std::string& path = shared->recording;
  std::vector<float> rows(swap_buffer_bytes / 4);
  run(state, [&] {
    auto input = chanlog::data_reader::open(path);
    while (input.read_rows(rows) > 0) benchmark::DoNotOptimize(rows.data());
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

// The same through the C interface.
void bench_read_rowsC(benchmark::State& state) {
  const std::string& path = shared->recording;
  std::vector<float> rows(swap_buffer_bytes / 4);
  const std::size_t rows_per_read = rows.size() / bench_channels;
  run(state, [&] {
    chanlog_reader* input = nullptr;
    if (chanlog_reader_open(path.c_str(), &input) != CHANLOG_OK)
      throw std::runtime_error(chanlog_last_error());
    std::int64_t n;
    while ((n = chanlog_reader_read_rows(input, rows.data(), rows_per_read)) > 0)
      benchmark::DoNotOptimize(rows.data());
    chanlog_reader_close(input);
    if (n < 0) throw std::runtime_error(chanlog_last_error());
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

// Knows where the samples start; one read of them into fresh huge-page-advised memory, then the
// swap in place.
void bench_read_floor(benchmark::State& state) {
  const std::string& path = shared->recording;
  const auto offset = off_t(shared->text.size());
  const auto bytes = std::size_t(sample_bytes());
  const std::size_t rounded = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
  run(state, [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    void* memory = std::aligned_alloc(huge_page_bytes, rounded);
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

void bench_write_record(benchmark::State& state) {
  shared->record->filename = shared->written;
  run(state, [&] { chanlog::write_record(*shared->record); });
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

chanlog::recording_header header_of(const CHANLOG_DATA& record) {
  chanlog::recording_header header{
      .n_points = record.n_points, .frequency = record.frequency, .channels = {}};
  for (std::size_t c = 0; c < record.names.size(); ++c)
    header.channels.push_back({record.names[c], record.units[c]});
  return header;
}

// The streaming writer, fed whole rows 1 MiB at a time, as tools write.
void bench_write_rows(benchmark::State& state) {
  const CHANLOG_DATA& record = *shared->record;
  const auto header = header_of(record);
  const std::size_t piece = swap_buffer_bytes / 4 / bench_channels * bench_channels;
  run(state, [&] {
    auto out = chanlog::data_writer::create(shared->written, header);
    for (std::size_t done = 0; done < record.data.size(); done += piece)
      out.write_rows({record.data.data() + done, std::min(piece, record.data.size() - done)});
    out.commit();
  });
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

// The same through the C interface.
void bench_write_rowsC(benchmark::State& state) {
  const CHANLOG_DATA& record = *shared->record;
  std::vector<const char*> names, units;
  for (std::size_t c = 0; c < record.names.size(); ++c) {
    names.push_back(record.names[c].c_str());
    units.push_back(record.units[c].c_str());
  }
  const std::size_t rows_per_write = swap_buffer_bytes / 4 / bench_channels;
  run(state, [&] {
    chanlog_writer* out = nullptr;
    int status =
        chanlog_writer_create(shared->written.c_str(), record.n_channels, record.n_points,
                              record.frequency, names.data(), units.data(), CHANLOG_REPLACE, &out);
    for (std::size_t row = 0; status == CHANLOG_OK && row < std::size_t(record.n_points);
         row += rows_per_write) {
      std::size_t n = std::min(rows_per_write, std::size_t(record.n_points) - row);
      status = chanlog_writer_write_rows(out, record.data.data() + row * bench_channels, n);
    }
    if (status == CHANLOG_OK) status = chanlog_writer_commit(out);
    chanlog_writer_close(out);
    if (status != CHANLOG_OK) throw std::runtime_error(chanlog_last_error());
  });
  state.SetBytesProcessed(state.iterations() * sample_bytes());
}

// A new file next to the target: the text part, then the samples swapped into a reused buffer of
// 1 MiB and written one buffer at a time; fsync and rename over the target, as the writer does.
void bench_write_floor(benchmark::State& state) {
  const std::string& target = shared->written;
  const std::string temporary = target + ".new";
  const std::string& text = shared->text;
  const auto* values = reinterpret_cast<const std::uint32_t*>(shared->record->data.data());
  const std::size_t count = shared->record->data.size();
  std::vector<std::uint32_t> buffer(swap_buffer_bytes / 4);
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
void bench_read_wide_text_part(benchmark::State& state) {
  const std::string& path = shared->wide;
  run(state, [&] {
    auto record = chanlog::read_record(path);
    benchmark::DoNotOptimize(record->names.data());
  });
  state.SetItemsProcessed(state.iterations() * wide_channels);
}

BENCHMARK(bench_read_record)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bench_read_rows)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bench_read_rowsC)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bench_read_floor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bench_write_record)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bench_write_rows)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bench_write_rowsC)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bench_write_floor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bench_read_wide_text_part)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    scratch.record = make_recording(scratch.recording, bench_channels, bench_points);
    scratch.text = text_part_of(*scratch.record);
    // The read floor reads the samples from where this text part says they start.
    if (std::filesystem::file_size(scratch.recording) != scratch.text.size() + sample_bytes())
      throw std::runtime_error("the recording's text part is not the one expected");
    make_recording(scratch.wide, wide_channels, wide_points);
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
