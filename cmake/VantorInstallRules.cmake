# Install rules, included at the end of the top-level CMakeLists once every target exists.
# Targets built on other branches are picked up by name when they exist: add a program to
# VANTOR_INSTALL_PROGRAMS or a plant module to VANTOR_INSTALL_PLANT_MODULES and it is
# installed; a name without a target is skipped with a note.
set(VANTOR_INSTALL_PROGRAMS halsim CACHE STRING
    "Programs that `cmake --install` puts in bin/ when they are built")
set(VANTOR_INSTALL_PLANT_MODULES plant_gearbox plant_spindle plant_lube CACHE STRING
    "Plant modules that `cmake --install` puts beside the machine modules when built")

if(VANTOR_LINUXCNC_INCLUDE_DIR)
  set(vantor_machine_module_destination ${VANTOR_LINUXCNC_MODULE_DIR})
else()
  set(vantor_machine_module_destination ${VANTOR_INSTALL_MODULEDIR})
endif()
install(TARGETS vantor_gearbox lubrication_ostrel vantor_interlock
        LIBRARY DESTINATION ${vantor_machine_module_destination} COMPONENT modules)

get_property(vantor_man_pages GLOBAL PROPERTY VANTOR_MAN_PAGES)
install(FILES ${vantor_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man9 COMPONENT doc)
get_property(vantor_section1_pages GLOBAL PROPERTY VANTOR_SECTION1_PAGES)
install(FILES ${vantor_section1_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT doc)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/commissioning.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT doc)
# The pages the README links to, with their pictures, where its links find them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc COMPONENT doc
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "*.svg" PATTERN "man" EXCLUDE)
# The machine's LinuxCNC configuration, beside the examples (machine-sim.hal sources
# ../machine/gearbox.hal), without what a LinuxCNC run from the tree wrote there.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/machine/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vantor_hal/machine COMPONENT doc
        PATTERN "*.var" EXCLUDE PATTERN "*.bak" EXCLUDE)

if(VANTOR_LINUXCNC_INCLUDE_DIR)
  # The plants beside the machine modules, so a simulated machine runs in LinuxCNC too;
  # `cmake --install BUILD --component modules` leaves them out.
  install(TARGETS ${VANTOR_INSTALL_PLANT_MODULES}
          LIBRARY DESTINATION ${VANTOR_LINUXCNC_MODULE_DIR} COMPONENT plants)
else()
  install(TARGETS halhost LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sim)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/include/
          DESTINATION ${VANTOR_INSTALL_INCLUDEDIR} COMPONENT dev)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
          DESTINATION ${VANTOR_INSTALL_EXAMPLEDIR} COMPONENT sim)
  foreach(program IN LISTS VANTOR_INSTALL_PROGRAMS)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
    else()
      message(STATUS "Install: no program ${program} in this build, skipped")
    endif()
  endforeach()
  foreach(plant IN LISTS VANTOR_INSTALL_PLANT_MODULES)
    if(TARGET ${plant})
      install(TARGETS ${plant} LIBRARY DESTINATION ${VANTOR_INSTALL_MODULEDIR} COMPONENT sim)
    else()
      message(STATUS "Install: no plant module ${plant} in this build, skipped")
    endif()
  endforeach()
endif()

# `sudo cmake --install` writes its list of the files it installed into the build folder,
# last of all: made here first and given to the build folder's owner, root writes into a
# file that stays its owner's, and no root-owned file is left among theirs.
install(CODE "
  if(CMAKE_INSTALL_COMPONENT)
    set(vantor_manifest \"${CMAKE_BINARY_DIR}/install_manifest_\${CMAKE_INSTALL_COMPONENT}.txt\")
  else()
    set(vantor_manifest \"${CMAKE_BINARY_DIR}/install_manifest.txt\")
  endif()
  file(TOUCH \"\${vantor_manifest}\")
  execute_process(COMMAND chown \"--reference=${CMAKE_BINARY_DIR}\" \"\${vantor_manifest}\"
                  OUTPUT_QUIET ERROR_QUIET)
" ALL_COMPONENTS)
