#include "app/shell_host.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/lib.hpp"
#include "platform/browser/browser_shell.hpp"
#include "platform/browser/open_browser.hpp"
#include "platform/sim/sim_machine.hpp"

namespace ml {

namespace {

const char* kUsage =
    "usage: modeloomctl call <command> [json-arguments]\n"
    "       modeloomctl commands\n"
    "Runs the set-up without window, tray or watcher, invokes one command and prints\n"
    "its JSON answer; a failure prints the message on stderr and exits with status 1.\n";

MainQueue* g_mainQueue = nullptr;

extern "C" void on_stop_signal(int /*signal*/) {
    // Only async-signal-safe work: the loop notices the stop on its next wake-up.
    if (g_mainQueue) g_mainQueue->request_stop_from_signal();
}


std::uint16_t port_from_environment() {
    const char* text = std::getenv("MODELOOM_PORT");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value > 65535) return 0;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
    auto machine = sim::machine_from_environment();
    if (!machine) {
        std::cerr << "error while running Modeloom: " << machine.error() << '\n';
        return 1;
    }
    platform::Platform& platform = machine.value()->platform();
    std::cerr << "Modeloom " << kVersion << " on " << platform.description << '\n';

    App app(platform);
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
    const char* openBrowser = std::getenv("MODELOOM_OPEN_BROWSER");
    const bool hidden = std::find(args.begin(), args.end(), std::string(kHiddenArg)) != args.end();
    if (!hidden && (openBrowser == nullptr || std::string(openBrowser) != "0")) browser::open_in_browser(shell.url());

    g_mainQueue = &app.executors.main;
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    app.executors.main.run();
    g_mainQueue = nullptr;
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
    auto machine = sim::machine_from_environment();
    if (!machine) {
        std::cerr << "error while running Modeloom: " << machine.error() << '\n';
        return 1;
    }
    platform::Platform& platform = machine.value()->platform();
    if (platform.simulated) std::cerr << "modeloomctl: " << platform.description << '\n';
    App app(platform);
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
