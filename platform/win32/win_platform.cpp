/*
 * Fills one table of service pointers and hands it out as the machine. The pointers lead into
 * members of the same object, so the table is valid only while that object lives.
 */
#include "platform/win32/win_platform.hpp"

#include "platform/portable/real_clock.hpp"

namespace ml::win32 {

WinPlatform::WinPlatform()
    : clock_(platform::posix::make_clock()),
      tray_(std::make_unique<WinTray>(windowThread_, delivery_)),
      hotkeys_(std::make_unique<WinHotkeys>(windowThread_, delivery_)) {
    platform_.display = &display_;
    platform_.color = &color_;
    platform_.registry = &registry_;
    platform_.processes = &processes_;
    platform_.shell = &shell_;
    platform_.devices = &devices_;
    platform_.files = &files_;
    platform_.icons = &icons_;
    platform_.tray = tray_.get();
    platform_.hotkeys = hotkeys_.get();
    platform_.autostart = &autostart_;
    platform_.fileDialog = &fileDialog_;
    platform_.clock = clock_.get();
    platform_.channel = &channel_;
    platform_.steamRootCandidates = [] { return steam_fallback_roots(); };
    platform_.description = "Windows";
    platform_.simulated = false;
}

// The poster is cleared first, so handlers no longer go to the main queue; hotkeys and tray then
// end while the window thread and delivery they use still exist.
WinPlatform::~WinPlatform() {
    delivery_.set_poster({});
    hotkeys_.reset();
    tray_.reset();
}

std::unique_ptr<WinPlatform> make_platform() { return std::make_unique<WinPlatform>(); }

}  // namespace ml::win32
