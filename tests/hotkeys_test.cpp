// Global hotkeys against the simulated machine: registration and its errors, the
// hotkey map, presses and releases, re-registration by the commands, and a press
// arriving while another thread registers.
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.hpp"
#include "base/lang.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "controls/hotkeys.hpp"
#include "platform/hotkeys.hpp"
#include "platform/shortcut.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/sim/test_controls.hpp"
#include "tests/support/scoped.hpp"

namespace ml {
namespace {

using testing::CerrCapture;
using testing::LanguageGuard;
using testing::TempDir;

namespace pf = platform;
namespace fs = std::filesystem;

// Checks how shortcuts become registrations in the simulated machine's hotkey service and entries
// in the application's hotkeyMap, and how a press then finds its profile. Harness owns the machine
// and the App, and puts GatedHotkeys between them so that a test can pause or observe a
// registration run. Tests construct a Harness, optionally prepare held combinations or captures,
// call setup, and then act through commands, register_hotkeys or simulated presses. Results are
// read from the map, the service, the recorded events and the display change calls, since map and
// service have to agree after a run.
class NullWindow final : public WindowShell {
public:
    bool exists() override { return true; }
    bool show() override { return true; }
    bool hide() override { return true; }
    bool unminimize() override { return true; }
    bool focus() override { return true; }
};

// The machine's hotkey service with a hook run before each registration.
class GatedHotkeys final : public pf::Hotkeys {
public:
    explicit GatedHotkeys(pf::Hotkeys& inner) : inner_(inner) {}
    // Runs on the registering thread, before the call is passed on; an empty function is skipped.
    // It is read without a lock, so tests set and clear it only while no registration run is
    // active.
    std::function<void(const pf::HotkeyChord&)> beforeRegister;
    std::optional<std::string> register_hotkey(const pf::HotkeyChord& chord) override {
        if (beforeRegister) beforeRegister(chord);
        return inner_.register_hotkey(chord);
    }
    std::function<void()> beforeUnregister;
    std::optional<std::string> unregister_all() override {
        if (beforeUnregister) beforeUnregister();
        return inner_.unregister_all();
    }
    // The handler goes straight to the inner service, so presses simulated on the machine reach
    // the application without passing a hook.
    void on_hotkey(std::function<void(const pf::HotkeyChord&, bool)> handler) override {
        inner_.on_hotkey(std::move(handler));
    }

private:
    // Not owned: this is the machine's service, so the machine has to outlive the wrapper.
    pf::Hotkeys& inner_;
};

// A text that does not parse fails the test and yields an empty chord, so the caller continues
// without reading a missing value.
pf::HotkeyChord chord(const std::string& text) {
    auto s = Shortcut::parse(text);
    EXPECT_TRUE(s.ok()) << text;
    return s.ok() ? s->chord() : pf::HotkeyChord{};
}

// The counter gives each binding its own id within the process. It is a plain int, so two threads
// must not call this at the same time.
HotkeyBinding binding(std::string shortcut, std::string profileId, bool enabled = true) {
    static int next = 0;
    return HotkeyBinding{"hk-" + std::to_string(++next), std::move(shortcut), std::move(profileId), enabled};
}

// An application on the demo machine, set up without the watcher.
class Harness {
public:
    explicit Harness(const std::string& configText = "") {
        sim::MachineOptions options;
        // The configuration goes into the harness's temporary folder, so harnesses do not see each
        // other's files.
        options.roamingFolder = dir_.path().string();
        options.persistState = false;
        machine = sim::controlled(sim::demo_machine(options));
        machine->set_exit_hook([](int) {});
        if (!configText.empty()) {
            // The file has to be in place before setup, which loads it. Without a text the
            // application starts with no configuration file.
            const fs::path folder = dir_.path() / kAppIdentifier;
            fs::create_directories(folder);
            std::ofstream(folder / "config.json") << configText;
        }
        pf::Platform& p = machine->platform();
        // The wrapper keeps a reference to the original service and then takes its place in the
        // platform. This comes before the App is built, so the App gets the wrapper from the
        // beginning.
        gated = std::make_unique<GatedHotkeys>(*p.hotkeys);
        p.hotkeys = gated.get();
        app = std::make_unique<App>(p);
        app->set_window(&window_);
        // Subscribed before setup, so events sent during the start are recorded too. The lock is
        // there because commands and registrations may run on other threads.
        app->events.subscribe([this](const std::string& name, const Json& payload) {
            const std::lock_guard lock(eventsMutex_);
            events_.emplace_back(name, payload);
        });
    }

    // Kept apart from the constructor so that a test can hold combinations or start a capture
    // before the first registration. The assertion leaves only this function; the calling test
    // carries on with the failure recorded.
    void setup() {
        SetupOptions options;
        options.watcher = false;
        const Status s = app->setup({}, options);
        ASSERT_TRUE(s.ok()) << s.error();
    }

