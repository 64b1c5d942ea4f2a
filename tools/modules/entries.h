// The entry points of the program's modules, which program/module_loader.h loads by name: each
// module defines its own, and the program calls them through CHANLOG_MODULE_CALL, which checks
// the arguments against these declarations.
//   chanlog-edf       EDF and BDF, through EDFlib (formats/edf_format.cpp, edf_info.cpp)
//   chanlog-hdf5      HDF5, through libhdf5 (formats/hdf5_format.cpp)
//   chanlog-sound     sound files, through libsndfile (formats/sound_format.cpp)
//   chanlog-pictures  plot and spectrogram, through cairo, libpng and kissfft
//   chanlog-view      the viewer's web server, through cpp-httplib (view/)
#pragma once

#include <string>

namespace chanlog::cli {
class context;
struct export_job;
struct import_job;
struct edf_choices;
struct edf_description;
struct hdf5_choices;
struct plot_options;
struct spectrogram_options;
struct view_options;
}  // namespace chanlog::cli

extern "C" {
void chanlog_edf_export(const chanlog::cli::edf_choices& choices, chanlog::cli::export_job& job);
void chanlog_edf_import(const chanlog::cli::edf_choices& choices, chanlog::cli::import_job& job);
void chanlog_edf_describe(const std::string& path, chanlog::cli::edf_description& into);
void chanlog_hdf5_export(const chanlog::cli::hdf5_choices& choices, chanlog::cli::export_job& job);
void chanlog_hdf5_import(const chanlog::cli::hdf5_choices& choices, chanlog::cli::import_job& job);
void chanlog_sound_export(chanlog::cli::export_job& job);
void chanlog_sound_import(chanlog::cli::import_job& job);
void chanlog_plot(const chanlog::cli::plot_options& options, chanlog::cli::context& shared);
void chanlog_spectrogram(const chanlog::cli::spectrogram_options& options,
                         chanlog::cli::context& shared);
void chanlog_view(const chanlog::cli::view_options& options);
}
