// The program's own window on Windows: the frame (frame.hpp) with the system's web
// view (webview.hpp) filling it, the page set served from memory for its fixed
// origin, and the bridge (bridge.hpp) between the page and the program. It runs the
// main thread's message loop, which also drives the program's main queue.
//
// start() fails, with one message in the message language naming Microsoft's
// download page of the runtime, when the web view runtime is missing or does not
// start; the program then shows its pages in the browser.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/win32/window/bridge.hpp"
#include "platform/win32/window/frame.hpp"
#include "platform/win32/window/webview.hpp"
#include "platform/window_shell.hpp"

namespace ml::win32 {

struct NativeShellOptions {
    // False for the tests: the frame and the bridge without the web view.
    bool webView = true;
    // How long start() waits for the web view to exist.
    std::chrono::milliseconds webViewTimeout{30'000};
    // Every message sent to the page, also where there is no web view (for the tests).
    std::function<void(const std::string& json)> sentToPage;
    // Addresses of other origins the page opened; default: the default browser.
    std::function<void(const std::string& address)> openExternal;
};

class NativeWindowShell final : public platform::PageShell {
public:
    NativeWindowShell(platform::ShellClient& client, platform::WindowDescription description,
                      NativeShellOptions options = {});
    ~NativeWindowShell() override;
    NativeWindowShell(const NativeWindowShell&) = delete;
    NativeWindowShell& operator=(const NativeWindowShell&) = delete;

    [[nodiscard]] Status start() override;
    void run(MainQueue& queue) override;
    void stop() override;
    [[nodiscard]] std::string kind() const override { return "window"; }

    // Before start() the operations only set whether the window will be visible.
    bool exists() override;
    bool show() override;
    bool hide() override;
    bool unminimize() override;
    bool focus() override;
    bool minimize() override;
    bool toggle_maximize() override;
    bool close() override;

    // For the tests and diagnosis.
    [[nodiscard]] FrameWindow& frame() { return frame_; }
    [[nodiscard]] WindowBridge* bridge() { return bridge_.get(); }

private:
    bool on_window_op(WindowOp op);
    void send_to_page(std::string json);

    platform::ShellClient& client_;
    platform::WindowDescription description_;
    NativeShellOptions options_;
    FrameWindow frame_;
    std::unique_ptr<WindowBridge> bridge_;
    std::unique_ptr<WebViewHost> webView_;
    bool started_ = false;
    bool stopped_ = false;
    bool comReady_ = false;
    MainQueue* queue_ = nullptr;
};

// The one message saying why the window cannot be shown (`reason`), with the
// runtime's download page and the browser as the way on.
std::string unavailable_message(const std::string& reason);

// The per-user folder of the web view's data: %LOCALAPPDATA%\<applicationId>\WebView2.
Result<std::wstring> webview_data_folder(const std::string& applicationId);

}  // namespace ml::win32
