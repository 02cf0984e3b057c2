# The native window of the Windows build (platform/win32/window/): the frame, the
# page bridge and, with the WebView2 SDK (webview2.cmake), the web view; without
# the SDK a stand-in says the window is missing and the program uses the browser.
set(_window_exclude "/window/webview\\.cpp$")
if(MODELOOM_WEBVIEW2)
  set(_window_exclude "/window/no_webview\\.cpp$")
endif()
modeloom_layer(modeloom_window FOLDERS base platform platform/win32 SOURCES platform/win32/window/*.cpp
               EXCLUDE "${_window_exclude}" LINKS modeloom_platform modeloom_pages)
target_link_libraries(modeloom_window PUBLIC dwmapi shlwapi)
if(MODELOOM_WEBVIEW2)
  set(_iids ${CMAKE_BINARY_DIR}/generated/webview2/webview2_iids.hpp)
  modeloom_webview2_iids(${_iids}
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
    ICoreWebView2WebResourceRequestedEventHandler
    ICoreWebView2NavigationStartingEventHandler
    ICoreWebView2NewWindowRequestedEventHandler
    ICoreWebView2WebMessageReceivedEventHandler
    ICoreWebView2ProcessFailedEventHandler
    ICoreWebView2Controller2)
  # The SDK's headers and the EventToken.h shim as system headers (their own code is not ours to warn about).
  target_include_directories(modeloom_window SYSTEM PRIVATE ${MODELOOM_WEBVIEW2_INCLUDE}
                             ${CMAKE_BINARY_DIR}/generated/webview2)
  target_compile_definitions(modeloom_window PUBLIC MODELOOM_WEBVIEW2=1)
endif()
