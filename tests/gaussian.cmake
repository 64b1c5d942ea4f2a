find_package(Threads REQUIRED)

chanlog_add_test(gaussian_test
                 SOURCES gaussian_test.cpp gaussian_distribution_test.cpp gaussian_tables_test.cpp
                 LIBS zelkit::zelkit Threads::Threads
                 PROPERTIES LABELS gaussian)

add_test(NAME gaussian.test_zelkit_is_silent
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:test-zelkit>
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/gaussian_silent_run.cmake)
set_tests_properties(gaussian.test_zelkit_is_silent PROPERTIES LABELS gaussian)
