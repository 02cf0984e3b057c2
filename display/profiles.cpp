/*
 * Builds, removes and applies saved display profiles, and keeps the default profile in step with
 * the desktop mode. Edits run as callbacks on the configuration being edited: a callback that
 * returns a failure refuses the edit, and a saved result goes on to the tray menu. Displays are
 * looked up in the cached list and copied out of it before use. Applying a profile switches the
 * mode first and HDR second, then reports one combined result.
 */
#include "display/profiles.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/lang.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "display/context.hpp"
#include "display/displays.hpp"
#include "display/hdr.hpp"
#include "display/pending.hpp"
#include "platform/clock.hpp"

namespace ml {

// Tries the monitor id first, then the display id, then falls back to the first display, so null
// means the list is empty. The pointer leads into `list`; callers that reach the cache through
// `with` must copy what they need before leaving it.
const DisplayInfo* find_profile_display(const std::vector<DisplayInfo>& list, const Profile& profile) {
    if (profile.monitorId && !text::is_blank(*profile.monitorId)) {
        for (const auto& d : list) {
            if (d.monitorId && *d.monitorId == *profile.monitorId) return &d;
        }
    }
    if (const DisplayInfo* d = find_display(list, profile.displayId)) return d;
    return list.empty() ? nullptr : &list.front();
}

std::string default_profile_name(const DisplayMode& mode) {
    return std::to_string(mode.width) + "×" + std::to_string(mode.height) + " @ " +
           refresh_text(mode.refresh, mode.refreshMilli) + " Гц";
}

namespace {

// Returns a copy, because a pointer into the cached list must not outlive the `with` call.
std::optional<DisplayInfo> cached_display(DisplayContext& ctx, const std::string& displayId) {
    return ctx.state.displayCache.with([&](const std::vector<DisplayInfo>& list) {
        const DisplayInfo* d = find_display(list, displayId);
        return d ? std::optional<DisplayInfo>(*d) : std::nullopt;
    });
}

Failure display_not_found() { return fail(tr("Display not found", "Дисплей не найден")); }
Failure profile_not_found() { return fail(tr("Profile not found", "Профиль не найден")); }

bool has_profile(const AppConfig& c, const std::string& id) { return find_profile(c, id) != nullptr; }

// The change, kept once saved; then the new configuration shown in the tray menu.
Result<AppConfig> edit_and_rebuild(DisplayContext& ctx, const std::function<Status(AppConfig&)>& change) {
    // A failed edit reaches the caller without the menu being told.
    auto saved = ctx.store.edit(change);
    if (saved) ctx.store.menu_changed(*saved);
    return saved;
}

}  // namespace

Result<AppConfig> create_profile(DisplayContext& ctx, const std::string& name, const std::string& displayId,
                                 const DisplayMode& mode, const std::optional<std::string>& hdr) {
    // This binding needs DisplayMode to have exactly these four members in this order; a swapped
    // pair of like type would still compile.
    const auto& [width, height, refresh, refreshMilli] = mode;
    // 1.
    const auto display = cached_display(ctx, displayId);
    if (!display) return display_not_found();

    // A clock set before 1970 is stored as 0 rather than a negative time.
    const std::int64_t now = std::max<std::int64_t>(0, ctx.clock.unix_seconds());
    const std::string trimmed(text::trim(name));
    // Moved into the profile inside the callback, which therefore counts on running once.
    std::string id = new_uuid_v4();

    return edit_and_rebuild(ctx, [&](AppConfig& c) -> Status {
        // 2. One of the display's custom modes?
        const std::string monitor = display->monitorId.value_or("");
        // Refresh is compared exactly here, so 0 matches just a custom mode stored with 0, unlike
        // in the driver list check below.
        const bool custom = std::any_of(c.customModes.begin(), c.customModes.end(), [&](const CustomMode& m) {
            return m.monitorId == monitor && m.width == width && m.height == height && m.refresh == refresh;
        });
        // 3. Offered by the driver, or custom.
        // An exact rate must be one the list gives for that size and whole rate.
        const bool listed = std::any_of(display->modes.begin(), display->modes.end(), [&](const ModeInfo& m) {
            // 1920×1080 with refresh 0 passes on any listed rate of that size. Refresh 60 with
            // refreshMilli 59940 needs one entry carrying both values. Refresh 0 with an exact
            // rate never matches the list.
            return m.width == width && m.height == height && (refresh == 0 || m.refresh == refresh) &&
                   (!refreshMilli || (refresh != 0 && m.refreshMilli == refreshMilli));
        });
        if (!listed && !custom) {
            return fail(
                tr("This mode is not in the list of available modes. Refresh the list or create a custom "
                   "resolution.",
                   "Этот режим не найден в списке доступных. Обновите список или создайте кастомное "
                   "разрешение."));
        }
        // 4–5.
        Profile p;
        p.id = std::move(id);
        p.name = trimmed.empty() ? default_profile_name(mode) : trimmed;
        p.displayId = display->id;
        p.monitorId = display->monitorId;
        p.width = width;
        p.height = height;
        p.refresh = refresh;
        // Refresh 0 stands for any rate, so an exact rate is not stored beside it.
        if (refresh != 0) p.refreshMilli = refreshMilli;
        p.custom = custom;
        p.createdAt = now;
        if (hdr) p.hdr = *hdr;
        c.profiles.push_back(std::move(p));
        return ok_status();
    });
}

Result<AppConfig> delete_profile(DisplayContext& ctx, const std::string& profileId) {
    auto saved = edit_and_rebuild(ctx, [&](AppConfig& c) -> Status {
        // 1. Still bound to a game?
        if (std::any_of(c.bindings.begin(), c.bindings.end(),
                        [&](const GameBinding& b) { return b.profileId == profileId; })) {
            return fail(tr("This profile is used by a game binding. Remove the binding first.",
                           "Профиль используется привязкой к игре. Сначала удалите привязку."));
        }
        // 2. The profile, its shortcuts and the default mark.
        std::erase_if(c.profiles, [&](const Profile& p) { return p.id == profileId; });
        // Shortcuts go in the same edit as the profile, so none is saved naming a profile that is
        // gone.
        std::erase_if(c.settings.hotkeys, [&](const HotkeyBinding& h) { return h.profileId == profileId; });
        if (c.defaultProfileId == profileId) c.defaultProfileId.reset();
        normalize_config(c);
        return ok_status();
    });
    // 3.
    if (saved) ctx.store.shortcuts_changed(*saved);
    return saved;
}

Result<AppConfig> set_default_profile(DisplayContext& ctx, const std::optional<std::string>& profileId) {
    return edit_and_rebuild(ctx, [&](AppConfig& c) -> Status {
        // Checked against the configuration being edited, so a profile deleted meanwhile cannot
        // become the default. An empty `profileId` clears the default.
        if (profileId && !has_profile(c, *profileId)) return profile_not_found();
        c.defaultProfileId = profileId;
        return ok_status();
    });
}

Result<ApplyResult> apply_profile(DisplayContext& ctx, const std::string& profileId, bool interactive) {
    // 1.
    const auto profile = ctx.store.config.with([&](const AppConfig& c) -> std::optional<Profile> {
        const Profile* p = find_profile(c, profileId);
        return p ? std::optional<Profile>(*p) : std::nullopt;
    });
    if (!profile) return profile_not_found();

    // 2.
    const auto display = ctx.state.displayCache.with([&](const std::vector<DisplayInfo>& list) {
        // Because of the fallback, a profile whose own display is absent is applied to the first
        // one listed.
        const DisplayInfo* d = find_profile_display(list, *profile);
        return d ? std::optional<std::string>(d->id) : std::nullopt;
    });
    if (!display) return fail(tr("Profile display not found", "Дисплей профиля не найден"));

    // 3.
    auto result = apply_display_mode(ctx, *display, profile->mode(), interactive, profile->name);

    // HDR after the mode, held with it: a failure here leaves the new mode under its countdown.
    if (result && profile->hdr) {
        // Every stored value other than kHdrOn switches HDR off.
        const bool on = *profile->hdr == kHdrOn;
        auto hdr = apply_hdr(ctx, *display, on, interactive, profile->name);
        if (!hdr) {
            // The result stays a success, since the mode did change; the HDR failure travels
            // beside it.
            result.value().hdrError = hdr_step_failed(hdr.error());
        } else if (hdr.value()) {
            result.value().needsConfirmation = true;
            // The later id must replace the mode's, because confirming or reverting accepts just
            // the latest one. If the mode took 7 and HDR then took 8, confirming 7 fails, while 8
            // ends both.
            result.value().pendingId = *hdr.value();
            result.value().seconds = kPendingSeconds;
            result.value().hdr = *profile->hdr;
        }
    }

    // 4–5.
    if (interactive && ctx.showMainWindow) ctx.showMainWindow();
    const auto toast_error = [&ctx](const std::string& message) {
        Json toast = Json::object();
        toast["kind"] = "error";
        toast["message"] = message;
        ctx.events.emit("toast", toast);
    };
    // At most one toast is sent, as a failed mode switch skips the HDR step. The two lookups above
    // return their failures without one.
    if (!result) {
        toast_error(result.error());
    } else if (result.value().hdrError) {
        toast_error(*result.value().hdrError);
    }
    return result;
}

Result<AppConfig> capture_desktop_default(DisplayContext& ctx, const std::string& displayId) {
    // 1.
    const auto display = cached_display(ctx, displayId);
    if (!display) return display_not_found();

    // 2. A default profile on this display no longer describes its desktop.
    const auto describes_this_display = [&](const AppConfig& c) {
        // A default id that no longer names a profile counts as no default.
        const Profile* p = c.defaultProfileId ? find_profile(c, *c.defaultProfileId) : nullptr;
        if (p == nullptr) return false;
        const bool sameOutput = text::ascii_iequals(p->displayId, display->id);
        const bool sameMonitor = p->monitorId && display->monitorId && *p->monitorId == *display->monitorId;
        return sameOutput || sameMonitor;
    };
    // Tested before editing so that nothing is saved needlessly, and again inside the edit because
    // the default may have changed in between.
    if (ctx.store.config.with(describes_this_display)) {
        // Uses the store's edit directly, leaving the menu to be told once, at the end.
        auto cleared = ctx.store.edit([&](AppConfig& c) -> Status {
            if (describes_this_display(c)) c.defaultProfileId.reset();
            return ok_status();
        });
        if (!cleared) return cleared.failure();
    }

    // 3.
    if (auto captured = capture_desktop_mode(ctx, display->id); !captured) return captured.failure();

    // 4.
    AppConfig copy = ctx.store.config.copy();
    // Copied after the capture, so the menu and the caller get the configuration as it stands
    // after both steps.
    ctx.store.menu_changed(copy);
    return copy;
}

}  // namespace ml
