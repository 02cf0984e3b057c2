// The tray menu as a value, the tray icon at set-up (and later, when the taskbar
// was not ready), the rebuild after changes, a taskbar restart, and the menu and
// pointer handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.hpp"
#include "base/lang.hpp"
#include "base/log.hpp"
#include "controls/tray.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/sim/fake_clock.hpp"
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
using namespace std::chrono_literals;

// One line per entry: kind, id, text, state; children indented.
void render(const std::vector<pf::TrayMenuEntry>& menu, std::vector<std::string>& out, const std::string& indent) {
    // Goes depth first: an entry's line is followed at once by those of its children, so the list
    // reads like the open menu.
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
        // Empty parts are left out, which is why a separator prints as the bare word.
        if (!e.id.empty()) line += " [" + e.id + "]";
        if (!e.text.empty()) line += " " + e.text;
        if (!e.enabled) line += " (disabled)";
        if (e.checked) line += " (checked)";
        out.push_back(line);
        // Two more spaces per level. Tests rely on them, as in "  item [no-profiles] ...".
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
    // The third profile has neither a name nor a refresh rate. Its text still has the separator
    // and "@ 0 Hz", so nothing is left out for missing values.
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
        // Set inside the loop, so that each row's menu is built in that row's language.
        const LanguageGuard language(c.language);
        config.settings.autoSwitchEnabled = c.autoSwitch;
        const auto menu = build_tray_menu(config);
        ASSERT_TRUE(menu.ok());
        EXPECT_EQ(render(*menu), c.expected);
    }
}

TEST(TrayMenu, ListsOnlyTheFirst24ProfilesInConfigurationOrder) {
    const LanguageGuard language("en");
    // 23, 24 and 25 lie around the limit; 200 is far beyond it.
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
        // The submenu is the third top-level entry, after the open entry and a separator.
        const auto& submenu = (*menu)[2];
        ASSERT_EQ(submenu.kind, pf::TrayMenuEntry::Kind::Submenu);
        // With 25 profiles there are exactly 24 children: the rest is cut without an extra entry
        // saying so.
        ASSERT_EQ(submenu.children.size(), std::min<std::size_t>(count, 24));
        for (std::size_t i = 0; i < submenu.children.size(); ++i) {
            EXPECT_EQ(submenu.children[i].id, "profile:id-" + std::to_string(i));
            // Name and refresh rate both come from the index, so a swapped pair shows up. Child 5
            // has to read "P994  ·  1920×1080 @ 5 Hz".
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
        // Six top-level entries and the single child of the submenu.
        ASSERT_EQ(lines.size(), 7U);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 4), expected);
    }
}

