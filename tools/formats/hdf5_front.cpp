// What the program knows of HDF5 without libhdf5: its names, its first bytes, and the options,
// whose choices the chanlog-hdf5 module (hdf5_format.cpp) is handed with the work.
#include "formats/hdf5_file.h"
#include "formats/hdf5_format.h"
#include "modules/entries.h"
#include "program/module_loader.h"

namespace chanlog::cli {
namespace {

class hdf5_front final : public format, hdf5_choices {
 public:
  std::vector<std::string> names() const override { return {"hdf5"}; }
  std::string description() const override {
    return "HDF5 through libhdf5: one float32 dataset (points, channels), bit for bit, with the "
           "rate, names and units";
  }
  std::string name_for_path(std::string_view path) const override {
    return path.ends_with(".hdf5") || path.ends_with(".h5") ? "hdf5" : "";
  }
  bool recognises(std::span<const std::byte> head, std::string& name) const override {
    if (!hdf5::recognises(head)) return false;
    name = "hdf5";
    return true;
  }
  std::optional<file_kind> kind_of(std::span<const std::byte> head) const override {
    if (!hdf5::recognises(head)) return std::nullopt;
    return file_kind{"an HDF5 file", {"h5", "hdf5"}};
  }
  bool writes() const override { return true; }
  bool reads() const override { return true; }
  void add_export_options(CLI::App& command) override {
    own(command.add_flag("--compress", compress_,
                         "HDF5: shuffle and deflate the samples (level 4), losslessly"));
  }
  void add_import_options(CLI::App& command) override {
    own(command.add_option("--dataset", dataset_,
                           "HDF5: the dataset of samples (default /samples)"));
    // --rate is the tables' too: one option, read by whichever format is chosen.
    if (CLI::Option* rate = command.get_option_no_throw("--rate")) rate_ = own(rate);
  }
  void export_recording(export_job& job) override {
    CHANLOG_MODULE_CALL("chanlog-hdf5", chanlog_hdf5_export, *this, job);
  }
  void import_recording(import_job& job) override {
    CHANLOG_MODULE_CALL("chanlog-hdf5", chanlog_hdf5_import, *this, job);
  }
};

}  // namespace

std::unique_ptr<format> make_hdf5_format() {
  return std::make_unique<hdf5_front>();
}

}  // namespace chanlog::cli
