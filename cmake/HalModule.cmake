# add_hal_module(NAME SOURCES src... [LIBS lib...] [DEFINITIONS def...]
#                [OUTPUT_NAME file] [OUTPUT_DIRECTORY dir | OUTPUT_DIR dir])
#
# (DEFINITIONS, OUTPUT_NAME and OUTPUT_DIRECTORY make a variant of a module, such as one with a
# rule left out for the mutation check or the state search, under the module's own file
# name in a folder of its own.)
#
# Builds NAME.so as a realtime module: no exceptions, no RTTI, hidden visibility with
# the export list as the only dynamic symbols, and nothing linked at run time but the
# host library (plus LIBS). The objects are also available as NAME_objects, so tests
# can link the module's code directly. DEFINITIONS, OUTPUT_NAME and OUTPUT_DIRECTORY
# build a variant of a module under its own target (the module's file is then
# OUTPUT_DIRECTORY/OUTPUT_NAME.so instead of the module folder's NAME.so).
#
# With VANTOR_LINUXCNC_INCLUDE_DIR set, every module compiles against that LinuxCNC's
# hal.h, rtapi.h and rtapi_app.h instead of host/include (as system headers: they declare
# volatile parameters, which C++20 deprecates) and links no host library: its hal_* and
# rtapi_* references stay undefined and bind to the realtime host that loads it.
set(HAL_MODULE_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/module_exports.map)

set(VANTOR_LINUXCNC_INCLUDE_DIR "" CACHE PATH
    "Build the modules against the HAL and RTAPI headers in this folder of an installed \
LinuxCNC instead of host/include; builds nothing else but the manual pages")

if(VANTOR_LINUXCNC_INCLUDE_DIR)
  # An installed LinuxCNC ships Makefile.modinc for building modules outside its tree:
  # it knows where its realtime host loads modules from (RTLIBDIR) and the definitions
  # its own modules are compiled with. Asked through make, so its conditionals hold.
  get_filename_component(vantor_linuxcnc_prefix "${VANTOR_LINUXCNC_INCLUDE_DIR}/../.." ABSOLUTE)
  find_file(VANTOR_LINUXCNC_MODINC Makefile.modinc
            PATHS ${vantor_linuxcnc_prefix}/share/linuxcnc NO_DEFAULT_PATH)
  set(vantor_linuxcnc_rtlibdir "")
  set(vantor_linuxcnc_cflags "")
  if(VANTOR_LINUXCNC_MODINC)
    execute_process(
      COMMAND make -s -f ${VANTOR_LINUXCNC_MODINC}
              --eval "vantor-print: ; @echo '$(RTLIBDIR)|$(EXTRA_CFLAGS)'" vantor-print
      OUTPUT_VARIABLE vantor_modinc_out OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE vantor_modinc_result ERROR_QUIET)
    if(vantor_modinc_result EQUAL 0 AND vantor_modinc_out MATCHES "^([^|]*)\\|(.*)$")
      set(vantor_linuxcnc_rtlibdir ${CMAKE_MATCH_1})
      separate_arguments(vantor_linuxcnc_cflags UNIX_COMMAND "${CMAKE_MATCH_2}")
    endif()
  endif()
  set(vantor_linuxcnc_definitions "")
  foreach(flag IN LISTS vantor_linuxcnc_cflags)
    if(flag MATCHES "^-D(.+)$")
      list(APPEND vantor_linuxcnc_definitions ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT vantor_linuxcnc_definitions)
    set(vantor_linuxcnc_definitions RTAPI)
  endif()
  if(NOT vantor_linuxcnc_rtlibdir)
    set(vantor_linuxcnc_rtlibdir ${vantor_linuxcnc_prefix}/lib/linuxcnc/modules)
    message(WARNING "No Makefile.modinc beside ${VANTOR_LINUXCNC_INCLUDE_DIR}: modules will "
                    "be installed to ${vantor_linuxcnc_rtlibdir}; set VANTOR_LINUXCNC_MODULE_DIR "
                    "if your LinuxCNC loads them from elsewhere")
  endif()
  set(VANTOR_LINUXCNC_DEFINITIONS "${vantor_linuxcnc_definitions}" CACHE STRING
      "Preprocessor definitions for the modules when built for LinuxCNC")
  set(VANTOR_LINUXCNC_MODULE_DIR "${vantor_linuxcnc_rtlibdir}" CACHE PATH
      "Where `cmake --install` puts the modules when built for LinuxCNC: the folder its \
realtime host loads modules from")
endif()

