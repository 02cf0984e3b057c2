// The process entries on Windows: the program and the command-line tool on the
// real Windows services. The window is the browser shell's page until a native
// web view window exists; tray and hotkey handlers reach the main thread's queue.
#include "platform/win32/win_api.hpp"

#include <atomic>
#include <memory>

#include "app/executors.hpp"
#include "app/shell_host.hpp"
#include "platform/win32/win_platform.hpp"
#include "platform/win32/win_text.hpp"

namespace ml {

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
    Result<platform::Platform*> platform() override {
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

private:
    std::unique_ptr<win32::WinPlatform> machine_;
};

}  // namespace

int run_program(const std::vector<std::string>& args) {
    WinHost host;
    return run_program(host, args);
}

int run_ctl(const std::vector<std::string>& args) {
    WinHost host;
    return run_ctl(host, args);
}

}  // namespace ml
