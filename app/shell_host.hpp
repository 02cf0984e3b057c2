// The program and the command-line tool, written once over a host: what an
// operating system's entry gives them (its platform, its environment, the way
// its stop requests and platform handlers reach the main thread's queue).
#pragma once

#include <string>
#include <vector>

#include "app/result.hpp"

namespace ml {

namespace platform {
struct Platform;
}
class MainQueue;

class ProcessHost {
public:
    virtual ~ProcessHost() = default;
    // This machine's platform, made on first use; a failure says why it cannot be.
    virtual Result<platform::Platform*> platform() = 0;
    // An environment variable's value; empty when it is not set.
    [[nodiscard]] virtual std::string environment(const char* name) const = 0;
    // The main thread's queue while the application exists (null before it goes):
    // handlers the platform runs on the main thread (tray, hotkeys) are posted there.
    virtual void attach_handlers(MainQueue* /*queue*/) {}
    // The same for the system's stop requests (Ctrl+C, termination), while the program's loop runs.
    virtual void attach_stop_requests(MainQueue* queue) = 0;
};

// The program: set-up on the host's platform, then the browser shell until it ends.
int run_program(ProcessHost& host, const std::vector<std::string>& args);
// The command-line tool: set-up without window, tray or watcher, one command, its answer.
int run_ctl(ProcessHost& host, const std::vector<std::string>& args);

// The entries of this build's operating system, defined beside its platform services.
int run_program(const std::vector<std::string>& args);
int run_ctl(const std::vector<std::string>& args);

}  // namespace ml
