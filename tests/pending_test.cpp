// The pending display change: ids, the rollback timer on the fake clock,
// confirmation, revert, and exactly one of them acting on a change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "display/pending.hpp"
#include "display/state.hpp"
#include "display/switching.hpp"
#include "platform/display_settings.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

using namespace std::chrono_literals;
using testing::SimApp;

const char* const kPrimary = "\\\\.\\DISPLAY1";
const char* const kPrimaryMonitor = "MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";
const char* const kSecondary = "\\\\.\\DISPLAY2";
const char* const kSecondaryMonitor = "MONITOR\\MLM2401\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002";

// Every event, kept beyond the application's life so that a test can join the
// timers (by ending the application) and then look at what they did.
struct Recorder {
    std::mutex m;
    std::vector<std::pair<std::string, Json>> events;

    std::vector<Json> named(const std::string& name) {
        const std::lock_guard lock(m);
        std::vector<Json> out;
        for (const auto& [n, p] : events) {
            if (n == name) out.push_back(p);
        }
        return out;
    }
};

std::shared_ptr<Recorder> record(App& app) {
    auto r = std::make_shared<Recorder>();
    app.events.subscribe([r](const std::string& name, const Json& payload) {
        const std::lock_guard lock(r->m);
        r->events.emplace_back(name, payload);
    });
    return r;
}

// Waits (in real time, bounded) for work another thread is doing.
template <typename Pred>
bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Json mode_args(const std::string& display, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
    return Json{{"displayId", display}, {"width", w}, {"height", h}, {"refresh", r}};
}

Json id_args(std::uint64_t id) { return Json{{"pendingId", id}}; }

sim::Mode current(SimApp& s) { return s.machine->current_mode(kPrimary).value_or(sim::Mode{}); }

// Switches the primary display and waits until the rollback timer sleeps towards
// the new deadline.
std::uint64_t switch_primary(SimApp& s, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
    auto result = s.call("apply_mode", mode_args(kPrimary, w, h, r));
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    if (!result.ok()) return 0;
    EXPECT_EQ((*result)["needsConfirmation"], true);
    EXPECT_TRUE(s.clock.wait_for_sleeps_of(10s));
    return (*result)["pendingId"].get<std::uint64_t>();
}

TEST(PendingChange, IdsCountFromOneAndAreNeverReused) {
    SimApp s;
    EXPECT_EQ(switch_primary(s, 1920, 1080, 120), 1U);
    EXPECT_EQ(switch_primary(s, 1280, 720, 60), 2U);
    ASSERT_TRUE(s.call("confirm_display_change", id_args(2)).ok());
    EXPECT_EQ(switch_primary(s, 1920, 1080, 60), 3U);
}

// How each change ended is known by any of its ids, and only for ids that were held.
TEST(PendingChange, EachChangesOutcomeIsKnownByItsIds) {
    SimApp s;
    auto rec = record(*s.app);
    const auto outcome = [&](std::uint64_t id) { return display_change_outcome(s.app->displays(), id); };
    EXPECT_EQ(outcome(1), ChangeOutcome::Unknown);

    const std::uint64_t confirmed = switch_primary(s, 1920, 1080, 120);
    EXPECT_EQ(outcome(confirmed), ChangeOutcome::Pending);
    ASSERT_TRUE(s.call("confirm_display_change", id_args(confirmed)).ok());

    const std::uint64_t reverted = switch_primary(s, 1280, 720, 60);
    ASSERT_TRUE(s.call("revert_display_change", id_args(reverted)).ok());

    const std::uint64_t timedOut = switch_primary(s, 1280, 720, 60);
    s.clock.advance(10s);
    ASSERT_TRUE(eventually([&] { return !rec->named("display-rollback").empty(); }));

    EXPECT_EQ(outcome(confirmed), ChangeOutcome::Kept);
    EXPECT_EQ(outcome(reverted), ChangeOutcome::Reverted);
    EXPECT_EQ(outcome(timedOut), ChangeOutcome::Reverted);
    EXPECT_EQ(outcome(timedOut + 1), ChangeOutcome::Unknown);

    // Only the latest ones are remembered.
    for (std::size_t i = 0; i < kEndedChangesKept; ++i) {
        const std::uint64_t id = switch_primary(s, i % 2 == 0 ? 1920 : 1280, i % 2 == 0 ? 1080 : 720, 60);
        ASSERT_TRUE(s.call("revert_display_change", id_args(id)).ok());
    }
    EXPECT_EQ(outcome(confirmed), ChangeOutcome::Unknown);
    EXPECT_EQ(outcome(timedOut + kEndedChangesKept), ChangeOutcome::Reverted);
}

