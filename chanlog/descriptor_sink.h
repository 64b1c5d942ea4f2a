// A descriptor written as it stands: standard output, or one the caller opened and keeps. Used
// by the writers where there is no file of their own to put in place.
#pragma once

#include <string>

#include "chanlog/file_system.h"
#include "chanlog/format.h"

namespace chanlog {

class descriptor_sink final : public byte_sink {
 public:
  // `failure` is the message line of a failed write.
  descriptor_sink(int fd, std::string failure, file_system& fs = system_file_system())
      : fs_(fs), fd_(fd), failure_(std::move(failure)) {}
  void write(std::span<const std::byte> bytes) override;
  std::uint64_t copy_from(int from, std::uint64_t n) override;

 private:
  file_system& fs_;
  int fd_;
  std::string failure_;
};

}  // namespace chanlog
