// The tray menu as a value, the tray icon at set-up, the rebuild after changes,
// and the menu and pointer handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "base/lang.hpp"
#include "controls/tray.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/sim/test_controls.hpp"
#include "platform/tray.hpp"
#include "tests/support/scoped.hpp"

namespace ml {
namespace {

using testing::CerrCapture;
using testing::LanguageGuard;
using testing::TempDir;

namespace pf = platform;
namespace fs = std::filesystem;

// One line per entry: kind, id, text, state; children indented.
void render(const std::vector<pf::TrayMenuEntry>& menu, std::vector<std::string>& out, const std::string& indent) {
    for (const auto& e : menu) {
        std::string line = indent;
        switch (e.kind) {
            case pf::TrayMenuEntry::Kind::Item:
                line += "item";
                break;
            case pf::TrayMenuEntry::Kind::CheckItem:
                line += "check";
                break;
            case pf::TrayMenuEntry::Kind::Separator:
                line += "separator";
                break;
            case pf::TrayMenuEntry::Kind::Submenu:
                line += "submenu";
                break;
        }
        if (!e.id.empty()) line += " [" + e.id + "]";
        if (!e.text.empty()) line += " " + e.text;
        if (!e.enabled) line += " (disabled)";
        if (e.checked) line += " (checked)";
        out.push_back(line);
        render(e.children, out, indent + "  ");
    }
}

std::vector<std::string> render(const std::vector<pf::TrayMenuEntry>& menu) {
    std::vector<std::string> out;
    render(menu, out, "");
    return out;
}

Profile profile(std::string id, std::string name, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.displayId = "\\\\.\\DISPLAY1";
    p.width = w;
    p.height = h;
    p.refresh = r;
    return p;
}

// ------------------------------------------------------------------ the menu as a value

TEST(TrayMenu, ContentInBothLanguages) {
    AppConfig config;
    config.profiles = {profile("p-1", "Work", 2560, 1440, 144), profile("p-2", "Кино", 1920, 1080, 24),
                       profile("p-3", "", 800, 600, 0)};
    struct Case {
        const char* language;
        bool autoSwitch;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"en",
         true,
         {"item [show] Open Modeloom", "separator", "submenu Profiles",
          "  item [profile:p-1] Work  ·  2560×1440 @ 144 Hz", "  item [profile:p-2] Кино  ·  1920×1080 @ 24 Hz",
          "  item [profile:p-3]   ·  800×600 @ 0 Hz", "check [autoswitch] Auto-switch games (checked)", "separator",
          "item [quit] Exit"}},
        {"ru",
         false,
         {"item [show] Открыть Modeloom", "separator", "submenu Профили",
          "  item [profile:p-1] Work  ·  2560×1440 @ 144 Гц", "  item [profile:p-2] Кино  ·  1920×1080 @ 24 Гц",
          "  item [profile:p-3]   ·  800×600 @ 0 Гц", "check [autoswitch] Автопереключение игр", "separator",
          "item [quit] Выход"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const LanguageGuard language(c.language);
        config.settings.autoSwitchEnabled = c.autoSwitch;
        const auto menu = build_tray_menu(config);
        ASSERT_TRUE(menu.ok());
        EXPECT_EQ(render(*menu), c.expected);
    }
}

TEST(TrayMenu, ListsOnlyTheFirst24ProfilesInConfigurationOrder) {
    const LanguageGuard language("en");
    for (const std::size_t count : {23U, 24U, 25U, 200U}) {
        SCOPED_TRACE(count);
        AppConfig config;
        for (std::size_t i = 0; i < count; ++i) {
            // Reverse alphabetical names: the order is the configuration's, not sorted.
            config.profiles.push_back(profile("id-" + std::to_string(i), "P" + std::to_string(999 - i), 1920, 1080,
                                              static_cast<std::uint32_t>(i)));
        }
        const auto menu = build_tray_menu(config);
        ASSERT_TRUE(menu.ok());
        const auto& submenu = (*menu)[2];
        ASSERT_EQ(submenu.kind, pf::TrayMenuEntry::Kind::Submenu);
        ASSERT_EQ(submenu.children.size(), std::min<std::size_t>(count, 24));
        for (std::size_t i = 0; i < submenu.children.size(); ++i) {
            EXPECT_EQ(submenu.children[i].id, "profile:id-" + std::to_string(i));
            EXPECT_EQ(submenu.children[i].text,
                      "P" + std::to_string(999 - i) + "  ·  1920×1080 @ " + std::to_string(i) + " Hz");
            EXPECT_TRUE(submenu.children[i].enabled);
            EXPECT_EQ(submenu.children[i].kind, pf::TrayMenuEntry::Kind::Item);
        }
    }
}

TEST(TrayMenu, NoProfilesGivesOneDisabledEntry) {
    for (const char* lang : {"en", "ru"}) {
        const LanguageGuard language(lang);
        const auto menu = build_tray_menu(AppConfig{});
        ASSERT_TRUE(menu.ok());
        const std::vector<std::string> expected = {std::string("  item [no-profiles] ") +
                                                   (is_russian() ? "Профилей пока нет" : "No profiles yet") +
                                                   " (disabled)"};
        const auto lines = render(*menu);
        ASSERT_EQ(lines.size(), 7U);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 4), expected);
    }
}

TEST(TrayMenu, HostileProfileTextsAreKeptAsTheyAre) {
    const LanguageGuard language("en");
    AppConfig config;
    const std::string huge(100000, 'x');
    config.profiles = {profile("", "", 0, 0, 0), profile("a:b:c", "Line\nbreak\t&amp;", 4294967295U, 1, 4294967295U),
                       profile(huge, huge, 1, 1, 1)};
    const auto menu = build_tray_menu(config);
    ASSERT_TRUE(menu.ok());
    const auto& items = (*menu)[2].children;
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0].id, "profile:");
    EXPECT_EQ(items[0].text, "  ·  0×0 @ 0 Hz");
    EXPECT_EQ(items[1].id, "profile:a:b:c");
    EXPECT_EQ(items[1].text, "Line\nbreak\t&amp;  ·  4294967295×1 @ 4294967295 Hz");
    EXPECT_EQ(items[2].id, "profile:" + huge);
    EXPECT_EQ(items[2].text, huge + "  ·  1×1 @ 1 Hz");
}

