// Switching a display: the driver call, its answers as messages, and apply_mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/lang.hpp"
#include "base/text.hpp"
#include "display/switching.hpp"
#include "platform/display_settings.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

using testing::LanguageGuard;

namespace pf = platform;

// A driver that answers every change with a set code and records the calls.
class ScriptedDriver final : public pf::DisplaySettings {
public:
    // One recorded change. The device and the request are held by value, so they can still be
    // examined after the call that passed them has returned.
    struct Call {
        std::string device;
        pf::DevModeRequest mode;
        std::uint32_t flags = 0;
    };
    // Success unless a test sets something else; the guard tests below rely on this default for
    // the sizes and rates that should pass.
    std::int32_t answer = pf::kDispChangeSuccessful;
    std::vector<Call> calls;

    // Both queries report nothing, so a test that passes with this driver also shows that the
    // switch does not depend on what the driver lists.
    std::optional<pf::DisplayDevice> enum_display_devices(const std::string&, std::uint32_t) override {
        return std::nullopt;
    }
    std::optional<pf::DevMode> enum_display_settings(const std::string&, std::uint32_t) override {
        return std::nullopt;
    }
    std::int32_t change_display_settings_ex(const std::string& device, const pf::DevModeRequest& mode,
                                            std::uint32_t flags) override {
        // Recorded before the answer is given, so a refused change counts as a call too. An empty
        // list therefore means the driver was never asked to change anything.
        calls.push_back({device, mode, flags});
        return answer;
    }
};

// Both expected texts are written out in full, prefix and code included, so a change in wording in
// either language shows up as a failure.
struct DriverAnswer {
    std::int32_t code;
    std::string english;
    std::string russian;
};

TEST(SetDisplayMode, EveryDriverAnswerBecomesItsMessageInBothLanguages) {
    // Codes 1 and -1 to -6 have a reason of their own; -7 and 2 lie just outside them and must
    // fall back to the unknown error. The last entry is the lowest 32-bit value, written as a
    // subtraction because 2147483648 does not fit an int before the minus sign is applied.
    const std::vector<DriverAnswer> cases = {
        {1, "Failed to change the display mode: the change takes effect only after a reboot (RESTART) (1)",
         "Не удалось изменить режим: изменение вступит в силу только после перезагрузки (RESTART) (1)"},
        {-1, "Failed to change the display mode: the driver failed to apply the mode (FAILED) (-1)",
         "Не удалось изменить режим: драйвер не смог применить режим (FAILED) (-1)"},
        {-2, "Failed to change the display mode: the driver rejected the mode (BADMODE) (-2)",
         "Не удалось изменить режим: драйвер отклонил этот режим (BADMODE) (-2)"},
        {-3, "Failed to change the display mode: failed to update the registry (NOTUPDATED) (-3)",
         "Не удалось изменить режим: не удалось обновить реестр (NOTUPDATED) (-3)"},
        {-4, "Failed to change the display mode: invalid flags (BADFLAGS) (-4)",
         "Не удалось изменить режим: некорректные флаги (BADFLAGS) (-4)"},
        {-5, "Failed to change the display mode: invalid parameters (BADPARAM) (-5)",
         "Не удалось изменить режим: некорректные параметры (BADPARAM) (-5)"},
        {-6, "Failed to change the display mode: the mode is not supported in DualView (BADDUALVIEW) (-6)",
         "Не удалось изменить режим: режим не поддерживается в DualView (BADDUALVIEW) (-6)"},
        {-7, "Failed to change the display mode: unknown driver error (-7)",
         "Не удалось изменить режим: неизвестная ошибка драйвера (-7)"},
        {2, "Failed to change the display mode: unknown driver error (2)",
         "Не удалось изменить режим: неизвестная ошибка драйвера (2)"},
        {-2147483647 - 1, "Failed to change the display mode: unknown driver error (-2147483648)",
         "Не удалось изменить режим: неизвестная ошибка драйвера (-2147483648)"},
    };
    for (const auto& c : cases) {
        for (const bool russian : {false, true}) {
            SCOPED_TRACE(std::to_string(c.code) + (russian ? " ru" : " en"));
            // Set before the call, since the expected text depends on the language in force when
            // the message is made.
            const LanguageGuard language(russian ? "ru" : "en");
            ScriptedDriver driver;
            driver.answer = c.code;
            const Status s = set_display_mode(driver, "\\\\.\\DISPLAY1", {1920, 1080, 60}, true);
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), russian ? c.russian : c.english);
            // Exactly one call: a refusal is reported at once, with no second attempt using other
            // flags or another mode.
            EXPECT_EQ(driver.calls.size(), 1U);
        }
    }
}

TEST(SetDisplayMode, SuccessIsOnlyZero) {
    // Left at its default answer. The positive codes 1 and 2 are failures in the test above, so
    // success cannot be read as "not negative".
    ScriptedDriver driver;
    EXPECT_TRUE(set_display_mode(driver, "\\\\.\\DISPLAY1", {1920, 1080, 60}, true).ok());
}

