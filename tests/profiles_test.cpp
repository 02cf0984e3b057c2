// Profiles and desktop defaults: creation rules, deletion, the default profile,
// applying a profile (from the pages, the tray or a hotkey) and how a profile
// finds its display.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "display/profiles.hpp"
#include "platform/display_settings.hpp"
#include "platform/hotkeys.hpp"
#include "platform/tray.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

using testing::SimApp;
using testing::SimAppOptions;

// Output names of the simulated machine's two displays. Unescaped, the first reads \\.\DISPLAY1.
// Results are compared with these exact spellings, even where a test passes a name in lower case.
const char* const kPrimary = "\\\\.\\DISPLAY1";
const char* const kSecondary = "\\\\.\\DISPLAY2";
// The monitor ids belonging to the two outputs above, in the same order. Captured desktop modes
// are stored under these ids, so they serve as keys as well as expected values.
const char* const kPrimaryMonitor = "MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";
const char* const kSecondaryMonitor = "MONITOR\\MLM2401\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002";

// Arguments of the create_profile command. It takes no monitor id: the command finds that from the
// display.
Json profile_args(const std::string& name, const std::string& display, std::uint32_t w, std::uint32_t h,
                  std::uint32_t r) {
    return Json{{"name", name}, {"displayId", display}, {"width", w}, {"height", h}, {"refresh", r}};
}

// A profile as the configuration file holds it. The monitor is passed as Json so that a test can
// give null. The name is built from the id, which is why the label expected for "p1" is "P p1".
Json profile_json(const std::string& id, const std::string& display, const Json& monitor, std::uint32_t w,
                  std::uint32_t h, std::uint32_t r) {
    return Json{{"id", id},    {"name", "P " + id}, {"displayId", display}, {"monitorId", monitor}, {"width", w},
                {"height", h}, {"refresh", r},      {"custom", false},      {"createdAt", 5}};
}

Json settings_json(const Json& hotkeys) {
    return Json{{"autoSwitchEnabled", true}, {"startWithWindows", false}, {"minimizeToTray", true},
                {"pollIntervalMs", 1500},    {"language", "en"},          {"hotkeys", hotkeys}};
}

// The profile id ties a shortcut to its profile; deleting that profile removes the shortcut with
// it.
Json hotkey_json(const std::string& id, const std::string& shortcut, const std::string& profile) {
    return Json{{"id", id}, {"shortcut", shortcut}, {"profileId", profile}, {"enabled", true}};
}

// A binding to a fixed game. For these tests the profile id is what counts, since a binding to a
// profile blocks its deletion.
Json binding_json(const std::string& id, const std::string& profile) {
    return Json{{"id", id},           {"name", "Game"},        {"exeName", "game.exe"}, {"exePath", nullptr},
                {"source", "manual"}, {"steamAppId", nullptr}, {"profileId", profile},  {"enabled", true}};
}

// Hands the configuration to the simulated app as file text, so it goes through the app's own
// loading and need not hold every key.
SimAppOptions with_config(const Json& config) {
    SimAppOptions o;
    o.configText = dump_pretty(config);
    return o;
}

// A window that records what was asked of it.
class RecordingWindow final : public WindowShell {
public:
    std::vector<std::string> calls;
    // Answers without being recorded, so the lists of calls compared below hold just the actions
    // on the window.
    bool exists() override { return true; }
    bool show() override { return note("show"); }
    bool hide() override { return note("hide"); }
    bool unminimize() override { return note("unminimize"); }
    bool focus() override { return note("focus"); }

private:
    // Records the call and reports success, so a sequence of window actions is not cut short by a
    // failure.
    bool note(const char* what) {
        calls.emplace_back(what);
        return true;
    }
};

// ---------------------------------------------------------------- create_profile

struct NameCase {
    const char* language;
    std::string given;
    std::uint32_t width, height, refresh;
    std::string stored;
};

