# The Debian package (`make package`, packaging/make-package.sh): CPack's DEB generator
# installs two builds of this project into one package, each with its own install rules:
#   this build (our own host)  halsim, its host library and modules, the manual pages, the
#                              examples, README and the machine's configuration
#   VANTOR_PACKAGE_LINUXCNC_BUILD, a build with VANTOR_LINUXCNC_INCLUDE_DIR set
#                              the two modules and the plants, into LinuxCNC's module folder
# The configuration is also linked where LinuxCNC's configuration picker looks for the
# sample configurations of other packages (linuxcnc.tcl: LINUXCNC_AUX_EXAMPLES), so that
# `linuxcnc` offers it and copies it to ~/linuxcnc/configs.
set(VANTOR_PACKAGE_LINUXCNC_BUILD "" CACHE PATH
    "A build of this project for LinuxCNC whose modules and plants the Debian package takes")
set(VANTOR_PACKAGE_MAINTAINER "Vantor machine control team <machine-control@vantor.example>"
    CACHE STRING "The Debian package's maintainer")
set(VANTOR_PACKAGE_LINUXCNC_AUX_EXAMPLES share/linuxcnc/aux_examples CACHE STRING
    "Where LinuxCNC's configuration picker looks for other packages' sample configurations")
if(NOT VANTOR_PACKAGE_LINUXCNC_BUILD)
  return()
endif()
if(NOT EXISTS ${VANTOR_PACKAGE_LINUXCNC_BUILD}/CMakeCache.txt)
  message(FATAL_ERROR "VANTOR_PACKAGE_LINUXCNC_BUILD: no configured build in "
                      "${VANTOR_PACKAGE_LINUXCNC_BUILD}")
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package is built with CMAKE_INSTALL_PREFIX=/usr")
endif()

# The picker lists each folder of its aux_examples folder under the folder's name.
set(vantor_picker_link ${CMAKE_BINARY_DIR}/package/vantor)
file(RELATIVE_PATH vantor_picker_target /${CMAKE_INSTALL_DATADIR}/linuxcnc/aux_examples
     /${CMAKE_INSTALL_DATADIR}/vantor_hal/machine)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
file(CREATE_LINK ${vantor_picker_target} ${vantor_picker_link} SYMBOLIC)
install(FILES ${vantor_picker_link} DESTINATION ${VANTOR_PACKAGE_LINUXCNC_AUX_EXAMPLES}
        COMPONENT package)
# What Debian asks of every package's documentation folder.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
          > ${CMAKE_BINARY_DIR}/package/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT package)
# The lintian tags that do not apply to HAL modules, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vantor-hal COMPONENT package)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog vantor_changelog_head LIMIT_COUNT 1)
if(NOT vantor_changelog_head MATCHES "^vantor-hal \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's first entry is not version ${PROJECT_VERSION}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor-hal)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VANTOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "gearbox, lubrication and interlock modules for LinuxCNC, with a simulator")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Realtime HAL components for a machine tool run by LinuxCNC: vantor_gearbox
selects and shifts the gear of a three-shaft spindle gearbox, and
lubrication_ostrel runs the lubrication pump after each machine enable, and
vantor_interlock holds the machine's interlocks between motion, the gearbox,
the lubrication and the spindle drive.

The package holds the three modules and the plant models of the gearbox, the
spindle drive and the lubrication pump in LinuxCNC's module folder, their
manual pages, the simulator halsim, which runs HAL files in simulated time,
and the machine's configuration, which LinuxCNC's configuration picker
offers with its sample configurations (sim.ini runs on the plant models).")
# The modules are built against this LinuxCNC's HAL and loaded by its realtime host.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "linuxcnc-uspace (>= 2.9.0~pre1), linuxcnc-uspace (<< 2.10~)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_STRIP_FILES ON)
# Bound at load time, as LinuxCNC's own modules are (no lazy binding in a realtime cycle).
# Set by packaging/make-package.sh for both builds; checked here for this one.
if(NOT CMAKE_MODULE_LINKER_FLAGS MATCHES "-z,now")
  message(FATAL_ERROR "The package's builds link with -Wl,-z,relro,-z,now")
endif()
# LinuxCNC's module folder is an absolute destination: install into the staging root.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
    ${CMAKE_BINARY_DIR} vantor_hal sim /
    ${CMAKE_BINARY_DIR} vantor_hal doc /
    ${CMAKE_BINARY_DIR} vantor_hal modules /
    ${CMAKE_BINARY_DIR} vantor_hal package /
    ${VANTOR_PACKAGE_LINUXCNC_BUILD} vantor_hal modules /
    ${VANTOR_PACKAGE_LINUXCNC_BUILD} vantor_hal plants /)
# What Debian asks of the staged files that install rules do not do.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/finish_staging.cmake)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
