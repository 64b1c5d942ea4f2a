// HDF5 through libhdf5 (hdf5_file.h): one dataset of float32 samples, every value bit for bit,
// both ways. The program holds the names, recognition and options (hdf5_front.cpp); the work is
// in the chanlog-hdf5 module (hdf5_format.cpp), handed what the options chose.
#pragma once

#include <memory>
#include <string>

#include "formats/format.h"

namespace chanlog::cli {

std::unique_ptr<format> make_hdf5_format();

// What the options of hdf5 chose.
struct hdf5_choices {
  bool compress_ = false;
  std::string dataset_ = "/samples";
  const CLI::Option* rate_ = nullptr;
};

}  // namespace chanlog::cli
