find_package(Threads REQUIRED)

chanlog_add_test(gaussian_test
                 SOURCES gaussian_test.cpp gaussian_distribution_test.cpp gaussian_tables_test.cpp
                 LIBS zelkit::zelkit Threads::Threads
                 PROPERTIES LABELS gaussian)

add_test(NAME gaussian.test_zelkit_is_silent
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:test-zelkit>
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/gaussian_silent_run.cmake)
set_tests_properties(gaussian.test_zelkit_is_silent PROPERTIES LABELS gaussian)

# --help and --version answer; any other argument is not read, so the run stays silent.
add_test(NAME gaussian.test_zelkit_version COMMAND test-zelkit --version)
set_tests_properties(gaussian.test_zelkit_version PROPERTIES LABELS gaussian
                     PASS_REGULAR_EXPRESSION "^test-zelkit ${PROJECT_VERSION}\n$")
add_test(NAME gaussian.test_zelkit_help COMMAND test-zelkit --help)
set_tests_properties(gaussian.test_zelkit_help PROPERTIES LABELS gaussian
                     PASS_REGULAR_EXPRESSION "^Usage: test-zelkit\n")
add_test(NAME gaussian.test_zelkit_ignores_other_arguments
         COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:test-zelkit>;other;arguments"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/gaussian_silent_run.cmake)
set_tests_properties(gaussian.test_zelkit_ignores_other_arguments PROPERTIES LABELS gaussian)