TEST(CreateProfile, NamesAndFields) {
    // A name is trimmed first, the wide space U+3000 and the no-break space U+00A0 included. If
    // nothing remains, the name is made from the mode: 2560, 1440 and 144 give "2560×1440 @ 144
    // Гц". The unit is the same in both languages, and a refresh of 0 is written as it is.
    const std::vector<NameCase> cases = {
        {"en", "", 2560, 1440, 144, "2560×1440 @ 144 Гц"},   {"en", "  \t ", 2560, 1440, 144, "2560×1440 @ 144 Гц"},
        {"ru", "", 1920, 1080, 60, "1920×1080 @ 60 Гц"},     {"en", "  Gaming  ", 1920, 1080, 144, "Gaming"},
        {"en", "\u3000Игры\u00a0", 1920, 1080, 144, "Игры"}, {"en", "", 1920, 1080, 0, "1920×1080 @ 0 Гц"},
    };
    // A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        SimApp s;
        set_language(c.language);
        // The display is given in lower case, while the stored profile has to carry the display's
        // own spelling and the id of its monitor.
        const auto r = s.call("create_profile", profile_args(c.given, "\\\\.\\display1", c.width, c.height, c.refresh));
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ((*r)["profiles"].size(), 1U);
        const Json& p = (*r)["profiles"][0];
        EXPECT_TRUE(std::regex_match(p["id"].get<std::string>(), uuid)) << p["id"];
        EXPECT_EQ(p["name"], c.stored);
        EXPECT_EQ(p["displayId"], kPrimary);
        EXPECT_EQ(p["monitorId"], kPrimaryMonitor);
        EXPECT_EQ(p["width"], c.width);
        EXPECT_EQ(p["height"], c.height);
        EXPECT_EQ(p["refresh"], c.refresh);
        EXPECT_EQ(p["custom"], false);
        // The app runs on the simulated clock, so the creation time can be compared exactly.
        EXPECT_EQ(p["createdAt"], s.clock.unix_seconds());
        EXPECT_EQ(s.config_on_disk()["profiles"], (*r)["profiles"]);
    }
}

TEST(CreateProfile, ModeChecks) {
    // The field custom is compared just for accepted cases; a refused request yields no profile to
    // look at.
    struct Case {
        const char* display;
        std::uint32_t width, height, refresh;
        bool accepted;
        bool custom;
    };
    // A mode passes in one of two ways: the display lists it, or a stored custom mode for that
    // display's monitor has the same size and refresh. The new profile is marked custom in the
    // second case. Refresh 0 matches a listed mode by size alone: 1920×1080@0 passes on the
    // primary, but 3440×1440@0 fails because that size exists there just as a custom mode.
    const std::vector<Case> cases = {
        {kPrimary, 2560, 1440, 120, true, false},
        {kPrimary, 1920, 1080, 0, true, false},  // some listed mode has that size
        {kPrimary, 1366, 768, 0, false, false},  // only the secondary lists it
        {kSecondary, 1366, 768, 60, true, false},
        {kPrimary, 2560, 1440, 165, false, false},    // listed size, unlisted refresh
        {kPrimary, 3440, 1440, 100, true, true},      // a custom mode the driver does not list yet
        {kSecondary, 3440, 1440, 100, false, false},  // that custom mode belongs to the other monitor
        {kPrimary, 3440, 1440, 0, false, false},      // refresh 0 is no custom mode's refresh
    };
    // This mode is known from the configuration alone. It is tied to the primary display by both
    // output and monitor id, so the same numbers are refused on the secondary.
    const Json custom = Json{{"id", "c1"},    {"displayId", kPrimary}, {"monitorId", kPrimaryMonitor},
                             {"width", 3440}, {"height", 1440},        {"refresh", 100},
                             {"createdAt", 1}};
    for (const auto& c : cases) {
        // Every case runs in both languages with a fresh app, so no profile from an earlier round
        // can slip into index 0.
        for (const bool russian : {false, true}) {
            SCOPED_TRACE(std::string(c.display) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                         std::to_string(c.refresh) + (russian ? " ru" : " en"));
            SimApp s(with_config(Json{{"customModes", Json::array({custom})}}));
            set_language(russian ? "ru" : "en");
            // Read once the app is running, so that anything written during startup is already
            // part of the text compared later.
            const std::string before = testing::read_text(s.config_path());
            const auto r = s.call("create_profile", profile_args("x", c.display, c.width, c.height, c.refresh));
            if (c.accepted) {
                ASSERT_TRUE(r.ok()) << r.error();
                EXPECT_EQ((*r)["profiles"][0]["custom"], c.custom);
                EXPECT_EQ((*r)["profiles"][0]["refresh"], c.refresh);
            } else {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error(),
                          russian ? "Этот режим не найден в списке доступных. Обновите список или создайте "
                                    "кастомное разрешение."
                                  : "This mode is not in the list of available modes. Refresh the list or create a "
                                    "custom resolution.");
                // A refusal must leave no trace, neither in the configuration in memory nor in a
                // single byte of the file.
                EXPECT_TRUE(s.app->state().config.copy().profiles.empty());
                EXPECT_EQ(testing::read_text(s.config_path()), before);
            }
        }
    }
}

