/*
 * Turns shortcut bindings into live registrations and answers their presses. A registration run
 * parses each enabled binding, asks the service for its chord and publishes a map from key to
 * profile; a press rebuilds the key from its own chord and looks the profile up there. The two
 * sides meet only in the state's hotkeyMap, so both must derive the same key for the same chord.
 * Failures travel separately: kept in the state for comparison with the next run, and returned as
 * texts.
 */
#include "controls/hotkeys.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/lang.hpp"
#include "controls/context.hpp"
#include "display/context.hpp"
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
    std::vector<HotkeyFailure> failures;
    bool changed = false;
    {
        const std::lock_guard turn(registration_turn());
        ControlsState& state = ctx.state;
        platform::Hotkeys* service = ctx.hotkeys;

        // 1–2. Start from nothing.
        if (service != nullptr) (void)service->unregister_all();
        // Emptied before the new registrations start, so a press handled during the run finds no
        // entry instead of a profile from the previous bindings.
        state.hotkeyMap.set({});

        // 3. The enabled bindings, in order, into a fresh map.
        std::map<std::string, std::string> fresh;
        const auto refused = [&](const HotkeyBinding& binding, const std::string& why) {
            failures.push_back(
                {binding.shortcut,
                 binding.shortcut + tr(": could not be registered (", ": не удалось зарегистрировать (") + why + ")"});
        };
        for (const HotkeyBinding& binding : bindings) {
            if (!binding.enabled) continue;
            auto shortcut = Shortcut::parse(binding.shortcut);
            if (!shortcut) {
                failures.push_back({binding.shortcut,
                                    binding.shortcut + tr(": not a valid shortcut (", ": неверный формат сочетания (") +
                                        shortcut.error() + ")"});
                continue;
            }
            if (service == nullptr) {
                refused(binding, tr("no hotkey service", "нет службы горячих клавиш"));
                continue;
            }
            // A returned value is the refusal text; an empty optional means the chord is
            // registered.
            if (auto refusal = service->register_hotkey(shortcut->chord())) {
                refused(binding, *refusal);
                continue;
            }
            // If two accepted bindings share a key, emplace keeps the first, so the earlier one in
            // the list wins.
            fresh.emplace(shortcut->map_key(), binding.profileId);
        }

        // The map holds exactly what this run registered, the failures what it could not.
        state.hotkeyMap.set(std::move(fresh));
        changed = state.hotkeyFailures.with([&](std::vector<HotkeyFailure>& kept) {
            // Order and message text count too: the same shortcut failing with a different message
            // is a change.
            if (kept == failures) return false;
            kept = failures;
            return true;
        });
    }
    // Emitted after the turn is released, because a listener that registered again on this thread
    // would otherwise lock the same mutex twice.
    if (changed) ctx.displays.events.emit(kHotkeyFailuresEvent, hotkey_failures_json(failures));

    std::vector<std::string> errors;
    errors.reserve(failures.size());
    // Empties the messages in `failures`, so this has to follow the copy into the state and the
    // event's payload.
    for (HotkeyFailure& f : failures) errors.push_back(std::move(f.message));
    return errors;
}

Json hotkey_failures_json(const std::vector<HotkeyFailure>& failures) {
    Json list = Json::array();
    for (const HotkeyFailure& f : failures) list.push_back(Json{{"shortcut", f.shortcut}, {"message", f.message}});
    return list;
}

std::vector<std::string> new_hotkey_failures(const std::vector<HotkeyFailure>& before,
                                             const std::vector<HotkeyFailure>& after) {
    std::vector<std::string> out;
    for (const HotkeyFailure& f : after) {
        // Only the shortcut is compared: with A before and A, B after, just B's message is
        // returned, even if A's reason changed.
        const bool known =
            std::any_of(before.begin(), before.end(), [&](const HotkeyFailure& b) { return b.shortcut == f.shortcut; });
        if (!known) out.push_back(f.message);
    }
    return out;
}

void handle_hotkey(ControlsContext& ctx, const platform::HotkeyChord& chord, bool pressed) {
    if (!pressed) return;
    const std::string key = shortcut_map_key(chord);
    // The id is copied out so that the map's lock is free again before the profile is applied.
    const std::optional<std::string> profileId =
        ctx.state.hotkeyMap.with([&](const std::map<std::string, std::string>& map) -> std::optional<std::string> {
            const auto it = map.find(key);
            if (it == map.end()) return std::nullopt;
            return it->second;
        });
    if (profileId) (void)apply_profile(ctx.displays, *profileId, true);  // a failure reaches the pages as a toast
}

}  // namespace ml
