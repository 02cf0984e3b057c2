/*
 * Keeps one display in step with the running games by polling the process list. Each tick copies
 * the configuration, takes the first usable binding whose executable runs, and either switches
 * that binding's display or restores the one switched earlier. Ticks are linked by the shared
 * GamesState: activeGame records what was switched and how to undo it, and refusedSwitch records
 * the last switch that failed. When a mode can't be set, activeGame stays as it was, so an
 * unfinished restore is tried again on a later tick.
 */
#include "games/watcher.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/lang.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "display/displays.hpp"
#include "display/hdr.hpp"
#include "display/profiles.hpp"
#include "display/switching.hpp"
#include "games/context.hpp"
#include "platform/clock.hpp"
#include "platform/processes.hpp"

namespace ml {

namespace {

// A blank executable name can match no process, so such a binding counts as absent, just like a
// disabled one.
bool usable(const GameBinding& b) { return b.enabled && !text::is_blank(b.exeName); }

// Names are lowered here and again at the lookup, which makes the match ignore case. A failed
// snapshot gives an empty set, which the tick reads as no game running.
std::set<std::string> process_name_set(platform::Processes& processes) {
    std::set<std::string> names;
    auto snapshot = processes.snapshot_process_names();
    if (!snapshot) return names;
    for (const std::string& name : *snapshot) {
        if (!name.empty()) names.insert(text::to_lower(name));
    }
    return names;
}

}  // namespace

std::chrono::milliseconds watcher_interval(std::uint64_t pollIntervalMs) {
    return std::chrono::milliseconds(clamp_poll_interval(pollIntervalMs));
}

namespace {

// hdrBefore is filled only when the switch itself changed HDR, so an empty value means there is
// nothing to undo. A failure is only logged: the callers forget the game afterwards, so it is not
// retried.
void restore_hdr_after_game(GamesContext& ctx, const ActiveGame& game) {
    if (!game.hdrBefore) return;
    if (auto back = set_hdr(ctx.displays.color, game.displayId, *game.hdrBefore); !back) {
        log::warning("Modeloom: " + back.error());
    }
}

}  // namespace

void restore_after_game(GamesContext& ctx, const ActiveGame& game, const AppConfig& config) {
    GamesState& state = ctx.state;
    const std::vector<DisplayInfo> displays = ctx.displays.state.displayCache.copy();

    std::optional<std::string> targetId;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;

    if (config.defaultProfileId) {
        if (const Profile* profile = find_profile(config, *config.defaultProfileId)) {
            const DisplayInfo* display = find_profile_display(displays, *profile);
            // Either identity is enough: a display whose id changed but whose key did not still
            // counts as the one the game was switched on. The id found now is then used, not the
            // remembered one.
            if (display != nullptr &&
                (display_key(*display) == game.desktopKey || text::ascii_iequals(display->id, game.displayId))) {
                targetId = display->id;
                width = profile->width;
                height = profile->height;
                refresh = profile->refresh;
            }
        }
    }
    if (!targetId) {
        const auto it = config.desktopModes.find(game.desktopKey);
        if (it == config.desktopModes.end()) {
            // HDR is undone even without a mode to put back, because clearing activeGame discards
            // hdrBefore.
            restore_hdr_after_game(ctx, game);
            state.activeGame.set(std::nullopt);  // no mode to restore
            return;
        }
        targetId = game.displayId;
        width = it->second.width;
        height = it->second.height;
        refresh = it->second.refresh;
    }
    // The mode goes first: a failure here leaves both HDR and activeGame untouched, so the next
    // restore starts from the same state.
    if (!set_display_mode(ctx.displays.display, *targetId, {width, height, refresh}, false)) return;  // retried
    restore_hdr_after_game(ctx, game);
    state.activeGame.set(std::nullopt);
    ctx.displays.events.emit("auto-restore", Json{{"gameName", game.gameName}});
}

std::chrono::milliseconds watcher_tick(GamesContext& ctx) {
    GamesState& state = ctx.state;
    const AppConfig config = ctx.displays.store.config.copy();
    const auto interval = watcher_interval(config.settings.pollIntervalMs);

    // While a display change is pending the tick neither switches nor restores.
    if (ctx.displays.state.pending.with([](const std::optional<PendingChange>& p) { return p.has_value(); }))
        return interval;

    const std::optional<ActiveGame> active = state.activeGame.copy();

    const auto first = std::find_if(config.bindings.begin(), config.bindings.end(), usable);
    if (first == config.bindings.end() || !config.settings.autoSwitchEnabled) {
        // Switching the feature off, or losing the last usable binding, also ends an active game's
        // mode even though the game may still run.
        if (active) restore_after_game(ctx, *active, config);
        return interval;
    }

    const std::set<std::string> running = process_name_set(ctx.processes);
    const GameBinding* match = nullptr;
    // The order of the bindings is their priority: if the second and the fourth both run, the
    // second wins.
    for (auto it = first; it != config.bindings.end(); ++it) {
        if (usable(*it) && running.contains(text::to_lower(it->exeName))) {
            match = &*it;
            break;
        }
    }
    if (match == nullptr) {
        state.refusedSwitch.set({});  // the next start of a game tries again
        if (active) restore_after_game(ctx, *active, config);
        return interval;
    }
    // The mode is applied once per game, so one chosen by hand while it runs is not overwritten.
    if (active && active->bindingId == match->id) return interval;

    const Profile* profile = find_profile(config, match->profileId);
    if (profile == nullptr) return interval;

    const std::vector<DisplayInfo> displays = ctx.displays.state.displayCache.copy();
    const DisplayInfo* display = find_profile_display(displays, *profile);
    // Nothing is recorded here, so the switch happens on a later tick once the cache lists the
    // display.
    if (display == nullptr) return interval;

    // A switch the driver refused is told once and not tried again while the game runs
    // (a change of its binding or profile tries once more).
    const DisplayMode mode = profile->mode();
    // Joins all that defines the attempt, for example "b1\np1\nd1\n1920x1080@60". A change in any
    // part gives a different text and so lifts the block.
    const std::string attempt = match->id + '\n' + profile->id + '\n' + display->id + '\n' +
                                std::to_string(mode.width) + 'x' + std::to_string(mode.height) + '@' +
                                std::to_string(mode.refresh);
    if (state.refusedSwitch.copy() == attempt) return interval;
    if (auto switched = set_display_mode(ctx.displays.display, display->id, mode, false); !switched) {
        state.refusedSwitch.set(attempt);
        const std::string message = tr("Auto-switch for ", "Автопереключение для ") + match->name +
                                    tr(" failed (profile “", " не удалось (профиль «") + profile->name +
                                    tr("”): ", "»): ") + switched.error();
        log::warning("Modeloom: " + message);
        ctx.displays.events.emit("toast", Json{{"kind", "error"}, {"message", message}});
        return interval;
    }
    state.refusedSwitch.set({});
    // HDR follows the mode; a failure leaves the mode (the game still runs in it).
    std::optional<bool> hdrBefore;
    if (profile->hdr) {
        const bool on = *profile->hdr == kHdrOn;
        // HDR is set only when its state can be read and differs from the wanted one. The old
        // state is kept only after a successful change, so the restore undoes no more than was
        // done here.
        if (const auto now = hdr_state(ctx.displays.color, display->id); now && now->enabled != on) {
            if (auto switched = set_hdr(ctx.displays.color, display->id, on)) {
                hdrBefore = now->enabled;
            } else {
                log::warning("Modeloom: " + hdr_step_failed(switched.error()));
            }
        }
    }
    state.activeGame.set(ActiveGame{match->id, match->name, display->id, display_key(*display), hdrBefore});
    Json payload = Json::object();
    payload["bindingId"] = match->id;
    payload["gameName"] = match->name;
    payload["profileName"] = profile->name;
    payload["displayId"] = display->id;
    payload["width"] = profile->width;
    payload["height"] = profile->height;
    payload["refresh"] = profile->refresh;
    ctx.displays.events.emit("auto-switch", payload);
    return interval;
}

void start_watcher(GamesContext& ctx) {
    // The exchange tests and sets in one step, so two simultaneous callers can't both spawn a
    // thread.
    if (ctx.state.watcherStarted.exchange(true)) return;
    // The thread keeps a reference to ctx, which must outlive it.
    ctx.displays.threads.spawn([&ctx](const std::stop_token& stop) {
        platform::Processes& processes = ctx.processes;
        processes.set_current_thread_name(kWatcherThreadName);
        processes.lower_current_thread_priority();
        while (!stop.stop_requested()) {
            if (ctx.quitting.load()) return;
            const auto interval = watcher_tick(ctx);
            if (!ctx.displays.clock.sleep_for(interval, stop)) return;
        }
    });
}

}  // namespace ml