TEST(CreateProfile, UnknownDisplay) {
    for (const bool russian : {false, true}) {
        SimApp s;
        set_language(russian ? "ru" : "en");
        // The simulated machine has two displays by default, so this name matches nothing.
        const auto r = s.call("create_profile", profile_args("x", "\\\\.\\DISPLAY3", 1920, 1080, 60));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), russian ? "Дисплей не найден" : "Display not found");
    }
}

// ---------------------------------------------------------------- delete_profile, set_default_profile

Json two_profiles_config(bool withBinding) {
    // p1 is tied in at several places: it is the default profile, and shortcuts h1 and h3 point to
    // it. h2 and p2 are the part that has to survive its deletion. With the flag set, a binding to
    // p1 is added, which is enough to block the deletion.
    Json c = Json::object();
    c["profiles"] = Json::array({profile_json("p1", kPrimary, kPrimaryMonitor, 1920, 1080, 144),
                                 profile_json("p2", kSecondary, kSecondaryMonitor, 1280, 720, 60)});
    c["bindings"] = withBinding ? Json::array({binding_json("b1", "p1")}) : Json::array();
    c["settings"] =
        settings_json(Json::array({hotkey_json("h1", "Ctrl+Alt+F5", "p1"), hotkey_json("h2", "Ctrl+Alt+F6", "p2"),
                                   hotkey_json("h3", "Ctrl+Alt+F7", "p1")}));
    c["defaultProfileId"] = "p1";
    return c;
}

TEST(DeleteProfile, BlockedByABindingAndKeepsEverything) {
    for (const bool russian : {false, true}) {
        SimApp s(with_config(two_profiles_config(true)));
        set_language(russian ? "ru" : "en");
        // A copy of the whole configuration, so the comparison after the refusal covers the
        // shortcuts and the default mark along with the profiles.
        const AppConfig before = s.app->state().config.copy();
        const auto r = s.call("delete_profile", Json{{"profileId", "p1"}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), russian ? "Профиль используется привязкой к игре. Сначала удалите привязку."
                                     : "This profile is used by a game binding. Remove the binding first.");
        EXPECT_EQ(s.app->state().config.copy(), before);
        // Makes sure the three shortcuts were really loaded; without them the equality above would
        // say nothing about shortcuts.
        EXPECT_EQ(before.settings.hotkeys.size(), 3U);
    }
}

TEST(DeleteProfile, RemovesTheProfileItsShortcutsAndTheDefaultMark) {
    SimApp s(with_config(two_profiles_config(false)));
    const auto r = s.call("delete_profile", Json{{"profileId", "p1"}});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)["profiles"].size(), 1U);
    EXPECT_EQ((*r)["profiles"][0]["id"], "p2");
    // Two of the three shortcuts belonged to p1. The one that is left must be h2, not just any
    // single one.
    ASSERT_EQ((*r)["settings"]["hotkeys"].size(), 1U);
    EXPECT_EQ((*r)["settings"]["hotkeys"][0]["id"], "h2");
    EXPECT_TRUE((*r)["defaultProfileId"].is_null());
    // The command answers with the whole configuration, and the same content has to be on disk by
    // then.
    EXPECT_EQ(s.config_on_disk(), *r);

    // An id that matches nothing is no error.
    const auto again = s.call("delete_profile", Json{{"profileId", "p1"}});
    ASSERT_TRUE(again.ok()) << again.error();
    // The second deletion finds nothing, so its answer equals the first in full.
    EXPECT_EQ(*again, *r);
}

