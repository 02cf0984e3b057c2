// The application core: dispatch, message language, set-up, the close request,
// and the core commands, on the simulated machine.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/lang.hpp"
#include "platform/hotkeys.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

using testing::EventLog;
using testing::SimApp;
using testing::SimAppOptions;

// Records what the program asked of its window.
class RecordingWindow final : public WindowShell {
public:
    // Answered without being recorded, so calls holds only the requests that act on the window.
    bool exists() override { return true; }
    bool show() override { return record("show"); }
    bool hide() override { return record("hide"); }
    bool unminimize() override { return record("unminimize"); }
    bool focus() override { return record("focus"); }
    // In the order they came; the tests compare the whole list, so an extra, missing or reordered
    // request fails them.
    std::vector<std::string> calls;

private:
    // Notes the request and reports success, so the caller sees a window that did what it was
    // told.
    bool record(const char* what) {
        calls.emplace_back(what);
        return true;
    }
};

// The language is shared by the whole process, so the test resets it first, to see the state
// before any set_language, and again at the end.
TEST(Language, NormalisedAndEnglishUntilSet) {
    reset_language_for_tests();
    EXPECT_FALSE(is_russian());
    EXPECT_EQ(tr("Config folder not found", "Папка конфигурации не найдена"), "Config folder not found");
    // Letter case and outer white space do not count, Unicode spaces such as U+00A0 and U+3000
    // included. An inner space, a longer word, the look-alike Cyrillic letters and a text of
    // 100,000 letters all give English.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ru", true}, {"RU", true},  {"  rU\t", true}, {"\u00A0ru\u3000", true},         {"rus", false}, {"r u", false},
        {"", false},  {"en", false}, {"ру", false},    {std::string(100000, 'r'), false}};
    for (const auto& [value, russian] : cases) {
        set_language(value);
        // Only the first 20 bytes go into the failure message, because one case is 100,000 letters
        // long.
        EXPECT_EQ(is_russian(), russian) << value.substr(0, 20);
        EXPECT_EQ(normalize_language(value), russian ? "ru" : "en");
    }
    reset_language_for_tests();
}

TEST(Dispatch, UnknownCommandsAndBadArgumentsFailBeforeAnythingRuns) {
    SimApp sim;
    // Empties the record, so that the check after the refused calls counts only changes they
    // caused.
    sim.machine->clear_change_calls();
    // Differs from get_state in letter case only: command names must match exactly.
    EXPECT_FALSE(sim.call("Get_State").ok());
    EXPECT_FALSE(sim.call("no_such_command").ok());

    struct Case {
        const char* args;
        // The argument that the error has to name.
        const char* key;
    };
    // Each case spoils one argument and leaves the others valid: absent, of the wrong type,
    // negative, fractional, too large, null, or a number given as text. 4294967296 is 2^32, one
    // more than an unsigned 32-bit number holds, so it must be refused and not wrap round to 0.
    const std::vector<Case> cases = {
        {R"({"width":1920,"height":1080,"refresh":60})", "displayId"},
        {R"({"displayId":7,"width":1920,"height":1080,"refresh":60})", "displayId"},
        {R"({"displayId":"\\\\.\\DISPLAY1","width":-1920,"height":1080,"refresh":60})", "width"},
        {R"({"displayId":"\\\\.\\DISPLAY1","width":1920.5,"height":1080,"refresh":60})", "width"},
        {R"({"displayId":"\\\\.\\DISPLAY1","width":1920,"height":4294967296,"refresh":60})", "height"},
        {R"({"displayId":"\\\\.\\DISPLAY1","width":1920,"height":1080,"refresh":null})", "refresh"},
        {R"({"displayId":"\\\\.\\DISPLAY1","width":1920,"height":"1080","refresh":60})", "height"},
    };
    for (const auto& c : cases) {
        const auto r = sim.call("apply_mode", Json::parse(c.args));
        ASSERT_FALSE(r.ok()) << c.args;
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with"; the other tests check message prefixes the same way.
        EXPECT_EQ(r.error().rfind("invalid args", 0), 0U) << r.error();
        EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("apply_mode"), std::string::npos) << r.error();
    }
    // The arguments as a whole must be an object; an array is refused with the same kind of
    // message.
    const auto notObject = sim.call("apply_mode", Json::array({1, 2}));
    ASSERT_FALSE(notObject.ok());
    EXPECT_EQ(notObject.error().rfind("invalid args", 0), 0U);
    EXPECT_TRUE(sim.machine->change_calls().empty());

    // Settings with fields left out are refused as a whole instead of being filled with defaults,
    // and the message names both the argument and the command.
    const auto badSettings = sim.call("save_settings", Json::parse(R"({"settings":{"autoSwitchEnabled":true}})"));
    ASSERT_FALSE(badSettings.ok());
    EXPECT_EQ(badSettings.error().rfind("invalid args `settings` for command `save_settings`", 0), 0U)
        << badSettings.error();
}