TEST(TrayMenu, HostileProfileTextsAreKeptAsTheyAre) {
    const LanguageGuard language("en");
    AppConfig config;
    const std::string huge(100000, 'x');
    // Covers an empty id and name, an id that itself contains the separator ':', control
    // characters, text that looks like markup, the largest 32-bit numbers and a very long name.
    // Each has to reach the entry unshortened and unescaped, with the id following the "profile:"
    // prefix unchanged.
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
    // Keeps the order as well as the names, because bringing the window up is checked as the whole
    // sequence in kShown.
    std::vector<std::string> calls;
    // Tests set this by hand to stand for a minimized window; only unminimize() clears it again.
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
    // Holds only a reference, so the wrapped object has to outlive this one.
    explicit CountingFiles(pf::Files& inner) : inner_(inner) {}
    // Atomic, because the application may save on another thread while the test reads the count or
    // flips the switch.
    std::atomic<int> configSaves{0};
    std::atomic<bool> refuseWrites{false};

    std::optional<pf::SysError> write_file_flushed(const std::string& path, const std::string& data) override {
        // Refuses before the real files are touched, so the file on disk keeps its old content, as
        // the failed-save test expects.
        if (refuseWrites.load()) return pf::SysError{5, "Access is denied."};
        return inner_.write_file_flushed(path, data);
    }
    std::optional<pf::SysError> replace_file(const std::string& source, const std::string& target) override {
        if (refuseWrites.load()) return pf::SysError{5, "Access is denied."};
        auto error = inner_.replace_file(source, target);
        // Counted only after the replacement has succeeded and only for config.json, so a refused
        // save does not count.
        if (!error && target.ends_with("config.json")) ++configSaves;
        return error;
    }
    // From here on calls go straight through; refuseWrites affects only the two functions above.
    std::optional<pf::SysError> remove_file(const std::string& path) override { return inner_.remove_file(path); }
    std::optional<pf::SysError> create_directories(const std::string& path) override {
        return inner_.create_directories(path);
    }
    std::optional<pf::SysError> create_private_directories(const std::string& path) override {
        return inner_.create_private_directories(path);
    }
    std::optional<std::string> read_file(const std::string& path, bool& notFound, pf::SysError& error) override {
        return inner_.read_file(path, notFound, error);
    }
    std::optional<pf::SysError> copy_file(const std::string& source, const std::string& target) override {
        return inner_.copy_file(source, target);
    }
    std::optional<pf::SysError> move_aside(const std::string& source, const std::string& target) override {
        return inner_.move_aside(source, target);
    }
    std::optional<std::string> read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                 pf::SysError& error) override {
        return inner_.read_regular_file(path, maxBytes, error);
    }
    std::optional<std::string> read_own_file(const std::string& path, std::uint64_t maxBytes,
                                             pf::SysError& error) override {
        return inner_.read_own_file(path, maxBytes, error);
    }
    std::optional<std::vector<pf::DirectoryEntry>> list_directory(const std::string& path, std::size_t maxEntries,
                                                                  pf::SysError& error) override {
        return inner_.list_directory(path, maxEntries, error);
    }
    pf::FileStatus file_status(const std::string& path) override { return inner_.file_status(path); }

private:
    pf::Files& inner_;
};

// The machine's tray, counting the icons it created and able to hold the next
// creation (before the service is asked, or after it has answered) until the
// test lets it go or 10 s pass.
class HoldingTray final : public pf::Tray {
public:
    // Before the service, no icon exists yet and the application can still change the menu. After
    // it, the answer is settled but the caller does not know it, which leaves room for an
    // announcement to arrive in between.
    enum class Hold { None, BeforeTheService, AfterTheService };

    explicit HoldingTray(pf::Tray& inner) : inner_(inner) {}
    std::atomic<int> iconsCreated{0};

    // Stays in force until release(), so it has to be set after any creation that should run
    // freely, such as the one during setup.
    void hold_next_creation(Hold where) {
        const std::lock_guard lock(m_);
        hold_ = where;
    }
    // Waits (in real time, bounded) until a creation is held.
    bool wait_until_held() {
        std::unique_lock lock(m_);
        // The flag is checked before waiting, so a creation that was held earlier is not missed.
        // Returns false after 10 s instead of hanging the test.
        return cv_.wait_for(lock, 10s, [&] { return held_; });
    }
    void release() {
        const std::lock_guard lock(m_);
        // Clearing the mode is what wait_if() waits for. It also lets the released creation pass
        // its second stop without halting.
        hold_ = Hold::None;
        cv_.notify_all();
    }

    bool has_application_icon() override { return inner_.has_application_icon(); }
    std::optional<std::string> create(const std::string& id, const std::string& tooltip,
                                      const std::vector<pf::TrayMenuEntry>& menu) override {
        wait_if(Hold::BeforeTheService);
        auto answer = inner_.create(id, tooltip, menu);
        // An empty answer means success, so refused attempts are not counted. The count goes up
        // after the service has made the icon, so for a moment the icon is visible while the count
        // is still old.
        if (!answer) ++iconsCreated;
        wait_if(Hold::AfterTheService);
        return answer;
    }
    // Menu updates are never held, so only a creation can be caught midway.
    std::optional<std::string> set_menu(const std::string& id, const std::vector<pf::TrayMenuEntry>& menu) override {
        return inner_.set_menu(id, menu);
    }
    void on_menu(std::function<void(const std::string&)> handler) override { inner_.on_menu(std::move(handler)); }
    void on_pointer(std::function<void(pf::TrayPointerEvent)> handler) override {
        inner_.on_pointer(std::move(handler));
    }
    void on_taskbar_created(std::function<void()> handler) override { inner_.on_taskbar_created(std::move(handler)); }

private:
    void wait_if(Hold where) {
        std::unique_lock lock(m_);
        // Both stops call this, and the one that does not match goes straight on.
        if (hold_ != where) return;
        held_ = true;
        // One condition variable serves both directions: this wakes the test waiting for the hold,
        // and release() wakes the creation. Hence notify_all() on both sides.
        cv_.notify_all();
        // Waiting gives up the mutex, which is what allows release() to take it. If the 10 s run
        // out, the creation goes on although hold_ is still set.
        cv_.wait_for(lock, 10s, [&] { return hold_ != where; });
        held_ = false;
    }

