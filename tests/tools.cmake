# The chanlog program, run as it is installed: one test file a subcommand (or a few related ones).
find_package(nlohmann_json REQUIRED)
function(chanlog_tool_test name)
  chanlog_add_test(${name} SOURCES ${name}.cpp ${ARGN}
                   LIBS test_support nlohmann_json::nlohmann_json)
  target_compile_definitions(${name} PRIVATE CHANLOG_PROGRAM="$<TARGET_FILE:chanlog_program>"
                                             EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
  add_dependencies(${name} chanlog_program)
endfunction()

chanlog_tool_test(tool_info_test)
chanlog_tool_test(tool_ls_test)
chanlog_tool_test(tool_program_test)
chanlog_tool_test(tool_stats_test)
chanlog_tool_test(tool_cut_test)
chanlog_tool_test(tool_cat_test)
chanlog_tool_test(tool_merge_test)
target_compile_definitions(tool_merge_test PRIVATE MERGE_CHANLOG="$<TARGET_FILE:merge-chanlog>")
add_dependencies(tool_merge_test merge-chanlog)
chanlog_tool_test(tool_cmp_test)
chanlog_tool_test(tool_import_test)

find_program(READELF readelf)
if(READELF)
  add_test(NAME program_links_only_the_runtimes
           COMMAND ${CMAKE_COMMAND} -DREADELF=${READELF} -DPROGRAM=$<TARGET_FILE:chanlog_program>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/program_libraries.cmake)
else()
  message(STATUS "readelf not found: the test of the program's libraries is left out")
endif()

add_test(NAME documentation_covers_every_command
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:chanlog_program>
                 -DMANUAL=${PROJECT_SOURCE_DIR}/man/chanlog.1
                 -DCOMPLETION=${PROJECT_SOURCE_DIR}/packaging/chanlog.bash-completion
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/docs_cover_commands.cmake)

# Pictures (plot, spectrogram): read back with libpng.
find_package(PkgConfig REQUIRED)
pkg_check_modules(libpng REQUIRED IMPORTED_TARGET libpng)
add_library(picture_support STATIC support/png_picture.cpp support/shaped_recording.cpp)
target_link_libraries(picture_support PUBLIC test_support PkgConfig::libpng)
chanlog_tool_test(tool_plot_test)
target_link_libraries(tool_plot_test PRIVATE picture_support)
chanlog_add_test(column_bins_test LIBS chanlog::chanlog SOURCES column_bins_test.cpp
                 ${PROJECT_SOURCE_DIR}/tools/pictures/column_bins.cpp)
target_include_directories(column_bins_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
pkg_check_modules(cairo REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(fontconfig REQUIRED IMPORTED_TARGET fontconfig)
chanlog_add_test(pictures_test
                 LIBS chanlog::chanlog PkgConfig::cairo PkgConfig::fontconfig PkgConfig::libpng
                 SOURCES pictures_test.cpp ${PROJECT_SOURCE_DIR}/tools/pictures/axis_ticks.cpp
                         ${PROJECT_SOURCE_DIR}/tools/pictures/png_canvas.cpp
                         ${PROJECT_SOURCE_DIR}/tools/program/number_text.cpp)
target_include_directories(pictures_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
chanlog_add_test(channel_stats_test LIBS chanlog::chanlog SOURCES channel_stats_test.cpp
                 ${PROJECT_SOURCE_DIR}/tools/analysis/channel_stats.cpp)
target_include_directories(channel_stats_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
set_source_files_properties(${PROJECT_SOURCE_DIR}/tools/analysis/channel_stats.cpp
                            TARGET_DIRECTORY channel_stats_test PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
chanlog_tool_test(tool_stft_picture_test)
target_link_libraries(tool_stft_picture_test PRIVATE picture_support)

find_program(BASH bash)
if(BASH)
  add_test(NAME bash_completion_completes_commands_options_and_channels
           COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/completion_test.sh
                   ${PROJECT_SOURCE_DIR}/packaging/chanlog.bash-completion
                   $<TARGET_FILE:chanlog_program> ${PROJECT_SOURCE_DIR}/examples)
endif()

# Export and import, with WAV files made by libsndfile itself and read by sox where it is found.
chanlog_tool_test(tool_convert_test)
find_program(SOX sox)
if(NOT SOX)
  message(STATUS "sox not found: tool_convert_test skips its check of the WAV by sox")
  set(SOX "")
endif()
target_link_libraries(tool_convert_test PRIVATE PkgConfig::SNDFILE)
target_compile_definitions(tool_convert_test PRIVATE
  SOX_PROGRAM="${SOX}"
  COMMA_LOCALE_DIR="${CMAKE_CURRENT_BINARY_DIR}/locale"
  READ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/corpus/read")

# Sound files of other programs and the WAV export writes, made by libsndfile, read by sox.
chanlog_tool_test(tool_sound_test)
target_link_libraries(tool_sound_test PRIVATE PkgConfig::SNDFILE)
target_compile_definitions(tool_sound_test PRIVATE SOX_PROGRAM="${SOX}")

# The tables below the program, in the comma locale that tests/CMakeLists.txt builds.
chanlog_add_test(csv_test SOURCES csv_test.cpp LIBS chanlog_tables test_support
                 PROPERTIES ENVIRONMENT LOCPATH=${CMAKE_CURRENT_BINARY_DIR}/locale)

# EDF, BDF and HDF5 files, with EDF files made by EDFlib itself and HDF5 files by libhdf5, and
# the outside readers as oracles: MNE, h5py, h5dump and xarray, each skipped where missing.
chanlog_tool_test(tool_exchange_test)
target_link_libraries(tool_exchange_test PRIVATE chanlog_exchange)
find_program(H5DUMP h5dump)
if(NOT H5DUMP)
  message(STATUS "h5dump not found: tool_exchange_test skips its check of the HDF5 by h5dump")
  set(H5DUMP "")
endif()
target_compile_definitions(tool_exchange_test PRIVATE H5DUMP_PROGRAM="${H5DUMP}")
if(TARGET chanlog_python)
  get_target_property(exchange_python chanlog_python CHANLOG_INTERPRETER)
  execute_process(COMMAND ${exchange_python} -c "import pytest, numpy"
                  RESULT_VARIABLE exchange_pytest_missing OUTPUT_QUIET ERROR_QUIET)
  if(exchange_pytest_missing)
    message(STATUS "pytest or numpy not found: the outside readers of EDF and HDF5 are left out")
  else()
    add_test(NAME outside_readers_read_edf_bdf_hdf5
             COMMAND ${exchange_python} -m pytest -q -p no:cacheprovider
                     ${CMAKE_CURRENT_SOURCE_DIR}/exchange)
    set_tests_properties(outside_readers_read_edf_bdf_hdf5 PROPERTIES
                         ENVIRONMENT CHANLOG_PROGRAM=$<TARGET_FILE:chanlog_program>)
  endif()
endif()

# The progress bar of the program's shell, on a pseudo-terminal of the test's and a clock it moves.
find_package(CLI11 REQUIRED)
chanlog_add_test(progress_test LIBS chanlog::chanlog CLI11::CLI11 SOURCES progress_test.cpp
                 ${PROJECT_SOURCE_DIR}/tools/program/progress.cpp
                 ${PROJECT_SOURCE_DIR}/tools/program/number_text.cpp)
target_include_directories(progress_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
