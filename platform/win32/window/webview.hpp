// The system's web view runtime (WebView2) inside the frame. The loader,
// WebView2Loader.dll, is loaded at run time by its full path in the executable's
// own folder, never from the search path; a build without the SDK has no web view
// and says so here.
#pragma once

#include "platform/win32/win_api.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ml::win32 {

// Microsoft's download page of the runtime.
inline constexpr const char* kWebViewRuntimeAddress = "https://developer.microsoft.com/microsoft-edge/webview2/";

// Why the web view cannot be used on this machine (no loader beside the executable,
// no runtime installed, a build without the SDK), in the message language; nothing
// when it can.
std::optional<std::string> webview_unavailable();

struct WebViewCallbacks {
    // A message of a page: the sending document's address and the message as JSON text.
    std::function<void(const std::string& source, const std::string& json)> message;
    // An address of another origin the user opened (a link): for the default browser.
    std::function<void(const std::string& address)> openExternal;
    // The web view could not be made or its browser process ended: why.
    std::function<void(const std::string& reason)> failed;
    // The web view exists (its first page is being loaded).
    std::function<void()> ready;
};

class WebViewHost {
public:
    virtual ~WebViewHost() = default;
    // The web view's place in the frame's client area.
    virtual void set_bounds(RECT bounds) = 0;
    virtual void focus() = 0;
    // Sends a JSON message to the page (the frame's thread); dropped before the web view exists.
    virtual void post_json(const std::string& json) = 0;
    // The frame moved: popups of the page follow it.
    virtual void parent_moved() = 0;
    // The window was hidden or shown: a hidden web view rests (its timers slow down).
    virtual void set_visible(bool visible) = 0;
};

// Starts making the web view in `frame` with its data in `userDataFolder`; the
// callbacks run on the frame's thread. Null (with `error` set) when it cannot start.
std::unique_ptr<WebViewHost> start_webview(HWND frame, const std::wstring& userDataFolder, WebViewCallbacks callbacks,
                                           std::string& error);

}  // namespace ml::win32
