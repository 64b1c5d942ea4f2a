/* The C interface, compiled as C: a file written through a writer reads back through a reader,
 * from its path and from memory, and each kind of failure comes back as its status with the
 * message line, without ending the program. Run in a scratch directory (the first argument). */
#define _POSIX_C_SOURCE 200809L

#include <chanlog/chanlog_c.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Writes small recordings through the C writer and reads them back through the C reader, then
   provokes failures and compares status, message and errno. main first changes into the scratch
   directory, since each file is named by a relative path, and runs the steps in a fixed order: the
   file "example" made by the first writer is what later steps reopen and what the create-new check
   collides with. A failed check is counted and the run goes on; the count decides the exit status. */
static int failures = 0;

/* The condition is evaluated exactly once, so a call with side effects can stand inside it. The
   do-while makes the macro a single statement that is safe after an if without braces. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static const char* const names[] = {"pos", "vel"};
static const char* const units[] = {"m", "m/s"};
/* Row by row with the channels side by side: pos is 1, 0.5, 3 and vel is -2, 0.25, -0. */
static const float values[] = {1.0f, -2.0f, 0.5f, 0.25f, 3.0f, -0.0f};
/* The documented 57-byte example: what the writer must produce. */
static const char example[] =
    "6 2 3 100.000000\npos m\nvel m/s\n\n\n"
    "\x3f\x80\x00\x00\xc0\x00\x00\x00\x3f\x00\x00\x00\x3e\x80\x00\x00\x40\x40\x00\x00\x80\x00\x00"
    "\x00";

static void writes_the_example(void) {
  chanlog_writer* out = NULL;
  CHECK(chanlog_writer_create("example", 2, 3, 100.0f, names, units, CHANLOG_REPLACE, &out) ==
        CHANLOG_OK);
  CHECK(chanlog_writer_write_rows(out, values, 2) == CHANLOG_OK);
  CHECK(access("example", F_OK) != 0); /* no name before the commit */
  /* The text part takes 33 bytes and two rows of two 4-byte samples take 16, so this is the third
     row, already big-endian. It completes the three rows announced, mixing both ways of writing in
     one file. */
  CHECK(chanlog_writer_write_raw(out, example + 33 + 16, 8) == CHANLOG_OK);
  CHECK(chanlog_writer_commit(out) == CHANLOG_OK);
  chanlog_writer_close(out);
  FILE* f = fopen("example", "rb");
  /* Larger than the 57 bytes expected, so that surplus bytes in the file would show in the count. */
  char bytes[64];
  size_t n = f ? fread(bytes, 1, sizeof bytes, f) : 0;
  if (f) fclose(f);
  CHECK(n == 57 && memcmp(bytes, example, 57) == 0);
}

/* Takes over the reader and closes it, so the caller must not use the pointer afterwards. It
   expects a reader still at the first row. */
static void reads_it_back(chanlog_reader* in) {
  CHECK(chanlog_reader_n_points(in) == 3);
  CHECK(chanlog_reader_n_channels(in) == 2);
  CHECK(chanlog_reader_frequency(in) == 100.0f);
  CHECK(strcmp(chanlog_reader_channel_name(in, 1), "vel") == 0);
  CHECK(strcmp(chanlog_reader_channel_unit(in, 1), "m/s") == 0);
  CHECK(chanlog_reader_channel_name(in, 2) == NULL);
  float rows[6];
  CHECK(chanlog_reader_read_rows(in, rows, 2) == 2);
  /* The return value is the number of rows actually skipped: five are asked for, but only one of
     the three is left after the read of two. */
  CHECK(chanlog_reader_skip_rows(in, 5) == 1);
  CHECK(chanlog_reader_read_rows(in, rows + 4, 1) == 0);
  /* Only the first two rows were read; the third was skipped and its place in the array is unset.
     Comparing bytes checks the floats bit for bit. */
  CHECK(memcmp(rows, values, 4 * sizeof(float)) == 0);
  CHECK(chanlog_reader_rows_left(in) == 0);
  chanlog_reader_close(in);
}

