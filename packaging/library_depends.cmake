# Run by CPack once the packages' files are staged (CPACK_PRE_BUILD_SCRIPTS): the dependencies of
# the shared library's package, worked out by dpkg-shlibdeps as CPack does for the others. CPack's
# own run would add maintainer scripts calling ldconfig to that package, where Debian wants the
# ldconfig trigger alone.
string(TOUPPER ${CPACK_CHANLOG_LIBRARY_PACKAGE} package_upper)
file(GLOB_RECURSE library LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/${CPACK_CHANLOG_LIBRARY_PACKAGE}/*/libchanlog.so.*.*")
list(LENGTH library found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "the package ${CPACK_CHANLOG_LIBRARY_PACKAGE} should hold one shared "
                      "library, not: ${library}")
endif()
find_program(SHLIBDEPS dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps wants a source package around it, which an empty debian/control stands for.
set(work "${CPACK_TEMPORARY_DIRECTORY}/${CPACK_CHANLOG_LIBRARY_PACKAGE}-depends")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND ${SHLIBDEPS} -O "${library}" WORKING_DIRECTORY "${work}"
                OUTPUT_VARIABLE depends ERROR_VARIABLE errors RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${work}")
if(NOT status EQUAL 0 OR NOT depends MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps ${library} failed (${status}): ${depends}${errors}")
endif()
set(CPACK_DEBIAN_${package_upper}_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