    pf::Tray& inner_;
    // Guards hold_ and held_, which the test thread and the creating thread share.
    std::mutex m_;
    std::condition_variable cv_;
    Hold hold_ = Hold::None;
    bool held_ = false;
};

// An application on the demo machine with a fake clock, set up without the watcher.
class Harness {
public:
    // `language`: the configuration's message language (else the default's).
    explicit Harness(const std::string& language = "") {
        sim::MachineOptions options;
        // The configuration lives in this harness's own temporary directory, so tests do not see
        // each other's files.
        options.roamingFolder = dir_.path().string();
        options.persistState = false;
        options.clock = &clock;
        if (!language.empty()) {
            AppConfig config;
            config.settings.language = language;
            // The configuration has to be on disk before setup() for its language to apply from
            // the first message on.
            fs::create_directories(dir_.path() / "dev.modeloom.app");
            std::ofstream(dir_.path() / "dev.modeloom.app" / "config.json") << serialize_config(config);
        }
        machine = sim::controlled(sim::demo_machine(options));
        // Does nothing on exit, so the test carries on after the quit entry and can look at
        // exit_calls().
        machine->set_exit_hook([](int) {});
        pf::Platform& p = machine->platform();
        // Each wrapper takes hold of the machine's own object first and then replaces it in the
        // platform. This has to happen before the App is constructed from that platform.
        files = std::make_unique<CountingFiles>(*p.files);
        p.files = files.get();
        tray = std::make_unique<HoldingTray>(*p.tray);
        p.tray = tray.get();
        app = std::make_unique<App>(p);
        app->set_window(&window);
        app->events.subscribe([this](const std::string& name, const Json& payload) {
            // Events may be emitted from threads other than the test's, so the list is guarded
            // here and wherever it is read.
            const std::lock_guard lock(eventsMutex_);
            events_.emplace_back(name, payload);
        });
    }

    Status setup(bool withTray = true) {
        SetupOptions options;
        options.tray = withTray;
        // Leaves the watcher out, so that changes come only from what the test does.
        options.watcher = false;
        return app->setup({}, options);
    }

    // Runs a command and waits for its answer. A failure is recorded against the test and gives a
    // null value, so the caller continues.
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
            // Skipping the current mode means that applying the profile later is a real change of
            // mode.
            if (m.isCurrent) continue;
            const Json config = call("create_profile", Json{{"name", name},
                                                            {"displayId", d.id},
                                                            {"width", m.width},
                                                            {"height", m.height},
                                                            {"refresh", m.refresh}});
            // The command answers with the whole configuration, and the new profile is taken from
            // the end of its list.
            return config["profiles"].back()["id"].get<std::string>();
        }
        // Reached only if the loop found no other mode; the empty id then tells the caller.
        ADD_FAILURE() << "the primary display offers only its current mode";
        return {};
    }

    // What the tray shows now, as opposed to current_menu(), which is what the configuration calls
    // for. Comparing the two shows whether a rebuild has reached the icon.
    std::vector<std::string> menu() {
        const auto icon = machine->tray_icon(kTrayIconId);
        EXPECT_TRUE(icon.has_value());
        return icon ? render(icon->menu) : std::vector<std::string>{};
    }

    // The menu of the configuration as it is now.
    std::vector<std::string> current_menu() { return render(*build_tray_menu(app->state().config.copy())); }

    // Returns copies made under the lock, so the result stays put while further events arrive. The
    // order is that of emission.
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

    // Reads the file afresh on every call, which lets tests compare what was saved with what is in
    // memory.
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
    // Members are destroyed in reverse order, so the App goes first, while the wrappers, the
    // machine, the clock, the window and the event list it uses still exist. The order of these
    // declarations matters for that reason.
    RecordingWindow window;
    sim::FakeClock clock;
    std::unique_ptr<sim::ControlledMachine> machine;
    std::unique_ptr<CountingFiles> files;
    std::unique_ptr<HoldingTray> tray;
    std::unique_ptr<App> app;
};

