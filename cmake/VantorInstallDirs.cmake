# Where `cmake --install` puts things, relative to the prefix, and the run-time paths that
# let an installed tree find its own pieces wherever the prefix is:
#   bin/                          halsim
#   lib/                          libhalhost.so
#   lib/vantor_hal/modules/       the three machine modules and the plant modules
#   include/vantor_hal/           the host's headers
#   share/man/man9/               vantor_gearbox.9, lubrication_ostrel.9, vantor_interlock.9
#   share/vantor_hal/examples/    the .hal examples
#   share/vantor_hal/machine/     the machine's LinuxCNC configuration
#   share/doc/vantor_hal/         README.md
# Included before any target exists, so that CMAKE_INSTALL_RPATH reaches every target.
include(GNUInstallDirs)

set(VANTOR_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/vantor_hal/modules CACHE STRING
    "Folder for the HAL modules under the install prefix")
set(VANTOR_INSTALL_EXAMPLEDIR ${CMAKE_INSTALL_DATADIR}/vantor_hal/examples CACHE STRING
    "Folder for the example .hal files under the install prefix")
set(VANTOR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vantor_hal CACHE STRING
    "Folder for the host's headers under the install prefix")

# Relative paths inside the installed tree ("/p" only anchors the computation).
file(RELATIVE_PATH VANTOR_BIN_TO_LIBDIR /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH VANTOR_MODULEDIR_TO_LIBDIR /p/${VANTOR_INSTALL_MODULEDIR}
     /p/${CMAKE_INSTALL_LIBDIR})
# Programs look for installed modules here, relative to their own folder.
file(RELATIVE_PATH VANTOR_BIN_TO_MODULEDIR /p/${CMAKE_INSTALL_BINDIR}
     /p/${VANTOR_INSTALL_MODULEDIR})

set(CMAKE_INSTALL_RPATH "$ORIGIN/${VANTOR_BIN_TO_LIBDIR}")
set(VANTOR_MODULE_INSTALL_RPATH "$ORIGIN/${VANTOR_MODULEDIR_TO_LIBDIR}")
