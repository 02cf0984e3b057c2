// The process watcher on the simulated machine: ticks driven one by one, and the
// thread itself on the fake clock.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "games/watcher.hpp"
#include "platform/display_settings.hpp"
#include "support/sim_app.hpp"
#include "tests/support/scoped.hpp"

namespace ml {
namespace {

using testing::EventLog;
using testing::SimApp;

// The backslashes are doubled for C++; the name itself is \\.\DISPLAY1. The tests rely on the
// simulated machine starting with this display at 2560x1440 and 144 Hz and the second one at
// 1920x1080 and 60 Hz.
const char* kPrimary = "\\\\.\\DISPLAY1";
const char* kSecondary = "\\\\.\\DISPLAY2";

// Gives each test its own simulated machine. A test makes a profile, binds a program to it, starts
// or stops that program, calls tick() and then looks at the display's mode and the recorded
// events. Nothing happens between ticks, so each step's effect can be checked by itself.
class WatcherTest : public ::testing::Test {
protected:
    std::string profile(const std::string& display, std::uint32_t w, std::uint32_t h, std::uint32_t hz,
                        const std::string& name = "") {
        auto r = sim.call("create_profile",
                          Json{{"name", name}, {"displayId", display}, {"width", w}, {"height", h}, {"refresh", hz}});
        EXPECT_TRUE(r.ok()) << r.error();
        // The command answers with the whole configuration, in which the new profile is the last
        // one.
        return r.value()["profiles"].back()["id"];
    }
    std::string bind(const std::string& exeName, const std::string& profileId) {
        // The name is left empty, so events show one made from the program's name: "Game.EXE"
        // appears as "Game".
        auto r = sim.call("add_binding", Json{{"name", ""},
                                              {"exePath", nullptr},
                                              {"exeName", exeName},
                                              {"source", "manual"},
                                              {"steamAppId", nullptr},
                                              {"profileId", profileId}});
        EXPECT_TRUE(r.ok()) << r.error();
        return r.value()["bindings"].back()["id"];
    }
    [[nodiscard]] std::string current(const char* device) const {
        const auto m = sim.machine->current_mode(device);
        // A display without a mode gives "none", so a comparison fails readably instead of reading
        // an empty optional. Otherwise the text is width x height @ refresh / colour depth, as in
        // "1920x1080@60/32".
        return m ? sim::mode_text(*m) : "none";
    }
    // Runs one pass of the watcher on the test's own thread, with no waiting; the returned value
    // isn't needed here.
    void tick() { (void)watcher_tick(sim.app->games()); }

