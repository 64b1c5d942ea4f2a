# Installs the Python package (the install component python) into scratch prefixes and imports it
# from there as python/README.md tells, from a directory where nothing else named chanlog can be found:
# - a prefix that is the interpreter's user base (~/.local): found with no PYTHONPATH at all, in
#   the user scheme's site-packages;
# - any other prefix: found with PYTHONPATH=<prefix>/lib/pythonX.Y/site-packages.
# A directory given at configure time (INSTALL_DIR, CHANLOG_PYTHON_INSTALL_DIR) is taken as it is,
# with PYTHONPATH.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${PYTHON} -c "import sys; print(f'python{sys.version_info[0]}.{sys.version_info[1]}')"
                OUTPUT_VARIABLE python OUTPUT_STRIP_TRAILING_WHITESPACE)

# Installs into <prefix> and imports from there, with <environment...> for both and PYTHONPATH
# set to <prefix>/<search path> or not.
function(check_import prefix search_path with_pythonpath)
  set(environment ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment}
                          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component python
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install into ${prefix} failed: ${err}")
  endif()
  set(package ${prefix}/${search_path}/chanlog)
  foreach(file __init__.py __init__.pyi _errors.py dask.py py.typed)
    if(NOT EXISTS ${package}/${file})
      message(FATAL_ERROR "${package}/${file} was not installed")
    endif()
  endforeach()
  if(with_pythonpath)
    list(APPEND environment PYTHONPATH=${prefix}/${search_path})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${environment} PYTHONDONTWRITEBYTECODE=1
            ${PYTHON} -c "import chanlog; print(chanlog.__file__); print(chanlog.open('${RECORDING}').names)"
    WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "${package}/__init__.py\n['x', 'y', 'z']\n")
    message(FATAL_ERROR "import from ${prefix} (${environment}) failed (${status}):\n${out}${err}")
  endif()
endfunction()

set(user_base PYTHONUSERBASE=${WORK_DIR}/user-base)
if(INSTALL_DIR)
  check_import(${WORK_DIR}/prefix ${INSTALL_DIR} YES ${user_base})
else()
  check_import(${WORK_DIR}/user-base lib/${python}/site-packages NO ${user_base})
  check_import(${WORK_DIR}/prefix lib/${python}/site-packages YES ${user_base})
endif()