// The calls that bring the window up, in this order.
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
    // Only part of the output is looked for, so other text on the error stream does not matter.
    EXPECT_NE(err.text().find("Modeloom: иконка приложения не найдена, трей не создан\n"), std::string::npos)
        << err.text();
    EXPECT_FALSE(h.machine->tray_icon("main").has_value());
    // Later rebuilds have no icon to update and are ignored.
    EXPECT_FALSE(h.create_profile("Game").empty());
    EXPECT_FALSE(h.machine->tray_icon("main").has_value());
}

TEST(TrayIcon, ARefusedRebuildKeepsTheOldMenu) {
    const LanguageGuard language("en");
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    const auto before = h.menu();
    // From here the tray service refuses, but creating a profile still has to succeed: the tray is
    // not part of the command's result.
    h.machine->set_tray_failure("refused");
    EXPECT_FALSE(h.create_profile("Game").empty());
    EXPECT_EQ(h.menu(), before);
    h.machine->set_tray_failure(std::nullopt);
    // "Game" was missed while the service refused. It appears now because the menu is rebuilt from
    // the whole configuration rather than patched with the latest change: six fixed entries and
    // two profiles make eight lines.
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
    // Only the ends are compared, since the size and rate come from whichever mode
    // create_profile() picked.
    EXPECT_TRUE(menu[3].starts_with("  item [profile:" + id + "] Work  ·  ")) << menu[3];
    EXPECT_TRUE(menu[3].ends_with(" Hz")) << menu[3];

    Settings s = h.app->state().config.copy().settings;
    // Written in capitals on purpose: the language has to be recognized regardless of case.
    s.language = "RU";
    h.call("save_settings", Json{{"settings", to_json(s)}});
    menu = h.menu();
    EXPECT_EQ(menu[0], "item [show] Открыть Modeloom");
    EXPECT_EQ(menu[2], "submenu Профили");
    EXPECT_TRUE(menu[3].ends_with(" Гц")) << menu[3];
    EXPECT_EQ(menu[4], "check [autoswitch] Автопереключение игр (checked)");
    EXPECT_EQ(menu[6], "item [quit] Выход");

    h.call("delete_profile", Json{{"profileId", id}});
    // With the last profile gone the placeholder returns, in the language just chosen.
    EXPECT_EQ(h.menu()[3], "  item [no-profiles] Профилей пока нет (disabled)");
}

// ------------------------------------------------------------------ a late or restarted taskbar

// Waits (in real time, bounded) for work another thread is doing.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    // Measured on the real steady clock, not the fake one, because the waiting is for another
    // thread to run and not for simulated time to pass.
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds without
    // sleeping.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<std::string> log_texts(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) out.push_back(line.text);
    return out;
}

