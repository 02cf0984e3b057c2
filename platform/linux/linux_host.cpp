// The process host on Linux: the simulated Windows machine when MODELOOM_MACHINE
// names one ("demo" for the built-in one), else the real session's displays, else
// the demo machine with a line saying why; the per-user channel; Ctrl+C and SIGTERM
// end the program's loop. On a desktop (an X11 or Wayland display) the program gets
// the desktop's own services and its window, unless MODELOOM_SHELL=browser asks for
// the browser shell.
#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "base/executors.hpp"
#include "base/lang.hpp"
#include "base/log.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/local_channel.hpp"
#include "platform/posix/posix_channel.hpp"
#include "platform/process_host.hpp"
#include "platform/sim/sim_machine.hpp"
#ifdef MODELOOM_DESKTOP
#include "base/lang.hpp"
#include "platform/gtk/desktop.hpp"
#endif

namespace ml::platform {

namespace {

std::atomic<MainQueue*> g_mainQueue{nullptr};

extern "C" void on_stop_signal(int /*signal*/) {
    // Only async-signal-safe work: the loop notices the stop on its next wake-up.
    if (MainQueue* queue = g_mainQueue.load()) queue->request_stop_from_signal();
}

std::string own_executable() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class LinuxHost final : public ProcessHost {
public:
    Result<Platform*> platform() override {
        if (real_) return &real_->platform();
        if (machine_) return &machine_->platform();
        std::string why;
        if (environment("MODELOOM_MACHINE").empty()) {
            auto real = linux_desktop::open_real_desktop([this](const char* name) { return environment(name); });
            if (real) {
                real_ = std::move(real.value());
                real_->platform().channel = channel_.get();
                open_desktop(real_->platform());
                return &real_->platform();
            }
            why = real.error();
        }
        auto made = sim::machine_from_environment();
        if (!made) return made.failure();
        machine_ = std::move(made.value());
        machine_->platform().channel = channel_.get();
        open_desktop(machine_->platform());
        if (!why.empty()) {
            machine_->platform().simulatedReason = why;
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

    void use_desktop() override { desktopWanted_ = true; }

    Result<std::unique_ptr<PageShell>> make_window(ShellClient& client, const WindowDescription& window) override {
#ifdef MODELOOM_DESKTOP
        if (!desktop_) return std::unique_ptr<PageShell>();
        return std::unique_ptr<PageShell>(desktop_->make_window(client, window, window.automation));
#else
        (void)client;
        (void)window;
        return std::unique_ptr<PageShell>();
#endif
    }

private:
    // The desktop's services replace the simulated machine's tray, hotkeys, start at
    // sign-in and file dialog; its displays and registry stay simulated, and the
    // platform's description says both.
    void open_desktop(Platform& p) {
#ifdef MODELOOM_DESKTOP
        if (!desktopWanted_) return;
        if (environment("DISPLAY").empty() && environment("WAYLAND_DISPLAY").empty()) return;
        gtk::DesktopOptions options;
        options.configHome = environment("XDG_CONFIG_HOME");
        options.dataHome = environment("XDG_DATA_HOME");
        options.home = environment("HOME");
        options.runtimeDir = environment("XDG_RUNTIME_DIR");
        options.executable = own_executable();
        auto opened = gtk::Desktop::open(*p.files, options);
        if (!opened) {
            log::warning(tr("Modeloom: no window on this desktop (", "Modeloom: окна на этом рабочем столе нет (") +
                         opened.error() +
                         tr("); the pages are served to a browser", "); страницы открываются в браузере"));
            return;
        }
        desktop_ = std::move(opened.value());
        p.tray = &desktop_->tray();
        p.hotkeys = &desktop_->hotkeys();
        p.autostart = &desktop_->autostart();
        p.fileDialog = &desktop_->file_dialog();
        p.description += "; " + desktop_->description();
#else
        (void)p;
#endif
    }

    std::unique_ptr<LocalChannel> channel_ = posix::make_local_channel();
    std::unique_ptr<sim::SimMachine> machine_;
    std::unique_ptr<linux_desktop::RealDesktop> real_;
    bool desktopWanted_ = false;
#ifdef MODELOOM_DESKTOP
    // After the machines: the desktop's services go first.
    std::unique_ptr<gtk::Desktop> desktop_;
#endif
};

}  // namespace

std::unique_ptr<ProcessHost> make_process_host() { return std::make_unique<LinuxHost>(); }

std::vector<std::string> process_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace ml::platform
