// The file-open dialog on a Linux desktop: GTK's file chooser (through the desktop
// portal when one runs). Asked from any thread but the GTK main thread, which must
// be running its loop: the asking thread waits for the user's answer.
#pragma once

#include <functional>
#include <memory>

#include "platform/file_dialog.hpp"

namespace ml::gtk {

// `parent`: the window the dialog belongs to (may give null).
std::unique_ptr<platform::FileDialog> make_gtk_file_dialog(std::function<void*()> parent);

}  // namespace ml::gtk