TEST(TrayLate, AnIconRefusedAtSetupComesLaterWithTheCurrentMenu) {
    struct Case {
        const char* name;
        const char* language;
        bool taskbarDown;     // else the service refuses with a text
        bool byAnnouncement;  // else by the timer
        const char* line;
    };
    const std::vector<Case> cases = {
        {"sign-in: the taskbar comes and announces itself", "", true, true,
         "Modeloom: the tray icon could not be created (the system refused the tray icon (Shell_NotifyIconW)); "
         "trying again"},
        {"a refusal that passes: the timer", "ru", false, false,
         "Modeloom: значок в трее не создан (The tray is busy); попытки продолжаются"},
    };
    const LanguageGuard language("en");  // back to English afterwards
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.language);
        // The trouble has to be in place before setup(), whose creation attempt is the one to be
        // refused.
        if (c.taskbarDown) {
            h.machine->stop_taskbar();
        } else {
            h.machine->set_tray_failure("The tray is busy");
        }
        {
            // Ends with this block, so only what setup itself logs is compared: exactly one line,
            // in the language of the case.
            const log::Capture capture;
            ASSERT_TRUE(h.setup().ok());
            EXPECT_EQ(log_texts(capture), std::vector<std::string>{c.line});
        }
        EXPECT_FALSE(h.machine->tray_icon(kTrayIconId));
        EXPECT_FALSE(h.machine->choose_tray_entry(kTrayShowId));

        // Changes while the icon is missing go through; their rebuild finds no icon.
        const std::string first = h.create_profile("Before");
        ASSERT_FALSE(first.empty());

        if (c.byAnnouncement) {
            // The timer is already waiting for its first attempt when the taskbar comes.
            ASSERT_TRUE(h.clock.wait_for_sleeps_of(kTrayRetryFirst));
            EXPECT_TRUE(h.machine->announce_taskbar());
        } else {
            // Refused again at every pause, each twice the one before, up to 30 s.
            for (const auto pause : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
                // The thread has to be asleep before the clock moves. Time advanced too early
                // would pass before the sleep began and would not wake it.
                ASSERT_TRUE(h.clock.wait_for_sleeps_of(pause)) << pause.count();
                EXPECT_FALSE(h.machine->tray_icon(kTrayIconId));
                h.clock.advance(pause);
            }
            ASSERT_TRUE(h.clock.wait_for_sleeps_of(30s));
            // Lifted while the timer sleeps, so the attempt at the end of this pause is the first
            // that can succeed.
            h.machine->set_tray_failure(std::nullopt);
            h.clock.advance(30s);
            // The attempt runs on the timer's thread, so the icon may appear slightly after
            // advance() returns.
            ASSERT_TRUE(eventually([&] { return h.machine->tray_icon(kTrayIconId).has_value(); }));
        }
        const auto icon = h.machine->tray_icon(kTrayIconId);
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->tooltip, "Modeloom");
        EXPECT_EQ(render(icon->menu), h.current_menu());
        EXPECT_NE(render(icon->menu)[3].find(first), std::string::npos);

        // Nothing tries any more: the timer's thread ends at its next turn without
        // sleeping again, and the menu follows changes again.
        h.clock.advance(kTrayRetryLast);
        ASSERT_TRUE(eventually([&] { return !h.app->state().trayIcon.copy().retrying; }));
        EXPECT_EQ(h.clock.sleeper_count(), 0U);
        // With the icon in place, another announcement must not create a second one, as the count
        // below confirms.
        EXPECT_TRUE(h.machine->announce_taskbar());
        h.create_profile("After");
        EXPECT_EQ(h.menu(), h.current_menu());
        // The six fixed entries and the profiles "Before" and "After".
        EXPECT_EQ(h.menu().size(), 8U);
        EXPECT_EQ(h.tray->iconsCreated.load(), 1);
        EXPECT_TRUE(h.machine->choose_tray_entry(kTrayShowId));
    }
}

TEST(TrayLate, TheIconSurvivesATaskbarRestart) {
    const LanguageGuard language("en");
    Harness h;
    // Lives for the whole test, so the check near the end covers setup, the outage and the restart
    // together.
    const log::Capture capture;
    ASSERT_TRUE(h.setup().ok());
    ASSERT_TRUE(h.machine->tray_icon(kTrayIconId));

    h.machine->stop_taskbar();
    EXPECT_FALSE(h.machine->tray_icon(kTrayIconId));
    // There is no icon to click. The window calls compared below also show that this click had no
    // effect.
    EXPECT_FALSE(h.machine->tray_pointer(pf::TrayPointerEvent::LeftUp));
    const std::string id = h.create_profile("While away");  // the rebuild while the taskbar is away
    EXPECT_TRUE(h.machine->announce_taskbar());
    EXPECT_EQ(h.menu(), h.current_menu());
    EXPECT_NE(h.menu()[3].find(id), std::string::npos);

    EXPECT_TRUE(h.machine->restart_taskbar());
    EXPECT_EQ(h.menu(), h.current_menu());
    // Still one: the icon came back after both outages without the application calling create()
    // again.
    EXPECT_EQ(h.tray->iconsCreated.load(), 1);
    EXPECT_TRUE(h.machine->tray_pointer(pf::TrayPointerEvent::LeftUp));
    EXPECT_EQ(h.window.calls, kShown);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(h.clock.sleeper_count(), 0U);  // no retries were ever needed
}