TEST(GetState, ReportsTheRefreshedMachine) {
    SimApp sim;
    const auto r = sim.call("get_state");
    ASSERT_TRUE(r.ok()) << r.error();
    const Json& s = r.value();
    std::vector<std::string> keys;
    // The names are compared in order, and the expected order is not alphabetical, so a key that
    // is added, dropped or moved in the reply fails here.
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"displays", "config", "admin", "steamAvailable", "configPath",
                                              "appVersion", "platform", "simulated", "system", "simulatedReason",
                                              "customModes", "pending", "hotkeyFailures"}));
    EXPECT_NE(s["platform"].get<std::string>().find("simulated"), std::string::npos);
    EXPECT_EQ(s["simulated"], true);
    EXPECT_EQ(s["customModes"], true);  // the simulated machine makes them
    EXPECT_EQ(s["displays"].size(), 2U);
    EXPECT_EQ(s["displays"][0]["isPrimary"], true);
    EXPECT_EQ(s["admin"], true);
    EXPECT_EQ(s["configPath"], sim.config_path().string());
    EXPECT_EQ(s["appVersion"], "0.1.0");
    // One stored desktop mode for each of the two displays.
    EXPECT_EQ(s["config"]["desktopModes"].size(), 2U);
    // What the reply shows and what the file holds must be the same configuration.
    EXPECT_EQ(s["config"], sim.config_on_disk());
}

TEST(GetState, SeesANewlyPluggedMonitorAndStoresItsDesktopMode) {
    SimApp sim;
    // The id is copied while both displays are attached; once the second is unplugged, the reply
    // no longer lists it.
    const std::string second = sim.call("get_state").value()["displays"][1]["id"];
    ASSERT_TRUE(sim.machine->set_output_attached(second, false));
    EXPECT_EQ(sim.call("get_state").value()["displays"].size(), 1U);

    // Forget the desktop modes on disk and in memory, then plug the monitor back.
    sim.app->state().config.with([](AppConfig& c) { c.desktopModes.clear(); });
    ASSERT_TRUE(sim.machine->set_output_attached(second, true));
    const Json state = sim.call("get_state").value();
    EXPECT_EQ(state["displays"].size(), 2U);
    // The list was emptied above, so two entries mean that the display that stayed attached got
    // its mode again too, not just the one plugged back.
    EXPECT_EQ(state["config"]["desktopModes"].size(), 2U);
    EXPECT_EQ(sim.config_on_disk()["desktopModes"].size(), 2U);
}

// Builds a complete settings object, since one with missing fields is refused; each test varies
// only what it is about. The 1500 ms default equals the interval a fresh configuration gets.
Json settings_json(const std::string& language = "en", std::uint64_t poll = 1500, bool start = false) {
    return Json{{"autoSwitchEnabled", true}, {"startWithWindows", start}, {"minimizeToTray", true},
                {"pollIntervalMs", poll},    {"language", language},      {"hotkeys", Json::array()}};
}

