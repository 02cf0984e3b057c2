// The process entries on Windows: the program and the command-line tool on the
// real Windows services. The window is the browser shell's page until a native
// web view window exists; tray and hotkey handlers reach the main thread's queue.
#include "platform/win32/win_api.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/lib.hpp"
#include "app/shell_host.hpp"
#include "platform/browser/browser_shell.hpp"
#include "platform/browser/open_browser.hpp"
#include "platform/win32/win_platform.hpp"
#include "platform/win32/win_text.hpp"

namespace ml {

namespace {

const char* kUsage =
    "usage: modeloomctl call <command> [json-arguments]\n"
    "       modeloomctl commands\n"
    "Runs the set-up without window, tray or watcher, invokes one command and prints\n"
    "its JSON answer; a failure prints the message on stderr and exits with status 1.\n";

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

std::string environment(const wchar_t* name) {
    const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return {};
    std::wstring value(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), needed);
    if (length == 0 || length >= needed) return {};
    value.resize(length);
    return win32::narrow(value);
}

std::uint16_t port_from_environment() {
    const std::string text = environment(L"MODELOOM_PORT");
    if (text.empty()) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || value > 65535) return 0;
    return static_cast<std::uint16_t>(value);
}

// Hands tray and hotkey handlers to the main thread's queue while it exists.
class MainPosterScope {
public:
    MainPosterScope(win32::WinPlatform& machine, MainQueue& queue) : machine_(machine) {
        machine_.set_main_poster([&queue](std::function<void()> task) { queue.post(std::move(task)); });
    }
    ~MainPosterScope() { machine_.set_main_poster({}); }
    MainPosterScope(const MainPosterScope&) = delete;
    MainPosterScope& operator=(const MainPosterScope&) = delete;

private:
    win32::WinPlatform& machine_;
};

}  // namespace

int run_program(const std::vector<std::string>& args) {
    auto machine = win32::make_platform();
    platform::Platform& platform = machine->platform();
    std::cerr << "Modeloom " << kVersion << " on " << platform.description << '\n';

    App app(platform);
    const MainPosterScope poster(*machine, app.executors.main);
    browser::ShellOptions shellOptions;
    shellOptions.port = port_from_environment();
    browser::BrowserShell shell(app, shellOptions);
    app.set_window(&shell);
    int exitStatus = 0;
    app.exitHandler = [&app, &exitStatus](int status) {
        exitStatus = status;
        app.executors.main.stop();
    };
    if (auto status = app.setup(args); !status) {
        std::cerr << "error while running Modeloom: " << status.error() << '\n';
        return 1;
    }
    std::cerr << "Modeloom: configuration " << app.state().configPath << '\n';
    if (auto status = shell.start(); !status) {
        std::cerr << "error while running Modeloom: " << status.error() << '\n';
        return 1;
    }
    // The address carries the session secret; it is shown only to the user who started the program.
    std::cout << "Modeloom: open " << shell.url() << std::endl;
    const bool hidden = std::find(args.begin(), args.end(), std::string(kHiddenArg)) != args.end();
    if (!hidden && environment(L"MODELOOM_OPEN_BROWSER") != "0") browser::open_in_browser(shell.url());

    g_mainQueue.store(&app.executors.main);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    app.executors.main.run();
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    g_mainQueue.store(nullptr);
    app.state().quitting.store(true);
    shell.stop();
    return exitStatus;
}

int run_ctl(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "commands") {
        for (const auto& name : build_command_table().names()) std::cout << name << '\n';
        return 0;
    }
    if (args.size() < 2 || args.size() > 3 || args[0] != "call") {
        std::cerr << kUsage;
        return 2;
    }
    Json arguments = Json::object();
    if (args.size() == 3) {
        try {
            arguments = Json::parse(args[2]);
        } catch (const std::exception& e) {
            std::cerr << "modeloomctl: the arguments are not JSON: " << e.what() << '\n';
            return 2;
        }
    }
    auto machine = win32::make_platform();
    platform::Platform& platform = machine->platform();
    App app(platform);
    const MainPosterScope poster(*machine, app.executors.main);
    app.exitHandler = [](int) {};
    SetupOptions options;
    options.tray = false;
    options.hotkeys = false;
    options.watcher = false;
    if (auto status = app.setup({}, options); !status) {
        std::cerr << "error while running Modeloom: " << status.error() << '\n';
        return 1;
    }
    auto answer = call_and_wait(app, args[1], arguments);
    if (!answer) {
        std::cerr << answer.error() << '\n';
        return 1;
    }
    std::cout << dump_pretty(answer.value()) << '\n';
    return 0;
}

}  // namespace ml
