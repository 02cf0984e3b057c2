#include "controls/tray.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/lang.hpp"
#include "base/log.hpp"
#include "controls/context.hpp"
#include "display/pending.hpp"
#include "display/profiles.hpp"
#include "display/state.hpp"
#include "platform/clock.hpp"
#include "platform/tray.hpp"

namespace ml {

namespace {

using Entry = platform::TrayMenuEntry;
using Kind = platform::TrayMenuEntry::Kind;

Entry make_entry(Kind kind, std::string id, std::string text) {
    Entry e;
    e.kind = kind;
    e.id = std::move(id);
    e.text = std::move(text);
    return e;
}

std::string profile_text(const Profile& p) {
    return p.name + "  ·  " + std::to_string(p.width) + "×" + std::to_string(p.height) + " @ " +
           refresh_text(p.refresh, p.refreshMilli) + tr(" Hz", " Гц") + (p.hdr && *p.hdr == kHdrOn ? "  ·  HDR" : "");
}

bool change_pending(ControlsContext& ctx) { return pending_change_id(ctx.displays).has_value(); }

// The tray's answer to the countdown: keep or revert the change pending now.
void end_pending_change(ControlsContext& ctx, bool keep) {
    const auto id = pending_change_id(ctx.displays);
    if (!id) return;
    const Status ended = keep ? confirm_display_change(ctx.displays, *id) : revert_display_change(ctx.displays, *id);
    if (!ended) ctx.displays.events.emit("toast", Json{{"kind", "error"}, {"message", ended.error()}});
}

void toggle_autoswitch(ControlsContext& ctx) {
    ConfigStore& store = ctx.displays.store;
    auto saved = store.edit([](AppConfig& c) {
        c.settings.autoSwitchEnabled = !c.settings.autoSwitchEnabled;
        return ok_status();
    });
    if (!saved) {
        // Nothing changed: the menu shows the switch as it still is, the pages say why.
        rebuild_tray_menu(ctx.tray, store.config.copy(), change_pending(ctx));
        ctx.displays.events.emit("toast", Json{{"kind", "error"}, {"message", saved.error()}});
        return;
    }
    rebuild_tray_menu(ctx.tray, *saved, change_pending(ctx));
    ctx.displays.events.emit("settings-changed", to_json(saved->settings));
}

// One attempt to create the icon "main" with the menu of the configuration as it
// is now; the service's text when it refuses.
std::optional<std::string> create_icon(ControlsContext& ctx) {
    const auto menu = build_tray_menu(ctx.displays.store.config.copy(), change_pending(ctx));
    if (!menu) return menu.error();
    if (auto error = ctx.tray->create(kTrayIconId, kTrayTooltip, *menu)) return error;
    // A change made meanwhile found no icon to rebuild the menu of.
    const auto now = build_tray_menu(ctx.displays.store.config.copy(), change_pending(ctx));
    if (now && *now != *menu) (void)ctx.tray->set_menu(kTrayIconId, *now);
    return std::nullopt;
}

// Creates the icon set-up wanted and could not create, unless it exists by now;
// a refusal's text goes to `refusal`. One attempt at a time: a request that comes
// while one runs makes that one try once more. True when the icon exists afterwards.
bool create_missing_icon(ControlsContext& ctx, std::string* refusal = nullptr) {
    const bool start = ctx.state.trayIcon.with([](TrayIconStatus& s) {
        if (!s.wanted || s.created) return false;
        if (s.attempting) {
            s.again = true;
            return false;
        }
        s.attempting = true;
        return true;
    });
    if (!start) return ctx.state.trayIcon.with([](const TrayIconStatus& s) { return s.created; });
    for (;;) {
        auto error = create_icon(ctx);
        const bool created = !error;
        if (error && refusal != nullptr) *refusal = std::move(*error);
        const bool again = ctx.state.trayIcon.with([created](TrayIconStatus& s) {
            const bool more = !created && s.again;
            s.created = created;
            s.attempting = more;
            s.again = false;
            return more;
        });
        if (!again) return created;
    }
}

// Tries again after each pause until the icon exists or the application ends.
void run_tray_retries(ControlsContext& ctx, const std::stop_token& stop) {
    std::chrono::milliseconds pause = kTrayRetryFirst;
    while (ctx.displays.clock.sleep_for(pause, stop)) {
        if (create_missing_icon(ctx)) break;
        pause = std::min(pause * 2, kTrayRetryLast);
    }
    ctx.state.trayIcon.with([](TrayIconStatus& s) { s.retrying = false; });
}

}  // namespace

Result<TrayMenu> build_tray_menu(const AppConfig& config, bool changePending) {
    Entry profiles = make_entry(Kind::Submenu, "", tr("Profiles", "Профили"));
    const std::size_t listed = std::min(config.profiles.size(), kTrayProfileLimit);
    profiles.children.reserve(listed == 0 ? 1 : listed);
    for (std::size_t i = 0; i < listed; ++i) {
        const Profile& p = config.profiles[i];
        profiles.children.push_back(make_entry(Kind::Item, kTrayProfilePrefix + p.id, profile_text(p)));
    }
    if (listed == 0) {
        Entry none = make_entry(Kind::Item, kTrayNoProfilesId, tr("No profiles yet", "Профилей пока нет"));
        none.enabled = false;
        profiles.children.push_back(std::move(none));
    }

    Entry autoswitch = make_entry(Kind::CheckItem, kTrayAutoswitchId, tr("Auto-switch games", "Автопереключение игр"));
    autoswitch.checked = config.settings.autoSwitchEnabled;

    TrayMenu menu;
    menu.reserve(9);
    if (changePending) {
        menu.push_back(
            make_entry(Kind::Item, kTrayKeepId, tr("Keep the new display mode", "Оставить новый режим дисплея")));
        menu.push_back(
            make_entry(Kind::Item, kTrayRevertId, tr("Revert the display mode", "Вернуть прежний режим дисплея")));
        menu.push_back(make_entry(Kind::Separator, "", ""));
    }
    menu.push_back(make_entry(Kind::Item, kTrayShowId, tr("Open Modeloom", "Открыть Modeloom")));
    menu.push_back(make_entry(Kind::Separator, "", ""));
    menu.push_back(std::move(profiles));
    menu.push_back(std::move(autoswitch));
    menu.push_back(make_entry(Kind::Separator, "", ""));
    menu.push_back(make_entry(Kind::Item, kTrayQuitId, tr("Exit", "Выход")));
    return menu;
}

Status create_tray(ControlsContext& ctx) {
    if (auto menu = build_tray_menu(ctx.displays.store.config.copy()); !menu) return menu.failure();
    if (ctx.tray == nullptr || !ctx.tray->has_application_icon()) {
        log::warning("Modeloom: иконка приложения не найдена, трей не создан");
        return ok_status();
    }
    ctx.state.trayIcon.with([](TrayIconStatus& s) { s.wanted = true; });
    std::string refusal;
    if (create_missing_icon(ctx, &refusal)) return ok_status();
    log::warning(tr("Modeloom: the tray icon could not be created (", "Modeloom: значок в трее не создан (") + refusal +
                 tr("); trying again", "); попытки продолжаются"));
    ctx.state.trayIcon.with([](TrayIconStatus& s) { s.retrying = true; });
    try {
        ctx.displays.threads.spawn([&ctx](const std::stop_token& stop) { run_tray_retries(ctx, stop); });
    } catch (const std::exception&) {
        // Without the timer the taskbar's announcement still brings the icon.
        ctx.state.trayIcon.with([](TrayIconStatus& s) { s.retrying = false; });
    }
    return ok_status();
}

void rebuild_tray_menu(platform::Tray* tray, const AppConfig& config, bool changePending) {
    if (tray == nullptr) return;
    auto menu = build_tray_menu(config, changePending);
    if (!menu) return;
    (void)tray->set_menu(kTrayIconId, *menu);  // no icon or a refusal: the old menu stays
}

void refresh_tray_menu(ControlsContext& ctx) {
    rebuild_tray_menu(ctx.tray, ctx.displays.store.config.copy(), change_pending(ctx));
}

void handle_taskbar_created(ControlsContext& ctx) { (void)create_missing_icon(ctx); }

void handle_tray_menu(ControlsContext& ctx, const std::string& entryId) {
    if (entryId == kTrayQuitId) {
        ctx.quit();
    } else if (entryId == kTrayKeepId || entryId == kTrayRevertId) {
        end_pending_change(ctx, entryId == kTrayKeepId);
    } else if (entryId == kTrayAutoswitchId) {
        toggle_autoswitch(ctx);
    } else if (entryId.starts_with(kTrayProfilePrefix)) {
        const std::string profileId = entryId.substr(std::string_view(kTrayProfilePrefix).size());
        (void)apply_profile(ctx.displays, profileId, true);  // a failure reaches the pages as a toast
    }
}

}  // namespace ml