TEST(SaveSettings, RepairsStoresAndSwitchesTheMessageLanguage) {
    SimApp sim;
    // Both values need repair, not refusal: " RU " is trimmed and lowered to "ru", and the
    // interval of 200 ms is raised to 1000.
    const auto r = sim.call("save_settings", Json{{"settings", settings_json(" RU ", 200)}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()["settings"]["pollIntervalMs"], 1000);
    EXPECT_EQ(r.value()["settings"]["language"], "ru");
    EXPECT_EQ(r.value()["hotkeyErrors"], Json::array());
    // The reply carries the repaired settings, not the ones sent, and the file must hold the same.
    EXPECT_EQ(sim.config_on_disk()["settings"], r.value()["settings"]);
    // The very next failure is in Russian.
    EXPECT_EQ(sim.call("capture_desktop_default", Json{{"displayId", "nope"}}).error(), "Дисплей не найден");
    // The settings sent have startWithWindows false, so saving them must not create a start entry.
    EXPECT_FALSE(sim.machine->autostart_command().has_value());
}

TEST(SaveSettings, DropsHotkeysOfMissingProfilesAndReportsRefusedShortcuts) {
    SimApp sim;
    // The profile has to exist before the settings are saved, because a hotkey whose profile is
    // missing is dropped.
    const auto created = sim.call(
        "create_profile",
        Json{{"name", "Work"}, {"displayId", "\\\\.\\DISPLAY1"}, {"width", 1920}, {"height", 1080}, {"refresh", 60}});
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string profileId = created.value()["profiles"][0]["id"];
    // Takes the chord that hotkey "a" asks for, so its registration is refused.
    sim.machine->hold_hotkey(platform::HotkeyChord{1U | 2U, "F5"}, true);
    Json settings = settings_json();
    // Three different fates: "a" has a real profile but a shortcut already taken, "b" names a
    // profile that does not exist, and "c" is in order.
    settings["hotkeys"] = Json::array({
        Json{{"id", "a"}, {"shortcut", "Ctrl+Alt+F5"}, {"profileId", profileId}, {"enabled", true}},
        Json{{"id", "b"}, {"shortcut", "Ctrl+Shift+F6"}, {"profileId", "gone"}, {"enabled", true}},
        Json{{"id", "c"}, {"shortcut", "Ctrl+Shift+F7"}, {"profileId", profileId}, {"enabled", true}},
    });
    const auto r = sim.call("save_settings", Json{{"settings", settings}});
    ASSERT_TRUE(r.ok()) << r.error();
    // Only "b" is dropped. "a" stays in the settings although its shortcut was refused, so "c"
    // moves from index 2 to index 1.
    ASSERT_EQ(r.value()["settings"]["hotkeys"].size(), 2U);
    EXPECT_EQ(r.value()["settings"]["hotkeys"][1]["id"], "c");
    // Only the refused shortcut is reported; dropping "b" adds no error.
    ASSERT_EQ(r.value()["hotkeyErrors"].size(), 1U);
    EXPECT_EQ(r.value()["hotkeyErrors"][0].get<std::string>().rfind("Ctrl+Alt+F5: could not be registered (", 0), 0U);
    EXPECT_EQ(sim.config_on_disk()["settings"]["hotkeys"].size(), 2U);
}

TEST(SaveSettings, TogglesStartAtSignInOnlyWhenItChanges) {
    SimApp sim;
    ASSERT_TRUE(sim.call("save_settings", Json{{"settings", settings_json("en", 1500, true)}}).ok());
    ASSERT_TRUE(sim.machine->autostart_command().has_value());
    // The start entry passes the same argument that set-up looks for to start with the window
    // hidden.
    EXPECT_NE(sim.machine->autostart_command()->find("--hidden"), std::string::npos);

    // Unchanged: a failing service is never touched.
    sim.machine->set_autostart_failure(std::string("Access is denied. (os error 5)"));
    EXPECT_TRUE(sim.call("save_settings", Json{{"settings", settings_json("en", 2000, true)}}).ok());

    // Turning the start entry off is a change, so now the failing service is asked and the whole
    // save fails. The interval of 3000 sent with it must not be kept: the file still has 2000 from
    // the save before.
    const auto off = sim.call("save_settings", Json{{"settings", settings_json("en", 3000, false)}});
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error(), "Failed to toggle autostart: Access is denied. (os error 5)");
    EXPECT_EQ(sim.config_on_disk()["settings"]["pollIntervalMs"], 2000);  // nothing else changed
}

