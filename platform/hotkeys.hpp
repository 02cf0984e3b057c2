// System-wide shortcuts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ml::platform {
// A parsed shortcut: modifier bits and a key name in its canonical form.
struct HotkeyChord {
    std::uint32_t modifiers = 0;  // bit 0 Ctrl, 1 Alt, 2 Shift, 3 Super
    std::string key;              // canonical key name ("F5", "A", "NumAdd", ...)
};

class Hotkeys {
public:
    virtual ~Hotkeys() = default;
    // Registration; an error text on failure (already held by someone, refused).
    virtual std::optional<std::string> register_hotkey(const HotkeyChord& chord) = 0;
    virtual std::optional<std::string> unregister_all() = 0;
    // Presses (true) and releases (false), delivered on the main thread.
    virtual void on_hotkey(std::function<void(const HotkeyChord&, bool pressed)> handler) = 0;
};

}  // namespace ml::platform
