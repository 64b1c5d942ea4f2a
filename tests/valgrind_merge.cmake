# One end-to-end merge of the example recordings under valgrind's memcheck: any memory error or
# leak fails the test.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${EXAMPLES}/d00017 ${EXAMPLES}/d00041 ${EXAMPLES}/last_data DESTINATION ${WORK_DIR})
execute_process(COMMAND ${VALGRIND} --quiet --error-exitcode=99 --leak-check=full
                        --errors-for-leak-kinds=definite,indirect,possible ${MERGE_CHANLOG} d00017
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "merge-chanlog under memcheck ended with ${status}")
endif()
if(NOT EXISTS ${WORK_DIR}/d00042)
  message(FATAL_ERROR "merge-chanlog under memcheck wrote no d00042")
endif()
