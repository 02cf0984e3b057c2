// System-wide shortcuts on an X11 desktop: XGrabKey on the root window, once for
// every combination of Caps Lock and Num Lock, over a connection of its own. A grab
// the server refuses (BadAccess: another client holds the key) is reported as a
// registration failure. Registration may come from any thread; presses and
// releases are read and delivered on the GTK main thread.
//
// Without an X server (a Wayland session without X) every registration fails with
// a message saying that global shortcuts are not available there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkeys.hpp"

namespace ml::gtk {

// `display`: the X display name; empty = $DISPLAY.
std::unique_ptr<platform::Hotkeys> make_x11_hotkeys(const std::string& display = {});

// The service where global shortcuts cannot be had: every registration says so.
std::unique_ptr<platform::Hotkeys> make_unavailable_hotkeys();

// The X keysym of a canonical key name ("F5", "A", "NumAdd", ...); nothing for an unknown name.
std::optional<unsigned long> keysym_of(std::string_view key);

}  // namespace ml::gtk
