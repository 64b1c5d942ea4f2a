/*
 * Returns the CHANLOG_VERSION text that was compiled into the library.
 */
#include "chanlog/version.h"

namespace chanlog {

const char* version() noexcept {
  return CHANLOG_VERSION;
}

}  // namespace chanlog
