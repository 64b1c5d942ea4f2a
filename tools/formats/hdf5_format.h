// HDF5 through libhdf5 (hdf5_file.h): one dataset of float32 samples, every value bit for bit,
// both ways.
#pragma once

#include <memory>

#include "formats/format.h"

namespace chanlog::cli {

std::unique_ptr<format> make_hdf5_format();

}  // namespace chanlog::cli