// ------------------------------------------------------------------ the tray of a running application

// Records the window operations asked of the shell.
class RecordingWindow final : public WindowShell {
public:
    std::vector<std::string> calls;
    bool minimized = false;
    bool visible = true;
    bool exists() override { return true; }
    bool show() override {
        calls.emplace_back("show");
        visible = true;
        return true;
    }
    bool hide() override {
        calls.emplace_back("hide");
        visible = false;
        return true;
    }
    bool unminimize() override {
        calls.emplace_back("unminimize");
        minimized = false;
        return true;
    }
    bool focus() override {
        calls.emplace_back("focus");
        return true;
    }
};

// The machine's files, counting replacements of config.json and able to refuse writes.
class CountingFiles final : public pf::Files {
public:
    explicit CountingFiles(pf::Files& inner) : inner_(inner) {}
    std::atomic<int> configSaves{0};
    std::atomic<bool> refuseWrites{false};

    std::optional<pf::SysError> write_file_flushed(const std::string& path, const std::string& data) override {
        if (refuseWrites.load()) return pf::SysError{5, "Access is denied."};
        return inner_.write_file_flushed(path, data);
    }
    std::optional<pf::SysError> replace_file(const std::string& source, const std::string& target) override {
        if (refuseWrites.load()) return pf::SysError{5, "Access is denied."};
        auto error = inner_.replace_file(source, target);
        if (!error && target.ends_with("config.json")) ++configSaves;
        return error;
    }
    std::optional<pf::SysError> remove_file(const std::string& path) override { return inner_.remove_file(path); }
    std::optional<pf::SysError> create_directories(const std::string& path) override {
        return inner_.create_directories(path);
    }
    std::optional<std::string> read_file(const std::string& path, bool& notFound, pf::SysError& error) override {
        return inner_.read_file(path, notFound, error);
    }
    std::optional<pf::SysError> copy_file(const std::string& source, const std::string& target) override {
        return inner_.copy_file(source, target);
    }
    std::optional<std::string> read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                 pf::SysError& error) override {
        return inner_.read_regular_file(path, maxBytes, error);
    }
    std::optional<std::vector<pf::DirectoryEntry>> list_directory(const std::string& path, std::size_t maxEntries,
                                                                  pf::SysError& error) override {
        return inner_.list_directory(path, maxEntries, error);
    }
    pf::FileStatus file_status(const std::string& path) override { return inner_.file_status(path); }