    // A refused command fails the test with its name and error, and the caller gets a null value.
    Json call(const std::string& name, const Json& args) {
        auto r = call_and_wait(*app, name, args);
        EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : Json();
    }

    // A profile on the primary display for a mode that is not its current one.
    std::string create_profile(const std::string& name, std::size_t modeIndex = 0) {
        const auto displays = app->state().displayCache.copy();
        EXPECT_FALSE(displays.empty());
        const DisplayInfo& d = displays.front();
        std::vector<ModeInfo> others;
        // The current mode is left out because a press has to cause a real display change, which
        // the tests count.
        for (const ModeInfo& m : d.modes) {
            if (!m.isCurrent) others.push_back(m);
        }
        EXPECT_GT(others.size(), modeIndex);
        // The modulo wraps an index beyond the list: with one other mode, index 1 gives mode 0,
        // after the check above has already recorded the failure.
        const ModeInfo& m = others.at(modeIndex % others.size());
        const Json config = call(
            "create_profile",
            Json{
                {"name", name}, {"displayId", d.id}, {"width", m.width}, {"height", m.height}, {"refresh", m.refresh}});
        return config["profiles"].back()["id"].get<std::string>();
    }

    // An unknown id fails the test and returns a default profile.
    Profile profile(const std::string& id) {
        for (const Profile& p : app->state().config.copy().profiles) {
            if (p.id == id) return p;
        }
        ADD_FAILURE() << "no profile " << id;
        return {};
    }

    // save_settings with these bindings; the answer's hotkeyErrors.
    std::vector<std::string> save_hotkeys(const std::vector<HotkeyBinding>& hotkeys) {
        // The command takes the whole settings object, so the current one is copied and only its
        // hotkeys are replaced; the other settings are sent back unchanged.
        Settings s = app->state().config.copy().settings;
        s.hotkeys = hotkeys;
        const Json answer = call("save_settings", Json{{"settings", to_json(s)}});
        // An answer without the key counts as no errors.
        return answer.value("hotkeyErrors", std::vector<std::string>{});
    }

    // Returns copies in order of arrival, so a caller can inspect them without holding the lock.
    std::vector<Json> events(const std::string& name) {
        const std::lock_guard lock(eventsMutex_);
        std::vector<Json> out;
        for (const auto& [n, payload] : events_) {
            if (n == name) out.push_back(payload);
        }
        return out;
    }

    // The service's chords are turned into keys by the same function that forms map keys, which
    // makes this set directly comparable with hotkey_map().
    std::set<std::string> registered_keys() const {
        std::set<std::string> keys;
        for (const auto& c : machine->registered_hotkeys()) keys.insert(shortcut_map_key(c));
        return keys;
    }

