/*
 * Provides the one shared file_system that makes the real calls.
 */
#include "chanlog/file_system.h"

namespace chanlog {

file_system& system_file_system() {
  static file_system real;  // stateless
  return real;
}

}  // namespace chanlog
