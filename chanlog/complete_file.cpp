/*
 * Passes each call to a single output_file kept behind a pointer, and adds a flag that refuses
 * writes and further commits once a commit has succeeded. Exceptions from creating the file go
 * through reporting_as_error.
 */
#include "chanlog/complete_file.h"

#include "chanlog/api_guard.h"
#include "chanlog/format.h"
#include "chanlog/output_file.h"

namespace chanlog {

struct complete_file::impl {
  impl(const std::string& path, output_mode mode) : file(path, system_file_system(), mode) {}
  output_file file;
  bool committed = false;
};

complete_file::complete_file(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
// Defaulted here, where impl is a complete type, as unique_ptr needs to delete it. A moved-from
// object holds no impl, so it may only be destroyed or assigned to.
complete_file::complete_file(complete_file&&) noexcept = default;
complete_file& complete_file::operator=(complete_file&&) noexcept = default;
complete_file::~complete_file() = default;

complete_file complete_file::create(const std::string& path, write_mode mode) {
  return reporting_as_error([&] {
    auto how = mode == write_mode::create_new ? output_mode::create_new : output_mode::replace;
    return complete_file(std::make_unique<impl>(path, how));
  });
}

void complete_file::write(std::span<const std::byte> bytes) {
  if (impl_->committed) out_of_order("The file was committed already.");
  impl_->file.write(bytes);
}

int complete_file::descriptor() const {
  return impl_->file.descriptor();
}

bool complete_file::is_direct() const {
  return impl_->file.is_direct();
}

void complete_file::commit() {
  if (impl_->committed) out_of_order("The file was committed already.");
  impl_->file.commit();
  // Reached only if the commit didn't throw.
  impl_->committed = true;
}

}  // namespace chanlog
