/* The range of every channel of a recording, read as a stream through the C API:
 *   channel_ranges_c FILE
 * The same as channel_ranges.cpp, for programs in C (or anything that can call C). */
#include <chanlog/chanlog_c.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

enum { rows_per_read = 4096 };

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: %s FILE\n", argv[0]);
    return 2;
  }
  chanlog_reader* input;
  if (chanlog_reader_open(argv[1], &input) != CHANLOG_OK) {
    fprintf(stderr, "%s\n", chanlog_last_error());
    return 1;
  }
  int32_t n_channels = chanlog_reader_n_channels(input);
  /* Room for at least one channel keeps the size above 0, for which malloc may return null and
     look like a failure. */
  float* rows = malloc(sizeof(float) * rows_per_read * (size_t)(n_channels > 0 ? n_channels : 1));
  float* low = malloc(sizeof(float) * (size_t)(n_channels > 0 ? n_channels : 1));
  float* high = malloc(sizeof(float) * (size_t)(n_channels > 0 ? n_channels : 1));
  if (!rows || !low || !high) {
    fprintf(stderr, "Out of memory.\n");
    return 1;
  }
  /* The range starts inside out, so the first number replaces both ends; a channel without samples
     prints as inf to -inf. */
  for (int32_t c = 0; c < n_channels; ++c) {
    low[c] = INFINITY;
    high[c] = -INFINITY;
  }
  int64_t n;
  while ((n = chanlog_reader_read_rows(input, rows, rows_per_read)) > 0) {
    for (int64_t r = 0; r < n; ++r) {
      for (int32_t c = 0; c < n_channels; ++c) {
        /* Samples lie row by row: with 3 channels, channel 1 of row 2 is rows[7]. */
        float v = rows[r * n_channels + c];
        /* A NaN fails both comparisons and leaves the range as it was. */
        if (v < low[c]) low[c] = v;
        if (v > high[c]) high[c] = v;
      }
    }
  }
  int status = 0;
  /* The loop stops on 0 at the end and on a negative count after a failure, when the ranges
     gathered so far are not printed. */
  if (n < 0) {
    fprintf(stderr, "%s\n", chanlog_last_error());
    status = 1;
  } else {
    printf("%d points at %g samples per second\n", (int)chanlog_reader_n_points(input),
           (double)chanlog_reader_frequency(input));
    for (int32_t c = 0; c < n_channels; ++c)
      printf("%s [%s]: %g to %g\n", chanlog_reader_channel_name(input, c),
             chanlog_reader_channel_unit(input, c), (double)low[c], (double)high[c]);
  }
  free(rows);
  free(low);
  free(high);
  chanlog_reader_close(input);
  return status;
}
