# chanlog view: its summaries in-process, then the real server as a process of its own, through
# HTTP alone and in headless Chromium (driven by Selenium; those tests skip themselves where
# chromium, chromedriver or python3-selenium are missing). Debian's /usr/bin/python3 is the one
# that python3-selenium and python3-numpy install into.
chanlog_add_test(view_summary_test SOURCES view_summary_test.cpp LIBS chanlog_view test_support)

find_program(VIEW_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VIEW_PYTHON)
  find_program(VIEW_PYTHON python3)
endif()
if(VIEW_PYTHON)
  execute_process(COMMAND ${VIEW_PYTHON} -c "import pytest, numpy" RESULT_VARIABLE view_missing
                  OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT VIEW_PYTHON OR view_missing)
  message(STATUS "python3 with pytest and numpy not found: the tests of chanlog view's server "
                 "and page are left out")
  return()
endif()
set(view_environment
  CHANLOG_PROGRAM=$<TARGET_FILE:chanlog_program>
  CHANLOG_EXAMPLES=${PROJECT_SOURCE_DIR}/examples
  PYTHONDONTWRITEBYTECODE=1)
# The server's tests take 4-8 seconds, the browsers' 20-30 (40-60 in the sanitizer build).
foreach(part server browser)
  add_test(NAME view_${part}
           COMMAND ${VIEW_PYTHON} -m pytest -q -p no:cacheprovider
                   ${CMAKE_CURRENT_SOURCE_DIR}/view/test_${part}.py)
  set_tests_properties(view_${part} PROPERTIES ENVIRONMENT "${view_environment}" TIMEOUT 180)
endforeach()