// A change is kept only once it is saved: memory never holds what the file does not.
TEST(SaveSettings, ASaveFailureIsReportedAndNothingChanges) {
    SimApp sim;
    // A folder in the file's place makes the replacement fail.
    const auto file = sim.folder() / "config.json";
    // The file has to go first, since a folder cannot be created where a file stands.
    std::filesystem::remove(file);
    // The child "x" keeps the folder from being empty; a folder with content cannot be replaced by
    // a rename or deleted by a plain remove.
    std::filesystem::create_directories(file / "x");
    const auto r = sim.call("save_settings", Json{{"settings", settings_json("en", 4000)}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Не удалось сохранить ", 0), 0U) << r.error();
    // Memory still has the interval from the start, not the 4000 that could not be written.
    EXPECT_EQ(sim.call("get_state").value()["config"]["settings"]["pollIntervalMs"], 1500);
    std::filesystem::remove_all(file);
}

TEST(OpenConfigFolder, StartsExplorerByFullPathOnTheFolder) {
    SimApp sim;
    ASSERT_TRUE(sim.call("open_config_folder").ok());
    const auto starts = sim.machine->program_starts();
    ASSERT_EQ(starts.size(), 1U);
    // The program is named by its full path, so starting it does not depend on a search by name.
    EXPECT_EQ(starts[0].program, "C:\\Windows\\explorer.exe");
    // The folder travels as one argument of its own, with nothing else beside it.
    EXPECT_EQ(starts[0].args, std::vector<std::string>{sim.folder().string()});
    EXPECT_TRUE(starts[0].detached);
}

TEST(RelaunchAsAdmin, ElevatedDoesNothingOtherwiseAsksTheShell) {
    {
        SimApp sim;
        // The simulated machine starts out as administrator, so there is nothing to do: the answer
        // is null, the shell is not asked and the program does not exit.
        EXPECT_EQ(sim.call("relaunch_as_admin").value(), Json(nullptr));
        EXPECT_TRUE(sim.machine->runas_calls().empty());
        EXPECT_TRUE(sim.exits.empty());
    }
    {
        SimApp sim;
        sim.machine->set_admin(false);
        EXPECT_TRUE(sim.call("relaunch_as_admin").ok());
        EXPECT_EQ(sim.machine->runas_calls().size(), 1U);
        // Once the shell has accepted the elevated start, this instance asks to exit, once and
        // with code 0.
        EXPECT_EQ(sim.exits, std::vector<int>{0});
    }
    for (const bool russian : {false, true}) {
        SimApp sim;
        sim.machine->set_admin(false);
        // Makes the shell's answer a refusal. The command then reports a cancelled start in the
        // current language, and the program keeps running.
        sim.machine->set_runas_answer(5);
        if (russian) set_language("ru");
        const auto r = sim.call("relaunch_as_admin");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), russian ? "Запуск от имени администратора отменён" : "Run as administrator was cancelled");
        EXPECT_TRUE(sim.exits.empty());
    }
    {
        SimApp sim;
        sim.machine->set_admin(false);
        // Without the path of its own executable the program has nothing to hand to the shell, so
        // the command fails with the system's error text.
        sim.machine->set_exe_path(std::nullopt);
        const auto r = sim.call("relaunch_as_admin");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("Failed to locate the .exe: ", 0), 0U) << r.error();
        EXPECT_NE(r.error().find("(os error "), std::string::npos);
    }
}

