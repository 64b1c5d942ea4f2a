#pragma once

#include <stdint.h>

// C linkage, so that a program built against this header links just as well against a zelkit
// library built from C.
#ifdef __cplusplus
extern "C" {
#endif

// Returns mean + sigma * z with z standard normal. Each thread draws from a stream of its own,
// which starts from the same fixed seed in every thread and every run, so runs are reproducible.
double gaussian_double(double mean, double sigma);

// Restarts the calling thread's stream from seed; other threads are not affected.
void gaussian_seed(uint64_t seed);

#ifdef __cplusplus
}
#endif
