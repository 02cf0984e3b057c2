# Header-only dependencies of the Windows build. The cross compiler must not see
# the host's whole include folder (its C library headers would shadow the Windows
# ones), so a private folder holds links to just these header trees.
set(MODELOOM_WIN32_DEPS_INCLUDE ${CMAKE_BINARY_DIR}/win32-deps/include)
set(MODELOOM_WIN32_DEPS_ROOT /usr/include CACHE PATH "Where the header trees of the Windows build's dependencies are")
file(MAKE_DIRECTORY ${MODELOOM_WIN32_DEPS_INCLUDE})
foreach(tree nlohmann boost stb)
  set(source ${MODELOOM_WIN32_DEPS_ROOT}/${tree})
  if(NOT IS_DIRECTORY ${source})
    message(FATAL_ERROR "Windows build: ${source} is missing (install the Debian header packages)")
  endif()
  file(CREATE_LINK ${source} ${MODELOOM_WIN32_DEPS_INCLUDE}/${tree} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${MODELOOM_WIN32_DEPS_INCLUDE})
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${MODELOOM_WIN32_DEPS_INCLUDE})
include(${CMAKE_CURRENT_LIST_DIR}/webview2.cmake)
