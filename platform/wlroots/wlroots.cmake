# The wlroots Wayland display backend (modeloom_wlroots), built when libwayland-client
# and wayland-scanner are found. The client code of zwlr_output_manager_v1 is
# generated into the build folder from the vendored protocol description.
if(PkgConfig_FOUND)
  pkg_check_modules(MODELOOM_WAYLAND_CLIENT IMPORTED_TARGET wayland-client)
  pkg_get_variable(MODELOOM_WAYLAND_SCANNER wayland-scanner wayland_scanner)
endif()
set(MODELOOM_WLROOTS_FOUND FALSE)
if(MODELOOM_WAYLAND_CLIENT_FOUND AND MODELOOM_WAYLAND_SCANNER)
  set(MODELOOM_WLROOTS_FOUND TRUE)
  enable_language(C)
  set(wlr_xml ${CMAKE_SOURCE_DIR}/third_party/wlr-protocols/wlr-output-management-unstable-v1.xml)
  set(wlr_gen ${CMAKE_BINARY_DIR}/generated/wlroots)
  file(MAKE_DIRECTORY ${wlr_gen})
  add_custom_command(
    OUTPUT ${wlr_gen}/wlr-output-management-unstable-v1-client.h
    COMMAND ${MODELOOM_WAYLAND_SCANNER} client-header ${wlr_xml} ${wlr_gen}/wlr-output-management-unstable-v1-client.h
    DEPENDS ${wlr_xml} VERBATIM)
  add_custom_command(
    OUTPUT ${wlr_gen}/wlr-output-management-unstable-v1.c
    COMMAND ${MODELOOM_WAYLAND_SCANNER} private-code ${wlr_xml} ${wlr_gen}/wlr-output-management-unstable-v1.c
    DEPENDS ${wlr_xml} VERBATIM)
  # The generated glue is C: a library of its own, without the project's warnings.
  add_library(modeloom_wlr_protocol STATIC ${wlr_gen}/wlr-output-management-unstable-v1.c
                                           ${wlr_gen}/wlr-output-management-unstable-v1-client.h)
  target_include_directories(modeloom_wlr_protocol SYSTEM PUBLIC ${wlr_gen})
  target_link_libraries(modeloom_wlr_protocol PUBLIC PkgConfig::MODELOOM_WAYLAND_CLIENT)
  # The backend shares the X backend's pure parts (exact rates, EDID timings, the
  # per-user display state's file form).
  modeloom_layer(modeloom_wlroots FOLDERS base platform platform/x11 platform/wlroots SOURCES platform/wlroots/*.cpp
                 LINKS modeloom_platform modeloom_x11 modeloom_wlr_protocol)
  list(APPEND MODELOOM_HOST_FOLDERS platform/wlroots)
  list(APPEND MODELOOM_HOST_LINKS modeloom_wlroots)
else()
  message(STATUS "wayland-client or wayland-scanner not found: no wlroots display backend")
endif()
