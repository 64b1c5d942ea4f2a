// The public API reports every failure as chanlog::error: what the standard library throws when
// memory runs out is turned into one too, so that callers (and the C and Python bindings) have one
// type to catch.
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

#include "chanlog/error.h"

namespace chanlog {

template <class Operation>
decltype(auto) reporting_as_error(Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const std::bad_alloc&) {
    throw error::out_of_memory();
  } catch (const std::length_error&) {  // a size beyond what a container can hold
    throw error::out_of_memory();
  }
}

}  // namespace chanlog
