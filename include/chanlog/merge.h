// SPDX-License-Identifier: MIT
// Joining two recordings of equal length and rate channel-wise into the next run file, as
// merge-chanlog does: every channel of the first, then every channel of the second, point for
// point, the sample bytes copied unchanged. Both inputs are read up to the end of their sample
// blocks before the run number is taken (a pipe's block is copied to a temporary file for that),
// so that a broken input uses up no number; rates and lengths are compared after it, so that a
// mismatch does. The merged file is written complete or not at all, and never over a file other
// than one of the inputs.
#pragma once

#include <functional>
#include <string>

#include "chanlog/data_reader.h"
#include "chanlog/error.h"
#include "chanlog/export.h"
#include "chanlog/recording_header.h"

namespace chanlog {

struct merge_options {
  // Receives "Reading: <path>" before each input, then the input's listing.
  listing_callback listing = {};
  // Called once both inputs have been read and checked, before the run number is taken, so
  // that a caller who buffers the listing can flush it there and fail without using a number.
  std::function<void()> before_naming = {};
  // "-" names standard input; when off, "-" is a file of that name.
  bool dash_is_standard_input = false;
  // Where the rates or lengths differ (found once the run number is taken), makes the failure's
  // message line from what each input's header says (its channels left out), in place of
  // merge-chanlog's "Frequency mismatch: 500 250" or "n_points mismatch: 100 99".
  std::function<std::string(const recording_header& first, const recording_header& second)>
      mismatch_line = {};
};

// Merges `first` and `second` into a new data file named by the run counter and returns its
// name. Throws chanlog::error with merge-chanlog's messages ("Frequency mismatch: 500 250",
// "n_points mismatch: 100 99", "Run file d00042 already exists.", the reader's and writer's),
// having written no data file.
CHANLOG_API std::string merge_into_next_run(const std::string& first, const std::string& second,
                                            const merge_options& options = {});

}  // namespace chanlog
