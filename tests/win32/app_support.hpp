// The whole program's core on the real Windows services (under Wine), with its
// configuration in a temporary folder and a clock the test moves by hand.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/win32/win_platform.hpp"
#include "support.hpp"

namespace ml::wintest {

// The Windows shell with the roaming folder moved into a temporary folder, so
// tests never share (or leave behind) a configuration.
class TempRoamingShell final : public platform::Shell {
public:
    TempRoamingShell(platform::Shell& real, std::string roaming) : real_(real), roaming_(std::move(roaming)) {}
    bool is_user_an_admin() override { return real_.is_user_an_admin(); }
    std::optional<std::string> current_exe_path(platform::SysError& error) override {
        return real_.current_exe_path(error);
    }
    std::intptr_t shell_execute_runas(const std::string& exe) override { return real_.shell_execute_runas(exe); }
    std::optional<std::string> roaming_app_data(platform::SysError&) override { return roaming_; }
    std::string system_directory() override { return real_.system_directory(); }
    std::string windows_directory() override { return real_.windows_directory(); }
    bool open_address(const std::string& url) override { return real_.open_address(url); }
    std::optional<platform::SysError> open_folder(const std::string& folder) override {
        return real_.open_folder(folder);
    }
    void exit_process(int status) override { real_.exit_process(status); }

private:
    platform::Shell& real_;
    std::string roaming_;
};

class AppOnWine {
public:
    // `beforeSetup` may prepare the Windows services once the application exists.
    // `withApp` runs once the application exists, before its set-up with `args`.
    explicit AppOnWine(SetupOptions options = quiet_options(),
                       const std::function<void(win32::WinPlatform&)>& beforeSetup = {},
                       const std::function<void(App&)>& withApp = {}, const std::vector<std::string>& args = {})
        : machine_(win32::make_platform()) {
        platform_ = machine_->platform();
        shell_ = std::make_unique<TempRoamingShell>(*platform_.shell, roaming_.str());
        platform_.shell = shell_.get();
        platform_.clock = &clock_;
        app_ = std::make_unique<App>(platform_);
        machine_->set_main_poster([this](std::function<void()> task) { app_->executors.main.post(std::move(task)); });
        app_->exitHandler = [](int) {};
        if (beforeSetup) beforeSetup(*machine_);
        if (withApp) withApp(*app_);
        setup_ = app_->setup(args, options);
    }
    ~AppOnWine() {
        machine_->set_main_poster({});
        app_.reset();
    }
    AppOnWine(const AppOnWine&) = delete;
    AppOnWine& operator=(const AppOnWine&) = delete;

    static SetupOptions quiet_options() {
        SetupOptions o;
        o.tray = false;
        o.hotkeys = false;
        o.watcher = false;
        return o;
    }

    App& app() { return *app_; }
    sim::FakeClock& clock() { return clock_; }
    win32::WinPlatform& machine() { return *machine_; }
    [[nodiscard]] const Status& setup_status() const { return setup_; }

private:
    TempFolder roaming_;
    sim::FakeClock clock_;
    std::unique_ptr<win32::WinPlatform> machine_;
    platform::Platform platform_;
    std::unique_ptr<TempRoamingShell> shell_;
    std::unique_ptr<App> app_;
    Status setup_ = ok_status();
};

}  // namespace ml::wintest
