// The page's side of the bridge, the same for every shell. A shell only carries bytes
// (a WebSocket frame, a WebKit script message, a WebView2 web message) and says which
// window operations it can do; the session reads each message, applies the limits,
// runs the call or the window operation and writes the answer.
//
// A message is a JSON object `{"id", "cmd", "args"}` (a command) or `{"id", "window"}`
// (a window operation: "minimize", "toggleMaximize", "startDragging", "close"); its id
// is a number or a string. The answer is `{"id", "ok": true, "value"}` or
// `{"id", "ok": false, "error"}`, sent exactly once through the sender given with the
// message, on whichever thread finished the work.
//
// Limits, one policy for every shell:
// - a message longer than `maxMessageBytes`, or one the strict reader refuses (not
//   JSON, arguments nested deeper than kMaxArgumentDepth levels), is answered with the
//   failure when its id can still be found in its text, else dropped;
// - a message with no id of the right shape is dropped (nobody waits for an answer);
// - at most `maxCallsInFlight` calls and window operations wait for their answers;
//   past that a call is answered at once with a refusal.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/window_shell.hpp"

namespace ml::platform {

// Window operations a page may ask for.
enum class WindowOp { Minimize, ToggleMaximize, StartDragging, Close };

struct PageLimits {
    std::size_t maxMessageBytes = std::size_t{1} << 20;
    std::size_t maxCallsInFlight = 256;
};

// The answer's text for the call `id` (null when the transport has no ids).
std::string page_answer_text(const Json& id, const Result<Json>& result);
// An event's text: `{"event": name, "payload": payload}`.
std::string page_event_text(const std::string& name, const Json& payload);

class PageSession {
public:
    // Carries one answer's text to the page; called once per answered message, on any thread.
    using Send = std::function<void(std::string text)>;
    // Does a window operation other than Close (which the session asks of the program)
    // on the thread that received the message; false when the shell cannot do it.
    using WindowFn = std::function<bool(WindowOp op)>;

    PageSession(ShellClient& client, WindowFn window, PageLimits limits = {});
    ~PageSession();
    PageSession(const PageSession&) = delete;
    PageSession& operator=(const PageSession&) = delete;

    // One message of the page. True when it will be answered through `send`; false
    // when it was dropped (`send` is never called).
    bool receive(std::string_view text, Send send);

    // Calls and window operations waiting for their answers.
    [[nodiscard]] std::size_t calls_in_flight() const;

private:
    ShellClient& client_;
    WindowFn window_;
    PageLimits limits_;
    // Shared with the answers still on their way (they may come after the session went).
    std::shared_ptr<std::atomic<std::size_t>> inFlight_;
};

}  // namespace ml::platform
