# The Windows packages, made by the Windows build from the project's one version:
# Modeloom-<version>-setup.exe (NSIS, with Debian's makensis) and
# Modeloom-<version>-portable.zip, both holding modeloom.exe, modeloomctl.exe and
# WebView2Loader.dll (when the build has the WebView2 SDK).
find_program(MODELOOM_MAKENSIS makensis)
set(MODELOOM_PACKAGE_FILES $<TARGET_FILE:modeloom> $<TARGET_FILE:modeloomctl>)
set(MODELOOM_LOADER_LINE "")
if(MODELOOM_WEBVIEW2)
  # Beside the executables in the build folder too, where the program loads it from.
  set(MODELOOM_LOADER_COPY ${CMAKE_BINARY_DIR}/WebView2Loader.dll)
  add_custom_command(OUTPUT ${MODELOOM_LOADER_COPY}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${MODELOOM_WEBVIEW2_LOADER} ${MODELOOM_LOADER_COPY}
                     DEPENDS ${MODELOOM_WEBVIEW2_LOADER} COMMENT "Placing WebView2Loader.dll beside the executables")
  add_custom_target(modeloom_webview2_loader ALL DEPENDS ${MODELOOM_LOADER_COPY})
  list(APPEND MODELOOM_PACKAGE_FILES ${MODELOOM_LOADER_COPY})
  set(MODELOOM_LOADER_LINE "  File \"${MODELOOM_LOADER_COPY}\"")
endif()

set(MODELOOM_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packages)
set(MODELOOM_ZIP_FILE ${MODELOOM_PACKAGE_DIR}/Modeloom-${PROJECT_VERSION}-portable.zip)
set(MODELOOM_ZIP_STAGE ${CMAKE_BINARY_DIR}/generated/portable)
add_custom_command(
  OUTPUT ${MODELOOM_ZIP_FILE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${MODELOOM_ZIP_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MODELOOM_ZIP_STAGE} ${MODELOOM_PACKAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${MODELOOM_PACKAGE_FILES} ${MODELOOM_ZIP_STAGE}
  COMMAND ${CMAKE_COMMAND} -E chdir ${MODELOOM_ZIP_STAGE} ${CMAKE_COMMAND} -E tar cf ${MODELOOM_ZIP_FILE} --format=zip --
          modeloom.exe modeloomctl.exe $<$<BOOL:${MODELOOM_WEBVIEW2}>:WebView2Loader.dll>
  DEPENDS modeloom modeloomctl ${MODELOOM_LOADER_COPY}
  COMMENT "Packing Modeloom-${PROJECT_VERSION}-portable.zip")
add_custom_target(modeloom_portable ALL DEPENDS ${MODELOOM_ZIP_FILE})

if(NOT MODELOOM_MAKENSIS)
  message(WARNING "makensis not found (Debian's nsis): the Windows installer is not built")
  return()
endif()
set(MODELOOM_SETUP_FILE ${MODELOOM_PACKAGE_DIR}/Modeloom-${PROJECT_VERSION}-setup.exe)
set(MODELOOM_EXE ${CMAKE_BINARY_DIR}/modeloom.exe)
set(MODELOOM_CTL_EXE ${CMAKE_BINARY_DIR}/modeloomctl.exe)
set(MODELOOM_NSIS_SCRIPT ${CMAKE_BINARY_DIR}/generated/modeloom.nsi)
configure_file(${CMAKE_SOURCE_DIR}/platform/win32/installer/modeloom.nsi.in ${MODELOOM_NSIS_SCRIPT} @ONLY)
add_custom_command(
  OUTPUT ${MODELOOM_SETUP_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MODELOOM_PACKAGE_DIR}
  COMMAND ${MODELOOM_MAKENSIS} -V2 -NOCD ${MODELOOM_NSIS_SCRIPT}
  DEPENDS modeloom modeloomctl ${MODELOOM_LOADER_COPY} ${MODELOOM_NSIS_SCRIPT} ${MODELOOM_ICON_FILE}
  COMMENT "Building Modeloom-${PROJECT_VERSION}-setup.exe")
add_custom_target(modeloom_setup ALL DEPENDS ${MODELOOM_SETUP_FILE})
