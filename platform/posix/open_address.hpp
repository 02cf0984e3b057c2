// Opening an address on a POSIX desktop.
#pragma once

#include <cstddef>
#include <string>

namespace ml::platform::posix {

// Openers started and not yet ended; while this many run, no other is started.
inline constexpr std::size_t kMaxRunningOpeners = 16;

// Starts the desktop's opener (xdg-open, found on PATH) for `url` and returns at
// once, whatever the opener then does (it may run a browser in the foreground
// until the browser closes). The opener runs in a session of its own, reads from
// /dev/null and inherits no descriptor of this process but the standard output and
// error; a thread of this file's own reaps it when it ends and logs an opener that
// failed. True when the opener started. Without a desktop session (neither DISPLAY
// nor WAYLAND_DISPLAY set), or while kMaxRunningOpeners openers still run, nothing
// is started and the answer is false.
bool open_address(const std::string& url);

}  // namespace ml::platform::posix
