#include "controls/tray.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/lang.hpp"
#include "base/log.hpp"
#include "controls/context.hpp"
#include "display/profiles.hpp"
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
           std::to_string(p.refresh) + tr(" Hz", " Гц");
}

void toggle_autoswitch(ControlsContext& ctx) {
    ConfigStore& store = ctx.displays.store;
    const AppConfig copy = store.config.with([](AppConfig& c) {
        c.settings.autoSwitchEnabled = !c.settings.autoSwitchEnabled;
        return c;
    });
    (void)store.save();  // a failure leaves the value in memory for the next save
    rebuild_tray_menu(ctx.tray, copy);
    ctx.displays.events.emit("settings-changed", to_json(copy.settings));
}

}  // namespace

Result<TrayMenu> build_tray_menu(const AppConfig& config) {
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
    menu.reserve(6);
    menu.push_back(make_entry(Kind::Item, kTrayShowId, tr("Open Modeloom", "Открыть Modeloom")));
    menu.push_back(make_entry(Kind::Separator, "", ""));
    menu.push_back(std::move(profiles));
    menu.push_back(std::move(autoswitch));
    menu.push_back(make_entry(Kind::Separator, "", ""));
    menu.push_back(make_entry(Kind::Item, kTrayQuitId, tr("Exit", "Выход")));
    return menu;
}

Status create_tray(platform::Tray* tray, const AppConfig& config) {
    auto menu = build_tray_menu(config);
    if (!menu) return menu.failure();
    if (tray == nullptr || !tray->has_application_icon()) {
        log::warning("Modeloom: иконка приложения не найдена, трей не создан");
        return ok_status();
    }
    if (auto error = tray->create(kTrayIconId, kTrayTooltip, *menu)) return fail(std::move(*error));
    return ok_status();
}

void rebuild_tray_menu(platform::Tray* tray, const AppConfig& config) {
    if (tray == nullptr) return;
    auto menu = build_tray_menu(config);
    if (!menu) return;
    (void)tray->set_menu(kTrayIconId, *menu);  // no icon or a refusal: the old menu stays
}

void handle_tray_menu(ControlsContext& ctx, const std::string& entryId) {
    if (entryId == kTrayQuitId) {
        ctx.quit();
    } else if (entryId == kTrayAutoswitchId) {
        toggle_autoswitch(ctx);
    } else if (entryId.starts_with(kTrayProfilePrefix)) {
        const std::string profileId = entryId.substr(std::string_view(kTrayProfilePrefix).size());
        (void)apply_profile(ctx.displays, profileId, true);  // a failure reaches the pages as a toast
    }
}

}  // namespace ml
