// A Windows build without the WebView2 SDK: no native window; the program shows its
// pages in the browser.
#include "base/lang.hpp"
#include "platform/win32/window/webview.hpp"

namespace ml::win32 {

std::optional<std::string> webview_unavailable() {
    return tr("this build was made without the WebView2 SDK", "эта сборка сделана без WebView2 SDK");
}

std::unique_ptr<WebViewHost> start_webview(HWND /*frame*/, const std::wstring& /*userDataFolder*/,
                                           WebViewCallbacks /*callbacks*/, std::string& error) {
    error = *webview_unavailable();
    return nullptr;
}

}  // namespace ml::win32
