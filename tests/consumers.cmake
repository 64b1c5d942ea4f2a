# Installs the library into a scratch prefix, then builds the README's examples outside the
# project the two ways a user would: with find_package(chanlog) (static and shared library, C++
# and C) and with pkg-config (C and C++, shared library), and runs each on a shipped recording.
# Only the installed headers are there to be found. The installed program runs with its modules.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(recording ${EXAMPLES}/d00017)

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# Every consumer prints the same ranges. Those linked through chanlog.pc run as they are outside
# the system's library directories (PC_RUN_PATH): its run path leads them to the prefix's library,
# before any copy the loader would find elsewhere.
function(check_ranges program)
  if(ARGN STREQUAL "OWN_RUN_PATH")
    set(environment --unset=LD_LIBRARY_PATH)
    step(${CMAKE_COMMAND} -E env ${environment} ldd ${program})
    string(FIND "${step_output}" "libchanlog.so.1 => ${prefix}/" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${program} does not load the library of ${prefix}:\n${step_output}")
    endif()
  else()
    set(environment LD_LIBRARY_PATH=${prefix}/${LIBDIR})
  endif()
  step(${CMAKE_COMMAND} -E env ${environment} ${program} ${recording})
  if(NOT step_output MATCHES "^100 points at 500 samples per second\nx \\[m\\]: ")
    message(FATAL_ERROR "${program} printed:\n${step_output}")
  endif()
endfunction()

step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
if(EXISTS ${prefix}/include/chanlog/format.h OR EXISTS ${prefix}/include/chanlog/output_file.h)
  message(FATAL_ERROR "an internal header was installed")
endif()
# The installed program finds its modules in the prefix, each format's and the pictures'.
foreach(ending wav edf h5)
  step(${prefix}/bin/chanlog export ${recording} -o ${WORK_DIR}/d00017.${ending})
  step(${prefix}/bin/chanlog import ${WORK_DIR}/d00017.${ending} -o ${WORK_DIR}/back.${ending})
endforeach()
step(${prefix}/bin/chanlog plot ${recording} -o ${WORK_DIR}/d00017.png)

step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR}
     -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
     -DEXAMPLES=${EXAMPLES})
step(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
foreach(program ranges_static ranges_shared ranges_c)
  check_ranges(${WORK_DIR}/cmake/${program})
endforeach()

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
step(${PKG_CONFIG} --cflags --libs chanlog)
separate_arguments(flags UNIX_COMMAND "${step_output}")
step(${PKG_CONFIG} --modversion chanlog)
if(NOT step_output STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "chanlog.pc says version ${step_output}")
endif()
step(${CC} -std=c99 -Wall -Werror ${EXAMPLES}/channel_ranges.c ${flags} -lm -o ${WORK_DIR}/pc_c)
step(${CXX} -std=c++20 -Wall -Werror ${EXAMPLES}/channel_ranges.cpp ${flags} -o ${WORK_DIR}/pc_cxx)
if(PC_RUN_PATH)
  set(pc_run_path OWN_RUN_PATH)
endif()
check_ranges(${WORK_DIR}/pc_c ${pc_run_path})
check_ranges(${WORK_DIR}/pc_cxx ${pc_run_path})
