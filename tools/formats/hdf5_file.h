// HDF5 through libhdf5, below the format that chanlog export and import see. The layout:
//
//   /samples   float32 (little-endian), shaped (points, channels), chunked by rows, optionally
//              shuffled and deflated; attributes "rate" (float32, samples per second), "names"
//              and "units" (arrays of UTF-8 strings)
//   /channel   the names as a dataset of UTF-8 strings, the dimension scale of samples' second
//              dimension, so that xarray (through h5netcdf) takes it as the channels' coordinate
//   /unit      the units as a dataset of UTF-8 strings, along the same dimension
//
// Import reads that layout from any writer: a float or integer dataset of one or two dimensions
// (one channel, or (points, channels)), its rate from the "rate" attribute or --rate, its names
// and units from the attributes or the datasets, else ch0, ch1, ... with unit 1. libhdf5 reads
// and writes through a descriptor the program has, by a file driver of the program's own, so that
// files are still written complete or not at all and what came through a pipe is read. Failures are
// thrown as chanlog::error with the innermost line of libhdf5's error stack, which is never
// printed.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "chanlog/recording_header.h"

namespace chanlog::cli::hdf5 {

// The first bytes of every HDF5 file (at offset 0; a user block puts it at 512, 1024, ...).
inline constexpr std::string_view signature{"\x89HDF\r\n\x1a\n", 8};

inline bool recognises(std::span<const std::byte> head) {
  return head.size() >= signature.size() &&
         std::memcmp(head.data(), signature.data(), signature.size()) == 0;
}

// An identifier of libhdf5's, closed with the object.
class id {
 public:
  id() = default;
  explicit id(hid_t value, herr_t (*close)(hid_t)) : value_(value), close_(close) {}
  id(id&& other) noexcept : value_(other.value_), close_(other.close_) { other.value_ = -1; }
  id& operator=(id&& other) noexcept;
  ~id();
  hid_t get() const { return value_; }
  hid_t release();

 private:
  hid_t value_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

class reader {
 public:
  // Opens the file at `fd` (which must read and seek; `name` is how messages name it) and its
  // dataset `dataset`. `rate` stands in for, or is checked against, the file's own. Throws
  // chanlog::error.
  reader(int fd, const std::string& name, const std::string& dataset, std::optional<float> rate);
  const recording_header& header() const { return header_; }
  // What became of the values, where they are not float32 read bit for bit ("" when they are).
  const std::string& conversion() const { return conversion_; }
  // Reads the next rows into `values` (whole rows), as host floats; returns how many rows.
  std::size_t read_rows(std::span<float> values);

 private:
  std::string name_;
  id file_, dataset_, space_;
  recording_header header_;
  std::string conversion_;
  hsize_t next_row_ = 0;
};

class writer {
 public:
  // Starts the file at `fd` (which must read, write and seek; named `name` in messages) for
  // `header`, its chunks of `chunk_rows` rows shuffled and deflated at `deflate_level` (0:
  // neither).
  writer(int fd, const std::string& name, const recording_header& header, std::size_t chunk_rows,
         int deflate_level);
  // Whole rows of host floats, in order.
  void write_rows(std::span<const float> values);
  // Finishes the file; throws when libhdf5 could not.
  void close();

 private:
  std::string name_;
  std::size_t width_;
  id file_, dataset_;
  hsize_t next_row_ = 0;
};

}  // namespace chanlog::cli::hdf5