struct SizeCase {
    std::uint32_t width;
    std::uint32_t height;
    bool reachesDriver;
};

TEST(SetDisplayMode, SizeGuardRefusesBeforeTheDriver) {
    // The accepted range is 320 to 32767 for the width and 200 to 32767 for the height, with both
    // ends tried. Each side is judged alone: 319x4000 is refused although its height is ample. The
    // largest 32-bit values must not slip through by being read as -1.
    const std::vector<SizeCase> cases = {
        {319, 200, false},    {320, 199, false},    {0, 0, false},        {319, 4000, false},
        {4000, 199, false},   {320, 200, true},     {321, 201, true},     {7680, 4320, true},
        {32767, 32767, true}, {32768, 1080, false}, {1920, 32768, false}, {0xFFFFFFFFu, 0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) {
        for (const bool russian : {false, true}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (russian ? " ru" : " en"));
            const LanguageGuard language(russian ? "ru" : "en");
            ScriptedDriver driver;
            const Status s = set_display_mode(driver, "\\\\.\\DISPLAY1", {c.width, c.height, 60}, true);
            // The message alone would not show when the size was checked; the call count proves
            // that a refused size never got as far as the driver.
            EXPECT_EQ(driver.calls.size(), c.reachesDriver ? 1U : 0U);
            if (c.reachesDriver) {
                EXPECT_TRUE(s.ok());
            } else {
                ASSERT_FALSE(s.ok());
                EXPECT_EQ(s.error(), russian ? "Некорректный размер разрешения" : "Invalid resolution size");
            }
        }
    }
}

struct RateCase {
    std::uint32_t refresh;
    std::uint32_t milli;  // asked (0 = none)
    bool reachesDriver;
};

TEST(SetDisplayMode, RateGuardRefusesBeforeTheDriver) {
    // The whole rate may go up to 1000 and the exact one up to 1000999, which is still 1000 after
    // dividing by 1000; 1001000 is the first value refused. The last case shows that a good whole
    // rate of 60 does not excuse an exact rate out of range.
    const std::vector<RateCase> cases = {
        {0, 0, true},     {1, 0, true},           {1000, 0, true},         {1000, 1000999, true},
        {1001, 0, false}, {1000, 1001000, false}, {0xFFFFFFFFu, 0, false}, {60, 0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) {
        for (const bool russian : {false, true}) {
            SCOPED_TRACE(std::to_string(c.refresh) + " " + std::to_string(c.milli) + (russian ? " ru" : " en"));
            const LanguageGuard language(russian ? "ru" : "en");
            ScriptedDriver driver;
            DisplayMode mode{1920, 1080, c.refresh};
            // Zero in the table means that the field stays empty, which is not the same as asking
            // for an exact rate of zero.
            if (c.milli != 0) mode.refreshMilli.emplace(c.milli);
            const Status s = set_display_mode(driver, "\\\\.\\DISPLAY1", mode, true);
            EXPECT_EQ(driver.calls.size(), c.reachesDriver ? 1U : 0U);
            if (c.reachesDriver) {
                EXPECT_TRUE(s.ok());
            } else {
                ASSERT_FALSE(s.ok());
                EXPECT_EQ(s.error(), russian ? "Некорректная частота обновления" : "Invalid refresh rate");
            }
        }
    }
}

// The first three fields are what the test asks for; the last four are what the driver must
// receive for it.
struct RequestCase {
    std::uint32_t refresh;
    std::uint32_t milli;  // asked (0 = none)
    bool updateRegistry;
    std::uint32_t fields;
    std::uint32_t frequency;
    std::uint32_t frequencyMilli;  // in the request
    std::uint32_t flags;
};

TEST(SetDisplayMode, BuildsTheRequestAndFlags) {
    const std::uint32_t size = pf::kDmPelsWidth | pf::kDmPelsHeight;
    // The frequency bit is set only for a non-zero rate, since a driver takes the marked fields as
    // demands. In the last case 59940 comes with a rate of 0, so neither the bit nor the exact
    // value may reach the request. The flags are either the registry flag or 0.
    const std::vector<RequestCase> cases = {
        {0, 0, true, size, 0, 0, pf::kCdsUpdateRegistry},
        {0, 0, false, size, 0, 0, 0},
        {144, 0, true, size | pf::kDmDisplayFrequency, 144, 0, pf::kCdsUpdateRegistry},
        {59, 0, false, size | pf::kDmDisplayFrequency, 59, 0, 0},
        {59, 59940, false, size | pf::kDmDisplayFrequency, 59, 59940, 0},
        {0, 59940, false, size, 0, 0, 0},  // any rate: the exact one means nothing alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.refresh) + "/" + std::to_string(c.milli) +
                     (c.updateRegistry ? " registry" : " dynamic"));
        ScriptedDriver driver;
        DisplayMode mode{2560, 1440, c.refresh};
        if (c.milli != 0) mode.refreshMilli.emplace(c.milli);
        ASSERT_TRUE(set_display_mode(driver, "\\\\.\\DISPLAY2", mode, c.updateRegistry).ok());
        // Asserted rather than expected, because the next line takes the first element and an
        // empty list has none.
        ASSERT_EQ(driver.calls.size(), 1U);
        const auto& call = driver.calls[0];
        EXPECT_EQ(call.device, "\\\\.\\DISPLAY2");
        EXPECT_EQ(call.mode.fields, c.fields);
        EXPECT_EQ(call.mode.pelsWidth, 2560U);
        EXPECT_EQ(call.mode.pelsHeight, 1440U);
        EXPECT_EQ(call.mode.displayFrequency, c.frequency);
        EXPECT_EQ(call.mode.displayFrequencyMilli, c.frequencyMilli);
        EXPECT_EQ(call.flags, c.flags);
    }
}

