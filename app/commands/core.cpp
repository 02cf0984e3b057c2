// The commands of the application itself: get_state, save_settings,
// open_config_folder and relaunch_as_admin.
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "base/lang.hpp"
#include "controls/context.hpp"
#include "controls/hotkeys.hpp"
#include "controls/tray.hpp"
#include "display/context.hpp"
#include "display/displays.hpp"
#include "display/pending.hpp"
#include "games/steam.hpp"
#include "platform/autostart.hpp"
#include "platform/errors.hpp"
#include "platform/processes.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"

namespace ml {

namespace {

Result<Json> get_state(App& app) {
    const std::vector<DisplayInfo> displays = refresh_displays(app.displays());
    const AppConfig config = app.state().config.copy();
    const bool admin = app.platform.shell->is_user_an_admin();
    const bool steam = find_steam_root(app.platform).has_value();
    Json j = Json::object();
    j["displays"] = to_json(displays);
    j["config"] = to_json(config);
    j["admin"] = admin;
    j["steamAvailable"] = steam;
    j["configPath"] = app.state().configPath;
    j["appVersion"] = kVersion;
    // What the program runs on, for the About card: a simulated machine says so.
    j["platform"] = app.platform.description;
    j["simulated"] = app.platform.simulated;
    // The system the program runs on: the pages name start at sign-in after it.
    j["system"] = platform::kSystemName;
    // Why, when the program fell back to it: the pages show a notice with the reason.
    j["simulatedReason"] = app.platform.simulatedReason;
    // Whether custom resolutions can be made here: the pages say so before the dialog.
    j["customModes"] = !app.platform.customModesRefusal;
    // A change waiting for confirmation, so that a page that arrives late shows its countdown.
    j["pending"] = pending_snapshot(app.displays());
    // The shortcuts left unregistered (at start-up or by the latest change).
    j["hotkeyFailures"] = hotkey_failures_json(app.state().hotkeyFailures.copy());
    // What the start-up had to tell (a change left pending by a process that ended),
    // once the first page has its state: after this answer, as toasts.
    for (std::string& notice : app.take_startup_notices()) {
        app.executors.main.post([&app, message = std::move(notice)] {
            app.emit("toast", Json{{"kind", "warning"}, {"message", message}});
        });
    }
    return j;
}

Result<Json> save_settings(App& app, Settings received) {
    // 1. Clamp the interval; the texts it keeps within their limits before anything changes.
    received.pollIntervalMs = clamp_poll_interval(received.pollIntervalMs);
    AppState& state = app.state();
    {
        AppConfig texts;
        texts.settings.hotkeys = received.hotkeys;
        if (auto checked = check_stored_texts(texts); !checked) return checked.failure();
    }

    // 2–3. Start at sign-in, only when it changes.
    const bool storedStart = state.config.with([](const AppConfig& c) { return c.settings.startWithWindows; });
    const bool startChanges = received.startWithWindows != storedStart;
    if (startChanges) {
        if (auto err = app.platform.autostart->set_enabled(received.startWithWindows, {kHiddenArg})) {
            return fail(tr("Failed to toggle autostart: ", "Не удалось изменить автозапуск: ") + *err);
        }
    }

    // 4–5. Store, repair and save; a refused save changes nothing, start at sign-in included.
    auto saved = state.edit([&](AppConfig& c) {
        c.settings = std::move(received);
        normalize_config(c);
        return ok_status();
    });
    if (!saved) {
        if (startChanges) (void)app.platform.autostart->set_enabled(storedStart, {kHiddenArg});
        return saved.failure();
    }
    const AppConfig& copy = *saved;
    set_language(copy.settings.language);

    // 6–7. Tray and shortcuts.
    // A shortcut that keeps failing is told once, when it first fails; every
    // failure stays listed (the settings page marks its row).
    rebuild_tray_menu(app.platform.tray, copy);
    const std::vector<HotkeyFailure> before = state.hotkeyFailures.copy();
    (void)register_hotkeys(app.controls(), copy.settings.hotkeys);
    const std::vector<HotkeyFailure> after = state.hotkeyFailures.copy();

    Json j = Json::object();
    j["settings"] = to_json(copy.settings);
    j["hotkeyErrors"] = new_hotkey_failures(before, after);
    j["hotkeyFailures"] = hotkey_failures_json(after);
    return j;
}

Result<Json> open_config_folder(App& app) {
    const std::string& path = app.state().configPath;
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return fail(tr("Config folder not found", "Папка конфигурации не найдена"));
    const std::string folder = path.substr(0, slash == 0 ? 1 : slash);
    if (auto err = app.platform.shell->open_folder(folder)) {
        return fail(tr("Failed to open the folder: ", "Не удалось открыть папку: ") + err->format());
    }
    return Json(nullptr);
}

Result<Json> relaunch_as_admin(App& app) {
    platform::Shell& shell = *app.platform.shell;
    if (shell.is_user_an_admin()) return Json(nullptr);
    platform::SysError error;
    const auto exe = shell.current_exe_path(error);
    if (!exe) return fail(tr("Failed to locate the .exe: ", "Не удалось найти .exe: ") + error.format());
    if (shell.shell_execute_runas(*exe) > 32) {
        app.exit(0);
        return Json(nullptr);
    }
    return fail(tr("Run as administrator was cancelled", "Запуск от имени администратора отменён"));
}

}  // namespace

void register_core_commands(CommandTable& table) {
    table.add("get_state", RunsOn::Main, [](App& app, const Json&) { return get_state(app); });
    table.add("save_settings", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "save_settings");
        const Json& raw = r.required("settings");
        if (!r.ok()) return r.failure();
        auto settings = settings_from_json(raw);
        if (!settings) {
            r.reject("settings", settings.error());
            return r.failure();
        }
        return save_settings(app, std::move(settings.value()));
    });
    table.add("open_config_folder", RunsOn::Main, [](App& app, const Json&) { return open_config_folder(app); });
    table.add("relaunch_as_admin", RunsOn::Main, [](App& app, const Json&) { return relaunch_as_admin(app); });
}

}  // namespace ml
