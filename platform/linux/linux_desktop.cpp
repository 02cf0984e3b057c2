/*
 * Chooses the display backend for the current session and wraps it in a Platform the rest of the
 * program can use. A Wayland session is offered to GNOME first and then, when built in, to
 * wlroots; other sessions go to X11. Each opener fills the backend's options from the environment,
 * opens it and hands it to a BackendDesktop, whose attach step lays the real services over those
 * of a demo machine. Failures travel back as results with a readable reason, while an empty
 * success from the GNOME opener means "not this one, try the next".
 */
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
    // Captures the home path by value, since the function is stored in the Platform and called
    // after this one has returned. An empty home gives an empty list, not paths starting at the
    // root.
    return [home] {
        std::vector<std::string> roots;
        if (!home.empty()) {
            roots = {home + "/.local/share/Steam", home + "/.steam/steam",
                     home + "/.var/app/com.valvesoftware.Steam/.local/share/Steam"};
        }
        return roots;
    };
}

// A desktop whose displays, monitors' registry and adapter restart come from a display
// backend, and whose other services (shell, tray, hotkeys, files) are the desktop
// services of a demo machine that keeps no state.
template <class Backend>
class BackendDesktop final : public RealDesktop {
public:
    // Services and files exist from construction on, because state_folder and files are needed to
    // fill the backend's options before there is a backend to attach.
    BackendDesktop() {
        sim::MachineOptions options;
        options.persistState = false;  // only its desktop services are used
        services_ = sim::demo_machine(options);
        files_ = posix::make_files();
    }

    Platform& platform() override { return platform_; }

    [[nodiscard]] Files* files() const { return files_.get(); }

    // The folder for the backend's per-user display state.
    [[nodiscard]] Result<std::string> state_folder() const {
        SysError error;
        const auto roaming = services_->platform().shell->roaming_app_data(error);
        if (!roaming) {
            return fail(tr("no folder for the per-user display state (" + error.format() + ")",
                           "нет папки для состояния дисплеев пользователя (" + error.format() + ")"));
        }
        return *roaming + "/" + kAppFolder;
    }

    // Takes the backend and gives the platform its services; the caller adds what is
    // particular to the backend.
    Platform& attach(std::unique_ptr<Backend> backend, const Environment& environment) {
        backend_ = std::move(backend);
        Backend* b = backend_.get();
        processes_ = make_linux_processes();
        // The callback holds a plain pointer to the backend, which stays valid because backend_ is
        // declared before devices_ and so is destroyed after it.
        devices_ = make_linux_devices([b](const std::string& id) { return b->restart_device(id); });
        Platform& p = platform_;
        // Copies the demo machine's whole service table first; the assignments below then replace
        // single entries. Moving this line down would undo them and bring the simulated displays
        // back.
        p = services_->platform();
        // Has to run between the copy and the next assignment: at this point p.shell is still the
        // demo machine's shell, which the new one wraps and forwards to.
        shell_ = make_linux_shell(*p.shell);
        p.shell = shell_.get();
        p.devices = devices_.get();
        p.display = &b->display();
        p.registry = &b->registry();
        p.processes = processes_.get();
        p.files = files_.get();
        p.simulated = false;
        p.steamRootCandidates = steam_roots(environment("HOME"));
        return p;
    }

    // Valid only after attach, as backend_ is null until then.
    [[nodiscard]] Backend& backend() const { return *backend_; }

private:
    // The order of these members matters, as they are destroyed from last to first. The shell
    // refers to services_, the devices refer to backend_, and a backend may have been given a
    // pointer to files_, so each must be declared after what it uses.
    std::unique_ptr<sim::SimMachine> services_;
    std::unique_ptr<Files> files_;
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<Processes> processes_;
    std::unique_ptr<GraphicsDevices> devices_;
    std::unique_ptr<Shell> shell_;
    Platform platform_;
};

// An X session's outputs through RandR.
Result<std::unique_ptr<RealDesktop>> open_x11(const Environment& environment) {
    auto desktop = std::make_unique<BackendDesktop<x11::X11Backend>>();
    auto folder = desktop->state_folder();
    if (!folder) return folder.failure();
    x11::BackendOptions options;
    options.displayName = environment("DISPLAY");
    options.stateFolder = folder.value();
    options.files = desktop->files();
    auto backend = x11::X11Backend::open(options);
    if (!backend) return backend.failure();
    Platform& p = desktop->attach(std::move(backend.value()), environment);
    p.description = x11::kX11Description;
    // Notes are read after attach because the backend now belongs to the desktop and the local
    // result has been moved from.
    p.notes = desktop->backend().take_notes();
    return std::unique_ptr<RealDesktop>(std::move(desktop));
}

