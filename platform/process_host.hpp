// What an operating system's entry gives the program and the command-line tool:
// its platform, its environment, and the way its stop requests and platform
// handlers reach the main thread's queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"
#include "platform/window_shell.hpp"

namespace ml {
class MainQueue;
}

namespace ml::platform {

class ProcessHost {
public:
    virtual ~ProcessHost() = default;
    // This machine's platform, made on first use; a failure says why it cannot be.
    virtual Result<Platform*> platform() = 0;
    // An environment variable's value; empty when it is not set.
    [[nodiscard]] virtual std::string environment(const char* name) const = 0;
    // The main thread's queue while the application exists (null before it goes):
    // handlers the platform runs on the main thread (tray, hotkeys) are posted there.
    virtual void attach_handlers(MainQueue* /*queue*/) {}
    // The same for the system's stop requests (Ctrl+C, termination), while the program's loop runs.
    virtual void attach_stop_requests(MainQueue* queue) = 0;
    // Whether the standard input is a terminal someone can answer on.
    [[nodiscard]] virtual bool input_is_terminal() const { return false; }
    // The program (not the command-line tool) shows its own window where it can: the
    // host may then give the platform the desktop's own tray, hotkeys, start at sign-in
    // and file dialog, which work while that window's loop runs. Called before platform().
    virtual void use_desktop() {}
    // The program's own window on this system, not yet started: null when this build
    // has none or the session cannot show one (no desktop), a failure saying why it
    // cannot be made (a missing web view runtime). The program then serves its pages
    // to a browser tab.
    virtual Result<std::unique_ptr<PageShell>> make_window(ShellClient& /*client*/,
                                                           const WindowDescription& /*window*/) {
        return std::unique_ptr<PageShell>();
    }
};

// The host of this build's operating system.
std::unique_ptr<ProcessHost> make_process_host();

// The process arguments after the program name, as UTF-8 (on Windows read from
// the system's UTF-16 command line, whatever `argv` holds).
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace ml::platform
