// The tray on a Linux desktop: an Ayatana AppIndicator (a StatusNotifierItem over
// D-Bus, which falls back to the X tray by itself), with its menu as a GTK menu.
// Called on the GTK main thread only; its handlers run there too.
#pragma once

#include <memory>
#include <string>

#include "platform/tray.hpp"

namespace ml::gtk {

// `iconFolder`: where the icon is written for the indicator (a private folder).
std::unique_ptr<platform::Tray> make_indicator_tray(const std::string& iconFolder);

}  // namespace ml::gtk
