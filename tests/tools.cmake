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

add_test(NAME documentation_covers_every_command
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:chanlog_program>
                 -DMANUAL=${PROJECT_SOURCE_DIR}/man/chanlog.1
                 -DCOMPLETION=${PROJECT_SOURCE_DIR}/packaging/chanlog.bash-completion
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/docs_cover_commands.cmake)
