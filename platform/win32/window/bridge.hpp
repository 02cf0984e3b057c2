// The page side of the native window, without the web view itself: the fixed
// origin the page set is served from, the answer for each request of the web view
// (the page set's files from memory, nothing else), and the bridge that carries the
// page's messages to its page session (platform/page_session.hpp: calls, window
// operations, limits, answers) and the program's events to the page. Messages from
// any other origin are dropped. The web view host feeds it; the tests feed it
// synthetic messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/page_session.hpp"
#include "platform/window_shell.hpp"

namespace ml::win32 {

// The page set's origin: never on the network (the .invalid domain cannot resolve),
// every request to it is answered from memory.
inline constexpr std::string_view kPageOrigin = "https://app.modeloom.invalid";
inline constexpr std::string_view kStartPage = "https://app.modeloom.invalid/index.html";

// Whether `uri` (a document's address as the web view reports it) belongs to the
// page set's origin.
bool is_page_origin(std::string_view uri);

// The answer to one request of the web view.
struct PageResponse {
    int status = 404;
    std::string_view reason = "Not Found";
    std::string_view mime;   // empty unless status is 200
    std::string_view bytes;  // the file's bytes (static storage)
};
// Files of the page set for GET requests to the origin; "bridge.js" is the window's
// bridge script. Anything else (another origin, a path outside the set, a method
// other than GET or HEAD) is refused.
PageResponse page_response(std::string_view method, std::string_view uri);

// The bridge script the window serves as "bridge.js": window.__MODELOOM_BRIDGE__
// over window.chrome.webview.
std::string_view window_bridge_script();

using platform::WindowOp;

class WindowBridge {
public:
    // Posts a JSON text to the page; called on any thread (the host moves it to the
    // web view's thread).
    using PostFn = std::function<void(std::string json)>;
    // Does a window operation other than Close on the window's thread; false when it cannot.
    using WindowFn = platform::PageSession::WindowFn;

    WindowBridge(platform::ShellClient& client, PostFn post, WindowFn window, platform::PageLimits limits = {});
    ~WindowBridge();
    WindowBridge(const WindowBridge&) = delete;
    WindowBridge& operator=(const WindowBridge&) = delete;

    // One message of the page: `source` is the sending document's address, `json`
    // the message as JSON text. Returns false when it was dropped (foreign origin,
    // or the session dropped it: no id to answer).
    bool on_message(std::string_view source, std::string_view json);

    // Calls waiting for their answers.
    [[nodiscard]] std::size_t calls_in_flight() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    platform::PageSession page_;
    std::uint64_t subscription_ = 0;
    platform::ShellClient& client_;
};

}  // namespace ml::win32
