# The Python module, through pytest on the package as it is laid out in the build tree: against
# the library's own reader and writer in another process (record-io), its table of broken files,
# and with Dask, on its local schedulers and on a cluster of worker processes on the loopback
# address (a test of its own, bounded in time). Then the package installed into a scratch prefix.
if(NOT TARGET chanlog_python)
  return()
endif()
get_target_property(python chanlog_python CHANLOG_INTERPRETER)
execute_process(COMMAND ${python} -c "import pytest" RESULT_VARIABLE pytest_missing
                OUTPUT_QUIET ERROR_QUIET)
if(pytest_missing)
  message(STATUS "pytest not found for ${python}: the Python tests are left out")
  return()
endif()

add_executable(record-io support/record-io.cpp)
target_link_libraries(record-io PRIVATE test_support)
target_include_directories(record-io PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

set(python_test_environment
  PYTHONPATH=${PROJECT_BINARY_DIR}/python
  PYTHONDONTWRITEBYTECODE=1
  CHANLOG_RECORD_IO=$<TARGET_FILE:record-io>
  CHANLOG_PROGRAM=$<TARGET_FILE:chanlog_program>
  CHANLOG_EXAMPLES=${PROJECT_SOURCE_DIR}/examples)
if(CHANLOG_SANITIZE)
  # The module is built with AddressSanitizer, whose runtime must be loaded before anything else
  # in an interpreter that is not, and find the C++ runtime loaded with it to catch exceptions
  # thrown through it. The interpreter's own memory, which it leaves to the end of the process by
  # design, is no leak of ours.
  foreach(runtime asan stdc++)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${runtime}.so
                    OUTPUT_VARIABLE ${runtime}_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  endforeach()
  list(APPEND python_test_environment "LD_PRELOAD=${asan_runtime} ${stdc++_runtime}"
       ASAN_OPTIONS=detect_leaks=0:abort_on_error=0)
endif()

set(cluster_tests ${CMAKE_CURRENT_SOURCE_DIR}/python/test_dask_cluster.py)
add_test(NAME python_module
         COMMAND ${python} -m pytest -q -p no:cacheprovider --ignore=${cluster_tests}
                 ${CMAKE_CURRENT_SOURCE_DIR}/python)
set_tests_properties(python_module PROPERTIES ENVIRONMENT "${python_test_environment}")
# Seconds when all is well; the timeout ends a cluster that hangs. Its three workers and the
# client each take a processor.
add_test(NAME python_dask_cluster
         COMMAND ${python} -m pytest -q -p no:cacheprovider ${cluster_tests})
set_tests_properties(python_dask_cluster PROPERTIES ENVIRONMENT "${python_test_environment}"
                                                    TIMEOUT 120 PROCESSORS 4)

# Like the installed library's test, left out of the sanitizer builds.
if(NOT CHANLOG_SANITIZE)
  add_test(NAME python_module_installed
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/python-installed
                   -DINSTALL_DIR=${CHANLOG_PYTHON_INSTALL_DIR} -DPYTHON=${python}
                   -DRECORDING=${PROJECT_SOURCE_DIR}/examples/d00017
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/python_installed.cmake)
endif()
