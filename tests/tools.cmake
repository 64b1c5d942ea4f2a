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
chanlog_tool_test(tool_stats_test)
chanlog_tool_test(tool_cut_test)
chanlog_tool_test(tool_cat_test)
chanlog_tool_test(tool_merge_test)
target_compile_definitions(tool_merge_test PRIVATE MERGE_CHANLOG="$<TARGET_FILE:merge-chanlog>")
add_dependencies(tool_merge_test merge-chanlog)
chanlog_tool_test(tool_cmp_test)