TEST(TrayLate, WithoutATrayTheAnnouncementAndTimeCreateNothing) {
    // One variable drives two ways to have no tray. With false the tray is asked for but the
    // application has no icon; with true the icon exists but setup is told to do without a tray.
    for (const bool applicationIcon : {false, true}) {
        SCOPED_TRACE(applicationIcon);
        Harness h;
        h.machine->set_tray_application_icon(applicationIcon);
        const log::Capture quiet;
        ASSERT_TRUE(h.setup(/*withTray=*/!applicationIcon).ok());  // no icon to show, or no tray asked for
        EXPECT_TRUE(h.machine->announce_taskbar());
        // Ten times the longest pause, so a retry timer started by mistake would have come due.
        h.clock.advance(kTrayRetryLast * 10);
        EXPECT_FALSE(h.machine->tray_icon(kTrayIconId));
        EXPECT_EQ(h.tray->iconsCreated.load(), 0);
        EXPECT_EQ(h.clock.sleeper_count(), 0U);
    }
}

// While the timer's attempt is in progress, something happens that it cannot see:
// the taskbar announces itself after the service refused the attempt, or a change
// rebuilds the menu before the icon exists. Either way the icon comes at once,
// not a pause later, and carries the latest menu.
TEST(TrayLateRace, WhatHappensDuringAnAttemptIsNotLost) {
    using Hold = HoldingTray::Hold;
    struct Case {
        const char* name;
        Hold hold;
        bool announce;  // else a profile is added
    };
    const std::vector<Case> cases = {
        {"the announcement after a refusal", Hold::AfterTheService, true},
        {"a menu change before the creation", Hold::BeforeTheService, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // In the first case the attempt itself has to be refused, so the taskbar stays down. In
        // the second only setup is refused, and the failure is lifted before the timer's attempt.
        if (c.announce) {
            h.machine->stop_taskbar();
        } else {
            h.machine->set_tray_failure("The tray is busy");
        }
        {
            const log::Capture quiet;
            ASSERT_TRUE(h.setup().ok());
        }
        ASSERT_TRUE(h.clock.wait_for_sleeps_of(kTrayRetryFirst));
        if (!c.announce) h.machine->set_tray_failure(std::nullopt);
        // Set only now, because setup also tries to create the icon and would otherwise have been
        // held itself.
        h.tray->hold_next_creation(c.hold);
        // The clock is advanced on a thread of its own, which leaves this one free to act while
        // the attempt is held, whatever advance() waits for. A jthread joins by itself if an
        // assertion leaves the test early.
        std::jthread timer([&] { h.clock.advance(kTrayRetryFirst); });
        // From here to release() the attempt is known to be in progress, so the order of events
        // does not depend on luck.
        ASSERT_TRUE(h.tray->wait_until_held());
        std::string added;
        if (c.announce) {
            EXPECT_TRUE(h.machine->announce_taskbar());
        } else {
            added = h.create_profile("Meanwhile");
        }
        // Neither the announcement nor the menu change may make an icon of its own while the
        // attempt is still held.
        EXPECT_FALSE(h.machine->tray_icon(kTrayIconId));
        h.tray->release();
        timer.join();
        EXPECT_TRUE(eventually([&] {
            // The icon shows in the tray before the creation call returns and is counted.
            const auto icon = h.machine->tray_icon(kTrayIconId);
            return icon && render(icon->menu) == h.current_menu() && h.tray->iconsCreated.load() > 0;
        }));
        if (!added.empty()) {
            EXPECT_NE(h.menu()[3].find(added), std::string::npos);
        }
        // One icon only, although both the timer and the interrupting event had a reason to create
        // it.
        EXPECT_EQ(h.tray->iconsCreated.load(), 1);
        // Exactly the first pause of 1 s. Waiting for another pause would have needed the clock to
        // move further.
        EXPECT_EQ(h.clock.elapsed_ms(), 1000);
        // The attempt that made the icon was the timer's last.
        ASSERT_TRUE(eventually([&] { return !h.app->state().trayIcon.copy().retrying; }));
        EXPECT_EQ(h.clock.sleeper_count(), 0U);
    }
}

TEST(TrayMenuHandler, OpenAndLeftReleaseShowTheWindow) {
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    // Set by hand, so that the later check shows that the window was really restored.
    h.window.minimized = true;
    EXPECT_TRUE(h.machine->choose_tray_entry("show"));
    EXPECT_EQ(h.window.calls, kShown);
    EXPECT_FALSE(h.window.minimized);

    h.window.calls.clear();
    // A click arrives as a press and a release. Only the left release may act; reacting to the
    // press or the double click too would show the window more than once.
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
    // The test means something only with this setting on, since otherwise a close would be real
    // from the start.
    ASSERT_TRUE(h.app->state().config.copy().settings.minimizeToTray);
    EXPECT_TRUE(h.app->on_close_requested());  // hidden, not closed
    EXPECT_TRUE(h.machine->exit_calls().empty());

    EXPECT_TRUE(h.machine->choose_tray_entry("quit"));
    EXPECT_TRUE(h.app->state().quitting.load());
    // One exit request, with code 0.
    EXPECT_EQ(h.machine->exit_calls(), std::vector<int>{0});
    // minimizeToTray has not changed; the quitting flag now lets the close through.
    EXPECT_FALSE(h.app->on_close_requested());
}

TEST(TrayMenuHandler, AutoSwitchTwiceSavesTwiceAndEmitsTwice) {
    const LanguageGuard language("en");
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    // Setup may have saved already, so only the difference is counted.
    const int savesBefore = h.files->configSaves.load();
    // Auto-switch is on by default, so the first click turns it off and the second turns it on
    // again.
    for (const bool expected : {false, true}) {
        SCOPED_TRACE(expected);
        EXPECT_TRUE(h.machine->choose_tray_entry("autoswitch"));
        const Settings s = h.app->state().config.copy().settings;
        EXPECT_EQ(s.autoSwitchEnabled, expected);
        EXPECT_EQ(h.file_settings()["autoSwitchEnabled"], expected);
        EXPECT_EQ(h.menu()[4], std::string("check [autoswitch] Auto-switch games") + (expected ? " (checked)" : ""));
        const auto events = h.events("settings-changed");
        // Events accumulate over the loop: one after the first click, two after the second.
        ASSERT_EQ(events.size(), expected ? 2U : 1U);
        EXPECT_EQ(events.back(), to_json(s));
        // Comparing the text is stricter than comparing values, where 1 and 1.0 count as equal.
        EXPECT_EQ(events.back().dump(), h.file_settings().dump());
    }
    EXPECT_EQ(h.files->configSaves.load() - savesBefore, 2);
}

// A switch that cannot be saved does not switch: memory, file and menu keep the value
// they had, and the pages are told why.
TEST(TrayMenuHandler, AutoSwitchStaysAsItWasWhenTheSaveFails) {
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    // Set after setup, so the starting configuration has been handled normally.
    h.files->refuseWrites = true;
    // True means only that the entry could be chosen; the refused save shows in the checks that
    // follow.
    EXPECT_TRUE(h.machine->choose_tray_entry("autoswitch"));
    EXPECT_TRUE(h.app->state().config.copy().settings.autoSwitchEnabled);
    EXPECT_TRUE(h.file_settings()["autoSwitchEnabled"].get<bool>());
    EXPECT_TRUE(h.events("settings-changed").empty());
    ASSERT_EQ(h.events("toast").size(), 1U);
    EXPECT_EQ(h.events("toast")[0]["kind"], "error");
    EXPECT_TRUE(h.menu()[4].ends_with("(checked)"));
    // Once saves succeed again, the switch works.
    h.files->refuseWrites = false;
    EXPECT_TRUE(h.machine->choose_tray_entry("autoswitch"));
    EXPECT_FALSE(h.app->state().config.copy().settings.autoSwitchEnabled);
    EXPECT_FALSE(h.file_settings()["autoSwitchEnabled"].get<bool>());
    EXPECT_FALSE(h.menu()[4].ends_with("(checked)"));
}

TEST(TrayMenuHandler, OtherEntriesDoNothing) {
    Harness h;
    ASSERT_TRUE(h.setup().ok());
    const AppConfig before = h.app->state().config.copy();
    const std::size_t eventsBefore = h.event_count();
    const int savesBefore = h.files->configSaves.load();
    // The machine does not deliver a disabled entry, so the loop below calls the handler directly
    // with ids that a click could never send.
    EXPECT_FALSE(h.machine->choose_tray_entry("no-profiles"));  // disabled
    // Near misses of the real ids: wrong case, the prefix without its colon, a longer prefix, a
    // very long text, and "quit" followed by a NUL. The last gets its length explicitly and would
    // match if compared as a C string.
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
    // Counts events of every name, so even an error toast would fail the test.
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
    // Starts from a hidden window, because the countdown needs an answer and has to bring the
    // window up.
    h.window.visible = false;
    EXPECT_TRUE(h.machine->choose_tray_entry("profile:" + id));
    const auto pending = h.events("display-pending");
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(pending[0]["width"], p.width);
    EXPECT_EQ(pending[0]["height"], p.height);
    EXPECT_EQ(pending[0]["seconds"], 10);
    EXPECT_EQ(pending[0]["label"], "Game");
    // Asks the simulated display itself, so an event without a real change of mode would not be
    // enough.
    const auto mode = h.machine->current_mode(pending[0]["displayId"].get<std::string>());
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->width, p.width);
    EXPECT_EQ(mode->height, p.height);
    EXPECT_TRUE(h.window.visible);
    EXPECT_EQ(h.window.calls, kShown);

    // A profile that no longer exists: no switch, no countdown.
    handle_tray_menu(h.app->controls(), "profile:00000000-0000-4000-8000-000000000000");
    // Both counts stay at the one from the valid profile, so the unknown id neither announced nor
    // changed anything.
    EXPECT_EQ(h.events("display-pending").size(), 1U);
    EXPECT_EQ(h.machine->change_calls().size(), 1U);
}