/* Callers compiled against one release keep their numbers with the next: each status is pinned. */
static void keeps_the_status_values(void) {
  static const struct {
    int status, value;
  } pinned[] = {{CHANLOG_OK, 0},
                {CHANLOG_ERROR_BAD_FILE, -1},
                {CHANLOG_ERROR_SYSTEM, -2},
                {CHANLOG_ERROR_OUT_OF_MEMORY, -3},
                {CHANLOG_ERROR_INVALID_ARGUMENT, -4},
                {CHANLOG_ERROR_MISMATCH, -5},
                {CHANLOG_ERROR_EXISTS, -6}};
  for (size_t i = 0; i < sizeof pinned / sizeof pinned[0]; ++i)
    CHECK(pinned[i].status == pinned[i].value);
}

/* One channel: as many rows as size_t counts are floats, and no product of the two overflows. */
static void reads_rows_up_to_the_largest_count(void) {
  static const char one_channel[] =
      "3 1 3 10.000000\nx m\n\n\n\x3f\x80\x00\x00\x40\x00\x00\x00\x40\x40\x00\x00";
  chanlog_reader* in = NULL;
  /* The size leaves out the terminating NUL of the literal, which is not part of the recording. */
  CHECK(chanlog_reader_open_memory(one_channel, sizeof one_channel - 1, "one", &in) == CHANLOG_OK);
  if (!in) return;
  float rows[3] = {0};
  /* The count is only an upper limit: three rows are left, so an array of three floats is enough. */
  CHECK(chanlog_reader_read_rows(in, rows, SIZE_MAX) == 3);
  CHECK(rows[0] == 1.0f && rows[1] == 2.0f && rows[2] == 3.0f);
  CHECK(chanlog_reader_read_rows(in, rows, SIZE_MAX) == 0);
  chanlog_reader_close(in);
}

