// The program's icon on the desktop, from the project's icon set (the page set's
// favicon.ico: the monitor glyph in 16, 32 and 48 pixels).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace ml::gtk {

// The largest image of the icon set; null when it cannot be read. Owned here.
GdkPixbuf* application_icon();

// Writes the icon as "modeloom.png" into `folder` (made when missing) for services that
// take an icon by name from a folder (the tray); false when that fails.
bool write_application_icon(const std::string& folder);

// The name of the icon written by write_application_icon (without ".png").
inline constexpr const char* kIconName = "modeloom";

}  // namespace ml::gtk
