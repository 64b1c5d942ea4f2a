// How many threads a command's work may spread over.
#pragma once

namespace chanlog::cli {

// The processors this program may run on (its affinity, as taskset sets it), at least 1.
unsigned usable_processors();

}  // namespace chanlog::cli