TEST(Setup, HiddenOnlyForTheExactArgument) {
    // The argument counts at any position and may be repeated, but it must match in full: other
    // letter case, an added "=1" or a leading space leaves the window alone.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {{{"--hidden"}, true},
                                                                          {{"x", "--hidden"}, true},
                                                                          {{"--Hidden"}, false},
                                                                          {{"--hidden=1"}, false},
                                                                          {{" --hidden"}, false},
                                                                          {{}, false},
                                                                          {{"--hidden", "--hidden"}, true}};
    for (const auto& [args, hidden] : cases) {
        SimAppOptions options;
        // Set-up is held back so that the window is in place before it runs; otherwise the request
        // to hide would not be recorded.
        options.runSetup = false;
        SimApp sim(options);
        RecordingWindow window;
        sim.app->set_window(&window);
        ASSERT_TRUE(sim.app->setup(args, {true, true, false}).ok());
        // A start that is not hidden asks nothing of the window, not even to show it.
        EXPECT_EQ(window.calls, hidden ? std::vector<std::string>{"hide"} : std::vector<std::string>{});
        // The window is declared after sim and so destroyed before it; detaching it keeps the
        // application from holding a dangling pointer.
        sim.app->set_window(nullptr);
    }
}

TEST(Setup, CloseHidesToTheTrayUntilQuitting) {
    SimApp sim;
    RecordingWindow window;
    sim.app->set_window(&window);
    // True means the request was handled by hiding the window; false lets the window really close.
    EXPECT_TRUE(sim.app->on_close_requested());
    EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});

    sim.app->show_main_window();
    // The list still begins with the "hide" from the close request. Showing the window takes three
    // requests, in this order.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"hide", "show", "unminimize", "focus"}));

    // While the program is quitting, a close request goes through even though the setting to keep
    // it in the tray is on.
    sim.app->state().quitting.store(true);
    EXPECT_FALSE(sim.app->on_close_requested());
    // Cleared again, so that the next false can come only from the changed setting.
    sim.app->state().quitting.store(false);

    sim.app->state().config.with([](AppConfig& c) { c.settings.minimizeToTray = false; });
    EXPECT_FALSE(sim.app->on_close_requested());
    sim.app->set_window(nullptr);
}

TEST(Setup, WritesTheConfigurationOnEveryStartAndFailsWithoutAFolder) {
    {
        SimAppOptions options;
        // A configuration with every field missing: set-up has to fill in the version, the desktop
        // modes and the settings, and write them back.
        options.configText = "{}";
        SimApp sim(options);
        const Json disk = sim.config_on_disk();
        EXPECT_EQ(disk["version"], 1);
        EXPECT_EQ(disk["desktopModes"].size(), 2U);
        EXPECT_EQ(disk["settings"]["pollIntervalMs"], 1500);
    }
    {
        SimAppOptions options;
        // The test calls set-up itself, because here it is expected to fail and its status is what
        // is checked.
        options.runSetup = false;
        SimApp sim(options);
        // The configuration folder's place is taken by a file.
        testing::write_text(sim.folder(), "not a folder");
        const auto status = sim.app->setup({}, {false, false, false});
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().rfind("Не удалось создать папку конфигурации ", 0), 0U) << status.error();
    }
}

// ---------------------------------------------------------------- the command-line tool

struct ChildRun {
    // Stays -1 when the shell could not be started, and is -1 too when it did not exit normally,
    // so it matches none of the expected exit codes.
    int status = -1;
    std::string out;
};

