// The C interface: each function runs the C++ API and turns what it throws into a status code
// and the calling thread's last error.
#include "chanlog/chanlog_c.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "chanlog/data_reader.h"
#include "chanlog/data_writer.h"
#include "chanlog/error_kinds.h"
#include "chanlog/run_names.h"
#include "chanlog/version.h"

// What a C caller holds as an opaque pointer. The open functions allocate it and
// chanlog_reader_close frees it, together with the reader inside.
struct chanlog_reader {
  chanlog::data_reader reader;
};

struct chanlog_writer {
  chanlog::data_writer writer;
};

namespace {

// The message and errno of the latest failure. Successful calls don't clear them, so they mean
// something only after a call that reported failure.
struct last_failure {
  std::string message;
  int error_number = 0;
};

// Each thread gets its own copy, made at its first use here, so failures in one thread never
// overwrite what another is about to read.
last_failure& last() {
  thread_local last_failure failure;
  return failure;
}

// Records the failure and hands back `status`, so that callers can fail in one return statement.
// It also runs inside guarded's handlers and outside any try block, where an exception would
// escape into C; that is why running out of memory while copying the message is swallowed.
int fail(int status, const char* message, int error_number = 0) {
  try {
    last().message = message;
  } catch (...) {
    last().message.clear();  // no room even for the message: the status says it all
  }
  last().error_number = error_number;
  return status;
}

// Runs `operation`, which returns a count or CHANLOG_OK; nothing thrown gets through to C.
template <class Operation>
auto guarded(Operation&& operation) -> decltype(operation()) {
  // The order of the handlers matters: std::bad_alloc derives from std::exception, so below that
  // handler it would be reported as an invalid argument. The result has the operation's own type,
  // so for the reading functions the int status is widened to int64_t.
  try {
    return operation();
  } catch (const chanlog::error& failure) {
    return fail(chanlog::status_of(failure.kind()), failure.what(), failure.error_number());
  } catch (const std::bad_alloc&) {
    return fail(CHANLOG_ERROR_OUT_OF_MEMORY, "Out of memory.");
  } catch (const std::exception& failure) {
    return fail(CHANLOG_ERROR_INVALID_ARGUMENT, failure.what());
  } catch (...) {
    return fail(CHANLOG_ERROR_INVALID_ARGUMENT, "Unexpected failure.");
  }
}

int null_argument() {
  return fail(CHANLOG_ERROR_INVALID_ARGUMENT, "A required argument is NULL.", EINVAL);
}

// Room for the longest run name, d-2147483648, and its NUL.
constexpr size_t run_name_bytes = 13;

// Checked before the name is taken: a number handed out to a buffer too small would be lost.
int check_name_buffer(const char* buffer, size_t size) {
  if (!buffer) return null_argument();
  if (size < run_name_bytes)
    return fail(CHANLOG_ERROR_INVALID_ARGUMENT, "A run name needs room for 13 bytes.", ERANGE);
  return CHANLOG_OK;
}

int copy_name(const std::string& name, char* buffer) {
  // The NUL is copied with the name. The buffer's size isn't known here, so check_name_buffer must
  // have passed first.
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return CHANLOG_OK;
}

// The bounds check behind both channel accessors: with 3 channels, 0 to 2 are valid, and -1, 3 or
// a NULL reader give nullptr. The result points into the reader's own header, so it must not be
// used after the reader is closed.
const chanlog::channel* channel_at(const chanlog_reader* reader, int32_t index) {
  if (!reader || index < 0 || index >= reader->reader.header().n_channels()) return nullptr;
  return &reader->reader.header().channels[std::size_t(index)];
}

}  // namespace