private:
    pf::Files& inner_;
};

// An application on the demo machine, set up without the watcher.
class Harness {
public:
    Harness() {
        sim::MachineOptions options;
        options.roamingFolder = dir_.path().string();
        options.persistState = false;
        machine = sim::controlled(sim::demo_machine(options));
        machine->set_exit_hook([](int) {});
        pf::Platform& p = machine->platform();
        files = std::make_unique<CountingFiles>(*p.files);
        p.files = files.get();
        app = std::make_unique<App>(p);
        app->set_window(&window);
        app->events.subscribe([this](const std::string& name, const Json& payload) {
            const std::lock_guard lock(eventsMutex_);
            events_.emplace_back(name, payload);
        });
    }

    Status setup() {
        SetupOptions options;
        options.watcher = false;
        return app->setup({}, options);
    }

    Json call(const std::string& name, const Json& args) {
        auto r = call_and_wait(*app, name, args);
        EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : Json();
    }

    // A profile on the primary display for a mode that is not its current one.
    std::string create_profile(const std::string& name) {
        const auto displays = app->state().displayCache.copy();
        EXPECT_FALSE(displays.empty());
        const DisplayInfo& d = displays.front();
        for (const ModeInfo& m : d.modes) {
            if (m.isCurrent) continue;
            const Json config = call("create_profile", Json{{"name", name},
                                                            {"displayId", d.id},
                                                            {"width", m.width},
                                                            {"height", m.height},
                                                            {"refresh", m.refresh}});
            return config["profiles"].back()["id"].get<std::string>();
        }
        ADD_FAILURE() << "the primary display offers only its current mode";
        return {};
    }

    std::vector<std::string> menu() {
        const auto icon = machine->tray_icon(kTrayIconId);
        EXPECT_TRUE(icon.has_value());
        return icon ? render(icon->menu) : std::vector<std::string>{};
    }

    std::vector<Json> events(const std::string& name) {
        const std::lock_guard lock(eventsMutex_);
        std::vector<Json> out;
        for (const auto& [n, payload] : events_) {
            if (n == name) out.push_back(payload);
        }
        return out;
    }
    std::size_t event_count() {
        const std::lock_guard lock(eventsMutex_);
        return events_.size();
    }

    Json file_settings() {
        std::ifstream in(app->state().configPath);
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str())["settings"];
    }

private:
    TempDir dir_;
    std::mutex eventsMutex_;
    std::vector<std::pair<std::string, Json>> events_;

public:
    RecordingWindow window;
    std::unique_ptr<sim::ControlledMachine> machine;
    std::unique_ptr<CountingFiles> files;
    std::unique_ptr<App> app;
};

const std::vector<std::string> kShown = {"show", "unminimize", "focus"};

TEST(TrayIcon, SetupCreatesTheIconWithTheConfigurationsMenu) {
    const LanguageGuard language("en");
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    const auto icon = h.machine->tray_icon("main");
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->tooltip, "Modeloom");
    EXPECT_EQ(render(icon->menu), render(*build_tray_menu(h.app->state().config.copy())));
    EXPECT_EQ(render(icon->menu)[3], "  item [no-profiles] No profiles yet (disabled)");
}

TEST(TrayIcon, WithoutAnApplicationIconThereIsNoTray) {
    Harness h;
    h.machine->set_tray_application_icon(false);
    CerrCapture err;
    ASSERT_TRUE(h.setup().ok());
    EXPECT_NE(err.text().find("Modeloom: иконка приложения не найдена, трей не создан\n"), std::string::npos)
        << err.text();
    EXPECT_FALSE(h.machine->tray_icon("main").has_value());
    // Later rebuilds have no icon to update and are ignored.
    EXPECT_FALSE(h.create_profile("Game").empty());
    EXPECT_FALSE(h.machine->tray_icon("main").has_value());
}