# The control cycle calls small helpers in the module's other files every period (shaft
# sensing, the engaged-gear lookup). With g++, link-time optimization lets them be
# inlined into the cycle across files. The objects stay fat, so the tests that link them
# directly get ordinary code. The fuzz build (clang) goes without.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VANTOR_FUZZ)
  set(HAL_MODULE_LTO ON)
else()
  set(HAL_MODULE_LTO OFF)
endif()

function(add_hal_module name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;OUTPUT_DIRECTORY;OUTPUT_DIR" "SOURCES;LIBS;DEFINITIONS"
                        ${ARGN})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${name})
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR})
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${VANTOR_MODULE_DIR})
  endif()
  # The project's mark, read by the tests from an installed module (module_origin.cpp).
  list(APPEND ARG_SOURCES ${PROJECT_SOURCE_DIR}/modsupport/module_origin.cpp)
  set(for_linuxcnc OFF)
  if(VANTOR_LINUXCNC_INCLUDE_DIR)
    set(for_linuxcnc ON)
  endif()

  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name}_objects PRIVATE
    -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden
    -fno-threadsafe-statics)
  if(HAL_MODULE_LTO)
    target_compile_options(${name}_objects PRIVATE -flto=auto -ffat-lto-objects)
  endif()
  target_include_directories(${name}_objects PUBLIC
    ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/modsupport)
  target_compile_definitions(${name}_objects PRIVATE ${ARG_DEFINITIONS})
  if(for_linuxcnc)
    target_include_directories(${name}_objects SYSTEM BEFORE PUBLIC ${VANTOR_LINUXCNC_INCLUDE_DIR})
    target_compile_definitions(${name}_objects PUBLIC ${VANTOR_LINUXCNC_DEFINITIONS})
  else()
    target_link_libraries(${name}_objects PUBLIC halhost_headers)
  endif()

  if(VANTOR_FUZZ)
    # libFuzzer keeps a pointer to every coverage counter it is handed, and a module's
    # counters go away when the host unloads it: the loadable copy of a module is
    # compiled on its own without coverage, ASan and UBSan kept. ASan also records each
    # instrumented global of a library when it is opened and never frees that record, a
    # few KB for every load of a module: the loadable copy leaves its globals out of
    # ASan's checks (the cycle fuzzer, which links the module's code, keeps them).
    add_library(${name} MODULE ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE
      $<TARGET_PROPERTY:${name}_objects,COMPILE_OPTIONS> -fno-sanitize=fuzzer-no-link
      -mllvm -asan-globals=0)
    target_include_directories(${name} PRIVATE
      $<TARGET_PROPERTY:${name}_objects,INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  else()
    add_library(${name} MODULE $<TARGET_OBJECTS:${name}_objects>)
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    INSTALL_RPATH "${VANTOR_MODULE_INSTALL_RPATH}"
    LINK_DEPENDS ${HAL_MODULE_EXPORT_MAP})
  target_link_options(${name} PRIVATE
    -Wl,--as-needed -Wl,--version-script=${HAL_MODULE_EXPORT_MAP})
  if(HAL_MODULE_LTO)
    target_link_options(${name} PRIVATE -flto=auto)
  endif()
  if(for_linuxcnc)
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "" SKIP_BUILD_RPATH ON)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  else()
    target_link_libraries(${name} PRIVATE halhost ${ARG_LIBS})
  endif()
endfunction()