struct RollbackCase {
    const char* language;
    const char* message;
};

TEST(PendingChange, RollsBackAfterTenSecondsWithoutAnAnswer) {
    const std::vector<RollbackCase> cases = {
        {"en", "Manual switch: no confirmation within 10 s, the mode was reverted"},
        {"ru", "Ручное переключение: подтверждение не получено за 10 с, режим откачен"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        SimApp s;
        set_language(c.language);
        auto rec = record(*s.app);
        const std::uint64_t id = switch_primary(s, 1920, 1080, 120);
        ASSERT_EQ(id, 1U);
        EXPECT_EQ(current(s), (sim::Mode{1920, 1080, 120, 32}));
        s.machine->clear_change_calls();

        s.clock.advance(9999ms);
        EXPECT_EQ(s.clock.sleeper_count(), 1U);
        EXPECT_TRUE(s.app->state().pending.copy().has_value());

        s.clock.advance(1ms);
        ASSERT_TRUE(eventually([&] { return !rec->named("display-rollback").empty(); }));
        const auto rollbacks = rec->named("display-rollback");
        ASSERT_EQ(rollbacks.size(), 1U);
        EXPECT_EQ(rollbacks[0], (Json{{"pendingId", 1}, {"displayId", kPrimary}, {"message", c.message}}));
        EXPECT_EQ(dump_compact(rollbacks[0]).substr(0, 14), R"({"pendingId":1)");
        EXPECT_FALSE(s.app->state().pending.copy().has_value());
        EXPECT_TRUE(rec->named("display-pending").empty());

        const auto calls = s.machine->change_calls();
        ASSERT_EQ(calls.size(), 1U);
        EXPECT_EQ(calls[0].device, kPrimary);
        EXPECT_EQ(calls[0].request.pelsWidth, 2560U);
        EXPECT_EQ(calls[0].request.pelsHeight, 1440U);
        EXPECT_EQ(calls[0].request.displayFrequency, 144U);
        EXPECT_EQ(calls[0].flags, platform::kCdsUpdateRegistry);
        EXPECT_EQ(current(s), (sim::Mode{2560, 1440, 144, 32}));
        EXPECT_EQ(s.machine->registry_mode(kPrimary), (sim::Mode{2560, 1440, 144, 32}));

        // Too late to keep it.
        const auto late = s.call("confirm_display_change", id_args(id));
        ASSERT_FALSE(late.ok());
        EXPECT_EQ(late.error(),
                  std::string(c.language) == "ru" ? "Это изменение уже неактивно" : "This change is no longer active");
    }
}

TEST(PendingChange, ConfirmKeepsTheModeAndStoresItAsTheDesktopModeOnDisk) {
    SimApp s;
    auto rec = record(*s.app);
    EXPECT_EQ(s.config_on_disk()["desktopModes"][kPrimaryMonitor]["width"], 2560);
    const std::uint64_t id = switch_primary(s, 1920, 1080, 120);

    const auto confirmed = s.call("confirm_display_change", id_args(id));
    ASSERT_TRUE(confirmed.ok()) << confirmed.error();
    EXPECT_TRUE(confirmed->is_null());
    EXPECT_FALSE(s.app->state().pending.copy().has_value());
    EXPECT_EQ(s.config_on_disk()["desktopModes"][kPrimaryMonitor], (Json{{"displayId", kPrimary},
                                                                         {"monitorId", kPrimaryMonitor},
                                                                         {"width", 1920},
                                                                         {"height", 1080},
                                                                         {"refresh", 120}}));

    // The timer wakes, finds nothing and ends: joined by ending the application.
    s.machine->clear_change_calls();
    s.clock.advance(10s);
    s.app.reset();
    EXPECT_TRUE(rec->named("display-rollback").empty());
    EXPECT_TRUE(s.machine->change_calls().empty());
    EXPECT_EQ(current(s), (sim::Mode{1920, 1080, 120, 32}));
}

TEST(PendingChange, ConfirmingTwiceFailsTheSecondTimeInEitherLanguage) {
    for (const bool russian : {false, true}) {
        SimApp s;
        set_language(russian ? "ru" : "en");
        const std::uint64_t id = switch_primary(s, 1920, 1080, 120);
        ASSERT_TRUE(s.call("confirm_display_change", id_args(id)).ok());
        const auto again = s.call("confirm_display_change", id_args(id));
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), russian ? "Это изменение уже неактивно" : "This change is no longer active");
        const auto never = s.call("confirm_display_change", id_args(77));
        ASSERT_FALSE(never.ok());
        EXPECT_EQ(never.error(), again.error());
    }
}

