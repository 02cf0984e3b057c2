# The Windows executables: modeloom.exe (a windowed program) and modeloomctl.exe
# (a console tool), each with the icon group, the manifest and the version.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(MODELOOM_WIN32_DIR ${CMAKE_SOURCE_DIR}/platform/win32)
set(MODELOOM_ICON_FILE ${CMAKE_BINARY_DIR}/generated/modeloom.ico)
# The manifest carries the version from project().
set(MODELOOM_MANIFEST_FILE ${CMAKE_BINARY_DIR}/generated/modeloom.manifest)
configure_file(${MODELOOM_WIN32_DIR}/resources/modeloom.manifest ${MODELOOM_MANIFEST_FILE} @ONLY)
add_custom_command(
  OUTPUT ${MODELOOM_ICON_FILE}
  COMMAND Python3::Interpreter ${MODELOOM_WIN32_DIR}/resources/make_icon.py app ${MODELOOM_ICON_FILE}
  DEPENDS ${MODELOOM_WIN32_DIR}/resources/make_icon.py
  COMMENT "Drawing the application icon")
add_custom_target(modeloom_icon DEPENDS ${MODELOOM_ICON_FILE})

# A resource script for one executable (its own internal and file names).
function(modeloom_win32_resources target exe_name)
  set(MODELOOM_EXE_NAME ${exe_name})
  set(rc ${CMAKE_BINARY_DIR}/generated/${exe_name}.rc)
  configure_file(${MODELOOM_WIN32_DIR}/resources/modeloom.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${MODELOOM_ICON_FILE};${MODELOOM_MANIFEST_FILE}")
  add_dependencies(${target} modeloom_icon)
endfunction()

add_executable(modeloom WIN32 ${CMAKE_SOURCE_DIR}/app/main.cpp)
modeloom_win32_resources(modeloom modeloom)
add_executable(modeloomctl ${CMAKE_SOURCE_DIR}/app/ctl_main.cpp)
modeloom_win32_resources(modeloomctl modeloomctl)
include(${CMAKE_CURRENT_LIST_DIR}/installer.cmake)