// Two functions report the same failure: set_display_mode as a Status, change_display_mode as an
// error holding both the bare reason and the full message.
TEST(SetDisplayMode, ReasonIsTheMessageWithoutItsPrefix) {
    ScriptedDriver driver;
    driver.answer = pf::kDispChangeBadMode;
    const auto error = change_display_mode(driver, "\\\\.\\DISPLAY1", {1920, 1080, 60}, true);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->reason, "the driver rejected the mode (BADMODE) (-2)");
    // The message is rebuilt from the reason, so the two parts cannot drift apart unnoticed.
    EXPECT_EQ(error->message, "Failed to change the display mode: " + error->reason);
}

TEST(ApplyResultJson, KeysInOrderAndNulls) {
    // Starts from the defaults: applied is already true, and the fields without a value must
    // appear as null instead of being left out.
    ApplyResult r;
    // Compared as text, because comparing parsed objects would not notice a change in the order of
    // the keys.
    EXPECT_EQ(dump_compact(to_json(r)),
              R"({"applied":true,"needsConfirmation":false,"pendingId":null,"previous":null,"seconds":0,"mode":null})");
    r.needsConfirmation = true;
    r.pendingId = 7;
    // The missing monitor id must come out as null inside the nested object too.
    r.previous = DesktopMode{"\\\\.\\DISPLAY1", std::nullopt, 1920, 1080, 60};
    r.seconds = 10;
    // A refresh of 0 stays the number 0 in the JSON; it must not turn into null like the absent
    // values.
    r.mode = AppliedMode{"\\\\.\\DISPLAY1", "Dell", 1280, 720, 0};
    EXPECT_EQ(dump_compact(to_json(r)),
              R"({"applied":true,"needsConfirmation":true,"pendingId":7,)"
              R"("previous":{"displayId":"\\\\.\\DISPLAY1","monitorId":null,"width":1920,"height":1080,"refresh":60},)"
              R"("seconds":10,"mode":{"displayId":"\\\\.\\DISPLAY1","displayName":"Dell","width":1280,"height":720,)"
              R"("refresh":0}})");
}

// ---------------------------------------------------------------- apply_mode on the simulated machine

using testing::SimApp;

// In C++ source each backslash is doubled, so the id itself starts with two backslashes, a dot and
// one more. In the raw JSON strings of these tests the doubling is JSON's own.
const char* const kPrimary = "\\\\.\\DISPLAY1";
const char* const kSecondary = "\\\\.\\DISPLAY2";
const char* const kPrimaryMonitor = "MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";

// Takes unsigned values only, so it cannot express a negative size or a number sent as text. The
// argument test below builds its objects by hand for that reason.
Json mode_args(const std::string& display, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
    return Json{{"displayId", display}, {"width", w}, {"height", h}, {"refresh", r}};
}

struct ActiveCase {
    const char* display;
    std::uint32_t width, height, refresh;
};

