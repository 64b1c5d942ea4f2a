/*
 * Looks up the name and the C status of an error kind in one table, so both come from the same row
 * and cannot disagree. A new kind needs a row here.
 */
#include "chanlog/error.h"

#include <algorithm>
#include <iterator>

#include "chanlog/chanlog_c.h"
#include "chanlog/error_kinds.h"

namespace chanlog {
namespace {

struct kind_facts {
  error_kind kind;
  const char* name;
  int status;
};

// The order matters: facts_of falls back to kinds[3], which must remain the row of
// invalid_argument. A new row belongs at the end.
constexpr kind_facts kinds[] = {
    {error_kind::bad_file, "bad_file", CHANLOG_ERROR_BAD_FILE},
    {error_kind::system, "system", CHANLOG_ERROR_SYSTEM},
    {error_kind::out_of_memory, "out_of_memory", CHANLOG_ERROR_OUT_OF_MEMORY},
    {error_kind::invalid_argument, "invalid_argument", CHANLOG_ERROR_INVALID_ARGUMENT},
    {error_kind::mismatch, "mismatch", CHANLOG_ERROR_MISMATCH},
    {error_kind::exists, "exists", CHANLOG_ERROR_EXISTS},
};

// A value outside the enumeration (cast from an integer) is told as an invalid argument.
const kind_facts& facts_of(error_kind kind) noexcept {
  auto found = std::find_if(std::begin(kinds), std::end(kinds),
                            [kind](const kind_facts& f) { return f.kind == kind; });
  return found != std::end(kinds) ? *found : kinds[3];
}

}  // namespace

const char* kind_name(error_kind kind) noexcept {
  return facts_of(kind).name;
}

int status_of(error_kind kind) noexcept {
  return facts_of(kind).status;
}

}  // namespace chanlog