    std::map<std::string, std::string> hotkey_map() { return app->state().hotkeyMap.copy(); }

private:
    // Members are destroyed in reverse order of declaration, so the folder, the window and the
    // event list outlive the App that uses them.
    TempDir dir_;
    NullWindow window_;
    std::mutex eventsMutex_;
    std::vector<std::pair<std::string, Json>> events_;

public:
    // The order of these three matters: the App is destroyed first, then the wrapper it calls,
    // then the machine whose service the wrapper refers to.
    std::unique_ptr<sim::ControlledMachine> machine;
    std::unique_ptr<GatedHotkeys> gated;
    std::unique_ptr<App> app;
};

// ------------------------------------------------------------------ registration

struct RegistrationCase {
    std::string name;
    std::vector<std::string> held;  // combinations another program holds
    std::vector<HotkeyBinding> bindings;
    // Expected errors in binding order. An entry that ends with an open bracket is only the
    // beginning of the message, since the service supplies the remainder; other entries are
    // compared in full.
    std::vector<std::string> errors;
    // Canonical key to profile id, covering just the bindings that should register.
    std::map<std::string, std::string> map;
};

// The table's texts are the Russian ones; in English the same messages read so.
std::string in_language(std::string text, const std::string& language) {
    if (language == "ru") return text;
    // Only the fixed middle part is exchanged; the shortcut before it and the reason in brackets
    // stay. "Ctrl+Alt+F5: не удалось зарегистрировать (" becomes "Ctrl+Alt+F5: could not be
    // registered (".
    for (const auto& [ru, en] :
         {std::pair<std::string, std::string>{": не удалось зарегистрировать (", ": could not be registered ("},
          {": неверный формат сочетания (", ": not a valid shortcut ("}}) {
        if (const auto at = text.find(ru); at != std::string::npos) text.replace(at, ru.size(), en);
    }
    return text;
}

TEST(Hotkeys, RegistrationTable) {
    // Keys are normalised but messages are not: "shift+ctrl+pageup" is stored as
    // "ctrl+shift+pageup", while the refused "Alt+Ctrl+f5" is reported just as it was typed
    // although it clashes with "Ctrl+Alt+F5".
    const std::vector<RegistrationCase> cases = {
        {"nothing", {}, {}, {}, {}},
        {"enabled bindings in order, canonical lower-case keys",
         {},
         {binding("Ctrl+Alt+F5", "p1"), binding("shift+ctrl+pageup", "p2"), binding("F12", "p3")},
         {},
         {{"ctrl+alt+f5", "p1"}, {"ctrl+shift+pageup", "p2"}, {"f12", "p3"}}},
        {"disabled bindings are neither registered nor reported",
         {},
         {binding("Ctrl+Alt+F5", "p1", false), binding("Ctrl+Nope", "p2", false), binding("Alt+F6", "p3")},
         {},
         {{"alt+f6", "p3"}}},
        {"the same combination twice: the first wins",
         {},
         {binding("Ctrl+Alt+F5", "p1"), binding("Alt+Ctrl+f5", "p2")},
         {"Alt+Ctrl+f5: не удалось зарегистрировать ("},
         {{"ctrl+alt+f5", "p1"}}},
        {"refused texts do not stop the rest",
         {},
         {binding("Ctrl+Nope", "p1"), binding("", "p2"), binding("Ctrl+", "p3"), binding("Ctrl+Ctrl+A", "p4"),
          binding("Ctrl+Alt", "p5"), binding("Ctrl+A+B", "p6"), binding("Ctrl+Shift+F7", "p7")},
         {"Ctrl+Nope: неверный формат сочетания (unknown key \"Nope\")",
          ": неверный формат сочетания (the shortcut is empty)", "Ctrl+: неверный формат сочетания (part 2 is empty)",
          "Ctrl+Ctrl+A: неверный формат сочетания (modifier \"Ctrl\" appears twice)",
          "Ctrl+Alt: неверный формат сочетания (modifiers without a key)",
          "Ctrl+A+B: неверный формат сочетания (more than one key (\"A\" and \"B\"))"},
         {{"ctrl+shift+f7", "p7"}}},
        {"a combination another program holds",
         {"Ctrl+Alt+F5"},
         {binding("ctrl+alt+F5", "p1"), binding("Ctrl+Alt+F6", "p2")},
         {"ctrl+alt+F5: не удалось зарегистрировать ("},
         {{"ctrl+alt+f6", "p2"}}},
    };
    for (const char* language : {"en", "ru"}) {
        for (const RegistrationCase& c : cases) {
            SCOPED_TRACE(std::string(language) + ": " + c.name);
            // A new application for each of the six cases in both languages, so no registration or
            // listed failure carries over to the next.
            Harness h;
            h.setup();
            // Set after setup, because setup applies the language of the configuration.
            const LanguageGuard lang(language);
            for (const std::string& held : c.held) h.machine->hold_hotkey(chord(held), true);
            const std::vector<std::string> errors = register_hotkeys(h.app->controls(), c.bindings);
            // Stops here on a different count, because the loop below indexes both lists together.
            ASSERT_EQ(errors.size(), c.errors.size());
            for (std::size_t i = 0; i < errors.size(); ++i) {
                const std::string expected = in_language(c.errors[i], language);
                // A refusal of the service ends with its own text in brackets.
                if (expected.ends_with("(")) {
                    EXPECT_TRUE(errors[i].starts_with(expected)) << errors[i];
                    EXPECT_TRUE(errors[i].ends_with(")")) << errors[i];
                    // Longer than the prefix plus the closing bracket means that there is some
                    // text between the brackets.
                    EXPECT_GT(errors[i].size(), expected.size() + 1) << errors[i];
                } else {
                    EXPECT_EQ(errors[i], expected);
                }
            }
            // The state lists the same failures with their shortcuts, for the pages.
            const auto failures = h.app->state().hotkeyFailures.copy();
            ASSERT_EQ(failures.size(), errors.size());
            for (std::size_t i = 0; i < errors.size(); ++i) {
                EXPECT_EQ(failures[i].message, errors[i]);
                EXPECT_TRUE(errors[i].starts_with(failures[i].shortcut + ": ")) << errors[i];
            }
            EXPECT_EQ(h.hotkey_map(), c.map);
            std::set<std::string> expectedKeys;
            for (const auto& [key, profileId] : c.map) expectedKeys.insert(key);
            // The service must hold exactly the keys of the map: a key only in the service would
            // be taken from other programs for nothing, and one only in the map could never be
            // pressed.
            EXPECT_EQ(h.registered_keys(), expectedKeys);
        }
    }
}

TEST(Hotkeys, EveryRunStartsFromNothing) {
    Harness h;
    h.setup();
    EXPECT_TRUE(register_hotkeys(h.app->controls(), {binding("Ctrl+F1", "a"), binding("Ctrl+F2", "b")}).empty());
    // Ctrl+F2 is in both lists. Had the first run's registration remained, this one would be
    // refused as a duplicate; instead it succeeds and the key now leads to "c".
    EXPECT_TRUE(register_hotkeys(h.app->controls(), {binding("Ctrl+F2", "c"), binding("Ctrl+F3", "d")}).empty());
    EXPECT_EQ(h.hotkey_map(), (std::map<std::string, std::string>{{"ctrl+f2", "c"}, {"ctrl+f3", "d"}}));
    EXPECT_EQ(h.registered_keys(), (std::set<std::string>{"ctrl+f2", "ctrl+f3"}));
    // An empty list is a full run as well: it releases what was registered and clears the map.
    EXPECT_TRUE(register_hotkeys(h.app->controls(), {}).empty());
    EXPECT_TRUE(h.hotkey_map().empty());
    EXPECT_TRUE(h.machine->registered_hotkeys().empty());
}

TEST(Hotkeys, ManyBindingsWithHostileTexts) {
    Harness h;
    h.setup();
    std::vector<HotkeyBinding> bindings;
    // The lengths are 0, 40, 80 and so on up to 19960 plus signs, so the first text is empty and
    // the others consist of separators alone.
    for (int i = 0; i < 500; ++i) bindings.push_back(binding(std::string(static_cast<std::size_t>(i) * 40, '+'), "x"));
    bindings.push_back(binding(std::string(1 << 20, 'A'), "x"));
    // The only valid binding comes last, which shows that the 501 refusals before it do not end
    // the run.
    bindings.push_back(binding("Ctrl+F9", "ok"));
    const auto errors = register_hotkeys(h.app->controls(), bindings);
    ASSERT_EQ(errors.size(), 501U);
    EXPECT_EQ(errors[0], ": not a valid shortcut (the shortcut is empty)");
    EXPECT_EQ(errors[1], std::string(40, '+') + ": not a valid shortcut (part 1 is empty)");
    // The limit is counted in bytes: 1 << 20 letters are 1048576, far above 64.
    EXPECT_TRUE(
        errors[500].ends_with(": not a valid shortcut (the shortcut is too long (1048576 bytes, at most "
                              "64))"));
    EXPECT_EQ(h.hotkey_map(), (std::map<std::string, std::string>{{"ctrl+f9", "ok"}}));
}

// ------------------------------------------------------------------ presses

TEST(Hotkeys, PressAppliesTheProfileOnceAndReleaseDoesNothing) {
    Harness h;
    h.setup();
    const std::string id = h.create_profile("Game");
    const Profile p = h.profile(id);
    ASSERT_TRUE(h.save_hotkeys({binding("Ctrl+Alt+F5", id)}).empty());

    // A release without a press before it is still delivered, as the combination is registered,
    // but must not switch anything.
    EXPECT_TRUE(h.machine->release_hotkey(chord("Ctrl+Alt+F5")));
    EXPECT_TRUE(h.events("display-pending").empty());
    EXPECT_TRUE(h.machine->change_calls().empty());

    EXPECT_TRUE(h.machine->press_hotkey(chord("Ctrl+Alt+F5")));
    // The event can be read at once because the press is handled before press_hotkey returns.
    const auto pending = h.events("display-pending");
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(pending[0]["width"], p.width);
    EXPECT_EQ(pending[0]["height"], p.height);
    EXPECT_EQ(pending[0]["seconds"], 10);
    EXPECT_EQ(h.machine->change_calls().size(), 1U);
    EXPECT_TRUE(h.machine->release_hotkey(chord("Ctrl+Alt+F5")));
    EXPECT_EQ(h.events("display-pending").size(), 1U);

    // Back to the first mode; then a chord the service reports in another letter
    // case finds the same entry, and chords that are not in the map do nothing.
    h.call("revert_display_change", Json{{"pendingId", pending[0]["pendingId"]}});
    // None of these four may act: the first lacks Alt, the second has Shift in addition, the third
    // names a key that does not exist, and the last is the right chord but a release.
    handle_hotkey(h.app->controls(), {kModCtrl, "F5"}, true);
    handle_hotkey(h.app->controls(), {kModCtrl | kModAlt | kModShift, "F5"}, true);
    handle_hotkey(h.app->controls(), {kModCtrl | kModAlt, "Nope"}, true);
    handle_hotkey(h.app->controls(), {kModCtrl | kModAlt, "f5"}, false);
    EXPECT_EQ(h.events("display-pending").size(), 1U);
    EXPECT_EQ(h.machine->change_calls().size(), 2U);  // the switch and its revert
    // The binding was saved with "F5"; the lower-case name leads to the same key, so a second
    // pending change starts and the count of change calls goes from 2 to 3.
    handle_hotkey(h.app->controls(), {kModCtrl | kModAlt, "f5"}, true);
    EXPECT_EQ(h.events("display-pending").size(), 2U);
    EXPECT_EQ(h.machine->change_calls().size(), 3U);
}

TEST(Hotkeys, DuplicateCombinationAppliesTheFirstBindingsProfile) {
    Harness h;
    h.setup();
    const std::string first = h.create_profile("First", 0);
    // Another mode than the first profile's, so the two profiles are really different targets.
    const std::string second = h.create_profile("Second", 1);
    const auto errors = h.save_hotkeys({binding("Ctrl+Alt+F5", first), binding("Ctrl+Alt+F5", second)});
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors[0].starts_with("Ctrl+Alt+F5: could not be registered (")) << errors[0];

