# The fuzz corpus as ordinary tests: the fuzz target run on every saved input without libFuzzer,
# and every cut of the corpus's valid files refused with the message of where it was cut.
set(read_corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/read)

add_executable(chanlog_read_replay ${PROJECT_SOURCE_DIR}/fuzz/read_fuzzer.cpp
                                   ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
target_link_libraries(chanlog_read_replay PRIVATE chanlog::chanlog)
add_test(NAME read_fuzzer_replays_corpus COMMAND chanlog_read_replay ${read_corpus})

chanlog_add_test(prefix_test SOURCES prefix_test.cpp LIBS chanlog_internals)
target_compile_definitions(prefix_test PRIVATE READ_CORPUS="${read_corpus}")

# The same for the table reader of chanlog import.
add_executable(chanlog_csv_replay ${PROJECT_SOURCE_DIR}/fuzz/csv_fuzzer.cpp
                                  ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
target_link_libraries(chanlog_csv_replay PRIVATE chanlog_tables)
add_test(NAME csv_fuzzer_replays_corpus
         COMMAND chanlog_csv_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus/csv)

# The same for the EDF, BDF and HDF5 readers of chanlog import.
add_executable(chanlog_exchange_replay ${PROJECT_SOURCE_DIR}/fuzz/exchange_fuzzer.cpp
                                       ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
target_link_libraries(chanlog_exchange_replay PRIVATE chanlog_exchange)
add_test(NAME exchange_fuzzer_replays_corpus
         COMMAND chanlog_exchange_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus/exchange)