// Runs a shell command line (arguments already quoted) and captures stdout+stderr.
ChildRun run_shell(const std::string& commandLine) {
    ChildRun r;
    // popen hands the text to the shell, which is why arguments must already be quoted. The
    // redirection is added at the end and joins the error text to the captured output.
    FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    std::array<char, 4096> buf{};
    // The output is read to its end before pclose; a child with more to say than the pipe holds
    // would otherwise block or be cut off.
    std::size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
    // pclose waits for the child and gives a wait status, not the exit code: on Linux an exit with
    // 2 arrives as 512, and WEXITSTATUS turns it back into 2.
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(JsonWithin, RefusesTextThatIsNotJsonOrNestsTooDeep) {
    // Builds arrays inside one another: 2 levels give "[[]]".
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case {
        std::string text;
        const char* fault;  // nullptr: accepted
    };
    // The limit is 4, and arrays and objects count alike while plain values do not. Three arrays
    // around {"a":1} make 4 levels and pass; with {} in place of the 1 they make 5 and fail. The
    // case with 300,000 levels must come back as an ordinary error and not exhaust the stack.
    const std::vector<Case> cases = {
        {R"({"a":[1,{"b":null}]})", nullptr},
        {nested(4), nullptr},
        {R"([[[{"a":1}]]])", nullptr},
        {nested(5), "nested deeper than 4 levels"},
        {R"([[[{"a":{}}]]])", "nested deeper than 4 levels"},
        {"{\"a\":" + nested(300000) + "}", "nested deeper than 4 levels"},
        {"{", "parse error"},
        {"", "parse error"},
        {"[1] x", "parse error"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_json_within(c.text, 4);
        const std::string shown = c.text.substr(0, 40);
        if (c.fault == nullptr) {
            ASSERT_TRUE(parsed.ok()) << shown << ": " << parsed.error();
            // The limit must not change what accepted text means, so the result is compared with a
            // plain parse.
            EXPECT_EQ(parsed.value(), Json::parse(c.text));
        } else {
            ASSERT_FALSE(parsed.ok()) << shown;
            EXPECT_NE(parsed.error().find(c.fault), std::string::npos) << shown << ": " << parsed.error();
        }
    }
}

TEST(CommandLineTool, CallsOneCommandOnTheSimulatedMachine) {
    testing::TempDir home;
    // Both variables point into the temporary folder, so the tool does not read or write the
    // configuration of whoever runs the tests. They are kept apart from the choice of machine
    // because the last run pairs them with a different one.
    const std::string vars = "XDG_CONFIG_HOME='" + home.str() + "' HOME='" + home.str() + "' ";
    const std::string env = "env MODELOOM_MACHINE=demo " + vars;
    const std::string ctl = std::string("'") + MODELOOM_CTL + "'";

    const ChildRun state = run_shell(env + ctl + " call get_state '{}'");
    ASSERT_EQ(state.status, 0) << state.out;
    EXPECT_NE(state.out.find("simulated"), std::string::npos);  // says where it runs
    // The captured text starts with the note on where the tool runs, so the JSON is taken from the
    // first brace that ends a line. Nothing may follow it, or the parse fails.
    const auto jsonStart = state.out.find("{\n");
    ASSERT_NE(jsonStart, std::string::npos);
    const Json parsed = Json::parse(state.out.substr(jsonStart));
    EXPECT_EQ(parsed["appVersion"], "0.1.0");
    EXPECT_TRUE(std::filesystem::exists(home.path() / "dev.modeloom.app" / "config.json"));

    const ChildRun unknown = run_shell(env + ctl + " call no_such_command '{}'");
    // Status 1 means the command was passed on and failed; arguments that cannot be read as JSON
    // give status 2.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.out.find("no_such_command"), std::string::npos);

    const ChildRun badArgs = run_shell(env + ctl + " call apply_mode '{\"width\":1}'");
    EXPECT_EQ(badArgs.status, 1);
    EXPECT_NE(badArgs.out.find("invalid args"), std::string::npos);

    const ChildRun notJson = run_shell(env + ctl + " call get_state '{'");
    EXPECT_EQ(notJson.status, 2);
    // The object adds one level, so 50,001 meet a limit of 32. The brackets take 100,000 bytes,
    // and the shell gets the whole command line as one argument, which Linux limits to 128 KiB; a
    // much larger depth would fail before the tool even starts.
    const std::size_t depth = 50000;
    const ChildRun deep = run_shell(env + ctl + " call create_custom_mode '{\"a\":" + std::string(depth, '[') +
                                    std::string(depth, ']') + "}'");
    EXPECT_EQ(deep.status, 2) << deep.out.substr(0, 300);
    EXPECT_NE(deep.out.find("nested deeper than 32 levels"), std::string::npos) << deep.out.substr(0, 300);

    // A machine description that breaks off halfway: the tool must fail and name the file instead
    // of going on with another machine.
    testing::write_text(home.path() / "machine.json", "{\"adapters\": [1, 2");
    const ChildRun badMachine = run_shell("env MODELOOM_MACHINE='" + (home.path() / "machine.json").string() + "' " +
                                          vars + ctl + " call get_state '{}'");
    EXPECT_EQ(badMachine.status, 1);
    EXPECT_NE(badMachine.out.find("machine.json"), std::string::npos) << badMachine.out;
}

// Options the tool does not know, a repeated one, and a call without its command are
// usage errors: status 2 with the usage text, and nothing runs.
// The state says whether the displays are simulated and, when the program fell back to
// the simulated machine, why (the pages show it).
TEST(CommandLineTool, GetStateSaysWhyTheDisplaysAreSimulated) {
    struct Case {
        const char* name;
        // Put in front of further assignments, so it has to end with a space.
        const char* environment;
        const char* reason;
    };
    // The first case removes both display variables, so the program has to fall back to the
    // simulated machine and say why. In the second that machine was asked for, so there is no
    // fallback to explain.
    const std::vector<Case> cases = {
        {"no graphical session", "env -u DISPLAY -u WAYLAND_DISPLAY MODELOOM_MACHINE= ",
         "there is no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
        {"the demo machine asked for", "env MODELOOM_MACHINE=demo ", ""},
    };
    for (const Case& c : cases) {
        // Adds the case's name to any failure inside the loop.
        SCOPED_TRACE(c.name);
        testing::TempDir home;
        // XDG_RUNTIME_DIR is where Wayland clients look for the compositor's socket; pointing it
        // at the temporary folder keeps the session of whoever runs the tests out of reach.
        const std::string env = std::string(c.environment) + "XDG_CONFIG_HOME='" + home.str() + "' HOME='" +
                                home.str() + "' XDG_RUNTIME_DIR='" + home.str() + "' ";
        const ChildRun state = run_shell(env + "'" + MODELOOM_CTL + "' call get_state '{}'");
        ASSERT_EQ(state.status, 0) << state.out;
        const auto jsonStart = state.out.find("{\n");
        ASSERT_NE(jsonStart, std::string::npos) << state.out;
        const Json parsed = Json::parse(state.out.substr(jsonStart));
        EXPECT_TRUE(parsed["simulated"].get<bool>());
        EXPECT_EQ(parsed["simulatedReason"], c.reason);
    }
}

TEST(CommandLineTool, MisusedOptionsAreUsageErrors) {
    testing::TempDir home;
    const std::string env = "env MODELOOM_MACHINE=demo XDG_CONFIG_HOME='" + home.str() + "' HOME='" + home.str() + "' ";
    const std::string ctl = std::string("'") + MODELOOM_CTL + "'";
    // A repeated option is an error even before a valid command, and so are an unknown long or
    // short option, a missing command, a missing "call" and a second JSON argument.
    const std::vector<std::string> misuses = {
        "call --keep --keep x",
        "call --keep --keep get_state",
        "call --kep get_state",
        "call -k get_state",
        "call --keep",
        "call",
        "get_state",
        "call get_state '{}' '{}'",
    };
    for (const std::string& args : misuses) {
        const ChildRun r = run_shell(env + ctl + " " + args);
        EXPECT_EQ(r.status, 2) << args << ": " << r.out;
        EXPECT_NE(r.out.find("usage: modeloomctl call [--keep] <command> [json-arguments]"), std::string::npos)
            << args << ": " << r.out;
    }
    // All runs share this folder, and a get_state that ran would have left a configuration file in
    // it, so its absence covers every case above.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "dev.modeloom.app" / "config.json"));  // nothing ran
}

}  // namespace
}  // namespace ml