    EXPECT_TRUE(h.machine->press_hotkey(chord("Ctrl+Alt+F5")));
    const auto pending = h.events("display-pending");
    ASSERT_EQ(pending.size(), 1U);
    // The label is the profile's name, so "First" proves that the refused second binding did not
    // overwrite the map entry.
    EXPECT_EQ(pending[0]["label"], "First");
}

TEST(Hotkeys, SaveSettingsRegistersAgain) {
    Harness h;
    h.setup();
    const std::string id = h.create_profile("Game");
    // Two shortcuts may lead to the same profile.
    ASSERT_TRUE(h.save_hotkeys({binding("Ctrl+Alt+F5", id), binding("Super+F6", id)}).empty());
    EXPECT_EQ(h.registered_keys(), (std::set<std::string>{"ctrl+alt+f5", "super+f6"}));

    // One disabled, one held by another program since: the answer reports it,
    // and the disabled combination no longer reaches the program.
    h.machine->hold_hotkey(chord("Super+F6"), true);
    Settings s = h.app->state().config.copy().settings;
    // Super+F6 is still registered by the application while it is marked as held. The conflict
    // appears at the next save, because a run releases everything before it registers again.
    s.hotkeys[0].enabled = false;
    const Json answer = h.call("save_settings", Json{{"settings", to_json(s)}});
    ASSERT_EQ(answer["hotkeyErrors"].size(), 1U);
    EXPECT_TRUE(answer["hotkeyErrors"][0].get<std::string>().starts_with("Super+F6: could not be registered ("));
    EXPECT_EQ(answer["settings"]["hotkeys"].size(), 2U);  // both stay in the settings
    EXPECT_TRUE(h.registered_keys().empty());
    EXPECT_TRUE(h.hotkey_map().empty());
    // The machine reports that nobody receives this combination any more.
    EXPECT_FALSE(h.machine->press_hotkey(chord("Ctrl+Alt+F5")));
    // Calls the handler directly, past the service, to show that the map has no entry left either.
    handle_hotkey(h.app->controls(), chord("Ctrl+Alt+F5"), true);
    EXPECT_TRUE(h.events("display-pending").empty());
}

// A shortcut another program holds is told once, when it first fails, in the
// message language; it stays listed (the page marks its row) until it registers.
TEST(Hotkeys, AFailureIsToldOnceAndStaysListed) {
    for (const char* language : {"en", "ru"}) {
        SCOPED_TRACE(language);
        Harness h;
        h.setup();
        const LanguageGuard lang(language);
        const std::string id = h.create_profile("Game");
        h.machine->hold_hotkey(chord("Ctrl+Alt+F5"), true);
        Settings s = h.app->state().config.copy().settings;
        // The saved settings name the same language as the guard, so the save does not switch the
        // messages to another one.
        s.language = language;
        s.hotkeys = {binding("Ctrl+Alt+F5", id), binding("Ctrl+Alt+F6", id)};
        // Captures the settings by reference, so each later edit of s is part of the next save.
        const auto save = [&] { return h.call("save_settings", Json{{"settings", to_json(s)}}); };

        Json answer = save();
        ASSERT_EQ(answer["hotkeyErrors"].size(), 1U);
        const std::string message = answer["hotkeyErrors"][0].get<std::string>();
        EXPECT_TRUE(message.starts_with(in_language("Ctrl+Alt+F5: не удалось зарегистрировать (", language)))
            << message;
        const Json listed = Json::array({Json{{"shortcut", "Ctrl+Alt+F5"}, {"message", message}}});
        // hotkeyErrors carries what is new with this save, whereas hotkeyFailures carries the
        // complete current list. On the first failure both contain the message.
        EXPECT_EQ(answer["hotkeyFailures"], listed);
        EXPECT_EQ(h.events("hotkey-failures"), std::vector<Json>{listed});

        // Later saves of other settings have nothing new to tell; the failure stays listed.
        for (const std::uint64_t poll : {3000U, 2000U}) {
            s.pollIntervalMs = poll;
            answer = save();
            EXPECT_EQ(answer["hotkeyErrors"], Json::array());
            EXPECT_EQ(answer["hotkeyFailures"], listed);
        }
        EXPECT_EQ(h.call("get_state", Json::object())["hotkeyFailures"], listed);
        // Still one event after three saves: it is sent when the list changes, not with every
        // save.
        EXPECT_EQ(h.events("hotkey-failures").size(), 1U);

        // Freed: the next save registers it and the list empties, in every page.
        h.machine->hold_hotkey(chord("Ctrl+Alt+F5"), false);
        answer = save();
        EXPECT_EQ(answer["hotkeyErrors"], Json::array());
        EXPECT_EQ(answer["hotkeyFailures"], Json::array());
        // The empty list is sent as an event too; otherwise an open page would keep its row
        // marked.
        EXPECT_EQ(h.events("hotkey-failures").back(), Json::array());
        EXPECT_EQ(h.registered_keys(), (std::set<std::string>{"ctrl+alt+f5", "ctrl+alt+f6"}));

        // Taken again: a new failure, told again.
        h.machine->hold_hotkey(chord("Ctrl+Alt+F5"), true);
        // The successful registration in between ended the earlier failure, so the same shortcut
        // counts as new again.
        EXPECT_EQ(save()["hotkeyErrors"].size(), 1U);
    }
}

// What the start could not register reaches the standard error stream in the
// configuration's language and the first page: listed in its state, and told once.
TEST(Hotkeys, StartUpFailuresReachTheFirstPage) {
    for (const char* language : {"en", "ru"}) {
        SCOPED_TRACE(language);
        // Setup and the saved settings change the message language, which outlives a harness, so
        // English is put back at the end of each pass.
        const LanguageGuard restore("en");
        std::string configText;
        {
            // This first application exists to write a genuine configuration file with both
            // shortcuts. Nothing is held here, so both register and no failure is known before the
            // second start.
            Harness first;
            first.setup();
            const std::string id = first.create_profile("Game");
            Settings s = first.app->state().config.copy().settings;
            s.language = language;
            s.hotkeys = {binding("Ctrl+Alt+F5", id), binding("Ctrl+Alt+F6", id)};
            ASSERT_EQ(first.call("save_settings", Json{{"settings", to_json(s)}})["hotkeyErrors"], Json::array());
            // The text has to be copied inside this block, since the temporary folder goes away
            // with the harness.
            std::ifstream in(first.app->state().configPath);
            std::stringstream text;
            text << in.rdbuf();
            configText = text.str();
        }
        Harness h(configText);
        // Held after construction but before setup, so the start itself is the first run that
        // meets the conflict.
        h.machine->hold_hotkey(chord("Ctrl+Alt+F6"), true);
        // The capture must begin before setup, which writes the message.
        const log::Capture capture;
        h.setup();
        const std::string expected = in_language("Ctrl+Alt+F6: не удалось зарегистрировать (", language);
        EXPECT_NE(capture.text().find("Modeloom hotkey: " + expected), std::string::npos) << capture.text();

        const Json state = h.call("get_state", Json::object());
        ASSERT_EQ(state["hotkeyFailures"].size(), 1U);
        EXPECT_EQ(state["hotkeyFailures"][0]["shortcut"], "Ctrl+Alt+F6");
        const std::string message = state["hotkeyFailures"][0]["message"].get<std::string>();
        EXPECT_TRUE(message.starts_with(expected)) << message;
        // The toast waits in the main executor's queue until it is run. After the second get_state
        // the queue is run again, so a repeated toast would make the list below longer than one.
        h.app->executors.main.run_pending();
        (void)h.call("get_state", Json::object());
        h.app->executors.main.run_pending();
        EXPECT_EQ(h.events("toast"), std::vector<Json>{(Json{{"kind", "warning"}, {"message", message}})});
    }
}

TEST(Hotkeys, DeleteProfileDropsItsShortcut) {
    Harness h;
    h.setup();
    const std::string keep = h.create_profile("Keep", 0);
    const std::string gone = h.create_profile("Gone", 1);
    ASSERT_TRUE(h.save_hotkeys({binding("Ctrl+F5", keep), binding("Ctrl+F6", gone)}).empty());
    h.call("delete_profile", Json{{"profileId", gone}});
    // The shortcut of the deleted profile has to leave both the map and the service, while the
    // other one keeps its profile.
    EXPECT_EQ(h.hotkey_map(), (std::map<std::string, std::string>{{"ctrl+f5", keep}}));
    EXPECT_EQ(h.registered_keys(), (std::set<std::string>{"ctrl+f5"}));
}

TEST(Hotkeys, ResetDisplayEdidRegistersAgainFromAWorker) {
    Harness h;
    h.setup();
    const std::string id = h.create_profile("Game");
    ASSERT_TRUE(h.save_hotkeys({binding("Ctrl+F5", id)}).empty());
    // A change not yet registered: the command's run picks it up from its copy.
    h.app->state().config.with([&](AppConfig& c) {
        // The edit goes past save_settings, so the service still holds Ctrl+F5. It both removes
        // and adds a shortcut, which makes a skipped run visible in either direction.
        c.settings.hotkeys[0].enabled = false;
        c.settings.hotkeys.push_back(binding("Alt+F7", id));
    });
    const std::string displayId = h.app->state().displayCache.copy().front().id;
    // A refused adapter restart: its outcome does not matter here, and it skips the settling pause.
    h.machine->set_pnputil_answer(sim::PnputilAnswer{1, "", "refused"});
    (void)call_and_wait(*h.app, "reset_display_edid", Json{{"displayId", displayId}});
    EXPECT_EQ(h.hotkey_map(), (std::map<std::string, std::string>{{"alt+f7", id}}));
    EXPECT_EQ(h.registered_keys(), (std::set<std::string>{"alt+f7"}));
}

TEST(Hotkeys, SetupWritesEachErrorToStandardError) {
    // Of the four hotkeys, "a" has an unknown key, "b" is valid, "c" repeats it and "d" is invalid
    // but disabled. That gives two lines on standard error, for "a" and "c", and one map entry,
    // from "b".
    const std::string config = R"({
  "version": 1,
  "profiles": [{"id": "11111111-1111-4111-8111-111111111111", "name": "P", "displayId": "\\\\.\\DISPLAY1",
                "monitorId": null, "width": 1280, "height": 720, "refresh": 60, "custom": false, "createdAt": 0}],
  "customModes": [],
  "bindings": [],
  "settings": {"autoSwitchEnabled": true, "startWithWindows": false, "minimizeToTray": true,
               "pollIntervalMs": 1500, "language": "en",
               "hotkeys": [
                 {"id": "a", "shortcut": "Ctrl+Nope", "profileId": "11111111-1111-4111-8111-111111111111", "enabled": true},
                 {"id": "b", "shortcut": "Ctrl+Alt+F5", "profileId": "11111111-1111-4111-8111-111111111111", "enabled": true},
                 {"id": "c", "shortcut": "Ctrl+Alt+F5", "profileId": "11111111-1111-4111-8111-111111111111", "enabled": true},
                 {"id": "d", "shortcut": "Ctrl+Nope", "profileId": "11111111-1111-4111-8111-111111111111", "enabled": false}]},
  "desktopModes": {},
  "defaultProfileId": null
})";
    Harness h(config);
    CerrCapture err;
    h.setup();
    std::vector<std::string> lines;
    std::istringstream in(err.text());
    // Only lines with the hotkey prefix are kept, so other output of the start does not affect the
    // count.
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Modeloom hotkey: ")) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2U) << err.text();
    EXPECT_EQ(lines[0], "Modeloom hotkey: Ctrl+Nope: not a valid shortcut (unknown key \"Nope\")");
    EXPECT_TRUE(lines[1].starts_with("Modeloom hotkey: Ctrl+Alt+F5: could not be registered (")) << lines[1];
    EXPECT_EQ(h.hotkey_map(),
              (std::map<std::string, std::string>{{"ctrl+alt+f5", "11111111-1111-4111-8111-111111111111"}}));
}

