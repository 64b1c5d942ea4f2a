# Installs the Python package (the install component python) into a scratch prefix and imports the Python package from there, as the
# README tells: PYTHONPATH=<prefix>/<CHANLOG_PYTHON_INSTALL_DIR>, from a directory where nothing
# else named chanlog can be found.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component python
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed: ${err}")
endif()
set(package ${prefix}/${INSTALL_DIR}/chanlog)
foreach(file __init__.py __init__.pyi _errors.py dask.py py.typed)
  if(NOT EXISTS ${package}/${file})
    message(FATAL_ERROR "${package}/${file} was not installed")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${INSTALL_DIR} PYTHONDONTWRITEBYTECODE=1
          ${PYTHON} -c "import chanlog; print(chanlog.__file__); print(chanlog.open('${RECORDING}').names)"
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "${package}/__init__.py\n['x', 'y', 'z']\n")
  message(FATAL_ERROR "import from ${prefix} failed (${status}):\n${out}${err}")
endif()
