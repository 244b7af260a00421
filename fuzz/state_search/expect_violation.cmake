# The state search's own test: against a module with a rule left out it must find a
# violation, whose counterexample halsim then plays cycle for cycle (every output as the
# search saw it) and writes as a VCD.
#
# cmake -DSEARCH=... -DHALSIM=... -DMODULE_DIR=... -DWORK=... -DBOUND=n -DKIND=text
#       -P expect_violation.cmake        (KIND: the start of the violation's description)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(
  COMMAND ${SEARCH} --module-dir ${MODULE_DIR} --bound ${BOUND} --expect violation --out ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the search found no violation (exit ${status})")
endif()
if(NOT output MATCHES "VIOLATION: ${KIND}")
  message(FATAL_ERROR "the violation found is not: ${KIND}")
endif()
execute_process(
  COMMAND ${HALSIM} -M ${MODULE_DIR} -o ${WORK} ${WORK}/counterexample.hal
  RESULT_VARIABLE status OUTPUT_FILE ${WORK}/timeline ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "halsim did not play the counterexample as the search saw it "
                      "(exit ${status}):\n${errors}")
endif()
if(NOT EXISTS ${WORK}/counterexample.vcd)
  message(FATAL_ERROR "no VCD of the counterexample")
endif()