static void reports_failures(void) {
  chanlog_reader* in = NULL;
  CHECK(chanlog_reader_open("missing", &in) == CHANLOG_ERROR_SYSTEM);
  CHECK(strcmp(chanlog_last_error(), "Couldn't open missing file for read.") == 0);
  CHECK(chanlog_last_errno() == ENOENT);
  /* No system call failed: the errno of the failure before is not left standing. */
  CHECK(chanlog_reader_open_memory("2 x", 3, "bad", &in) == CHANLOG_ERROR_BAD_FILE);
  CHECK(strcmp(chanlog_last_error(), "Header error reading bad") == 0);
  CHECK(chanlog_last_errno() == 0);
  /* One byte short of the 57: the missing byte is reported on opening, before a row is asked for. */
  CHECK(chanlog_reader_open_memory(example, 56, "cut", &in) == CHANLOG_ERROR_BAD_FILE);
  CHECK(strcmp(chanlog_last_error(), "Sample block too short reading cut") == 0);
  CHECK(chanlog_last_errno() == 0);

  /* A NULL reader is refused by every call that takes one, not followed. */
  char raw[8];
  float row[2];
  CHECK(chanlog_reader_read_raw(NULL, raw, sizeof raw) == CHANLOG_ERROR_INVALID_ARGUMENT);
  CHECK(chanlog_last_errno() == EINVAL);
  CHECK(chanlog_reader_read_rows(NULL, row, 1) == CHANLOG_ERROR_INVALID_ARGUMENT);
  CHECK(chanlog_reader_skip_rows(NULL, 1) == CHANLOG_ERROR_INVALID_ARGUMENT);

  chanlog_writer* out = NULL;
  /* Depends on "example" having been committed earlier in the run. */
  CHECK(chanlog_writer_create("example", 2, 3, 100.0f, names, units, CHANLOG_CREATE_NEW, &out) ==
        CHANLOG_ERROR_EXISTS);
  /* In the header a space parts the name from its unit, as in "pos m", so a name holding a space
     is refused. */
  const char* const bad[] = {"two words", "x"};
  CHECK(chanlog_writer_create("bad", 2, 3, 100.0f, bad, units, CHANLOG_REPLACE, &out) ==
        CHANLOG_ERROR_INVALID_ARGUMENT);
  CHECK(strcmp(chanlog_last_error(), "Bad channel name or unit for bad") == 0);
  CHECK(chanlog_writer_create("short", 2, 3, 100.0f, names, units, CHANLOG_REPLACE, &out) ==
        CHANLOG_OK);
  CHECK(chanlog_writer_commit(out) == CHANLOG_ERROR_INVALID_ARGUMENT); /* rows missing */
  chanlog_writer_close(out);
  CHECK(access("short", F_OK) != 0);

  /* A rate the header's six decimals would not give back, unless rounding is asked for. */
  CHECK(chanlog_writer_create("slow", 0, 0, 1.5e-6f, NULL, NULL, CHANLOG_REPLACE, &out) ==
        CHANLOG_ERROR_INVALID_ARGUMENT);
  CHECK(strcmp(chanlog_last_error(),
               "Can't write a rate of 1.5e-06 samples/second to slow: its header would hold "
               "2e-06") == 0);
  /* Rounding does not make a rate of zero acceptable. */
  CHECK(chanlog_writer_create("slow", 0, 0, 0.0f, NULL, NULL, CHANLOG_REPLACE | CHANLOG_ROUND_RATE,
                              &out) == CHANLOG_ERROR_INVALID_ARGUMENT);
  /* Creating only a new file succeeds here, which also shows that the two refused calls left no
     "slow" behind. */
  CHECK(chanlog_writer_create("slow", 0, 0, 1.5e-6f, NULL, NULL,
                              CHANLOG_CREATE_NEW | CHANLOG_ROUND_RATE, &out) == CHANLOG_OK);
  CHECK(chanlog_writer_commit(out) == CHANLOG_OK);
  chanlog_writer_close(out);
  char text[32] = {0};
  FILE* slow = fopen("slow", "rb");
  /* 15 bytes of header line and two newlines make 17. One byte of the zeroed array is kept back so
     that the text stays terminated for strcmp. */
  CHECK(slow && fread(text, 1, sizeof text - 1, slow) == 17 && fclose(slow) == 0);
  CHECK(strcmp(text, "0 0 0 0.000002\n\n\n") == 0);
}

static void hands_out_run_names(void) {
  char name[13];
  CHECK(chanlog_latest_run_name(name, sizeof name) == CHANLOG_OK && strcmp(name, "d00000") == 0);
  CHECK(chanlog_next_run_name(name, sizeof name) == CHANLOG_OK && strcmp(name, "d00000") == 0);
  /* Six characters and the NUL need seven bytes. The refused call uses up no number: the next one
     still gets d00001. */
  CHECK(chanlog_next_run_name(name, 6) == CHANLOG_ERROR_INVALID_ARGUMENT);
  CHECK(chanlog_next_run_name(name, sizeof name) == CHANLOG_OK && strcmp(name, "d00001") == 0);
  CHECK(chanlog_latest_run_name(name, sizeof name) == CHANLOG_OK && strcmp(name, "d00001") == 0);
}

int main(int argc, char** argv) {
  /* Status 2 tells a wrong call or an unusable directory from failed checks, which give 1. */
  if (argc != 2 || chdir(argv[1]) != 0) {
    fprintf(stderr, "Usage: c_api_test SCRATCH_DIR\n");
    return 2;
  }
  CHECK(strcmp(chanlog_version(), CHANLOG_VERSION) == 0);
  keeps_the_status_values();
  writes_the_example();
  chanlog_reader* in = NULL;
  CHECK(chanlog_reader_open("example", &in) == CHANLOG_OK);
  if (in) reads_it_back(in);
  in = NULL;
  CHECK(chanlog_reader_open_memory(example, 57, "memory", &in) == CHANLOG_OK);
  if (in) reads_it_back(in);
  reads_rows_up_to_the_largest_count();
  reports_failures();
  hands_out_run_names();
  if (failures == 0) printf("c_api_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
