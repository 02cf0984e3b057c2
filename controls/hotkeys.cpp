#include "controls/hotkeys.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "controls/context.hpp"
#include "display/profiles.hpp"
#include "platform/hotkeys.hpp"
#include "platform/shortcut.hpp"

namespace ml {

namespace {

// Keeps two registration runs from interleaving their calls to the service. It
// is never taken by the press handler, which needs only the map's own lock.
std::mutex& registration_turn() {
    static std::mutex turn;
    return turn;
}

}  // namespace

std::vector<std::string> register_hotkeys(ControlsContext& ctx, const std::vector<HotkeyBinding>& bindings) {
    const std::lock_guard turn(registration_turn());
    ControlsState& state = ctx.state;
    platform::Hotkeys* service = ctx.hotkeys;

    // 1–2. Start from nothing.
    if (service != nullptr) (void)service->unregister_all();
    state.hotkeyMap.set({});

    // 3. The enabled bindings, in order, into a fresh map.
    std::map<std::string, std::string> fresh;
    std::vector<std::string> errors;
    for (const HotkeyBinding& binding : bindings) {
        if (!binding.enabled) continue;
        auto shortcut = Shortcut::parse(binding.shortcut);
        if (!shortcut) {
            errors.push_back(binding.shortcut + ": неверный формат сочетания (" + shortcut.error() + ")");
            continue;
        }
        if (service == nullptr) {
            errors.push_back(binding.shortcut + ": не удалось зарегистрировать (no hotkey service)");
            continue;
        }
        if (auto refused = service->register_hotkey(shortcut->chord())) {
            errors.push_back(binding.shortcut + ": не удалось зарегистрировать (" + *refused + ")");
            continue;
        }
        fresh.emplace(shortcut->map_key(), binding.profileId);
    }

    // The map holds exactly what this run registered.
    state.hotkeyMap.set(std::move(fresh));
    return errors;
}

void handle_hotkey(ControlsContext& ctx, const platform::HotkeyChord& chord, bool pressed) {
    if (!pressed) return;
    const std::string key = shortcut_map_key(chord);
    const std::optional<std::string> profileId =
        ctx.state.hotkeyMap.with([&](const std::map<std::string, std::string>& map) -> std::optional<std::string> {
            const auto it = map.find(key);
            if (it == map.end()) return std::nullopt;
            return it->second;
        });
    if (profileId) (void)apply_profile(ctx.displays, *profileId, true);  // a failure reaches the pages as a toast
}

}  // namespace ml
