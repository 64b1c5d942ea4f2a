# Checks that the recordings shipped in examples/ are what make-examples writes today.
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(COMMAND ${MAKE_EXAMPLES} ${OUT_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make-examples failed: ${status}")
endif()
foreach(name d00017 d00041 last_data)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT_DIR}/${name} ${EXAMPLES}/${name}
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "examples/${name} differs from what make-examples writes: it was changed, "
                        "perhaps by a merge run inside examples/ (run examples/run-merge.sh, which "
                        "works on a copy; `git checkout examples/` restores the files), or "
                        "make-examples changed and the examples must be made anew")
  endif()
endforeach()