// While a change waits for confirmation the tray offers to keep or revert it, in
// both languages; either entry ends the change and the entries go.
TEST(TrayMenuHandler, TheCountdownIsOfferedInTheTray) {
    struct Case {
        const char* language;
        const char* entry;
        const char* keepText;
        const char* expectedEvent;
    };
    // Each row pairs a language with one of the two answers: keeping is tried in English,
    // reverting in Russian.
    const std::vector<Case> cases = {
        {"en", kTrayKeepId, "Keep the new display mode", "display-confirmed"},
        {"ru", kTrayRevertId, "Оставить новый режим дисплея", "display-reverted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        Harness h(c.language);
        ASSERT_TRUE(h.setup().ok());
        const Json applied = h.call(
            "apply_mode", Json{{"displayId", "\\\\.\\DISPLAY1"}, {"width", 1920}, {"height", 1080}, {"refresh", 120}});
        ASSERT_EQ(applied["needsConfirmation"], true);
        // Runs what is queued for the main executor before the menu is read, so that a rebuild
        // waiting there has reached the icon. The same is done after the answer below.
        h.app->executors.main.run_pending();
        const auto pendingMenu = h.menu();
        // Makes sure the lines indexed next exist.
        ASSERT_GE(pendingMenu.size(), 3U);
        EXPECT_NE(pendingMenu[0].find(c.keepText), std::string::npos) << pendingMenu[0];
        EXPECT_NE(pendingMenu[1].find(kTrayRevertId), std::string::npos) << pendingMenu[1];

        EXPECT_TRUE(h.machine->choose_tray_entry(c.entry));
        // Either answer has to clear the pending change at once, before the queued work is run.
        EXPECT_FALSE(h.app->state().pending.copy().has_value());
        ASSERT_EQ(h.events(c.expectedEvent).size(), 1U);
        // The id ties the event to the change made above.
        EXPECT_EQ(h.events(c.expectedEvent)[0]["pendingId"], applied["pendingId"]);
        h.app->executors.main.run_pending();
        EXPECT_EQ(h.menu(), h.current_menu());  // the entries are gone
    }
}

}  // namespace
}  // namespace ml
