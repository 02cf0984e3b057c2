// The canonical key names of shortcuts and their Windows virtual-key codes, and
// the shortcut modifier bits as RegisterHotKey modifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ml::win32 {

// "A"–"Z", "0"–"9", "F1"–"F24", "Num0"–"Num9", "Space", the arrows, "Enter",
// "Tab", "Home", "End", "PageUp", "PageDown", "Insert", "Delete", "Backspace"
// and the keypad operators → VK_*. "NumEnter" is VK_RETURN: Windows gives the
// keypad's Enter no key code of its own. Nothing for any other name.
std::optional<std::uint32_t> virtual_key(std::string_view keyName);

// Modifier bits (0 Ctrl, 1 Alt, 2 Shift, 3 Super) → MOD_CONTROL | MOD_ALT |
// MOD_SHIFT | MOD_WIN, always with MOD_NOREPEAT. Nothing when another bit is set.
std::optional<std::uint32_t> hotkey_modifiers(std::uint32_t modifierBits);

}  // namespace ml::win32
