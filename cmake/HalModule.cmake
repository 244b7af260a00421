# add_hal_module(NAME SOURCES src... [LIBS lib...])
#
# Builds NAME.so as a realtime module: no exceptions, no RTTI, hidden visibility with
# the export list as the only dynamic symbols, and nothing linked at run time but the
# host library (plus LIBS). The objects are also available as NAME_objects, so tests
# can link the module's code directly.
set(HAL_MODULE_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/module_exports.map)

function(add_hal_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name}_objects PRIVATE
    -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden
    -fno-threadsafe-statics)
  target_include_directories(${name}_objects PUBLIC
    ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/modsupport)
  target_link_libraries(${name}_objects PUBLIC halhost_headers)

  add_library(${name} MODULE $<TARGET_OBJECTS:${name}_objects>)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${VANTOR_MODULE_DIR}
    LINK_DEPENDS ${HAL_MODULE_EXPORT_MAP})
  target_link_options(${name} PRIVATE
    -Wl,--as-needed -Wl,--version-script=${HAL_MODULE_EXPORT_MAP})
  target_link_libraries(${name} PRIVATE halhost ${ARG_LIBS})
endfunction()