TEST(PendingChange, ConfirmSucceedsWhenTheDesktopModeCannotBeRead) {
    SimApp s;
    const std::uint64_t id = switch_primary(s, 1920, 1080, 120);
    ASSERT_TRUE(s.machine->set_current_mode_read_fails(kPrimary, true));
    const auto confirmed = s.call("confirm_display_change", id_args(id));
    ASSERT_TRUE(confirmed.ok()) << confirmed.error();
    EXPECT_EQ(s.config_on_disk()["desktopModes"][kPrimaryMonitor]["width"], 2560);
    EXPECT_FALSE(s.app->state().pending.copy().has_value());
}

TEST(PendingChange, RevertRestoresOnceAndRefusesIdsNotPending) {
    SimApp s;
    auto rec = record(*s.app);
    const std::uint64_t id = switch_primary(s, 1280, 720, 60);
    s.machine->clear_change_calls();

    // An id that never was pending fails as confirming it does, and nothing happens.
    const auto stale = s.call("revert_display_change", id_args(id + 5));
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), "This change is no longer active");
    EXPECT_TRUE(s.machine->change_calls().empty());
    EXPECT_TRUE(s.app->state().pending.copy().has_value());

    const auto reverted = s.call("revert_display_change", id_args(id));
    ASSERT_TRUE(reverted.ok()) << reverted.error();
    EXPECT_TRUE(reverted->is_null());
    EXPECT_EQ(current(s), (sim::Mode{2560, 1440, 144, 32}));
    ASSERT_EQ(s.machine->change_calls().size(), 1U);
    EXPECT_EQ(s.machine->change_calls()[0].flags, platform::kCdsUpdateRegistry);
    EXPECT_EQ(rec->named("display-reverted"), (std::vector<Json>{Json{{"pendingId", id}, {"displayId", kPrimary}}}));

    // Twice: refused, nothing more.
    EXPECT_EQ(s.call("revert_display_change", id_args(id)).error(), "This change is no longer active");
    EXPECT_EQ(s.machine->change_calls().size(), 1U);
    EXPECT_EQ(rec->named("display-reverted").size(), 1U);

    // The timer later finds nothing.
    s.clock.advance(10s);
    s.app.reset();
    EXPECT_TRUE(rec->named("display-rollback").empty());
    EXPECT_EQ(s.machine->change_calls().size(), 1U);
}

TEST(PendingChange, RevertFailureIsReturnedAndTheChangeIsGone) {
    SimApp s;
    auto rec = record(*s.app);
    const std::uint64_t id = switch_primary(s, 1280, 720, 60);
    s.machine->inject_driver_answer(sim::DriverAnswer{kPrimary, 2560, 1440, std::nullopt, std::nullopt, -2, 1});
    const auto reverted = s.call("revert_display_change", id_args(id));
    ASSERT_FALSE(reverted.ok());
    EXPECT_EQ(reverted.error(), "Failed to change the display mode: the driver rejected the mode (BADMODE) (-2)");
    EXPECT_FALSE(s.app->state().pending.copy().has_value());
    EXPECT_TRUE(rec->named("display-reverted").empty());
    EXPECT_EQ(current(s), (sim::Mode{1280, 720, 60, 32}));
    EXPECT_FALSE(s.call("revert_display_change", id_args(id)).ok());  // ended all the same
    EXPECT_EQ(display_change_outcome(s.app->displays(), id), ChangeOutcome::Reverted);
}

enum class Ending { Timer, Revert, Confirm };

struct SecondSwitchCase {
    const char* name;
    bool otherDisplay;  // the second switch is on the secondary display
    Ending ending;
};

