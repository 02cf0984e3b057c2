#include "platform/linux/linux_desktop.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/lang.hpp"
#include "platform/gnome/gnome_backend.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/shell.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/x11/x11_backend.hpp"
#ifdef MODELOOM_WLROOTS
#include "platform/wlroots/wlr_backend.hpp"
#endif

namespace ml::platform::linux_desktop {

namespace {

constexpr const char* kAppFolder = "dev.modeloom.app";

// Where Steam keeps its library under a Linux home (native, the old link, Flatpak).
std::function<std::vector<std::string>()> steam_roots(const std::string& home) {
    return [home] {
        std::vector<std::string> roots;
        if (!home.empty()) {
            roots = {home + "/.local/share/Steam", home + "/.steam/steam",
                     home + "/.var/app/com.valvesoftware.Steam/.local/share/Steam"};
        }
        return roots;
    };
}

class X11Desktop final : public RealDesktop {
public:
    Platform& platform() override { return platform_; }

    static Result<std::unique_ptr<RealDesktop>> open(const Environment& environment) {
        auto desktop = std::unique_ptr<X11Desktop>(new X11Desktop());
        sim::MachineOptions options;
        options.persistState = false;  // only its desktop services are used
        desktop->services_ = sim::demo_machine(options);
        desktop->files_ = posix::make_files();
        Platform& services = desktop->services_->platform();

        SysError error;
        const auto roaming = services.shell->roaming_app_data(error);
        if (!roaming) {
            return fail(tr("no folder for the per-user display state (" + error.format() + ")",
                           "нет папки для состояния дисплеев пользователя (" + error.format() + ")"));
        }
        x11::BackendOptions backendOptions;
        backendOptions.displayName = environment("DISPLAY");
        backendOptions.stateFolder = *roaming + "/" + kAppFolder;
        backendOptions.files = desktop->files_.get();
        auto backend = x11::X11Backend::open(backendOptions);
        if (!backend) return backend.failure();
        desktop->backend_ = std::move(backend.value());
        x11::X11Backend* x = desktop->backend_.get();
        desktop->processes_ = make_linux_processes([x](const std::string& id) { return x->restart_device(id); });

        Platform& p = desktop->platform_;
        p = services;
        p.display = &x->display();
        p.registry = &x->registry();
        p.processes = desktop->processes_.get();
        p.files = desktop->files_.get();
        p.description = x11::kX11Description;
        p.simulated = false;
        p.notes = x->take_notes();
        p.steamRootCandidates = steam_roots(environment("HOME"));
        return std::unique_ptr<RealDesktop>(std::move(desktop));
    }

private:
    X11Desktop() = default;

    std::unique_ptr<sim::SimMachine> services_;
    std::unique_ptr<Files> files_;
    std::unique_ptr<x11::X11Backend> backend_;
    std::unique_ptr<Processes> processes_;
    Platform platform_;
};

#ifdef MODELOOM_WLROOTS
// A wlroots compositor's outputs through zwlr_output_manager_v1.
class WlrootsDesktop final : public RealDesktop {
public:
    Platform& platform() override { return platform_; }

    static Result<std::unique_ptr<RealDesktop>> open(const Environment& environment) {
        auto desktop = std::unique_ptr<WlrootsDesktop>(new WlrootsDesktop());
        sim::MachineOptions options;
        options.persistState = false;  // only its desktop services are used
        desktop->services_ = sim::demo_machine(options);
        desktop->files_ = posix::make_files();
        Platform& services = desktop->services_->platform();

        SysError error;
        const auto roaming = services.shell->roaming_app_data(error);
        if (!roaming) {
            return fail(tr("no folder for the per-user display state (" + error.format() + ")",
                           "нет папки для состояния дисплеев пользователя (" + error.format() + ")"));
        }
        wlroots::BackendOptions backendOptions;
        backendOptions.displayName = environment("WAYLAND_DISPLAY");
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        if (backendOptions.displayName.front() != '/' && !runtime.empty()) {
            backendOptions.displayName = runtime + "/" + backendOptions.displayName;
        }
        backendOptions.stateFolder = *roaming + "/" + kAppFolder;
        backendOptions.files = desktop->files_.get();
        auto backend = wlroots::WlrBackend::open(backendOptions);
        if (!backend) return backend.failure();
        desktop->backend_ = std::move(backend.value());
        wlroots::WlrBackend* w = desktop->backend_.get();
        desktop->processes_ = make_linux_processes([w](const std::string& id) { return w->restart_device(id); });

        Platform& p = desktop->platform_;
        p = services;
        p.display = &w->display();
        p.registry = &w->registry();
        p.processes = desktop->processes_.get();
        p.files = desktop->files_.get();
        p.color = nullptr;  // HDR is not switched on wlroots compositors
        p.description = wlroots::kWlrootsDescription;
        p.simulated = false;
        p.notes = w->take_notes();
        p.steamRootCandidates = steam_roots(environment("HOME"));
        return std::unique_ptr<RealDesktop>(std::move(desktop));
    }

private:
    WlrootsDesktop() = default;

