/*
 * Counts the CPUs in the calling thread's affinity mask.
 */
#include "program/processors.h"

#include <sched.h>

#include <algorithm>

namespace chanlog::cli {

unsigned usable_processors() {
  cpu_set_t set;
  // Fails, for one, where the kernel's mask is larger than cpu_set_t.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(CPU_COUNT(&set), 1));
}

}  // namespace chanlog::cli