TEST(TrayIcon, ARefusedIconEndsSetupWithTheServicesText) {
    Harness h;
    h.machine->set_tray_failure("The tray is not available");
    const Status s = h.setup();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "The tray is not available");
}

TEST(TrayIcon, ARefusedRebuildKeepsTheOldMenu) {
    const LanguageGuard language("en");
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    const auto before = h.menu();
    h.machine->set_tray_failure("refused");
    EXPECT_FALSE(h.create_profile("Game").empty());
    EXPECT_EQ(h.menu(), before);
    h.machine->set_tray_failure(std::nullopt);
    EXPECT_FALSE(h.create_profile("Game 2").empty());
    EXPECT_EQ(h.menu().size(), 8U);  // both profiles now listed
}

TEST(TrayIcon, CommandsRebuildTheMenuInTheCurrentLanguage) {
    const LanguageGuard language("en");
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    const std::string id = h.create_profile("Work");
    auto menu = h.menu();
    ASSERT_EQ(menu.size(), 7U);
    EXPECT_TRUE(menu[3].starts_with("  item [profile:" + id + "] Work  ·  ")) << menu[3];
    EXPECT_TRUE(menu[3].ends_with(" Hz")) << menu[3];

    Settings s = h.app->state().config.copy().settings;
    s.language = "RU";
    h.call("save_settings", Json{{"settings", to_json(s)}});
    menu = h.menu();
    EXPECT_EQ(menu[0], "item [show] Открыть Modeloom");
    EXPECT_EQ(menu[2], "submenu Профили");
    EXPECT_TRUE(menu[3].ends_with(" Гц")) << menu[3];
    EXPECT_EQ(menu[4], "check [autoswitch] Автопереключение игр (checked)");
    EXPECT_EQ(menu[6], "item [quit] Выход");

    h.call("delete_profile", Json{{"profileId", id}});
    EXPECT_EQ(h.menu()[3], "  item [no-profiles] Профилей пока нет (disabled)");
}

TEST(TrayMenuHandler, OpenAndLeftReleaseShowTheWindow) {
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    h.window.minimized = true;
    EXPECT_TRUE(h.machine->choose_tray_entry("show"));
    EXPECT_EQ(h.window.calls, kShown);
    EXPECT_FALSE(h.window.minimized);

    h.window.calls.clear();
    for (const auto event :
         {pf::TrayPointerEvent::LeftDown, pf::TrayPointerEvent::RightDown, pf::TrayPointerEvent::RightUp,
          pf::TrayPointerEvent::MiddleUp, pf::TrayPointerEvent::DoubleClick, pf::TrayPointerEvent::Move}) {
        h.machine->tray_pointer(event);
    }
    EXPECT_TRUE(h.window.calls.empty());
    h.window.minimized = true;
    EXPECT_TRUE(h.machine->tray_pointer(pf::TrayPointerEvent::LeftUp));
    EXPECT_EQ(h.window.calls, kShown);
    EXPECT_FALSE(h.window.minimized);
}

TEST(TrayMenuHandler, ExitMakesTheNextCloseReal) {
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    ASSERT_TRUE(h.app->state().config.copy().settings.minimizeToTray);
    EXPECT_TRUE(h.app->on_close_requested());  // hidden, not closed
    EXPECT_TRUE(h.machine->exit_calls().empty());

    EXPECT_TRUE(h.machine->choose_tray_entry("quit"));
    EXPECT_TRUE(h.app->state().quitting.load());
    EXPECT_EQ(h.machine->exit_calls(), std::vector<int>{0});
    EXPECT_FALSE(h.app->on_close_requested());
}