TEST(ApplyMode, TheActiveModeIsNotSwitchedAgain) {
    // Covers the exact active mode, rate 0 with the active size, and the first display's id in
    // lower case. None of them may cause a switch.
    const std::vector<ActiveCase> cases = {
        {kPrimary, 2560, 1440, 144},        {kPrimary, 2560, 1440, 0},  // any refresh rate
        {"\\\\.\\display1", 2560, 1440, 0}, {kSecondary, 1920, 1080, 60}, {kSecondary, 1920, 1080, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.display) + " " + std::to_string(c.refresh));
        // A new application and machine for each case, so that the lists of calls and the pending
        // change start empty.
        SimApp s;
        const auto r = s.call("apply_mode", mode_args(c.display, c.width, c.height, c.refresh));
        ASSERT_TRUE(r.ok()) << r.error();
        // The answer must carry the id as the machine lists it, even when the request spelled it
        // in other letter case.
        const std::string listed = text::ascii_iequals(c.display, kPrimary) ? kPrimary : kSecondary;
        // The primary display is first in the cached list and the secondary one second. Using at()
        // makes a shorter list fail loudly.
        const DisplayInfo d = s.app->state().displayCache.copy().at(listed == kPrimary ? 0 : 1);
        // Built from the display's real state, whereas the mode below repeats what was asked. For
        // the primary display with rate 0 asked, the previous refresh is 144 and the mode's
        // refresh is 0.
        Json previous = Json{{"displayId", listed},
                             {"monitorId", *d.monitorId},
                             {"width", d.width},
                             {"height", d.height},
                             {"refresh", d.refresh}};
        Json mode = Json{{"displayId", listed},
                         {"displayName", d.name},
                         {"width", c.width},
                         {"height", c.height},
                         {"refresh", c.refresh}};
        EXPECT_EQ(*r, (Json{{"applied", true},
                            {"needsConfirmation", false},
                            {"pendingId", nullptr},
                            {"previous", previous},
                            {"seconds", 0},
                            {"mode", mode}}));
        // An equal answer is not enough: the driver must have received no change, and nothing may
        // be waiting for confirmation.
        EXPECT_TRUE(s.machine->change_calls().empty());
        EXPECT_FALSE(s.app->state().pending.copy().has_value());
    }
}

TEST(ApplyMode, ASwitchIsWrittenToTheRegistryAndHeldForConfirmation) {
    SimApp s;
    // Created before the command, so that an event sent during the call would be in the log.
    testing::EventLog events(*s.app);
    const auto r = s.call("apply_mode", mode_args(kPrimary, 1920, 1080, 120));
    ASSERT_TRUE(r.ok()) << r.error();
    // The whole text is compared, which checks key order and escaping along with the values. The
    // first held switch gets id 1 and ten seconds.
    EXPECT_EQ(
        dump_compact(*r),
        R"({"applied":true,"needsConfirmation":true,"pendingId":1,)"
        R"("previous":{"displayId":"\\\\.\\DISPLAY1","monitorId":"MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001",)"
        R"("width":2560,"height":1440,"refresh":144},"seconds":10,)"
        R"("mode":{"displayId":"\\\\.\\DISPLAY1","displayName":"Generic 27\" QHD","width":1920,"height":1080,"refresh":120}})");
    const auto calls = s.machine->change_calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].flags, platform::kCdsUpdateRegistry);
    EXPECT_EQ(calls[0].request.fields,
              platform::kDmPelsWidth | platform::kDmPelsHeight | platform::kDmDisplayFrequency);
    // The current mode and the stored one are checked separately, since a switch without the
    // registry flag could change the first and leave the second behind.
    EXPECT_EQ(s.machine->current_mode(kPrimary), (sim::Mode{1920, 1080, 120, 32}));
    EXPECT_EQ(s.machine->registry_mode(kPrimary), (sim::Mode{1920, 1080, 120, 32}));

    // Copied out of the shared state once, so that all the checks below look at the same moment.
    const auto pending = s.app->state().pending.copy();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->pendingId, 1U);
    EXPECT_EQ(pending->displayId, kPrimary);
    EXPECT_EQ(pending->label, "Manual switch");
    EXPECT_EQ(pending->seconds, 10U);
    EXPECT_TRUE(pending->updateRegistry);
    // This is the mode from before the switch, with the monitor's id next to the display's: what a
    // revert needs in order to put things back.
    EXPECT_EQ(pending->previous_of_latest(), (DesktopMode{kPrimary, kPrimaryMonitor, 2560, 1440, 144}));
    // One sleeper on the simulated clock while the switch is held, where the refusal test below
    // finds none.
    EXPECT_TRUE(s.clock.wait_for_sleepers(1));
    // The caller already has the pending id in its answer, and this path sends no event that would
    // announce it a second time.
    EXPECT_TRUE(events.named("display-pending").empty());
}

TEST(ApplyMode, RefreshZeroForAnotherResolutionSendsNoFrequency) {
    SimApp s;
    const auto r = s.call("apply_mode", mode_args(kPrimary, 1920, 1080, 0));
    ASSERT_TRUE(r.ok()) << r.error();
    // The answer keeps the 0 that was asked for; it is not filled in with the rate the machine
    // ended up using.
    EXPECT_EQ((*r)["mode"]["refresh"], 0);
    EXPECT_EQ((*r)["needsConfirmation"], true);
    const auto calls = s.machine->change_calls();
    ASSERT_EQ(calls.size(), 1U);
    // Without the frequency bit the choice of rate is left to the driver. The value itself must be
    // 0 as well, so that no stale rate travels along unmarked.
    EXPECT_EQ(calls[0].request.fields, platform::kDmPelsWidth | platform::kDmPelsHeight);
    EXPECT_EQ(calls[0].request.displayFrequency, 0U);
}