#ifdef MODELOOM_WLROOTS
// A wlroots compositor's outputs through zwlr_output_manager_v1.
Result<std::unique_ptr<RealDesktop>> open_wlroots(const Environment& environment) {
    auto desktop = std::make_unique<BackendDesktop<wlroots::WlrBackend>>();
    auto folder = desktop->state_folder();
    if (!folder) return folder.failure();
    wlroots::BackendOptions options;
    options.displayName = environment("WAYLAND_DISPLAY");
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    // A bare socket name is resolved against the runtime folder: "wayland-0" with "/run/user/1000"
    // becomes "/run/user/1000/wayland-0", while an absolute path is kept. front() needs a
    // non-empty name, which open_real_desktop checks before calling.
    if (options.displayName.front() != '/' && !runtime.empty()) {
        options.displayName = runtime + "/" + options.displayName;
    }
    options.stateFolder = folder.value();
    options.files = desktop->files();
    auto backend = wlroots::WlrBackend::open(options);
    if (!backend) return backend.failure();
    Platform& p = desktop->attach(std::move(backend.value()), environment);
    p.color = nullptr;  // HDR is not switched on wlroots compositors
    p.description = wlroots::kWlrootsDescription;
    p.notes = desktop->backend().take_notes();
    return std::unique_ptr<RealDesktop>(std::move(desktop));
}
#endif

// GNOME's displays through its compositor's display configuration on the session bus;
// nothing when the session bus has no display configuration.
Result<std::unique_ptr<RealDesktop>> open_gnome(const Environment& environment) {
    gnome::BackendOptions options;
    options.busAddress = environment("DBUS_SESSION_BUS_ADDRESS");
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    struct stat st {};
    // Without an explicit address, the bus socket in the runtime folder is used, but only if it
    // exists and really is a socket.
    if (options.busAddress.empty() && !runtime.empty() && ::stat((runtime + "/bus").c_str(), &st) == 0 &&
        S_ISSOCK(st.st_mode)) {
        options.busAddress = "unix:path=" + runtime + "/bus";
    }
    if (options.busAddress.empty()) return std::unique_ptr<RealDesktop>();
    auto backend = gnome::GnomeBackend::open(options);
    if (!backend) return backend.failure();
    // A null backend is not an error: it becomes an empty desktop, which tells open_real_desktop
    // to go on to the next choice.
    if (!backend.value()) return std::unique_ptr<RealDesktop>();
    auto desktop = std::make_unique<BackendDesktop<gnome::GnomeBackend>>();
    Platform& p = desktop->attach(std::move(backend.value()), environment);
    p.color = nullptr;  // no HDR switching through the display configuration
    p.description = gnome::kGnomeDescription;
    p.customModesRefusal = gnome::custom_modes_refusal;
    return std::unique_ptr<RealDesktop>(std::move(desktop));
}

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

Result<std::unique_ptr<RealDesktop>> open_real_desktop(const Environment& environment) {
    // Either sign is enough: a WAYLAND_DISPLAY, or a session type of "wayland" in any letter case.
    // Both branches below return, so a Wayland session does not reach open_x11 even when DISPLAY
    // is set too.
    const bool wayland = !environment("WAYLAND_DISPLAY").empty() || lower(environment("XDG_SESSION_TYPE")) == "wayland";
    if (wayland) {
        auto gnome = open_gnome(environment);
        // Stops on a failure as well as on a usable desktop; only an empty success continues.
        if (!gnome || gnome.value()) return gnome;
        std::string desktop = environment("XDG_CURRENT_DESKTOP");
        if (desktop.empty()) desktop = environment("XDG_SESSION_DESKTOP");
        const std::string named = desktop.empty() ? std::string() : " (" + desktop + ")";
        std::string why;
#ifdef MODELOOM_WLROOTS
        // With only the session type set there is no socket name to connect to, so this is skipped
        // and the message below carries no extra reason.
        if (!environment("WAYLAND_DISPLAY").empty()) {
            auto wlr = open_wlroots(environment);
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
    return open_x11(environment);
}

}  // namespace ml::platform::linux_desktop
