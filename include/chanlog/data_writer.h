// SPDX-License-Identifier: MIT
// Writing data files as streams: the text part first, then the sample block in pieces, as host
// floats or as big-endian bytes, then commit(). A file is written complete or not at all: the
// bytes go to a temporary file beside the target, which is synced and given the target's name
// only by commit(); a writer destroyed without a commit (after a failure, say) leaves the target
// as it was. A replaced file keeps its permission bits (and owner, where allowed) but is a new
// file: other hard links to the old one keep the old content, ACLs and extended attributes are
// not carried over. A target that is not a regular file (a device, a FIFO, a pipe) is written
// directly; a path that reaches an open descriptor of this process (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N, or a link to one) writes to that descriptor where it stands, as "-" writes
// standard output, and leaves it open. Where unnamed temporary files are not available, the
// temporary is named
// ".chanlog-<pid>-<hex>-<n>.tmp"; a process killed while writing leaves it behind.
//
//   chanlog::recording_header header{.n_points = 100, .frequency = 500,
//                                    .channels = {{"x", "m"}, {"force", "N"}}};
//   auto out = chanlog::data_writer::create("d00042", header);
//   out.write_rows(rows);  // 100 x 2 floats, in pieces of whole rows
//   out.commit();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chanlog/data_reader.h"
#include "chanlog/error.h"
#include "chanlog/export.h"
#include "chanlog/large_files.h"

namespace chanlog {

enum class write_mode {
  replace,     // an existing target is replaced at commit
  create_new,  // an existing target is refused, at once and again at commit, atomically: a file
               // that appears under the name meanwhile is never replaced (error_kind::exists)
};

// What a writer makes of the rate it is given. The header holds the rate as text with six
// decimals, so 1e-7 would read back as 0 and 1.5e-6 as 2e-6.
enum class rate_check {
  exact,    // finite, above 0 and given back by the header's text as it is, or refused
  rounded,  // finite and above 0, written as the header's text rounds it; refused where that
            // rounds it to 0
  none,     // any rate, written as the header's text rounds it: for one read from a data file
};

struct write_options {
  write_mode mode = write_mode::replace;
  // "-" names standard output, written directly; when off, "-" is a file of that name.
  bool dash_is_standard_output = true;
  rate_check rate = rate_check::exact;
};

// Throws "Can't write a recording of <n> channels and <m> points to <path>" unless a data file
// holds that many: counts that are not negative, with at most 2^31 - 1 values. For callers whose
// counts come in wider types than a header's.
CHANLOG_API void check_recording_size(std::int64_t n_channels, std::int64_t n_points,
                                      const std::string& path);

// The rate that a data file's header holds for `rate`: what its text reads back as.
CHANLOG_API float header_rate(float rate);
// header_rate(rate), where `check` lets a writer write it. Otherwise throws chanlog::error
// (invalid_argument) as the writers do: "Can't write a rate of R samples/second to NAME: a rate
// is finite and above 0" or "...: its header would hold H".
CHANLOG_API float checked_rate(float rate, rate_check check, const std::string& name);

// Whether `token` can stand as a channel name or unit: 1 to 999 bytes without whitespace.
CHANLOG_API bool is_valid_token(std::string_view token);

class CHANLOG_API data_writer {
 public:
  // Starts the data file at `path` and writes its text part. Throws "Couldn't open <path> file
  // for write.", "File <path> already exists." (create_new), "Bad channel name or unit for
  // <path>", a rate that options.rate refuses (checked_rate), or, for counts whose product leaves
  // the signed 32-bit range, "Can't write a recording of <n> channels and <m> points to <path>".
  static data_writer create(const std::string& path, const recording_header& header,
                            const write_options& options = {});
  // Writes to `fd`, which stays open and the caller's; commit() writes nothing more. Of the
  // options only the rate's check counts.
  static data_writer to_descriptor(int fd, const std::string& name, const recording_header& header,
                                   const write_options& options = {});
  // Fills `bytes` with the whole file at commit(); until then it is left as it was.
  static data_writer to_memory(std::vector<std::byte>& bytes, const recording_header& header,
                               const write_options& options = {});

  data_writer(data_writer&&) noexcept;
  data_writer& operator=(data_writer&&) noexcept;
  ~data_writer();

  // What the file's text part says: the rate as the header holds it (header_rate).
  const recording_header& header() const;
  // Rows not written yet.
  std::int32_t rows_left() const;

  // Whole rows as host floats: values.size() is a multiple of the channel count.
  void write_rows(std::span<const float> values);
  // Bytes of the sample block as they stand in a file, in any pieces.
  void write_raw(std::span<const std::byte> bytes);
  // Copies `rows` rows from `from` unchanged, by the kernel (copy_file_range) where both are
  // regular files.
  void copy_rows(data_reader& from, std::int64_t rows);
  // Gives the file its name, once every row has been written. Throws "Couldn't write <path>
  // file." when the data could not be made durable, and then nothing was put in place.
  void commit();

  struct impl;

 private:
  explicit data_writer(std::unique_ptr<impl> state);
  friend struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace chanlog