extern "C" {

// The text belongs to the calling thread's stored failure and is empty before the first one. A
// later failure on the same thread can overwrite or move it, so a caller that wants to keep it
// must copy it.
const char* chanlog_last_error(void) {
  return last().message.c_str();
}

// Zero when the failure carried no system error number, as when memory ran out.
int chanlog_last_errno(void) {
  return last().error_number;
}

const char* chanlog_version(void) {
  return chanlog::version();
}

// `*reader` is assigned only once the open has succeeded; on failure it keeps its old value, so
// callers must go by the status. release() passes ownership to the caller, who ends it with
// chanlog_reader_close.
int chanlog_reader_open(const char* path, chanlog_reader** reader) {
  if (!path || !reader) return null_argument();
  return guarded([&] {
    *reader = std::make_unique<chanlog_reader>(chanlog_reader{chanlog::data_reader::open(path)})
                  .release();
    return int{CHANLOG_OK};
  });
}

int chanlog_reader_open_fd(int fd, const char* name, chanlog_reader** reader) {
  if (!name || !reader) return null_argument();
  return guarded([&] {
    *reader = std::make_unique<chanlog_reader>(
                  chanlog_reader{chanlog::data_reader::from_descriptor(fd, name)})
                  .release();
    return int{CHANLOG_OK};
  });
}

int chanlog_reader_open_memory(const void* bytes, size_t size, const char* name,
                               chanlog_reader** reader) {
  // NULL bytes are accepted with size 0, which makes an empty span.
  if ((!bytes && size > 0) || !name || !reader) return null_argument();
  return guarded([&] {
    std::span<const std::byte> memory(static_cast<const std::byte*>(bytes), size);
    *reader = std::make_unique<chanlog_reader>(
                  chanlog_reader{chanlog::data_reader::from_memory(memory, name)})
                  .release();
    return int{CHANLOG_OK};
  });
}

// The unique_ptr deletes the handle as it goes out of scope, and NULL is accepted. Channel names
// and units obtained from this reader dangle afterwards.
void chanlog_reader_close(chanlog_reader* reader) {
  std::unique_ptr<chanlog_reader> owned(reader);
}

// This and the other plain getters answer 0 for a NULL reader without recording a failure, so
// chanlog_last_error says nothing about it.
int32_t chanlog_reader_n_points(const chanlog_reader* reader) {
  return reader ? reader->reader.header().n_points : 0;
}

int32_t chanlog_reader_n_channels(const chanlog_reader* reader) {
  return reader ? reader->reader.header().n_channels() : 0;
}

float chanlog_reader_frequency(const chanlog_reader* reader) {
  return reader ? reader->reader.header().frequency : 0.0f;
}

const char* chanlog_reader_channel_name(const chanlog_reader* reader, int32_t index) {
  const chanlog::channel* c = channel_at(reader, index);
  return c ? c->name.c_str() : nullptr;
}

const char* chanlog_reader_channel_unit(const chanlog_reader* reader, int32_t index) {
  const chanlog::channel* c = channel_at(reader, index);
  return c ? c->unit.c_str() : nullptr;
}

int32_t chanlog_reader_rows_left(const chanlog_reader* reader) {
  return reader ? reader->reader.rows_left() : 0;
}

int64_t chanlog_reader_read_rows(chanlog_reader* reader, float* values, size_t max_rows) {
  if (!reader || (!values && max_rows > 0)) return null_argument();
  return guarded([&] {
    std::size_t width = reader->reader.header().channels.size();
    // Keeps max_rows * width from wrapping round to a small span. With 64-bit sizes and 4 channels
    // the limit is 2^62 - 1 rows; 2^62 rows would multiply to 0. A width of 0 is tested first
    // because it can't be divided by, and its product is 0 anyway.
    if (width > 0 && max_rows > SIZE_MAX / width)
      return int64_t{fail(CHANLOG_ERROR_INVALID_ARGUMENT, "Too many rows asked for.", EINVAL)};
    return int64_t(reader->reader.read_rows(std::span(values, max_rows * width)));
  });
}

int64_t chanlog_reader_read_raw(chanlog_reader* reader, void* bytes, size_t size) {
  if (!reader || (!bytes && size > 0)) return null_argument();
  return guarded([&] {
    return int64_t(reader->reader.read_raw(std::span(static_cast<std::byte*>(bytes), size)));
  });
}

int64_t chanlog_reader_skip_rows(chanlog_reader* reader, int64_t rows) {
  if (!reader) return null_argument();
  return guarded([&] { return int64_t{reader->reader.skip_rows(rows)}; });
}

int chanlog_writer_create(const char* path, int32_t n_channels, int32_t n_points, float frequency,
                          const char* const* names, const char* const* units, int mode,
                          chanlog_writer** writer) {
  // The name and unit arrays may be NULL when there are no channels, since the loop below never
  // looks at them then.
  if (!path || !writer || (n_channels > 0 && (!names || !units))) return null_argument();
  // `mode` is one choice plus an optional flag. With the flag masked off, what remains must equal
  // one of the two choices exactly, so an unknown bit is refused rather than ignored.
  const int existing = mode & ~CHANLOG_ROUND_RATE;
  if (existing != CHANLOG_REPLACE && existing != CHANLOG_CREATE_NEW)
    return fail(CHANLOG_ERROR_INVALID_ARGUMENT, "Unknown mode for a writer.", EINVAL);
  // Has to come before the reserve below, where a count of -1 converted to size_t would become the
  // largest possible size.
  if (n_channels < 0 || n_points < 0)
    return fail(CHANLOG_ERROR_INVALID_ARGUMENT, "Negative counts for a writer.", EINVAL);
  return guarded([&] {
    chanlog::recording_header header{.n_points = n_points, .frequency = frequency, .channels = {}};
    header.channels.reserve(std::size_t(n_channels));
    for (int32_t i = 0; i < n_channels; ++i) {
      // A std::string can't be made from NULL. This return leaves only the lambda, before create
      // is called, so no output has been started.
      if (!names[i] || !units[i]) return null_argument();
      header.channels.push_back({names[i], units[i]});
    }
    chanlog::write_options options;
    // CHANLOG_REPLACE needs no branch because it leaves the default mode in place.
    if (existing == CHANLOG_CREATE_NEW) options.mode = chanlog::write_mode::create_new;
    if (mode & CHANLOG_ROUND_RATE) options.rate = chanlog::rate_check::rounded;
    *writer = std::make_unique<chanlog_writer>(
                  chanlog_writer{chanlog::data_writer::create(path, header, options)})
                  .release();
    return int{CHANLOG_OK};
  });
}

int chanlog_writer_write_rows(chanlog_writer* writer, const float* values, size_t n_rows) {
  if (!writer || (!values && n_rows > 0)) return null_argument();
  return guarded([&] {
    std::size_t width = writer->writer.header().channels.size();
    // The same overflow guard as for reading: a wrapped product would pass on fewer values than
    // the caller asked to write.
    if (width > 0 && n_rows > SIZE_MAX / width)
      return fail(CHANLOG_ERROR_INVALID_ARGUMENT, "Too many rows for the recording.", EINVAL);
    writer->writer.write_rows(std::span(values, n_rows * width));
    return int{CHANLOG_OK};
  });
}

int chanlog_writer_write_raw(chanlog_writer* writer, const void* bytes, size_t size) {
  if (!writer || (!bytes && size > 0)) return null_argument();
  return guarded([&] {
    writer->writer.write_raw(std::span(static_cast<const std::byte*>(bytes), size));
    return int{CHANLOG_OK};
  });
}

// The handle stays allocated whether this succeeds or fails, so chanlog_writer_close must still
// follow.
int chanlog_writer_commit(chanlog_writer* writer) {
  if (!writer) return null_argument();
  return guarded([&] {
    writer->writer.commit();
    return int{CHANLOG_OK};
  });
}

// Frees the handle; NULL is accepted. Closing without a successful commit abandons the recording
// and never commits it implicitly.
void chanlog_writer_close(chanlog_writer* writer) {
  std::unique_ptr<chanlog_writer> owned(writer);
}

int chanlog_next_run_name(char* name, size_t size) {
  if (int status = check_name_buffer(name, size)) return status;
  // The name is copied only after it was obtained, so a failure leaves the caller's buffer
  // untouched.
  return guarded([&] { return copy_name(chanlog::next_run_name(), name); });
}

int chanlog_latest_run_name(char* name, size_t size) {
  if (int status = check_name_buffer(name, size)) return status;
  return guarded([&] { return copy_name(chanlog::latest_run_name(), name); });
}

}  // extern "C"