// ------------------------------------------------------------------ threads

// A worker registers; the service holds its registration until the main thread
// has handled a press. The press must not wait for the run to finish.
TEST(HotkeysConcurrent, PressWhileAnotherThreadRegistersDoesNotWait) {
    Harness h;
    h.setup();
    const std::string id = h.create_profile("Game");
    ASSERT_TRUE(register_hotkeys(h.app->controls(), {binding("Ctrl+F1", id)}).empty());

    // Guards the three flags, which are shared between the test's thread and the registering one.
    std::mutex m;
    std::condition_variable cv;
    bool registering = false;
    bool pressHandled = false;
    bool pressLate = false;
    h.gated->beforeRegister = [&](const pf::HotkeyChord&) {
        // Waiting on the condition releases this lock, so the main thread can set pressHandled
        // meanwhile. The hook runs for both new bindings, but the second time the flag is already
        // set and it passes straight through.
        std::unique_lock lock(m);
        registering = true;
        cv.notify_all();
        // Stands for "waits for the main thread". The limit only turns a
        // deadlock into a failure instead of a hang.
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return pressHandled; })) {
            pressLate = true;
            // Set after a timeout as well, so that the second registration does not wait another
            // 30 seconds.
            pressHandled = true;
        }
    };

    std::vector<std::string> errors;
    std::thread worker([&] {
        // Stops inside its first registration, after the earlier run's Ctrl+F1 has been released
        // and before Ctrl+F2 reaches the service.
        errors = register_hotkeys(h.app->controls(), {binding("Ctrl+F2", id), binding("Ctrl+F3", id)});
    });
    {
        std::unique_lock lock(m);
        // The predicate also covers a worker that signalled before this wait began.
        cv.wait(lock, [&] { return registering; });
    }
    // If handling a press needed a lock held for the whole run, this call would block until the
    // hook times out, and pressLate would show it.
    handle_hotkey(h.app->controls(), chord("Ctrl+F1"), true);  // unregistered by the run in progress: nothing
    handle_hotkey(h.app->controls(), chord("Ctrl+F1"), false);
    {
        const std::lock_guard lock(m);
        pressHandled = true;
    }
    cv.notify_all();
    // The worker writes errors without a lock, so it may be read only after the join.
    worker.join();
    // The hook refers to locals declared after the harness, which are destroyed before it, so it
    // must not stay installed.
    h.gated->beforeRegister = nullptr;

    EXPECT_FALSE(pressLate);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(h.hotkey_map(), (std::map<std::string, std::string>{{"ctrl+f2", id}, {"ctrl+f3", id}}));
    EXPECT_TRUE(h.events("display-pending").empty());
}