// A switch during the countdown joins the pending change: whatever ends it acts on
// every display it touched, and the way back is always the mode confirmed last.
TEST(PendingChange, ASecondSwitchInsideTheCountdownJoinsTheChange) {
    const sim::Mode original{2560, 1440, 144, 32};
    const sim::Mode secondaryOriginal{1920, 1080, 60, 32};
    const std::vector<SecondSwitchCase> cases = {
        {"same display, timer", false, Ending::Timer},     {"same display, revert", false, Ending::Revert},
        {"same display, confirm", false, Ending::Confirm}, {"other display, timer", true, Ending::Timer},
        {"other display, revert", true, Ending::Revert},   {"other display, confirm", true, Ending::Confirm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimApp s;
        auto rec = record(*s.app);
        const std::uint64_t first = switch_primary(s, 1920, 1080, 120);
        s.clock.advance(5s);
        const char* secondDisplay = c.otherDisplay ? kSecondary : kPrimary;
        auto r = s.call("apply_mode", mode_args(secondDisplay, 1280, 720, 60));
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(s.clock.wait_for_sleeps_of(10s));  // the countdown from the second switch
        const auto second = (*r)["pendingId"].get<std::uint64_t>();
        ASSERT_EQ(second, first + 1);

        // The first id is no longer active; the countdown starts again.
        EXPECT_EQ(s.call("confirm_display_change", id_args(first)).error(), "This change is no longer active");
        const Json snapshot = s.call("get_state").value()["pending"];
        EXPECT_EQ(snapshot["pendingId"], second);
        EXPECT_EQ(snapshot["remainingMs"], 10000);
        s.clock.advance(5s);  // the first timer's time: nothing happens
        EXPECT_EQ(s.clock.sleeper_count(), 1U);
        EXPECT_TRUE(rec->named("display-rollback").empty());

        switch (c.ending) {
            case Ending::Timer:
                s.clock.advance(5s);
                ASSERT_TRUE(eventually([&] { return !rec->named("display-rollback").empty(); }));
                break;
            case Ending::Revert:
                ASSERT_TRUE(s.call("revert_display_change", id_args(second)).ok());
                break;
            case Ending::Confirm:
                ASSERT_TRUE(s.call("confirm_display_change", id_args(second)).ok());
                break;
        }
        const bool kept = c.ending == Ending::Confirm;
        const sim::Mode primaryKept = c.otherDisplay ? sim::Mode{1920, 1080, 120, 32} : sim::Mode{1280, 720, 60, 32};
        const sim::Mode secondaryKept = c.otherDisplay ? sim::Mode{1280, 720, 60, 32} : secondaryOriginal;
        EXPECT_EQ(current(s), kept ? primaryKept : original);
        EXPECT_EQ(s.machine->current_mode(kSecondary), kept ? secondaryKept : secondaryOriginal);
        EXPECT_FALSE(s.app->state().pending.copy().has_value());
        EXPECT_FALSE(std::filesystem::exists(s.folder() / "pending-change.json"));
        // Both ids name the one change, and so its outcome.
        const ChangeOutcome outcome = kept ? ChangeOutcome::Kept : ChangeOutcome::Reverted;
        EXPECT_EQ(display_change_outcome(s.app->displays(), first), outcome);
        EXPECT_EQ(display_change_outcome(s.app->displays(), second), outcome);
        if (kept) {
            // Both displays' new modes are their desktop modes now.
            const Json modes = s.config_on_disk()["desktopModes"];
            EXPECT_EQ(modes[kPrimaryMonitor]["width"], c.otherDisplay ? 1920 : 1280);
            if (c.otherDisplay) {
                EXPECT_EQ(modes[kSecondaryMonitor]["width"], 1280);
            }
            EXPECT_EQ(rec->named("display-confirmed").at(0),
                      (Json{{"pendingId", second}, {"displayId", secondDisplay}}));
        }
        s.app.reset();
        EXPECT_EQ(rec->named("display-rollback").size(), c.ending == Ending::Timer ? 1U : 0U);
    }
}

struct FailedRestoreCase {
    const char* language;
    std::int32_t code;
    const char* message;
};

TEST(PendingChange, AFailedRestoreSaysSoWithTheDriversReason) {
    const std::vector<FailedRestoreCase> cases = {
        {"en", -2,
         "Manual switch: no confirmation within 10 s, and the previous mode could not be restored: the driver "
         "rejected the mode (BADMODE) (-2)"},
        {"ru", -2,
         "Ручное переключение: подтверждение не получено за 10 с, и прежний режим восстановить не удалось: драйвер "
         "отклонил этот режим (BADMODE) (-2)"},
        {"en", 1,
         "Manual switch: no confirmation within 10 s, and the previous mode could not be restored: the change takes "
         "effect only after a reboot (RESTART) (1)"},
        {"en", -7,
         "Manual switch: no confirmation within 10 s, and the previous mode could not be restored: unknown driver "
         "error (-7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.code));
        SimApp s;
        set_language(c.language);
        auto rec = record(*s.app);
        const std::uint64_t id = switch_primary(s, 1920, 1080, 120);
        s.machine->inject_driver_answer(
            sim::DriverAnswer{kPrimary, 2560, 1440, std::nullopt, std::nullopt, c.code, std::nullopt});
        s.clock.advance(10s);
        ASSERT_TRUE(eventually([&] { return !rec->named("display-rollback").empty(); }));
        EXPECT_EQ(rec->named("display-rollback")[0],
                  (Json{{"pendingId", id}, {"displayId", kPrimary}, {"message", c.message}}));
        EXPECT_FALSE(s.app->state().pending.copy().has_value());
        EXPECT_EQ(current(s), (sim::Mode{1920, 1080, 120, 32}));
    }
}

TEST(PendingChange, RollbackMessageTexts) {
    EXPECT_EQ(rollback_message("Gaming", 10, std::nullopt),
              "Gaming: no confirmation within 10 s, the mode was reverted");
    EXPECT_EQ(rollback_message("Gaming", 10, std::string("Invalid resolution size")),
              "Gaming: no confirmation within 10 s, and the previous mode could not be restored: Invalid resolution "
              "size");
}

// The application ends while timers sleep: they stop, nothing is rolled back,
// nothing touches the state after it is gone.
// An orderly end reverts what is still pending, without an event, and leaves no journal.
TEST(PendingThread, ApplicationEndsWhileTimersSleep) {
    SimApp s;
    auto rec = record(*s.app);
    switch_primary(s, 1920, 1080, 120);
    switch_primary(s, 1280, 720, 60);
    s.clock.advance(3s);
    EXPECT_TRUE(std::filesystem::exists(s.folder() / "pending-change.json"));
    s.app.reset();
    EXPECT_EQ(s.clock.sleeper_count(), 0U);
    EXPECT_TRUE(rec->named("display-rollback").empty());
    EXPECT_EQ(current(s), (sim::Mode{2560, 1440, 144, 32}));
    EXPECT_FALSE(std::filesystem::exists(s.folder() / "pending-change.json"));
}

enum class Answer { Confirm, Revert };

// Confirm (or revert) and the timer race for the same change, many times:
// exactly one of them acts on each change.
// Entries of a folder of /proc/self (its threads), or lines of one of its files (its memory maps).
std::size_t count_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}
std::size_t count_maps() {
    std::ifstream in("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Switch after switch inside the countdown: one timer thread holds them all, and
// the memory maps stay where they were.
TEST(PendingThread, AThousandSwitchesUseOneTimerThread) {
    SimApp s;
    switch_primary(s, 1920, 1080, 120);
    const std::size_t threads = count_threads();
    const std::size_t maps = count_maps();
    for (int i = 0; i < 1000; ++i) {
        const auto r = s.call("apply_mode", mode_args(kPrimary, i % 2 == 0 ? 1280 : 1920, i % 2 == 0 ? 720 : 1080,
                                                      i % 2 == 0 ? 60 : 120));
        ASSERT_TRUE(r.ok()) << r.error();
        if (i % 100 == 0) s.clock.advance(1s);
    }
    ASSERT_TRUE(s.clock.wait_for_sleeps_of(10s));
    std::cout << "[ figures  ] threads " << threads << " -> " << count_threads() << ", maps " << maps << " -> "
              << count_maps() << " after 1000 held switches\n";
    EXPECT_EQ(count_threads(), threads);
    // Allocators (a sanitizer's most of all) may map a little more; a thread per switch
    // would add two maps each, 2,000 in all.
    EXPECT_LT(count_maps(), maps + 200);
    EXPECT_EQ(s.clock.sleeper_count(), 1U);
    // The last one still comes back on time.
    s.clock.advance(10s);
    // The change leaves the pending slot before the display is put back: wait for the mode.
    ASSERT_TRUE(eventually([&] { return current(s) == sim::Mode{2560, 1440, 144, 32}; }));
    EXPECT_FALSE(s.app->state().pending.copy().has_value());
}

TEST(PendingRace, ConfirmOrRevertVersusTimerActsExactlyOnce) {
    constexpr int kIterations = 200;
    for (const Answer answer : {Answer::Confirm, Answer::Revert}) {
        SCOPED_TRACE(answer == Answer::Confirm ? "confirm" : "revert");
        SimApp s;
        auto rec = record(*s.app);
        std::map<std::uint64_t, bool> answerActed;
        for (int i = 0; i < kIterations; ++i) {
            const bool onFirst = current(s).width == 1920;
            const std::uint64_t id = onFirst ? switch_primary(s, 1280, 720, 60) : switch_primary(s, 1920, 1080, 120);
            ASSERT_NE(id, 0U);
            Status status = ok_status();
            std::latch start(2);
            std::thread user([&] {
                start.arrive_and_wait();
                status = answer == Answer::Confirm ? confirm_display_change(s.app->displays(), id)
                                                   : revert_display_change(s.app->displays(), id);
            });
            start.arrive_and_wait();
            s.clock.advance(10s);
            user.join();
            auto has = [&](const char* event) {
                const auto list = rec->named(event);
                return std::any_of(list.begin(), list.end(), [&](const Json& p) { return p["pendingId"] == id; });
            };
            const bool acted = answer == Answer::Confirm ? status.ok() : has("display-reverted");
            if (answer == Answer::Revert) {
                EXPECT_EQ(status.ok(), acted);  // the timer's change is no longer active
            }
            answerActed[id] = acted;
            // When the timer won, let it finish its restore before the next switch.
            if (!acted) {
                ASSERT_TRUE(eventually([&] { return has("display-rollback"); }));
            }
        }
        s.app.reset();  // joins every timer

        std::map<std::uint64_t, int> rolledBack;
        for (const Json& p : rec->named("display-rollback")) ++rolledBack[p["pendingId"].get<std::uint64_t>()];
        std::size_t timerWins = 0;
        for (const auto& [id, acted] : answerActed) {
            SCOPED_TRACE(id);
            EXPECT_EQ(rolledBack[id], acted ? 0 : 1);
            if (!acted) ++timerWins;
        }
        EXPECT_EQ(rec->named("display-rollback").size(), timerWins);
        EXPECT_EQ(answerActed.size(), static_cast<std::size_t>(kIterations));
    }
}

// Switches on two displays from two threads while time runs on from a third, and
// nobody ever confirms: once the last countdown has run out, every display is back in
// the mode it had at the start, nothing is pending and no journal is left.
TEST(PendingRace, UnconfirmedSwitchesFromManyThreadsAlwaysComeBack) {
    SimApp s;
    constexpr int kSwitches = 100;
    const sim::Mode primaryStart = current(s);
    const auto secondaryStart = s.machine->current_mode(kSecondary);
    std::atomic<bool> done{false};
    auto switcher = [&](const char* display, std::uint32_t a, std::uint32_t b) {
        for (int i = 0; i < kSwitches; ++i) {
            const std::uint32_t w = i % 2 == 0 ? a : b;
            const auto r =
                apply_display_mode(s.app->displays(), display, {w, w == 1920 ? 1080U : 720U, 60}, false, "R");
            EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        }
    };
    std::thread clockThread([&] {
        std::mt19937 random(7);
        while (!done.load()) {
            s.clock.advance(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread other([&] { switcher(kSecondary, 1280, 1920); });
    switcher(kPrimary, 1920, 1280);
    other.join();
    done.store(true);
    clockThread.join();
    // Time runs on until the last countdown has ended and its restore is done (the
    // journal goes last); a timer thread may start sleeping only now.
    ASSERT_TRUE(eventually([&] {
        s.clock.advance(1s);
        return !s.app->state().pending.copy().has_value() &&
               !std::filesystem::exists(s.folder() / "pending-change.json");
    }));
    EXPECT_EQ(current(s), primaryStart);
    EXPECT_EQ(s.machine->current_mode(kSecondary), secondaryStart);
    EXPECT_FALSE(std::filesystem::exists(s.folder() / "pending-change.json"));
}

}  // namespace
}  // namespace ml
