#include "controls/hotkeys.hpp"

#include "app/lib.hpp"

namespace ml {

std::vector<std::string> register_hotkeys(App& /*app*/, const std::vector<HotkeyBinding>& /*bindings*/) { return {}; }

}  // namespace ml
