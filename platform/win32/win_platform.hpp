// The real Windows machine: every platform service on Win32, owned by one object
// that the process entry makes at start-up and hands down.
#pragma once

#include <memory>

#include "platform/clock.hpp"
#include "platform/platform.hpp"
#include "platform/win32/win_services.hpp"
#include "platform/win32/win_ui.hpp"

namespace ml::win32 {

class WinPlatform {
public:
    WinPlatform();
    ~WinPlatform();
    WinPlatform(const WinPlatform&) = delete;
    WinPlatform& operator=(const WinPlatform&) = delete;

    platform::Platform& platform() { return platform_; }

    // Where tray and hotkey handlers run: set to the main thread's queue once
    // the program exists, cleared (back to the window thread) before it goes.
    void set_main_poster(MainPoster poster) { delivery_.set_poster(std::move(poster)); }

    WinTray& tray() { return *tray_; }
    WinHotkeys& hotkeys() { return *hotkeys_; }

private:
    // The window thread outlives the tray and hotkey services that use it.
    WindowThread windowThread_;
    MainDelivery delivery_;
    WinDisplaySettings display_;
    WinAdvancedColor color_;
    WinRegistry registry_;
    WinProcesses processes_;
    WinShell shell_;
    WinGraphicsDevices devices_{processes_, shell_};
    WinFiles files_;
    WinIcons icons_;
    WinAutostart autostart_;
    WinFileDialog fileDialog_;
    WinLocalChannel channel_;
    std::unique_ptr<platform::Clock> clock_;
    std::unique_ptr<WinTray> tray_;
    std::unique_ptr<WinHotkeys> hotkeys_;
    platform::Platform platform_;
};

std::unique_ptr<WinPlatform> make_platform();

}  // namespace ml::win32
