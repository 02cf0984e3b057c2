#include "app/shell_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "app/lib.hpp"
#include "base/log.hpp"
#include "platform/browser/browser_shell.hpp"
#include "platform/shell.hpp"

namespace ml {

namespace {

const char* kUsage =
    "usage: modeloomctl call <command> [json-arguments]\n"
    "       modeloomctl commands\n"
    "Runs the set-up without window, tray or watcher, invokes one command and prints\n"
    "its JSON answer; a failure prints the message on stderr and exits with status 1.\n";

std::uint16_t port_from(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || value > 65535) return 0;
    return static_cast<std::uint16_t>(value);
}

// Handlers reach the queue from construction until destruction.
class HandlerAttachment {
public:
    HandlerAttachment(platform::ProcessHost& host, MainQueue& queue) : host_(host) { host_.attach_handlers(&queue); }
    ~HandlerAttachment() { host_.attach_handlers(nullptr); }
    HandlerAttachment(const HandlerAttachment&) = delete;
    HandlerAttachment& operator=(const HandlerAttachment&) = delete;

private:
    platform::ProcessHost& host_;
};

int report(const std::string& message) {
    log::error("error while running Modeloom: " + message);
    return 1;
}

}  // namespace

int run_program(platform::ProcessHost& host, const std::vector<std::string>& args) {
    auto made = host.platform();
    if (!made) return report(made.error());
    platform::Platform& platform = *made.value();
    log::info(std::string("Modeloom ") + kVersion + " on " + platform.description);

    App app(platform);
    const HandlerAttachment handlers(host, app.executors.main);
    browser::ShellOptions shellOptions;
    shellOptions.port = port_from(host.environment("MODELOOM_PORT"));
    browser::BrowserShell shell(app, shellOptions);
    app.set_window(&shell);
    int exitStatus = 0;
    app.exitHandler = [&app, &exitStatus](int status) {
        exitStatus = status;
        app.executors.main.stop();
    };
    if (auto status = app.setup(args); !status) return report(status.error());
    log::info("Modeloom: configuration " + app.state().configPath);
    if (auto status = shell.start(); !status) return report(status.error());
    // The address carries the session secret; it is shown only to the user who started the program.
    std::cout << "Modeloom: open " << shell.url() << std::endl;
    const bool hidden = std::find(args.begin(), args.end(), std::string(kHiddenArg)) != args.end();
    if (!hidden && host.environment("MODELOOM_OPEN_BROWSER") != "0") platform.shell->open_address(shell.url());

    host.attach_stop_requests(&app.executors.main);
    app.executors.main.run();
    host.attach_stop_requests(nullptr);
    app.state().quitting.store(true);
    shell.stop();
    return exitStatus;
}

int run_ctl(platform::ProcessHost& host, const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "commands") {
        for (const auto& name : build_command_table().names()) std::cout << name << '\n';
        return 0;
    }
    if (args.size() < 2 || args.size() > 3 || args[0] != "call") {
        log::error(kUsage);
        return 2;
    }
    Json arguments = Json::object();
    if (args.size() == 3) {
        auto parsed = parse_json_within(args[2], kMaxArgumentDepth);
        if (!parsed) {
            log::error("modeloomctl: the arguments are not JSON: " + parsed.error());
            return 2;
        }
        arguments = std::move(parsed.value());
    }
    auto made = host.platform();
    if (!made) return report(made.error());
    platform::Platform& platform = *made.value();
    if (platform.simulated) log::info("modeloomctl: " + platform.description);
    App app(platform);
    const HandlerAttachment handlers(host, app.executors.main);
    app.exitHandler = [](int) {};
    SetupOptions options;
    options.tray = false;
    options.hotkeys = false;
    options.watcher = false;
    if (auto status = app.setup({}, options); !status) return report(status.error());
    auto answer = call_and_wait(app, args[1], arguments);
    if (!answer) {
        log::error(answer.error());
        return 1;
    }
    std::cout << dump_pretty(answer.value()) << '\n';
    return 0;
}

}  // namespace ml
