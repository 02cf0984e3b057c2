# The WebView2 SDK for the native window: the NuGet package Microsoft.Web.WebView2 at
# the version pinned in platform/win32/webview2/webview2-sdk.csproj, restored by
# scripts/install.sh into MODELOOM_WEBVIEW2_PACKAGES (the "windows" preset names
# build/nuget). Only its headers and the x64 WebView2Loader.dll are used: the
# program loads the DLL at run time from its own folder, so nothing links to it.
#
# Sets MODELOOM_WEBVIEW2 (ON when the SDK is there), MODELOOM_WEBVIEW2_INCLUDE (the
# SDK's headers and the EventToken.h shim) and MODELOOM_WEBVIEW2_LOADER (the DLL).
set(MODELOOM_WEBVIEW2_PACKAGES "" CACHE PATH "Folder of restored NuGet packages holding Microsoft.Web.WebView2")

file(READ ${CMAKE_SOURCE_DIR}/platform/win32/webview2/webview2-sdk.csproj _wv2_project)
string(REGEX MATCH "Include=\"Microsoft\\.Web\\.WebView2\" Version=\"\\[([0-9.]+)\\]\"" _wv2_match "${_wv2_project}")
set(MODELOOM_WEBVIEW2_VERSION ${CMAKE_MATCH_1})
if(NOT MODELOOM_WEBVIEW2_VERSION)
  message(FATAL_ERROR "webview2-sdk.csproj names no pinned version of Microsoft.Web.WebView2")
endif()

set(_wv2_root ${MODELOOM_WEBVIEW2_PACKAGES}/microsoft.web.webview2/${MODELOOM_WEBVIEW2_VERSION})
set(MODELOOM_WEBVIEW2 OFF)
if(MODELOOM_WEBVIEW2_PACKAGES AND EXISTS ${_wv2_root}/build/native/include/WebView2.h
   AND EXISTS ${_wv2_root}/build/native/x64/WebView2Loader.dll)
  set(MODELOOM_WEBVIEW2 ON)
  set(MODELOOM_WEBVIEW2_INCLUDE ${_wv2_root}/build/native/include ${CMAKE_SOURCE_DIR}/platform/win32/webview2)
  set(MODELOOM_WEBVIEW2_LOADER ${_wv2_root}/build/native/x64/WebView2Loader.dll)
  message(STATUS "WebView2 SDK ${MODELOOM_WEBVIEW2_VERSION}: the native window is built")
else()
  message(WARNING "WebView2 SDK ${MODELOOM_WEBVIEW2_VERSION} not found under '${MODELOOM_WEBVIEW2_PACKAGES}' "
                  "(scripts/install.sh restores it with dotnet): modeloom.exe is built without its native "
                  "window and shows its pages in the browser")
endif()

# The interface identifiers the window uses, read from the SDK's header (mingw-w64
# has no library that defines them): a header of constexpr IIDs and an IidOf trait.
function(modeloom_webview2_iids output)
  file(READ ${_wv2_root}/build/native/include/WebView2.h header)
  set(body "// Generated from the WebView2 SDK's WebView2.h; do not edit.\n#pragma once\n\n#include <guiddef.h>\n\n")
  string(APPEND body "namespace ml::win32::webview2 {\n\ntemplate <typename Interface>\nstruct IidOf;\n\n")
  foreach(name IN LISTS ARGN)
    string(REGEX MATCH "MIDL_INTERFACE\\(\"([0-9a-fA-F-]+)\"\\)[ \t\r\n]+${name} :" found "${header}")
    if(NOT found)
      message(FATAL_ERROR "WebView2.h has no interface ${name}")
    endif()
    string(REPLACE "-" ";" parts "${CMAKE_MATCH_1}")
    list(GET parts 0 d1)
    list(GET parts 1 d2)
    list(GET parts 2 d3)
    list(GET parts 3 d4)
    list(GET parts 4 d5)
    set(bytes "${d4}${d5}")
    string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," bytes "${bytes}")
    string(REGEX REPLACE ",$" "" bytes "${bytes}")
    string(APPEND body "template <>\nstruct IidOf<${name}> {\n    static constexpr IID value{0x${d1}, 0x${d2}, 0x${d3}, {${bytes}}};\n};\n")
  endforeach()
  string(APPEND body "\n}  // namespace ml::win32::webview2\n")
  file(WRITE ${output}.tmp "${body}")
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.tmp)
endfunction()
