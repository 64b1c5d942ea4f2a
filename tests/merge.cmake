# The run counter, and merge-chanlog: run as a program in scratch directories, and in-process
# through its library.
chanlog_add_test(run_counter_test SOURCES run_counter_test.cpp LIBS test_support)
chanlog_add_test(merge_test SOURCES merge_test.cpp LIBS test_support)
chanlog_add_test(merge_concurrency_test SOURCES merge_concurrency_test.cpp LIBS test_support)
foreach(test IN ITEMS merge_test merge_concurrency_test)
  target_compile_definitions(${test} PRIVATE
    MERGE_CHANLOG="$<TARGET_FILE:merge-chanlog>"
    TAKE_NAMES="$<TARGET_FILE:take-names>")
  add_dependencies(${test} merge-chanlog take-names)
endforeach()
