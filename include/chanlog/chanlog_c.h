/* SPDX-License-Identifier: MIT */
/* chanlog for C (and ctypes, MATLAB, Julia, ...): data files read and written as streams through
 * opaque handles, and run names. No function here prints or ends the process: each returns
 * CHANLOG_OK (0) or a negative chanlog_status, and the calling thread's last error then holds the
 * message line (the same the command-line tools print) and, where a system call failed, its
 * errno. Plain C99.
 *
 *   chanlog_reader* in;
 *   if (chanlog_reader_open("d00042", &in) != CHANLOG_OK) {
 *     fprintf(stderr, "%s\n", chanlog_last_error());
 *     return 1;
 *   }
 *   float rows[4096 * 8];  // enough for 4096 rows of up to 8 channels
 *   int64_t n;
 *   while ((n = chanlog_reader_read_rows(in, rows, 4096)) > 0) use(rows, n);
 *   chanlog_reader_close(in);
 *
 * Strings are NUL-terminated bytes. Counts are those of the format: signed 32-bit, with at most
 * 2^31 - 1 values in a recording. */
#ifndef CHANLOG_CHANLOG_C_H
#define CHANLOG_CHANLOG_C_H

#include <stddef.h>
#include <stdint.h>

#include "chanlog/export.h"
#include "chanlog/version.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum chanlog_status {
  CHANLOG_OK = 0,
  CHANLOG_ERROR_BAD_FILE = -1, /* a data file or counter file whose content is refused */
  CHANLOG_ERROR_SYSTEM = -2,   /* a system call failed: see chanlog_last_errno() */
  CHANLOG_ERROR_OUT_OF_MEMORY = -3,
  CHANLOG_ERROR_INVALID_ARGUMENT = -4, /* counts, names or a call the format does not allow */
  CHANLOG_ERROR_MISMATCH = -5,         /* recordings that cannot be combined */
  CHANLOG_ERROR_EXISTS = -6            /* a file to be created new is already there */
} chanlog_status;

/* The message line of the calling thread's last failure ("" before any), valid until its next
 * call into chanlog; and the errno of the system call that failed, or 0. */
CHANLOG_API const char* chanlog_last_error(void);
CHANLOG_API int chanlog_last_errno(void);

/* The library's version, "1.0.0". */
CHANLOG_API const char* chanlog_version(void);

/* --- reading ------------------------------------------------------------------------------ */

typedef struct chanlog_reader chanlog_reader;

/* Opens a data file and reads its text part; "-" is standard input. A regular file's sample
 * block is checked to be complete here. */
CHANLOG_API int chanlog_reader_open(const char* path, chanlog_reader** reader);
/* Reads from an open descriptor from where it stands; it stays open and the caller's. */
CHANLOG_API int chanlog_reader_open_fd(int fd, const char* name, chanlog_reader** reader);
/* Reads from `size` bytes that stay unchanged while the reader is used. */
CHANLOG_API int chanlog_reader_open_memory(const void* bytes, size_t size, const char* name,
                                           chanlog_reader** reader);
/* Frees the reader; NULL is allowed. */
CHANLOG_API void chanlog_reader_close(chanlog_reader* reader);

CHANLOG_API int32_t chanlog_reader_n_points(const chanlog_reader* reader);
CHANLOG_API int32_t chanlog_reader_n_channels(const chanlog_reader* reader);
CHANLOG_API float chanlog_reader_frequency(const chanlog_reader* reader);
/* Channel `index`'s name or unit, valid while the reader is; NULL for an index out of range. */
CHANLOG_API const char* chanlog_reader_channel_name(const chanlog_reader* reader, int32_t index);
CHANLOG_API const char* chanlog_reader_channel_unit(const chanlog_reader* reader, int32_t index);
/* Rows not read yet. */
CHANLOG_API int32_t chanlog_reader_rows_left(const chanlog_reader* reader);

/* Reads up to `max_rows` whole rows (n_channels floats each) as host floats into `values`;
 * returns the number read (0 at the end of the block) or a negative chanlog_status. */
CHANLOG_API int64_t chanlog_reader_read_rows(chanlog_reader* reader, float* values,
                                             size_t max_rows);
/* Reads up to `size` bytes of the sample block as they stand in the file (big-endian binary32);
 * returns the number read or a negative chanlog_status. */
CHANLOG_API int64_t chanlog_reader_read_raw(chanlog_reader* reader, void* bytes, size_t size);
/* Passes over up to `rows` rows; returns how many or a negative chanlog_status. */
CHANLOG_API int64_t chanlog_reader_skip_rows(chanlog_reader* reader, int64_t rows);

/* --- writing ------------------------------------------------------------------------------ */

typedef struct chanlog_writer chanlog_writer;

/* How chanlog_writer_create treats an existing target. */
#define CHANLOG_REPLACE 0    /* replaced at commit */
#define CHANLOG_CREATE_NEW 1 /* refused, atomically: CHANLOG_ERROR_EXISTS */
/* Or'ed into the mode: a rate that the header's text (six decimals) would not give back as it
 * is, such as 1.5e-6, is written as that text rounds it (2e-6) instead of being refused. */
#define CHANLOG_ROUND_RATE 2

/* Starts a data file of `n_channels` channels (names[i], units[i]) and `n_points` points at
 * `frequency` samples per second, and writes its text part. The file gets its name only at
 * chanlog_writer_commit; until then the target is as it was. "-" is standard output. A rate that
 * is not finite and above 0, or that the header would not hold as it is (unless
 * CHANLOG_ROUND_RATE), is refused: CHANLOG_ERROR_INVALID_ARGUMENT. */
CHANLOG_API int chanlog_writer_create(const char* path, int32_t n_channels, int32_t n_points,
                                      float frequency, const char* const* names,
                                      const char* const* units, int mode, chanlog_writer** writer);
/* Writes `n_rows` whole rows of host floats. */
CHANLOG_API int chanlog_writer_write_rows(chanlog_writer* writer, const float* values,
                                          size_t n_rows);
/* Writes bytes of the sample block as they stand in a file, in any pieces. */
CHANLOG_API int chanlog_writer_write_raw(chanlog_writer* writer, const void* bytes, size_t size);
/* Gives the file its name, once every row has been written. */
CHANLOG_API int chanlog_writer_commit(chanlog_writer* writer);
/* Frees the writer; without a commit the target stays as it was. NULL is allowed. */
CHANLOG_API void chanlog_writer_close(chanlog_writer* writer);

/* --- run names ---------------------------------------------------------------------------- */

/* The next run name ("d00042"), taken from the counter file "last_data" in the current
 * directory, which is advanced; or the most recently handed out. `name` has room for `size`
 * bytes, at least 13, which hold any run name: a smaller buffer is refused before a name is
 * taken. */
CHANLOG_API int chanlog_next_run_name(char* name, size_t size);
CHANLOG_API int chanlog_latest_run_name(char* name, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* CHANLOG_CHANLOG_C_H */