TEST(ApplyMode, ADisplayIdInOtherLetterCaseAnswersWithTheListedSpelling) {
    SimApp s;
    // This asks for a size other than the active one, so the spelling is also followed through a
    // real switch: the answer, the driver call and the pending change must all use the listed id.
    const auto r = s.call("apply_mode", mode_args("\\\\.\\dIsPlAy2", 1280, 720, 60));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["mode"]["displayId"], kSecondary);
    EXPECT_EQ((*r)["previous"]["displayId"], kSecondary);
    ASSERT_EQ(s.machine->change_calls().size(), 1U);
    EXPECT_EQ(s.machine->change_calls()[0].device, kSecondary);
    EXPECT_EQ(s.app->state().pending.copy()->displayId, kSecondary);
}

struct RefusalCase {
    std::int32_t code;
    const char* language;
    const char* message;
};

TEST(ApplyMode, ADriverRefusalIsTheErrorAndNothingIsPending) {
    const std::vector<RefusalCase> cases = {
        {-2, "en", "Failed to change the display mode: the driver rejected the mode (BADMODE) (-2)"},
        {-2, "ru", "Не удалось изменить режим: драйвер отклонил этот режим (BADMODE) (-2)"},
        {1, "en", "Failed to change the display mode: the change takes effect only after a reboot (RESTART) (1)"},
        {-7, "en", "Failed to change the display mode: unknown driver error (-7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.language);
        SimApp s;
        set_language(c.language);
        // The answer is set for the primary display, the one the command below switches. Without
        // it the simulated machine accepts this mode, as the earlier test with the same arguments
        // shows.
        s.machine->inject_driver_answer(
            sim::DriverAnswer{kPrimary, std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.code, std::nullopt});
        const auto r = s.call("apply_mode", mode_args(kPrimary, 1920, 1080, 120));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
        EXPECT_FALSE(s.app->state().pending.copy().has_value());
        // No countdown may be left running for a change that never took place.
        EXPECT_EQ(s.clock.sleeper_count(), 0U);
        // The counter still holds the first id, 1: a refused switch does not use up a number, so
        // the next one held would get it.
        EXPECT_EQ(s.app->state().pendingCounter.load(), 1U);
    }
}

struct GuardCase {
    std::uint32_t width, height;
    bool reachesDriver;
};

TEST(ApplyMode, TheSizeGuardActsBeforeTheDriver) {
    // All three cases fail, so failure alone proves nothing. 320x200 passes the guard and is
    // turned down by the driver, and only the call count and the message tell the two kinds of
    // refusal apart.
    const std::vector<GuardCase> cases = {{319, 200, false}, {320, 199, false}, {320, 200, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        SimApp s;
        const auto r = s.call("apply_mode", mode_args(kPrimary, c.width, c.height, 60));
        ASSERT_FALSE(r.ok());  // 320×200 is not offered: the driver says BADMODE
        EXPECT_EQ(s.machine->change_calls().size(), c.reachesDriver ? 1U : 0U);
        EXPECT_EQ(r.error(), c.reachesDriver ? "Failed to change the display mode: the driver rejected the mode "
                                               "(BADMODE) (-2)"
                                             : "Invalid resolution size");
    }
}

// A mode no display has is refused at once, the display untouched, whether or not it
// is listed (a machine could report one) and even for a display that is gone.
TEST(ApplyMode, ModesOutsideTheBoundsAreRefusedBeforeAnythingIsRead) {
    struct Case {
        const char* display;
        std::uint32_t width, height, refresh;
        const char* message;
    };
    // Where several things are wrong at once, the size is reported first: the first case also has
    // an impossible rate, and the last names a display that is not there. A rate error appears
    // only when the size is good, as with 2560x1440 at 1001.
    const std::vector<Case> cases = {
        {kPrimary, 4294967295u, 4294967295u, 4294967295u, "Invalid resolution size"},
        {kPrimary, 0, 0, 0, "Invalid resolution size"},
        {kPrimary, 32768, 1440, 144, "Invalid resolution size"},
        {kPrimary, 2560, 1440, 4294967295u, "Invalid refresh rate"},
        {kPrimary, 2560, 1440, 1001, "Invalid refresh rate"},
        {"\\\\.\\DISPLAY3", 4294967295u, 4294967295u, 4294967295u, "Invalid resolution size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.refresh));
        SimApp s;
        // Makes reading the current mode fail. If the command read it before checking the bounds,
        // the error would be the one about reading, not the one about size or rate.
        ASSERT_TRUE(s.machine->set_current_mode_read_fails(kPrimary, true));
        const auto r = s.call("apply_mode", mode_args(c.display, c.width, c.height, c.refresh));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
        EXPECT_TRUE(s.machine->change_calls().empty());
        EXPECT_FALSE(s.app->state().pending.copy().has_value());
    }
}

TEST(ApplyMode, DisplaysThatAreGoneOrUnreadable) {
    for (const bool russian : {false, true}) {
        SimApp s;
        // Set after the application is created and before the command, so that the messages under
        // test are made in this language.
        set_language(russian ? "ru" : "en");
        const auto gone = s.call("apply_mode", mode_args("\\\\.\\DISPLAY3", 1920, 1080, 60));
        ASSERT_FALSE(gone.ok());
        EXPECT_EQ(gone.error(),
                  russian ? "Выбранный дисплей больше не подключён" : "The selected display is no longer connected");
        // Switched on only after the first command, so the missing display is judged on a machine
        // whose modes can all be read. The other size asked for next cannot be answered as already
        // active either, because the active mode is unknown.
        ASSERT_TRUE(s.machine->set_current_mode_read_fails(kSecondary, true));
        const auto unreadable = s.call("apply_mode", mode_args(kSecondary, 1280, 720, 60));
        ASSERT_FALSE(unreadable.ok());
        EXPECT_EQ(unreadable.error(),
                  russian ? "Не удалось прочитать текущий режим дисплея" : "Failed to read the current display mode");
        // Covers both commands above, as they share one machine.
        EXPECT_TRUE(s.machine->change_calls().empty());
    }
}

TEST(ApplyMode, ArgumentsAreCheckedBeforeAnyDisplayIsTouched) {
    SimApp s;
    // In order: a missing display id, a negative width, a rate given as text, and a height of
    // 4294967296, which is one more than 32 bits can hold and would become 0 if it were cut down.
    const std::vector<Json> bad = {
        Json{{"width", 1920}, {"height", 1080}, {"refresh", 60}},
        Json{{"displayId", kPrimary}, {"width", -1}, {"height", 1080}, {"refresh", 60}},
        Json{{"displayId", kPrimary}, {"width", 1920}, {"height", 1080}, {"refresh", "60"}},
        Json{{"displayId", kPrimary}, {"width", 1920}, {"height", 4294967296LL}, {"refresh", 60}},
    };
    for (const Json& args : bad) {
        SCOPED_TRACE(dump_compact(args));
        const auto r = s.call("apply_mode", args);
        ASSERT_FALSE(r.ok());
        // rfind with position 0 looks only at the start, so this is a prefix test that leaves the
        // rest of the message free. The next line asks for the command's name somewhere in it.
        EXPECT_EQ(r.error().rfind("invalid args", 0), 0U) << r.error();
        EXPECT_NE(r.error().find("apply_mode"), std::string::npos);
    }
    // Checked once after the loop, because all the bad calls went to the same machine.
    EXPECT_TRUE(s.machine->change_calls().empty());
    for (const char* name : {"confirm_display_change", "revert_display_change"}) {
        // The id is given as text, and the error has to name that argument.
        const auto r = s.call(name, Json{{"pendingId", "1"}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("invalid args `pendingId`", 0), 0U) << r.error();
    }
}

// ---------------------------------------------------------------- the command-line tool on the demo machine

struct CtlRun {
    // Stays -1 when the tool could not be started, and is also -1 when it did not exit normally.
    // No exit status can equal it, as those run from 0 to 255.
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// `argsText` goes to the tool as it is (in single quotes, so it must hold none).
CtlRun run_ctl_text(const testing::TempDir& home, const std::string& command, const std::string& argsText,
                    bool keep = false) {
    // popen returns one stream only, so standard error goes to a file in the test's own directory
    // and is read back afterwards.
    const auto errFile = home.path() / "ctl-stderr.txt";
    // Both the configuration and the home directory point into the temporary directory, keeping
    // the user's own settings out of the test. Standard input comes from /dev/null, so the tool
    // finds no terminal to ask on. The home path sits in single quotes like the arguments and must
    // not hold one either.
    const std::string line = "env MODELOOM_MACHINE=demo XDG_CONFIG_HOME='" + home.str() + "' HOME='" + home.str() +
                             "' '" MODELOOM_CTL "' call " + (keep ? "--keep " : "") + command + " '" + argsText +
                             "' 2>'" + errFile.string() + "' </dev/null";
    CtlRun r;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
        // pclose waits for the command to end, so the error file is complete by the time it is
        // read below.
        const int status = ::pclose(pipe);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    r.err = testing::read_text(errFile);
    return r;
}

CtlRun run_ctl(const testing::TempDir& home, const std::string& command, const Json& args, bool keep = false) {
    return run_ctl_text(home, command, dump_compact(args), keep);
}

TEST(CommandLineTool, EverySwitchingAndProfileCommandIsReachable) {
    // One directory for the whole test: what one run of the tool stores is what the next run
    // finds, and the steps below depend on that order.
    testing::TempDir home;
    // Runs a command that must succeed and returns its parsed answer. After a failure it returns
    // null JSON without parsing, so the tool's error text is reported instead of a parse
    // exception.
    auto ok = [&](const std::string& command, const Json& args, bool keep = false) {
        const CtlRun r = run_ctl(home, command, args, keep);
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        return r.status == 0 ? Json::parse(r.out) : Json();
    };

    // Without a terminal and without --keep, the tool holds the switch for its
    // countdown and then puts the previous mode back: status 3.
    const CtlRun unkept = run_ctl(home, "apply_mode", mode_args(kPrimary, 1920, 1080, 120));
    EXPECT_EQ(unkept.status, 3) << unkept.err;
    // The answer is on standard output even though the run ended with status 3, so the status
    // alone tells that the mode was not kept.
    EXPECT_EQ(Json::parse(unkept.out)["needsConfirmation"], true);
    // Asking for the starting mode finds it already active, which proves that the first run put it
    // back.
    EXPECT_EQ(ok("apply_mode", mode_args(kPrimary, 2560, 1440, 144))["needsConfirmation"], false);

    const Json applied = ok("apply_mode", mode_args(kPrimary, 1920, 1080, 120), true);
    EXPECT_EQ(applied["needsConfirmation"], true);
    // Again 1, although the first run also held a switch: the counter belongs to the process and
    // is not stored.
    EXPECT_EQ(applied["pendingId"], 1);

    // Each run is a new process: nothing is pending any more, and the kept mode
    // stays (it was written to the machine's registry).
    const CtlRun late = run_ctl(home, "confirm_display_change", Json{{"pendingId", 1}});
    // Status 1 means that the command itself answered with an error; arguments that cannot be
    // parsed give 2, and a switch that was put back gives 3.
    EXPECT_EQ(late.status, 1);
    EXPECT_NE(late.err.find("This change is no longer active"), std::string::npos) << late.err;
    const CtlRun lateRevert = run_ctl(home, "revert_display_change", Json{{"pendingId", 1}});
    EXPECT_EQ(lateRevert.status, 1);
    EXPECT_NE(lateRevert.err.find("This change is no longer active"), std::string::npos) << lateRevert.err;
    // The same mode as the kept switch now counts as active, so neither the late confirmation nor
    // the late revert changed it.
    EXPECT_EQ(ok("apply_mode", mode_args(kPrimary, 1920, 1080, 120))["needsConfirmation"], false);

    const Json created =
        ok("create_profile",
           Json{{"name", "Work"}, {"displayId", kSecondary}, {"width", 1280}, {"height", 720}, {"refresh", 60}});
    // The id below is taken from the first profile, so the list must not be empty.
    ASSERT_EQ(created["profiles"].size(), 1U);
    const std::string id = created["profiles"][0]["id"];
    EXPECT_EQ(ok("set_default_profile", Json{{"profileId", id}})["defaultProfileId"], id);
    // Kept on purpose: the capture below expects to find the secondary display at the profile's
    // width of 1280.
    const Json profileApplied = ok("apply_profile", Json{{"profileId", id}}, true);
    EXPECT_EQ(profileApplied["needsConfirmation"], true);
    EXPECT_EQ(profileApplied["mode"]["displayId"], kSecondary);

    // Only the secondary display is named, yet the answer also holds the primary one's mode. The
    // default profile set earlier is cleared by this step.
    const Json captured = ok("capture_desktop_default", Json{{"displayId", kSecondary}});
    EXPECT_TRUE(captured["defaultProfileId"].is_null());
    EXPECT_EQ(captured["desktopModes"]["MONITOR\\MLM2401\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002"]["width"],
              1280);
    EXPECT_EQ(captured["desktopModes"][kPrimaryMonitor]["width"], 1920);  // kept with --keep

    EXPECT_TRUE(ok("delete_profile", Json{{"profileId", id}})["profiles"].empty());
}

TEST(CommandLineTool, ArgumentsThatAreNotJsonAreRefusedInItsOwnWords) {
    testing::TempDir home;
    // A bare word, an object cut short, a trailing comma and an array cut short: none is valid
    // JSON. They go through run_ctl_text because run_ctl builds its text from a Json value and
    // could not produce them.
    for (const std::string text : {"notjson", "{", "{\"pendingId\": 1,}", "[1, 2"}) {
        SCOPED_TRACE(text);
        const CtlRun r = run_ctl_text(home, "confirm_display_change", text);
        // Status 2 sets this apart from status 1, which the same command gives for an id that is
        // no longer active.
        EXPECT_EQ(r.status, 2) << r.err;
        // The whole of standard error is compared, including the final newline, so no other output
        // may appear beside the message.
        EXPECT_EQ(r.err,
                  "modeloomctl: invalid args for command `confirm_display_change`: the arguments are not JSON text; "
                  "give one JSON object in single quotes, such as '{\"key\": \"value\"}'\n");
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// The tool on a terminal of its own (a pseudo-terminal: standard input and error on
// it, the answer to a file), holding a switch: `act` gets the child's id and the
// terminal's writing end once the countdown shows; returns what the terminal showed.
std::string ctl_on_terminal(const testing::TempDir& home, const std::function<void(pid_t, int)>& act) {
    // O_NOCTTY keeps the terminal from becoming the test process's own; it is meant for the
    // child's session.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The other end cannot be opened until access has been granted and the lock removed. The text
    // returned on failure has no notice in it, so the calling test fails and prints it.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pseudo-terminal";
    // Copied at once, since ptsname returns a buffer that a later call may overwrite.
    const std::string slave = ::ptsname(master);
    const std::string config = "XDG_CONFIG_HOME=" + home.str();
    const std::string homeVar = "HOME=" + home.str();
    const std::string out = (home.path() / "ctl-stdout.txt").string();
    // All the strings are built before the fork. The child then only passes pointers to them, as
    // allocating memory after a fork is not allowed for when the parent has other threads.
    const std::string args = dump_compact(mode_args(kPrimary, 1920, 1080, 120));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // Opened after setsid and without O_NOCTTY: the new session has no terminal yet, so on
        // Linux this one becomes its controlling terminal.
        const int tty = ::open(slave.c_str(), O_RDWR);  // the session's controlling terminal
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit ends the child without running the test program's exit handlers or flushing its
        // buffered output a second time. 127 is the shell's usual status for a command that could
        // not be run.
        if (tty < 0 || file < 0) ::_exit(127);
        ::dup2(tty, 0);
        ::dup2(file, 1);
        ::dup2(tty, 2);
        // execve takes pointers to non-const characters but does not change them, hence the casts.
        // Both arrays must end with a null pointer.
        char* const argv[] = {const_cast<char*>(MODELOOM_CTL), const_cast<char*>("call"),
                              const_cast<char*>("apply_mode"), const_cast<char*>(args.c_str()), nullptr};
        // This is the child's complete environment. Nothing is inherited, so the language or
        // configuration variables of the machine running the tests do not reach the tool.
        char* const envp[] = {const_cast<char*>("MODELOOM_MACHINE=demo"), const_cast<char*>(config.c_str()),
                              const_cast<char*>(homeVar.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        ::execve(MODELOOM_CTL, argv, envp);
        ::_exit(127);
    }
    std::string shown;
    // The text searched for stays in `shown` once it has appeared, so without this flag the action
    // would be repeated on every turn of the loop.
    bool acted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits at most 200 ms at a time, so the deadline is checked even while the terminal is
        // silent.
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            // On Linux the read fails with EIO instead of returning 0 once the other end is
            // closed. The parent never opens that end itself, so only the child can hold it open.
            if (n <= 0) break;  // the terminal's other end closed: the tool has ended
            shown.append(buf, static_cast<std::size_t>(n));
        }
        // Searches all the text so far, because one read may stop in the middle of the prompt. The
        // countdown starts at ten, so 9 means that the question is up and a second has already
        // been counted.
        if (!acted && shown.find("[y/N] 9 s") != std::string::npos) {
            acted = true;
            act(pid, master);
        }
    }
    // The child is collected before the terminal is closed: closing this end first would hang up
    // on a tool that is still finishing.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return shown;
}

// The terminal's lines, each without its carriage returns.
std::vector<std::string> terminal_lines(const std::string& shown) {
    std::vector<std::string> lines;
    std::string line;
    // Terminal output normally ends its lines with a carriage return and a newline, and only the
    // newline splits here. Text redrawn after a carriage return alone therefore runs on in the
    // same line.
    for (const char c : shown) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line.push_back(c);
        }
    }
    // Keeps a last line that has no newline. An empty one is not added, so text ending in a
    // newline gives no extra line.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

TEST(CommandLineTool, TheRevertNoticeOnATerminalHasALineOfItsOwnAndNoEmptyOneBefore) {
    struct Case {
        const char* name;
        std::function<void(pid_t, int)> act;
        const char* notice;
    };
    // The two ways to end the hold produce different notices: an answer typed on the terminal, and
    // SIGINT sent straight to the process. The negation in front of write is there because a plain
    // cast to void does not silence the compiler's warning about an unused result.
    const std::vector<Case> cases = {
        {"answered no", [](pid_t, int master) { (void)!::write(master, "n\n", 2); },
         "modeloomctl: the previous display mode was restored"},
        {"interrupted", [](pid_t pid, int) { ::kill(pid, SIGINT); },
         "Modeloom: the unconfirmed display mode was reverted as the program ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir home;
        const std::string shown = ctl_on_terminal(home, c.act);
        const std::vector<std::string> lines = terminal_lines(shown);
        // Looks for the notice anywhere in a line, so that a notice stuck to the end of the prompt
        // is still found and the next comparison can show the whole line.
        const auto at = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.find(c.notice) != std::string::npos; });
        ASSERT_NE(at, lines.end()) << shown;
        EXPECT_EQ(*at, c.notice) << shown;
        // Without a line before the notice, the step back below would leave the vector.
        ASSERT_NE(at, lines.begin()) << shown;
        // The line just before must be the prompt itself; an empty line in between would fail
        // here. It is searched and not compared whole, since the countdown's redrawn text shares
        // that line.
        EXPECT_NE((at - 1)->find("Keep the new display mode? [y/N]"), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace ml
