# Runs one scenario folder through halsim, the way integrators know from the machine
# controller's tests: test.hal runs with the folder as working directory; its standard
# output becomes WORK/result. With a checkresult script, that script judges the result
# (it gets the result file as its argument, and HALSIM_STATUS, HALSIM_STDERR and
# HALSIM_OUT in its environment); otherwise halsim must exit 0 and the result must equal
# the expected file. HALSIM_UPDATE_EXPECTED=1 in the environment rewrites expected instead.
# A file named options holds more halsim options for the scenario (e.g. -T).
#
# cmake -DHALSIM=... -DMODULE_DIR=... -DSCENARIO=folder -DWORK=folder -P run_scenario.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(options "")
if(EXISTS ${SCENARIO}/options)
  file(READ ${SCENARIO}/options options)
  separate_arguments(options UNIX_COMMAND "${options}")
endif()
execute_process(
  COMMAND ${HALSIM} -M ${MODULE_DIR} -o ${WORK} ${options} test.hal
  WORKING_DIRECTORY ${SCENARIO}
  OUTPUT_FILE ${WORK}/result
  ERROR_FILE ${WORK}/stderr
  RESULT_VARIABLE status)
file(READ ${WORK}/stderr errors)

if(EXISTS ${SCENARIO}/checkresult)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env HALSIM_STATUS=${status} HALSIM_STDERR=${WORK}/stderr
            HALSIM_OUT=${WORK} bash ${SCENARIO}/checkresult ${WORK}/result
    WORKING_DIRECTORY ${SCENARIO}
    RESULT_VARIABLE check)
  if(NOT check EQUAL 0)
    message(FATAL_ERROR "checkresult failed (halsim exit ${status})\nstderr:\n${errors}")
  endif()
  return()
endif()

if(DEFINED ENV{HALSIM_UPDATE_EXPECTED})
  file(COPY_FILE ${WORK}/result ${SCENARIO}/expected)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "halsim exited with ${status}\nstderr:\n${errors}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SCENARIO}/expected ${WORK}/result
                RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  execute_process(COMMAND diff -u ${SCENARIO}/expected ${WORK}/result OUTPUT_VARIABLE diff)
  message(FATAL_ERROR "result differs from expected:\n${diff}")
endif()