// Runs from several threads never interleave: afterwards the map holds exactly
// what the service has registered, whichever run came last.
TEST(HotkeysConcurrent, RegistrationRunsDoNotInterleave) {
    Harness h;
    h.setup();
    // The lists overlap in Ctrl+F1, and the last one repeats Shift+F4, so runs compete for a key
    // and some contain a refusal.
    const std::vector<std::vector<HotkeyBinding>> lists = {
        {binding("Ctrl+F1", "a"), binding("Ctrl+F2", "a"), binding("Ctrl+F3", "a")},
        {binding("Alt+F1", "b"), binding("Alt+F2", "b")},
        {binding("Ctrl+F1", "c"), binding("Shift+F4", "c"), binding("Shift+F4", "c")},
    };
    // Every run starts with unregister_all; all its registrations must come from
    // the same thread before another run starts.
    std::mutex m;
    // The thread that started the latest run.
    std::thread::id runOwner;
    bool interleaved = false;
    h.gated->beforeUnregister = [&] {
        const std::lock_guard lock(m);
        runOwner = std::this_thread::get_id();
    };
    h.gated->beforeRegister = [&](const pf::HotkeyChord&) {
        {
            const std::lock_guard lock(m);
            // If another run began in the middle of this one, its unregister_all has replaced the
            // owner, and the next registration here notices the difference.
            if (runOwner != std::this_thread::get_id()) interleaved = true;
        }
        for (int i = 0; i < 20; ++i) std::this_thread::yield();  // widens the window for another run
    };
    std::atomic<bool> stop{false};
    std::thread presser([&] {
        // Presses of chords that map to no profile, or to missing profiles: lookups only.
        while (!stop.load()) {
            handle_hotkey(h.app->controls(), chord("Ctrl+F9"), true);
            // Depending on which list was registered last, this key is absent or leads to "b", an
            // id no profile has. The lookup therefore races with the runs but never switches a
            // display.
            handle_hotkey(h.app->controls(), chord("Alt+F1"), true);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> runners;
    for (std::size_t t = 0; t < lists.size(); ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs.
        runners.emplace_back([&, t] {
            // Each thread starts at its own list and rotates: thread 1 takes lists 1, 2, 0 and so
            // on. With three threads this makes 90 runs.
            for (int i = 0; i < 30; ++i)
                (void)register_hotkeys(h.app->controls(), lists[(t + static_cast<std::size_t>(i)) % 3]);
        });
    }
    // The runners end first, so presses keep arriving for as long as any run is active.
    for (auto& r : runners) r.join();
    stop.store(true);
    presser.join();
    h.gated->beforeRegister = nullptr;
    h.gated->beforeUnregister = nullptr;

    EXPECT_FALSE(interleaved);

    std::set<std::string> mapKeys;
    for (const auto& [key, profileId] : h.hotkey_map()) mapKeys.insert(key);
    // Which list won is not predictable, so the two sides are compared with each other instead of
    // with fixed keys.
    EXPECT_EQ(mapKeys, h.registered_keys());
    // Every list registers at least two keys, so an empty map would mean a lost result that the
    // comparison above could miss if both sides were empty.
    EXPECT_FALSE(mapKeys.empty());
}

}  // namespace
}  // namespace ml
