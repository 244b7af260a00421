# The state search's own test: against a module with a rule left out it must find a
# violation, whose counterexample halsim then plays cycle for cycle (every output as the
# search saw it) and writes as a VCD.
#
# cmake -DSEARCH=... -DHALSIM=... -DMODULE_DIRS=dir[;dir...] [-DMACHINE=dir] -DWORK=...
#       -DBOUND=n -DKIND=text [-DEXTRA=arg;arg...] -P expect_violation.cmake
# MODULE_DIRS: where the modules are looked for, in turn (the one without the rule first);
# MACHINE: the machine's HAL files, for the machine's logic (else the gearbox alone);
# KIND: the start of the violation's description; EXTRA: more of the search's options.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(search_dirs "")
set(halsim_dirs "")
foreach(dir IN LISTS MODULE_DIRS)
  list(APPEND search_dirs --module-dir ${dir})
  list(APPEND halsim_dirs -M ${dir})
endforeach()
if(MACHINE)
  list(APPEND search_dirs --machine ${MACHINE})
endif()
execute_process(
  COMMAND ${SEARCH} ${search_dirs} --bound ${BOUND} ${EXTRA} --expect violation --out ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message("${output}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the search found no violation (exit ${status})")
endif()
string(FIND "${output}" "VIOLATION: ${KIND}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the violation found is not: ${KIND}")
endif()
execute_process(
  COMMAND ${HALSIM} ${halsim_dirs} -o ${WORK} ${WORK}/counterexample.hal
  RESULT_VARIABLE status OUTPUT_FILE ${WORK}/timeline ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "halsim did not play the counterexample as the search saw it "
                      "(exit ${status}):\n${errors}")
endif()
if(NOT EXISTS ${WORK}/counterexample.vcd)
  message(FATAL_ERROR "no VCD of the counterexample")
endif()
