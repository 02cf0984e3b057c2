// The process host on Windows: the real Windows services; tray and hotkey
// handlers reach the main thread's queue.
#include "platform/win32/win_api.hpp"

#include <atomic>
#include <memory>

#include "base/executors.hpp"
#include "platform/process_host.hpp"
#include "platform/win32/win_platform.hpp"
#include "platform/win32/win_text.hpp"
#include "platform/win32/window/native_shell.hpp"

namespace ml::platform {

namespace {

std::atomic<MainQueue*> g_mainQueue{nullptr};

BOOL WINAPI on_console_event(DWORD /*event*/) {
    // Ctrl+C, Ctrl+Break, console closed, sign-out, shutdown: the loop notices
    // the stop on its next wake-up.
    if (MainQueue* queue = g_mainQueue.load()) {
        queue->request_stop_from_signal();
        return TRUE;
    }
    return FALSE;
}

class WinHost final : public ProcessHost {
public:
    Result<Platform*> platform() override {
        if (!machine_) machine_ = win32::make_platform();
        return &machine_->platform();
    }

    [[nodiscard]] std::string environment(const char* name) const override {
        const std::wstring wide = win32::widen(name);
        const DWORD needed = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
        if (needed == 0) return {};
        std::wstring value(needed, L'\0');
        const DWORD length = ::GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
        if (length == 0 || length >= needed) return {};
        value.resize(length);
        return win32::narrow(value);
    }

    void attach_handlers(MainQueue* queue) override {
        if (!machine_) return;
        if (queue == nullptr) {
            machine_->set_main_poster({});
        } else {
            machine_->set_main_poster([queue](std::function<void()> task) { queue->post(std::move(task)); });
        }
    }

    void attach_stop_requests(MainQueue* queue) override {
        g_mainQueue.store(queue);
        ::SetConsoleCtrlHandler(on_console_event, queue == nullptr ? FALSE : TRUE);
    }

    // The program's own window (the web view in a frame); its start() says when the
    // web view runtime is missing, and the program then uses the browser.
    // A build without the WebView2 SDK has none.
    Result<std::unique_ptr<PageShell>> make_window(ShellClient& client, const WindowDescription& window) override {
#ifdef MODELOOM_WEBVIEW2
        return std::unique_ptr<PageShell>(std::make_unique<win32::NativeWindowShell>(client, window));
#else
        (void)client;
        (void)window;
        return std::unique_ptr<PageShell>();
#endif
    }

    [[nodiscard]] bool input_is_terminal() const override {
        DWORD mode = 0;
        return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    }

private:
    std::unique_ptr<win32::WinPlatform> machine_;
};

}  // namespace

std::unique_ptr<ProcessHost> make_process_host() { return std::make_unique<WinHost>(); }

std::vector<std::string> process_arguments(int /*argc*/, char** /*argv*/) {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

}  // namespace ml::platform