TEST(TrayMenuHandler, AutoSwitchTwiceSavesTwiceAndEmitsTwice) {
    const LanguageGuard language("en");
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    const int savesBefore = h.files->configSaves.load();
    for (const bool expected : {false, true}) {
        SCOPED_TRACE(expected);
        EXPECT_TRUE(h.machine->choose_tray_entry("autoswitch"));
        const Settings s = h.app->state().config.copy().settings;
        EXPECT_EQ(s.autoSwitchEnabled, expected);
        EXPECT_EQ(h.file_settings()["autoSwitchEnabled"], expected);
        EXPECT_EQ(h.menu()[4], std::string("check [autoswitch] Auto-switch games") + (expected ? " (checked)" : ""));
        const auto events = h.events("settings-changed");
        ASSERT_EQ(events.size(), expected ? 2U : 1U);
        EXPECT_EQ(events.back(), to_json(s));
        EXPECT_EQ(events.back().dump(), h.file_settings().dump());
    }
    EXPECT_EQ(h.files->configSaves.load() - savesBefore, 2);
}

TEST(TrayMenuHandler, AutoSwitchKeepsItsValueWhenTheSaveFails) {
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    h.files->refuseWrites = true;
    EXPECT_TRUE(h.machine->choose_tray_entry("autoswitch"));
    EXPECT_FALSE(h.app->state().config.copy().settings.autoSwitchEnabled);
    EXPECT_TRUE(h.file_settings()["autoSwitchEnabled"].get<bool>());
    ASSERT_EQ(h.events("settings-changed").size(), 1U);
    EXPECT_FALSE(h.events("settings-changed")[0]["autoSwitchEnabled"].get<bool>());
    EXPECT_FALSE(h.menu()[4].ends_with("(checked)"));
    // The next successful save writes it.
    h.files->refuseWrites = false;
    h.create_profile("Later");
    EXPECT_FALSE(h.file_settings()["autoSwitchEnabled"].get<bool>());
}

TEST(TrayMenuHandler, OtherEntriesDoNothing) {
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    const AppConfig before = h.app->state().config.copy();
    const std::size_t eventsBefore = h.event_count();
    const int savesBefore = h.files->configSaves.load();
    EXPECT_FALSE(h.machine->choose_tray_entry("no-profiles"));  // disabled
    const std::vector<std::string> ids = {"no-profiles",
                                          "",
                                          "Show",
                                          "QUIT",
                                          "AutoSwitch",
                                          "profile",
                                          "profiles:x",
                                          "unknown",
                                          std::string(100000, 'q'),
                                          std::string("quit\0", 5)};
    for (const std::string& id : ids) {
        handle_tray_menu(h.app->controls(), id);
    }
    EXPECT_TRUE(h.window.calls.empty());
    EXPECT_TRUE(h.machine->exit_calls().empty());
    EXPECT_FALSE(h.app->state().quitting.load());
    EXPECT_EQ(h.event_count(), eventsBefore);
    EXPECT_EQ(h.files->configSaves.load(), savesBefore);
    EXPECT_EQ(h.app->state().config.copy(), before);
    EXPECT_TRUE(h.machine->change_calls().empty());
}

TEST(TrayMenuHandler, ProfileEntryAppliesItWithTheCountdown) {
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    const std::string id = h.create_profile("Game");
    Profile p;
    for (const Profile& q : h.app->state().config.copy().profiles) {
        if (q.id == id) p = q;
    }
    h.window.visible = false;
    EXPECT_TRUE(h.machine->choose_tray_entry("profile:" + id));
    const auto pending = h.events("display-pending");
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(pending[0]["width"], p.width);
    EXPECT_EQ(pending[0]["height"], p.height);
    EXPECT_EQ(pending[0]["seconds"], 10);
    EXPECT_EQ(pending[0]["label"], "Game");
    const auto mode = h.machine->current_mode(pending[0]["displayId"].get<std::string>());
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->width, p.width);
    EXPECT_EQ(mode->height, p.height);
    EXPECT_TRUE(h.window.visible);
    EXPECT_EQ(h.window.calls, kShown);

    // A profile that no longer exists: no switch, no countdown.
    handle_tray_menu(h.app->controls(), "profile:00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(h.events("display-pending").size(), 1U);
    EXPECT_EQ(h.machine->change_calls().size(), 1U);
}

}  // namespace
}  // namespace ml
