#include "chanlog/run_names.h"

#include "chanlog/api_guard.h"
#include "chanlog/run_counter.h"

namespace chanlog {

std::string next_run_name() {
  return reporting_as_error([] { return run_name(take_run_number()); });
}

std::string latest_run_name() {
  return reporting_as_error([] { return run_name(latest_run_number().value_or(0)); });
}

}  // namespace chanlog