    std::unique_ptr<sim::SimMachine> services_;
    std::unique_ptr<Files> files_;
    std::unique_ptr<wlroots::WlrBackend> backend_;
    std::unique_ptr<Processes> processes_;
    Platform platform_;
};
#endif

// GNOME's displays through its compositor's display configuration on the session bus.
class GnomeDesktop final : public RealDesktop {
public:
    Platform& platform() override { return platform_; }

    // Nothing when the session bus has no display configuration.
    static Result<std::unique_ptr<RealDesktop>> open(const Environment& environment) {
        gnome::BackendOptions options;
        options.busAddress = environment("DBUS_SESSION_BUS_ADDRESS");
        const std::string runtime = environment("XDG_RUNTIME_DIR");
        struct stat st {};
        if (options.busAddress.empty() && !runtime.empty() && ::stat((runtime + "/bus").c_str(), &st) == 0 &&
            S_ISSOCK(st.st_mode)) {
            options.busAddress = "unix:path=" + runtime + "/bus";
        }
        if (options.busAddress.empty()) return std::unique_ptr<RealDesktop>();
        auto backend = gnome::GnomeBackend::open(options);
        if (!backend) return backend.failure();
        if (!backend.value()) return std::unique_ptr<RealDesktop>();
        auto desktop = std::unique_ptr<GnomeDesktop>(new GnomeDesktop());
        sim::MachineOptions machine;
        machine.persistState = false;  // only its desktop services are used
        desktop->services_ = sim::demo_machine(machine);
        desktop->files_ = posix::make_files();
        desktop->backend_ = std::move(backend.value());
        gnome::GnomeBackend* g = desktop->backend_.get();
        desktop->processes_ = make_linux_processes([g](const std::string& id) { return g->restart_device(id); });
        Platform& p = desktop->platform_;
        p = desktop->services_->platform();
        p.display = &g->display();
        p.registry = &g->registry();
        p.color = nullptr;  // no HDR switching through the display configuration
        p.processes = desktop->processes_.get();
        p.files = desktop->files_.get();
        p.description = gnome::kGnomeDescription;
        p.simulated = false;
        p.customModesRefusal = gnome::custom_modes_refusal;
        p.steamRootCandidates = steam_roots(environment("HOME"));
        return std::unique_ptr<RealDesktop>(std::move(desktop));
    }

private:
    GnomeDesktop() = default;

    std::unique_ptr<sim::SimMachine> services_;
    std::unique_ptr<Files> files_;
    std::unique_ptr<gnome::GnomeBackend> backend_;
    std::unique_ptr<Processes> processes_;
    Platform platform_;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

Result<std::unique_ptr<RealDesktop>> open_real_desktop(const Environment& environment) {
    const bool wayland = !environment("WAYLAND_DISPLAY").empty() || lower(environment("XDG_SESSION_TYPE")) == "wayland";
    if (wayland) {
        auto gnome = GnomeDesktop::open(environment);
        if (!gnome || gnome.value()) return gnome;
        std::string desktop = environment("XDG_CURRENT_DESKTOP");
        if (desktop.empty()) desktop = environment("XDG_SESSION_DESKTOP");
        const std::string named = desktop.empty() ? std::string() : " (" + desktop + ")";
        std::string why;
#ifdef MODELOOM_WLROOTS
        if (!environment("WAYLAND_DISPLAY").empty()) {
            auto wlr = WlrootsDesktop::open(environment);
            if (wlr) return wlr;
            why = ": " + wlr.error();
        }
#endif
        return fail(
            tr("this is a Wayland session" + named + ", where switching display modes is not available yet" + why,
               "это сеанс Wayland" + named + ", в нём переключение режимов дисплея пока недоступно" + why));
    }
    if (environment("DISPLAY").empty()) {
        return fail(tr("there is no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)",
                       "нет графического сеанса (не заданы ни DISPLAY, ни WAYLAND_DISPLAY)"));
    }
    return X11Desktop::open(environment);
}

}  // namespace ml::platform::linux_desktop
