// Opening an address on a POSIX desktop.
#pragma once

#include <string>

namespace ml::platform::posix {

// Runs the desktop's opener (xdg-open, found on PATH) for `url` and waits for it;
// true when it ran and succeeded. Without a desktop session (neither DISPLAY nor
// WAYLAND_DISPLAY set) nothing is run and the answer is false.
bool open_address(const std::string& url);

}  // namespace ml::platform::posix
