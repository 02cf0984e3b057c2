// The process host on Linux: the simulated Windows machine when MODELOOM_MACHINE
// names one ("demo" for the built-in one), else the real session's displays, else
// the demo machine with a line saying why; the per-user channel; Ctrl+C and SIGTERM
// end the program's loop.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "base/executors.hpp"
#include "base/lang.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/local_channel.hpp"
#include "platform/posix/posix_channel.hpp"
#include "platform/process_host.hpp"
#include "platform/sim/sim_machine.hpp"

namespace ml::platform {

namespace {

std::atomic<MainQueue*> g_mainQueue{nullptr};

extern "C" void on_stop_signal(int /*signal*/) {
    // Only async-signal-safe work: the loop notices the stop on its next wake-up.
    if (MainQueue* queue = g_mainQueue.load()) queue->request_stop_from_signal();
}

class LinuxHost final : public ProcessHost {
public:
    Result<Platform*> platform() override {
        if (desktop_) return &desktop_->platform();
        if (machine_) return &machine_->platform();
        std::string why;
        if (environment("MODELOOM_MACHINE").empty()) {
            auto real = linux_desktop::open_real_desktop([this](const char* name) { return environment(name); });
            if (real) {
                desktop_ = std::move(real.value());
                desktop_->platform().channel = channel_.get();
                return &desktop_->platform();
            }
            why = real.error();
        }
        auto made = sim::machine_from_environment();
        if (!made) return made.failure();
        machine_ = std::move(made.value());
        machine_->platform().channel = channel_.get();
        if (!why.empty()) {
            machine_->platform().notes.push_back(
                tr("Modeloom: no real display backend: ", "Modeloom: нет настоящих дисплеев: ") + why);
        }
        return &machine_->platform();
    }

    [[nodiscard]] std::string environment(const char* name) const override {
        const char* value = std::getenv(name);
        return value == nullptr ? std::string() : std::string(value);
    }

    void attach_stop_requests(MainQueue* queue) override {
        g_mainQueue.store(queue);
        const auto handler = queue == nullptr ? SIG_DFL : on_stop_signal;
        std::signal(SIGINT, handler);
        std::signal(SIGTERM, handler);
    }

    [[nodiscard]] bool input_is_terminal() const override { return ::isatty(STDIN_FILENO) == 1; }

private:
    std::unique_ptr<LocalChannel> channel_ = posix::make_local_channel();
    std::unique_ptr<sim::SimMachine> machine_;
    std::unique_ptr<linux_desktop::RealDesktop> desktop_;
};

}  // namespace

std::unique_ptr<ProcessHost> make_process_host() { return std::make_unique<LinuxHost>(); }

std::vector<std::string> process_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace ml::platform
