# Runs PROGRAM and fails unless it exits with status 0 having written nothing at all.
# PROGRAM may be a list: the program and its arguments.
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ended with status ${status}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} wrote to standard output: ${out}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} wrote to standard error: ${err}")
endif()