TEST(DeleteProfile, IdsAreComparedExactly) {
    SimApp s(with_config(two_profiles_config(true)));
    // The configuration includes the binding to p1. If "P1" were taken for "p1", the command would
    // be refused; success with both profiles still there shows that letter case counts.
    const auto r = s.call("delete_profile", Json{{"profileId", "P1"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["profiles"].size(), 2U);
}

TEST(SetDefaultProfile, SetsClearsAndRefusesUnknownIds) {
    // The steps build on one another: a default is set, then cleared, and the refused ids at the
    // end must leave it cleared.
    SimApp s(with_config(two_profiles_config(false)));
    auto r = s.call("set_default_profile", Json{{"profileId", "p2"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["defaultProfileId"], "p2");
    EXPECT_EQ(s.config_on_disk()["defaultProfileId"], "p2");

    r = s.call("set_default_profile", Json{{"profileId", nullptr}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE((*r)["defaultProfileId"].is_null());
    EXPECT_TRUE(s.config_on_disk()["defaultProfileId"].is_null());

    r = s.call("set_default_profile", Json::object());  // a missing key counts as null
    ASSERT_TRUE(r.ok()) << r.error();

    for (const bool russian : {false, true}) {
        set_language(russian ? "ru" : "en");
        // p2 exists, so it is letter case alone that makes this id unknown.
        r = s.call("set_default_profile", Json{{"profileId", "P2"}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), russian ? "Профиль не найден" : "Profile not found");
    }
    // Neither refused call may set a default, and the earlier null had already removed the one
    // from the configuration.
    EXPECT_FALSE(s.app->state().config.copy().defaultProfileId.has_value());
}

// ---------------------------------------------------------------- find_profile_display

DisplayInfo display(const std::string& id, std::optional<std::string> monitor) {
    // Sets just the two fields by which a profile is matched to a display; the others keep their
    // defaults.
    DisplayInfo d;
    d.id = id;
    d.monitorId = std::move(monitor);
    return d;
}

// The counterpart on the profile's side: output name and monitor id, the latter possibly absent.
Profile profile_for(const std::string& displayId, std::optional<std::string> monitor) {
    Profile p;
    p.displayId = displayId;
    p.monitorId = std::move(monitor);
    return p;
}

TEST(FindProfileDisplay, MonitorThenOutputThenFirst) {
    // The third display has no monitor id, so a profile can reach it by output name alone.
    const std::vector<DisplayInfo> list = {display("\\\\.\\DISPLAY1", "MON-A"), display("\\\\.\\DISPLAY2", "MON-B"),
                                           display("\\\\.\\DISPLAY3", std::nullopt)};
    struct Case {
        Profile profile;
        const char* expected;
    };
    // The monitor id is tried first and must match exactly, then the output name in any letter
    // case, then the first display is taken. In the first case the output DISPLAY1 is present too,
    // yet MON-B wins and gives DISPLAY2.
    const std::vector<Case> cases = {
        {profile_for("\\\\.\\DISPLAY1", "MON-B"), "\\\\.\\DISPLAY2"},  // the monitor moved
        {profile_for("\\\\.\\DISPLAY9", "MON-B"), "\\\\.\\DISPLAY2"},
        {profile_for("\\\\.\\display3", std::nullopt), "\\\\.\\DISPLAY3"},  // by output, any letter case
        {profile_for("\\\\.\\DISPLAY2", "   "), "\\\\.\\DISPLAY2"},         // blank monitor id: by output
        {profile_for("\\\\.\\DISPLAY2", "mon-a"), "\\\\.\\DISPLAY2"},       // monitor ids are exact
        {profile_for("\\\\.\\DISPLAY2", "MON-GONE"), "\\\\.\\DISPLAY2"},    // monitor gone: its output
        {profile_for("\\\\.\\DISPLAY9", "MON-GONE"), "\\\\.\\DISPLAY1"},    // both gone: the first
        {profile_for("\\\\.\\DISPLAY9", std::nullopt), "\\\\.\\DISPLAY1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile.displayId + " " + c.profile.monitorId.value_or("null"));
        const DisplayInfo* d = find_profile_display(list, c.profile);
        // A null pointer has to end the test here, because the next line reads through it.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->id, c.expected);
    }
    // With an empty list there is no first display to fall back on, so the answer is null.
    EXPECT_EQ(find_profile_display({}, profile_for("\\\\.\\DISPLAY1", "MON-A")), nullptr);
}

// ---------------------------------------------------------------- apply_profile

Json one_profile_config(const std::string& display, const Json& monitor, std::uint32_t w, std::uint32_t h,
                        std::uint32_t r) {
    // A configuration with the single profile p1 and no other key; the app has to start from it
    // all the same.
    return Json{{"profiles", Json::array({profile_json("p1", display, monitor, w, h, r)})}};
}

TEST(ApplyProfile, FromThePagesSwitchesWithoutAnnouncing) {
    // Declared before the app, and so destroyed after it: the app is given a plain pointer to this
    // window.
    RecordingWindow window;
    SimApp s(with_config(one_profile_config(kSecondary, kSecondaryMonitor, 1280, 720, 60)));
    s.app->set_window(&window);
    testing::EventLog events(*s.app);
    const auto r = s.call("apply_profile", Json{{"profileId", "p1"}});
    ASSERT_TRUE(r.ok()) << r.error();
    // The mode is already switched when the command answers, but it still waits for confirmation.
    // The pending change carries the profile's name as its label, and its id is 1 because it is
    // this app's first.
    EXPECT_EQ((*r)["needsConfirmation"], true);
    EXPECT_EQ((*r)["pendingId"], 1);
    EXPECT_EQ((*r)["mode"]["displayId"], kSecondary);
    EXPECT_EQ(s.app->state().pending.copy()->label, "P p1");
    EXPECT_EQ(s.machine->current_mode(kSecondary), (sim::Mode{1280, 720, 60, 32}));
    // The page that asked gets everything in the answer, so no event is sent and the window is
    // left alone.
    EXPECT_TRUE(events.named("display-pending").empty());
    EXPECT_TRUE(events.named("toast").empty());
    EXPECT_TRUE(window.calls.empty());
}

TEST(ApplyProfile, InteractiveAnnouncesAndBringsTheWindowForward) {
    RecordingWindow window;
    // Refresh 0 leaves the rate open. The announcement repeats this 0 for the new mode, while the
    // previous mode shows the real rate of 144.
    SimApp s(with_config(one_profile_config(kPrimary, kPrimaryMonitor, 1920, 1080, 0)));
    s.app->set_window(&window);
    testing::EventLog events(*s.app);
    // The last argument marks the call as interactive. It is what sets this test apart from the
    // call made by the pages.
    const auto r = apply_profile(s.app->displays(), "p1", true);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto pending = events.named("display-pending");
    ASSERT_EQ(pending.size(), 1U);
    // Compared as text, which fixes the order of the keys as well as their values. The previous
    // mode is included in full, with its monitor id.
    EXPECT_EQ(dump_compact(pending[0]),
              R"({"pendingId":1,"seconds":10,"displayId":"\\\\.\\DISPLAY1","width":1920,"height":1080,"refresh":0,)"
              R"("label":"P p1","previous":{"displayId":"\\\\.\\DISPLAY1","monitorId":)"
              R"("MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001","width":2560,"height":1440,)"
              R"("refresh":144}})");
    // The order matters here: the window is shown first, then unminimized, and gets the focus
    // last.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_TRUE(events.named("toast").empty());
}

TEST(ApplyProfile, FollowsItsMonitorToAnotherOutput) {
    // Made on an output that is empty now; its monitor sits on DISPLAY2.
    SimApp s(with_config(one_profile_config("\\\\.\\DISPLAY3", kSecondaryMonitor, 1280, 720, 60)));
    const auto r = s.call("apply_profile", Json{{"profileId", "p1"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["mode"]["displayId"], kSecondary);
    // Exactly one change reached the driver, so no other output was tried before the right one.
    ASSERT_EQ(s.machine->change_calls().size(), 1U);
    EXPECT_EQ(s.machine->change_calls()[0].device, kSecondary);
}

TEST(ApplyProfile, MonitorAndOutputGoneSwitchesTheFirstListedDisplay) {
    SimApp s(with_config(one_profile_config("\\\\.\\DISPLAY7", "MONITOR\\GONE\\0", 1280, 720, 60)));
    const auto r = s.call("apply_profile", Json{{"profileId", "p1"}});
    ASSERT_TRUE(r.ok()) << r.error();
    // Neither the monitor nor the output exists, so the last fallback of find_profile_display
    // applies and the primary display, first in the list, is switched.
    EXPECT_EQ((*r)["mode"]["displayId"], kPrimary);
    EXPECT_EQ(s.machine->current_mode(kPrimary), (sim::Mode{1280, 720, 60, 32}));
}

TEST(ApplyProfile, NoDisplayAtAll) {
    SimAppOptions o = with_config(one_profile_config(kPrimary, kPrimaryMonitor, 1280, 720, 60));
    // Replaces the usual machine with one whose single output has no state flag set. Such an
    // output is not listed as a display, even though its name equals the profile's.
    o.description = R"({"adapters": [{"deviceString": "Idle adapter", "deviceId": "PCI\\VEN_0000",
                         "outputs": [{"deviceName": "\\\\.\\DISPLAY1", "stateFlags": 0}]}]})";
    for (const bool russian : {false, true}) {
        SimApp s(o);
        set_language(russian ? "ru" : "en");
        testing::EventLog events(*s.app);
        // Confirms the premise: were any display listed, the profile would fall back to the first
        // one and the call would not fail this way.
        ASSERT_TRUE(s.app->state().displayCache.copy().empty());
        const auto r = apply_profile(s.app->displays(), "p1", true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), russian ? "Дисплей профиля не найден" : "Profile display not found");
        // The call is interactive and still makes no toast. When no display is found the error is
        // just returned; toasts belong to a switch that was attempted and failed.
        EXPECT_TRUE(events.named("toast").empty());
    }
}

TEST(ApplyProfile, UnknownProfile) {
    SimApp s(with_config(one_profile_config(kPrimary, kPrimaryMonitor, 1280, 720, 60)));
    testing::EventLog events(*s.app);
    // Differs from the existing p1 in letter case alone. As with a missing display, the error is
    // returned without a toast.
    const auto r = s.call("apply_profile", Json{{"profileId", "P1"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Profile not found");
    EXPECT_TRUE(events.named("toast").empty());
}

// One way for a switch to fail. The message is expected twice: as the returned error and as the
// text of the toast.
struct ToastCase {
    bool interactive;
    const char* language;
    bool unreadable;  // else the driver refuses
    const char* message;
};

TEST(ApplyProfile, AFailedSwitchIsAlsoAToast) {
    // The toast appears whether or not the call is interactive; that flag decides just whether the
    // window is brought forward. The last case gets past reading the current mode and fails at the
    // driver.
    const std::vector<ToastCase> cases = {
        {true, "en", true, "Failed to read the current display mode"},  // the hotkey path
        {true, "ru", true, "Не удалось прочитать текущий режим дисплея"},
        {false, "en", true, "Failed to read the current display mode"},
        {false, "en", false, "Failed to change the display mode: the driver failed to apply the mode (FAILED) (-1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message) + (c.interactive ? " interactive" : ""));
        RecordingWindow window;
        SimApp s(with_config(one_profile_config(kPrimary, kPrimaryMonitor, 1280, 720, 60)));
        s.app->set_window(&window);
        set_language(c.language);
        testing::EventLog events(*s.app);
        if (c.unreadable) {
            ASSERT_TRUE(s.machine->set_current_mode_read_fails(kPrimary, true));
        } else {
            // Makes the driver answer -1 for the primary display, which Windows calls
            // DISP_CHANGE_FAILED. The message therefore ends in both the name and the number.
            s.machine->inject_driver_answer(
                sim::DriverAnswer{kPrimary, std::nullopt, std::nullopt, std::nullopt, std::nullopt, -1, std::nullopt});
        }
        const auto r = apply_profile(s.app->displays(), "p1", c.interactive);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
        // Compares the full list, so a second toast for the same failure would be noticed too.
        EXPECT_EQ(events.named("toast"), (std::vector<Json>{Json{{"kind", "error"}, {"message", c.message}}}));
        const std::vector<std::string> shown = {"show", "unminimize", "focus"};
        EXPECT_EQ(window.calls, c.interactive ? shown : std::vector<std::string>());
        EXPECT_TRUE(events.named("display-pending").empty());
        // A failed switch must leave nothing waiting for confirmation, or a countdown would run
        // for a change that never took place.
        EXPECT_FALSE(s.app->state().pending.copy().has_value());
    }
}

// ---------------------------------------------------------------- capture_desktop_default

TEST(CaptureDesktopDefault, ClearsADefaultOnTheSameDisplayAndStoresTheMode) {
    struct Case {
        Json defaultProfile;  // targets …
        const char* captured;
        bool cleared;
    };
    // The default is cleared when its profile matches the captured display by monitor id or, in
    // any letter case, by output name. The last case marks the border: applying that profile would
    // fall back to the first display, the primary, but this fallback does not count as a match and
    // the default stays.
    const std::vector<Case> cases = {
        {profile_json("d", kPrimary, kPrimaryMonitor, 1920, 1080, 60), kPrimary, true},
        {profile_json("d", "\\\\.\\display1", nullptr, 1920, 1080, 60), kPrimary, true},          // output, any case
        {profile_json("d", "\\\\.\\DISPLAY5", kPrimaryMonitor, 1920, 1080, 60), kPrimary, true},  // its monitor
        {profile_json("d", kPrimary, kPrimaryMonitor, 1920, 1080, 60), kSecondary, false},
        {profile_json("d", "\\\\.\\DISPLAY5", "MONITOR\\OTHER", 1920, 1080, 60), kPrimary, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dump_compact(c.defaultProfile) + " " + c.captured);
        SimApp s(with_config(Json{{"profiles", Json::array({c.defaultProfile})}, {"defaultProfileId", "d"}}));
        // Sets 1280×720 directly on the platform, past the app. The size differs from the
        // profile's 1920×1080, so the stored mode must have come from the display. The mask names
        // width and height alone, which leaves the refresh of 0 out of the request.
        ASSERT_TRUE(platform::kDispChangeSuccessful ==
                    s.app->platform.display->change_display_settings_ex(
                        c.captured, {platform::kDmPelsWidth | platform::kDmPelsHeight, 1280, 720, 0}, 0));
        const auto r = s.call("capture_desktop_default", Json{{"displayId", c.captured}});
        ASSERT_TRUE(r.ok()) << r.error();
        // Checked in both directions: a default aimed at another display has to survive, while the
        // mode is stored either way.
        EXPECT_EQ((*r)["defaultProfileId"].is_null(), c.cleared);
        // The stored modes are keyed by monitor id, not by output name. Both sides are char
        // pointers, so one is turned into a string to compare the text and not the addresses.
        const std::string key = std::string(c.captured) == kPrimary ? kPrimaryMonitor : kSecondaryMonitor;
        EXPECT_EQ((*r)["desktopModes"][key]["width"], 1280);
        EXPECT_EQ((*r)["desktopModes"][key]["displayId"], c.captured);
        EXPECT_EQ(s.config_on_disk(), *r);
    }
}

TEST(CaptureDesktopDefault, CapturingTwiceKeepsTheLatestUnderTheMonitorId) {
    SimApp s;
    // Changes the secondary display directly on the platform and returns the driver's code, where
    // 0 means success.
    auto change = [&](std::uint32_t w, std::uint32_t h) {
        return s.app->platform.display->change_display_settings_ex(
            kSecondary, {platform::kDmPelsWidth | platform::kDmPelsHeight, w, h, 0}, 0);
    };
    ASSERT_EQ(change(1280, 720), 0);
    // The first capture names the display in lower case and the second in its own spelling; both
    // must end up under the same key.
    ASSERT_TRUE(s.call("capture_desktop_default", Json{{"displayId", "\\\\.\\display2"}}).ok());
    ASSERT_EQ(change(1600, 900), 0);
    const auto r = s.call("capture_desktop_default", Json{{"displayId", kSecondary}});
    ASSERT_TRUE(r.ok()) << r.error();
    // The second capture replaced the first one entirely: 1600×900 is stored and nothing of
    // 1280×720 is left. The display id has its proper spelling again.
    EXPECT_EQ((*r)["desktopModes"][kSecondaryMonitor], (Json{{"displayId", kSecondary},
                                                             {"monitorId", kSecondaryMonitor},
                                                             {"width", 1600},
                                                             {"height", 900},
                                                             {"refresh", 60}}));
    // One of the two entries is the secondary's. The other was not made by these calls, and the
    // repeated capture has added no third.
    EXPECT_EQ((*r)["desktopModes"].size(), 2U);
}

TEST(CaptureDesktopDefault, UnknownOrUnreadableDisplay) {
    // The default profile aims at the primary display, the one whose capture fails further down.
    SimApp s(with_config(Json{{"profiles", Json::array({profile_json("d", kPrimary, kPrimaryMonitor, 1920, 1080, 60)})},
                              {"defaultProfileId", "d"}}));
    auto r = s.call("capture_desktop_default", Json{{"displayId", "\\\\.\\DISPLAY3"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Display not found");
    // From here on the display is found but its mode cannot be read, so the next call gets further
    // than the one above and ends with a different error.
    ASSERT_TRUE(s.machine->set_current_mode_read_fails(kPrimary, true));
    r = s.call("capture_desktop_default", Json{{"displayId", kPrimary}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to read the current display mode");
    // The default was cleared in memory all the same.
    EXPECT_FALSE(s.app->state().config.copy().defaultProfileId.has_value());
}

// ---------------------------------------------------------------- the tray menu and the shortcuts follow

bool menu_has(const std::vector<platform::TrayMenuEntry>& menu, const std::string& id) {
    // Searches submenus at any depth. An entry without children ends the search on its branch,
    // because any_of over an empty list is false.
    return std::any_of(menu.begin(), menu.end(),
                       [&](const platform::TrayMenuEntry& e) { return e.id == id || menu_has(e.children, id); });
}

// Returns just the key of each registered chord, without its modifiers. That is enough here, since
// the three shortcuts use different keys.
std::vector<std::string> registered_keys(SimApp& s) {
    std::vector<std::string> keys;
    for (const auto& chord : s.machine->registered_hotkeys()) keys.push_back(chord.key);
    return keys;
}

TEST(ProfileCommands, TheTrayMenuAndTheShortcutsFollowTheProfiles) {
    SimApp s(with_config(two_profiles_config(false)));
    ASSERT_TRUE(s.machine->tray_icon("main").has_value());
    // The shortcuts from the configuration are registered by the time the app has started, in
    // their order there.
    EXPECT_EQ(registered_keys(s), (std::vector<std::string>{"F5", "F6", "F7"}));

    const auto created = s.call("create_profile", profile_args("New", kPrimary, 1920, 1080, 60));
    ASSERT_TRUE(created.ok()) << created.error();
    // The new profile comes after p1 and p2, hence index 2. Its id is random and has to be read
    // from the answer.
    const std::string id = (*created)["profiles"][2]["id"];
    // A tray entry's id is "profile:" followed by the profile's id. The icon is fetched again for
    // each check, so that the menu looked at is the current one.
    EXPECT_TRUE(menu_has(s.machine->tray_icon("main")->menu, "profile:" + id));

    const auto deleted = s.call("delete_profile", Json{{"profileId", "p1"}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_FALSE(menu_has(s.machine->tray_icon("main")->menu, "profile:p1"));
    EXPECT_TRUE(menu_has(s.machine->tray_icon("main")->menu, "profile:p2"));
    // F5 and F7 both belonged to p1, so deleting it has to release both keys with the system and
    // not just drop them from the configuration.
    EXPECT_EQ(registered_keys(s), (std::vector<std::string>{"F6"}));
}

TEST(ProfileCommands, AHotkeyPressForAnUnreadableDisplayToastsAndShowsTheWindow) {
    RecordingWindow window;
    SimApp s(with_config(two_profiles_config(false)));
    s.app->set_window(&window);
    testing::EventLog events(*s.app);
    // Only the primary display becomes unreadable, which is the one p1 aims at.
    ASSERT_TRUE(s.machine->set_current_mode_read_fails(kPrimary, true));
    ASSERT_TRUE(s.machine->press_hotkey(platform::HotkeyChord{0b11, "F5"}));  // Ctrl+Alt+F5 → p1
    // The press takes the same path as an interactive apply_profile: nobody receives a returned
    // error here, so the toast and the window are how the user learns of it.
    EXPECT_EQ(events.named("toast"),
              (std::vector<Json>{Json{{"kind", "error"}, {"message", "Failed to read the current display mode"}}}));
    EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    // The current mode is read before anything is changed, so the failed read keeps the driver
    // from being called at all.
    EXPECT_TRUE(s.machine->change_calls().empty());
}

TEST(ProfileCommands, ATrayChoiceAnnouncesTheCountdown) {
    RecordingWindow window;
    SimApp s(with_config(two_profiles_config(false)));
    s.app->set_window(&window);
    testing::EventLog events(*s.app);
    ASSERT_TRUE(s.machine->choose_tray_entry("profile:p2"));
    const auto pending = events.named("display-pending");
    // One choice in the menu, one announcement. It carries the display and the label of p2, the
    // profile named in the entry's id.
    ASSERT_EQ(pending.size(), 1U);
    EXPECT_EQ(pending[0]["displayId"], kSecondary);
    EXPECT_EQ(pending[0]["label"], "P p2");
    // The switch itself is done without waiting for the window; the countdown runs with the new
    // mode already on the display.
    EXPECT_EQ(s.machine->current_mode(kSecondary), (sim::Mode{1280, 720, 60, 32}));
    EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

}  // namespace
}  // namespace ml
