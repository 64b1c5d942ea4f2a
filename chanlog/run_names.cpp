#include "chanlog/run_names.h"

#include <charconv>
#include <tuple>

#include "chanlog/api_guard.h"
#include "chanlog/run_counter.h"

namespace chanlog {

std::string next_run_name() {
  return reporting_as_error([] { return run_name(take_run_number()); });
}

std::string latest_run_name() {
  return reporting_as_error([] { return run_name(latest_run_number().value_or(0)); });
}

std::optional<std::int64_t> run_number(std::string_view name) {
  if (!name.starts_with('d')) return std::nullopt;
  name.remove_prefix(1);
  bool negative = name.starts_with('-');
  if (negative) name.remove_prefix(1);
  // from_chars takes no sign of its own here, so "d+1" and "d--1" are no run names.
  if (name.empty() || name.front() < '0' || name.front() > '9') return std::nullopt;
  std::int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), magnitude);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

bool run_order(std::string_view a, std::string_view b) {
  auto na = run_number(a), nb = run_number(b);
  // Run names (a number: !number is false) before the other names.
  return std::tuple(!na, na.value_or(0), a) < std::tuple(!nb, nb.value_or(0), b);
}

}  // namespace chanlog