    // Must stay above events, which is built from sim.app: members are constructed in the order
    // they are declared and destroyed in reverse.
    SimApp sim;
    EventLog events{*sim.app};
};

TEST(WatcherInterval, KeptWithinOneToFiveSeconds) {
    // The values cover both limits, each side of them and a number left alone between them. The
    // largest 64-bit value would be -1 as a signed number and end up at 1000, so it shows that the
    // limit is applied before any such conversion.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> cases = {
        {0, 1000}, {500, 1000}, {1000, 1000}, {2750, 2750}, {5000, 5000}, {60000, 5000}, {UINT64_MAX, 5000}};
    for (const auto& [stored, expected] : cases) EXPECT_EQ(watcher_interval(stored).count(), expected) << stored;
}

TEST_F(WatcherTest, SwitchesDynamicallyWhileTheGameRunsAndRestoresAfter) {
    const std::string p = profile(kPrimary, 1920, 1080, 60, "Game mode");
    const std::string b = bind("Game.EXE", p);
    // With the game not running, a binding alone changes nothing.
    tick();
    EXPECT_EQ(current(kPrimary), "2560x1440@144/32");
    EXPECT_TRUE(events.named("auto-switch").empty());

    // Binding, start and stop spell the name in three different ways, so each match has to ignore
    // case.
    sim.machine->start_process("game.exe");
    // Forgets the mode changes made so far, so the count below is that of the two ticks.
    sim.machine->clear_change_calls();
    tick();
    // The second tick finds the game already handled; another mode change or event here would
    // break the counts of one.
    tick();
    EXPECT_EQ(current(kPrimary), "1920x1080@60/32");
    ASSERT_EQ(sim.machine->change_calls().size(), 1U);
    EXPECT_EQ(sim.machine->change_calls()[0].flags, 0U);  // dynamic: not written to the registry
    ASSERT_EQ(events.named("auto-switch").size(), 1U);
    EXPECT_EQ(dump_compact(events.named("auto-switch")[0]), dump_compact(Json{{"bindingId", b},
                                                                              {"gameName", "Game"},
                                                                              {"profileName", "Game mode"},
                                                                              {"displayId", kPrimary},
                                                                              {"width", 1920},
                                                                              {"height", 1080},
                                                                              {"refresh", 60}}));
    const auto active = sim.app->state().activeGame.copy();
    ASSERT_TRUE(active);
    // The desktop mode is kept under the monitor's identifier and not under the device name
    // \\.\DISPLAY1.
    EXPECT_EQ(active->desktopKey, "MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001");

    ASSERT_TRUE(sim.machine->stop_process("GAME.exe"));
    tick();
    EXPECT_EQ(current(kPrimary), "2560x1440@144/32");
    ASSERT_EQ(events.named("auto-restore").size(), 1U);
    EXPECT_EQ(events.named("auto-restore")[0], (Json{{"gameName", "Game"}}));
    // The record is gone, so later ticks have nothing left to restore.
    EXPECT_FALSE(sim.app->state().activeGame.copy());
    // Neither the switch nor the restore changed the stored mode.
    EXPECT_EQ(sim::mode_text(*sim.machine->registry_mode(kPrimary)), "2560x1440@144/32");
}

TEST_F(WatcherTest, NamesMatchWholeAndOnlyEnabledNonBlankBindingsCount) {
    const std::string p = profile(kPrimary, 1920, 1080, 60);
    // Written straight into the configuration, so the tick sees these names exactly as given here.
    // Each of the three bindings must be passed over for a different reason.
    sim.app->state().config.with([&](AppConfig& c) {
        c.bindings.push_back(
            GameBinding{"b1", "Blank", "   ", std::nullopt, BindingSource::Manual, std::nullopt, p, true});
        // The space at the end makes this a different name: nothing is trimmed before comparing.
        c.bindings.push_back(
            GameBinding{"b2", "Space", "game.exe ", std::nullopt, BindingSource::Manual, std::nullopt, p, true});
        // Its name matches exactly, so only the disabled flag keeps it from switching.
        c.bindings.push_back(
            GameBinding{"b3", "Off", "game.exe", std::nullopt, BindingSource::Manual, std::nullopt, p, false});
    });
    sim.machine->start_process("game.exe");
    // This process has exactly the blank name of the first binding, so that binding must be ruled
    // out for being blank and not for lack of a match.
    sim.machine->start_process("   ");
    tick();
    EXPECT_EQ(current(kPrimary), "2560x1440@144/32");
    EXPECT_TRUE(events.named("auto-switch").empty());
}

TEST_F(WatcherTest, UnicodeNamesMatchIgnoringCase) {
    const std::string p = profile(kPrimary, 1920, 1080, 60);
    // Folding ASCII letters alone would match only the ".EXE" part, so this needs case rules for
    // Cyrillic too.
    bind("ИГРА.EXE", p);
    sim.machine->start_process("игра.exe");
    tick();
    EXPECT_EQ(current(kPrimary), "1920x1080@60/32");
}

TEST_F(WatcherTest, TheFirstBindingWinsAndAnEarlierOneTakesOver) {
    const std::string p1 = profile(kPrimary, 1920, 1080, 60, "one");
    const std::string p2 = profile(kSecondary, 1280, 720, 60, "two");
    // Precedence follows the order of the bindings, not that of the starts: this one is added
    // first, though its program starts last.
    const std::string b1 = bind("first.exe", p1);
    bind("second.exe", p2);
    sim.machine->start_process("second.exe");
    tick();
    EXPECT_EQ(current(kSecondary), "1280x720@60/32");
    sim.machine->start_process("first.exe");
    tick();
    // Both programs run now. The extra tick shows that the choice is stable and does not swing
    // back to the second binding.
    tick();
    EXPECT_EQ(current(kPrimary), "1920x1080@60/32");
    ASSERT_EQ(events.named("auto-switch").size(), 2U);
    EXPECT_EQ(events.named("auto-switch")[1]["bindingId"], b1);
    EXPECT_TRUE(events.named("auto-restore").empty());  // switched over, not restored in between
}

TEST_F(WatcherTest, DisablingTheRunningGameRestoresAtTheNextTick) {
    const std::string p = profile(kPrimary, 1920, 1080, 60);
    const std::string b = bind("game.exe", p);
    sim.machine->start_process("game.exe");
    tick();
    // The process keeps running, so the restore has to come from the binding no longer counting.
    ASSERT_TRUE(sim.call("set_binding_enabled", Json{{"bindingId", b}, {"enabled", false}}).ok());
    tick();
    EXPECT_EQ(current(kPrimary), "2560x1440@144/32");
    EXPECT_EQ(events.named("auto-restore").size(), 1U);
}

TEST_F(WatcherTest, RestoresTheDefaultProfileOnlyWhenItTargetsTheSwitchedDisplay) {
    const std::string game = profile(kPrimary, 1920, 1080, 60);
    const std::string desk = profile(kPrimary, 2560, 1440, 60, "desk");
    const std::string other = profile(kSecondary, 1280, 720, 60, "other");
    bind("game.exe", game);

    // This default is for the display the game switches, so it takes the place of the desktop mode
    // at the restore.
    ASSERT_TRUE(sim.call("set_default_profile", Json{{"profileId", desk}}).ok());
    sim.machine->start_process("game.exe");
    tick();
    sim.machine->stop_process("game.exe");
    tick();
    // Both candidates are 2560x1440; the refresh rate tells them apart, 60 for the default profile
    // and 144 for the desktop.
    EXPECT_EQ(current(kPrimary), "2560x1440@60/32");  // the default profile, not the desktop mode

    // The default now belongs to the second display, so it is no answer to a switch on the first.
    ASSERT_TRUE(sim.call("set_default_profile", Json{{"profileId", other}}).ok());
    sim.machine->start_process("game.exe");
    tick();
    sim.machine->stop_process("game.exe");
    tick();
    // The display stood at 60 Hz when the game started the second time, yet it returns to 144:
    // what comes back is the saved desktop mode, not the mode found before the switch.
    EXPECT_EQ(current(kPrimary), "2560x1440@144/32");  // the desktop mode
    // The default profile was not applied to its own display either, or this would read 1280x720.
    EXPECT_EQ(current(kSecondary), "1920x1080@60/32");
}

TEST_F(WatcherTest, NothingToRestoreClearsTheRecordSilently) {
    const std::string p = profile(kPrimary, 1920, 1080, 60);
    bind("game.exe", p);
    // With no saved desktop mode and no default profile, the restore has nothing to go back to.
    sim.app->state().config.with([](AppConfig& c) { c.desktopModes.clear(); });
    sim.machine->start_process("game.exe");
    tick();
    sim.machine->stop_process("game.exe");
    tick();
    // Clearing the record ends the matter even though the display stays in the game's mode; a
    // record left in place would still name a game that has ended.
    EXPECT_FALSE(sim.app->state().activeGame.copy());
    EXPECT_TRUE(events.named("auto-restore").empty());
    EXPECT_EQ(current(kPrimary), "1920x1080@60/32");
}

TEST_F(WatcherTest, AFailedRestoreIsRetriedAndAnnouncedOnce) {
    const std::string p = profile(kPrimary, 1920, 1080, 60);
    bind("game.exe", p);
    sim.machine->start_process("game.exe");
    tick();
    sim::DriverAnswer refuse;
    refuse.device = kPrimary;
    // Limits the refusal to the way back, which is 2560 wide. Two refusals cover the first two
    // ticks after the game ends, and the third tick gets through.
    refuse.width = 2560;
    refuse.result = platform::kDispChangeFailed;
    refuse.times = 2;
    sim.machine->inject_driver_answer(refuse);
    sim.machine->stop_process("game.exe");
    tick();
    tick();
    EXPECT_TRUE(events.named("auto-restore").empty());
    // The record outlives a failed restore, and that is what makes the next tick try again.
    EXPECT_TRUE(sim.app->state().activeGame.copy());
    tick();
    // One tick more than the restore needs, to show that it is announced a single time.
    tick();
    EXPECT_EQ(events.named("auto-restore").size(), 1U);
    EXPECT_EQ(current(kPrimary), "2560x1440@144/32");
}

TEST_F(WatcherTest, WaitsWhileAChangeAwaitsConfirmationAndSkipsAFailedSwitch) {
    const std::string p = profile(kPrimary, 1920, 1080, 60);
    bind("game.exe", p);
    const auto applied =
        sim.call("apply_mode", Json{{"displayId", kSecondary}, {"width", 1280}, {"height", 720}, {"refresh", 60}});
    ASSERT_TRUE(applied.ok()) << applied.error();
    sim.machine->start_process("game.exe");
    tick();
    // The unconfirmed change is on the other display, and it still holds back the switch on this
    // one.
    EXPECT_EQ(current(kPrimary), "2560x1440@144/32");
    ASSERT_TRUE(sim.call("confirm_display_change", Json{{"pendingId", applied.value()["pendingId"]}}).ok());

    // A refused switch is not tried again while the game runs; its next start tries again.
    sim::DriverAnswer refuse;
    refuse.device = kPrimary;
    refuse.result = platform::kDispChangeBadMode;
    // Just one refusal is set up, so a second attempt would succeed. The mode staying as it was
    // after the next tick therefore proves that none was made.
    refuse.times = 1;
    sim.machine->inject_driver_answer(refuse);
    // Comes after the confirmation, so the single call counted below is the refused switch and not
    // the earlier change on the second display.
    sim.machine->clear_change_calls();
    tick();
    EXPECT_TRUE(events.named("auto-switch").empty());
    tick();
    EXPECT_EQ(current(kPrimary), "2560x1440@144/32");
    EXPECT_EQ(sim.machine->change_calls().size(), 1U);
    ASSERT_TRUE(sim.machine->stop_process("game.exe"));
    // A tick has to see the program gone. If it were stopped and started between two ticks, the
    // watcher could not tell this run from the refused one.
    tick();
    sim.machine->start_process("game.exe");
    tick();
    EXPECT_EQ(current(kPrimary), "1920x1080@60/32");
    EXPECT_EQ(events.named("auto-switch").size(), 1U);
}

// A game bound to a profile the driver refuses: one log line and one toast for every
// page, in the message language, and no attempt after that while the game runs. A
// change of the binding's profile tries once more.
TEST_F(WatcherTest, ARefusedSwitchIsToldOnceAndNotRetried) {
    for (const char* language : {"en", "ru"}) {
        SCOPED_TRACE(language);
        // Each language gets its own app in place of the fixture's, so the counts of events and
        // toasts start at zero in both passes.
        SimApp app;
        const testing::LanguageGuard lang(language);  // after the set-up, which takes the configuration's
        EventLog log{*app.app};
        auto r = app.call(
            "create_profile",
            Json{{"name", "Fast"}, {"displayId", kPrimary}, {"width", 1920}, {"height", 1080}, {"refresh", 60}});
        ASSERT_TRUE(r.ok()) << r.error();
        const std::string fast = r.value()["profiles"].back()["id"];
        r = app.call(
            "create_profile",
            Json{{"name", "Slow"}, {"displayId", kPrimary}, {"width", 1280}, {"height", 720}, {"refresh", 60}});
        ASSERT_TRUE(r.ok()) << r.error();
        const std::string slow = r.value()["profiles"].back()["id"];
        r = app.call("add_binding", Json{{"name", "Racer"},
                                         {"exePath", nullptr},
                                         {"exeName", "racer.exe"},
                                         {"source", "manual"},
                                         {"steamAppId", nullptr},
                                         {"profileId", fast}});
        ASSERT_TRUE(r.ok()) << r.error();
        const std::string binding = r.value()["bindings"].back()["id"];

        sim::DriverAnswer refuse;
        refuse.device = kPrimary;
        // Only the 1920 wide profile is refused; the 1280 wide one has to work on the same display
        // at the end.
        refuse.width = 1920;
        refuse.result = platform::kDispChangeFailed;
        app.machine->inject_driver_answer(refuse);  // every time
        app.machine->start_process("racer.exe");
        app.machine->clear_change_calls();
        // Starts after the set-up, so the one line expected below can only come from the ticks.
        const log::Capture capture;
        // The driver would refuse all five times, so a single change call means that the later
        // ticks did not ask it.
        for (int i = 0; i < 5; ++i) (void)watcher_tick(app.app->games());

        EXPECT_EQ(app.machine->change_calls().size(), 1U);
        // Only the start of the message is fixed here. What follows is the reason for the failure,
        // which is required not to be empty but is not compared.
        const std::string lead = std::string(language) == "ru"
                                     ? "Автопереключение для Racer не удалось (профиль «Fast»): "
                                     : "Auto-switch for Racer failed (profile “Fast”): ";
        ASSERT_EQ(log.named("toast").size(), 1U);
        EXPECT_EQ(log.named("toast")[0]["kind"], "error");
        const std::string message = log.named("toast")[0]["message"].get<std::string>();
        EXPECT_TRUE(message.starts_with(lead)) << message;
        EXPECT_GT(message.size(), lead.size());
        ASSERT_EQ(capture.lines().size(), 1U);
        // Log and toast carry the same sentence; the log adds only the program's name in front.
        EXPECT_EQ(capture.lines()[0].text, "Modeloom: " + message);
        EXPECT_TRUE(log.named("auto-switch").empty());
        // A switch that did not happen leaves no record, so the end of the game will not cause a
        // restore.
        EXPECT_FALSE(app.app->state().activeGame.copy());

        // Bound to a profile the driver takes: switched at the next tick.
        ASSERT_TRUE(app.call("set_binding_profile", Json{{"bindingId", binding}, {"profileId", slow}}).ok());
        (void)watcher_tick(app.app->games());
        const auto now = app.machine->current_mode(kPrimary);
        ASSERT_TRUE(now);
        EXPECT_EQ(sim::mode_text(*now), "1280x720@60/32");
        EXPECT_EQ(log.named("auto-switch").size(), 1U);
        // Still the one toast from the refusal: a successful switch adds none.
        EXPECT_EQ(log.named("toast").size(), 1U);
    }
}

TEST_F(WatcherTest, AProfileWhoseDisplayIsGoneLandsOnTheFirstListedDisplay) {
    const std::string p = profile(kSecondary, 1280, 720, 60);
    // Changed after creation, because the profile is made for a display that exists. Both
    // identifiers are replaced, so neither leads back to the second display and the mode lands on
    // the first.
    sim.app->state().config.with([&](AppConfig& c) {
        c.profiles.back().displayId = "\\\\.\\DISPLAY9";
        c.profiles.back().monitorId = "MONITOR\\GONE\\0";
    });
    bind("game.exe", p);
    sim.machine->start_process("game.exe");
    tick();
    EXPECT_EQ(current(kPrimary), "1280x720@60/32");
}

TEST(WatcherThread, RunsOnTheClockAndEndsAfterQuitting) {
    testing::SimAppOptions options;
    // This set-up starts the watcher thread, unlike the other tests, which call the tick
    // themselves.
    options.setup = SetupOptions{false, false, true};
    SimApp sim(options);
    EventLog events(*sim.app);
    auto created =
        sim.call("create_profile",
                 Json{{"name", "g"}, {"displayId", kPrimary}, {"width", 1920}, {"height", 1080}, {"refresh", 60}});
    ASSERT_TRUE(created.ok());
    // The first tick ran at start-up and sleeps for the default 1.5 s.
    ASSERT_TRUE(sim.clock.wait_for_sleepers(1));
    EXPECT_EQ(sim.machine->thread_names(), std::vector<std::string>{"modeloom-watcher"});
    EXPECT_EQ(sim.machine->priority_lowered_count(), 1);
    // The thread is asleep while this changes. Its current sleep keeps the 1500 ms it began with,
    // and the new interval counts from the next one.
    sim.app->state().config.with([&](AppConfig& c) {
        c.settings.pollIntervalMs = 200;  // kept at one second
        c.bindings.push_back(
            GameBinding{"b", "G", "g.exe", std::nullopt, BindingSource::Manual, std::nullopt, c.profiles[0].id, true});
    });
    sim.machine->start_process("g.exe");
    // 1499 ms and then 1 ms pin the wait to exactly 1500: nothing may happen before the last
    // millisecond.
    sim.clock.advance(std::chrono::milliseconds(1499));
    EXPECT_TRUE(events.named("auto-switch").empty());
    sim.clock.advance(std::chrono::milliseconds(1));
    // Advancing the clock only wakes the thread. Once it sleeps again its tick is complete, and
    // the events can be counted without a race.
    ASSERT_TRUE(sim.clock.wait_for_sleepers(1));
    EXPECT_EQ(events.named("auto-switch").size(), 1U);
    sim.machine->stop_process("g.exe");
    // The stored 200 ms is raised to 1000, so the tick comes at 999 + 1.
    sim.clock.advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(events.named("auto-restore").empty());
    sim.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(sim.clock.wait_for_sleepers(1));
    EXPECT_EQ(events.named("auto-restore").size(), 1U);

    start_watcher(sim.app->games());  // a second start starts nothing
    // Set before the clock moves, so that the thread finds the flag when it wakes instead of going
    // back to sleep.
    sim.app->state().quitting.store(true);
    sim.clock.advance(std::chrono::milliseconds(1000));
    // The thread ends in real time, not on the fake clock, so this looks up to 500 times, 2 ms
    // apart, which is about one second at most.
    for (int i = 0; i < 500 && sim.clock.sleeper_count() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(sim.clock.sleeper_count(), 0U);
    // A single name in the list shows that the second start_watcher call created no other thread.
    EXPECT_EQ(sim.machine->thread_names().size(), 1U);
}

}  // namespace
}  // namespace ml
