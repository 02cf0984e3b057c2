// Display settings under Wine: enumeration sees Wine's adapter and monitor with
// the modes the RandR helper holds; switches really happen (read back from the
// system), a pending change's revert and rollback really restore, an unlisted mode
// gives the driver's BADMODE message. Every test puts back the mode it found.
#include <algorithm>
#include <iostream>

#include "app_support.hpp"
#include "display/context.hpp"
#include "display/displays.hpp"
#include "display/pending.hpp"
#include "display/switching.hpp"
#include "games/context.hpp"
#include "games/watcher.hpp"
#include "platform/refresh_rate.hpp"
#include "platform/win32/win_color.hpp"

namespace ml::wintest {
namespace {

namespace pf = platform;

// A refresh of 0 means "any rate" to is_current; lists compares the rate as it stands, so a Mode
// given to lists needs its real rate.
struct Mode {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t refresh;
};

class WinDisplay : public ::testing::Test {
protected:
    // Each test starts here: adapter 0 becomes device_ and its current mode becomes found_, which
    // TearDown and is_found_mode compare against later. A fatal failure in this method keeps the
    // test body from running.
    void SetUp() override {
        const auto adapter = display_.enum_display_devices("", 0);
        ASSERT_TRUE(adapter) << "no display adapter";
        device_ = adapter->deviceName;
        const auto current = display_.enum_display_settings(device_, pf::kEnumCurrentSettings);
        ASSERT_TRUE(current);
        found_ = *current;
    }

    void TearDown() override {
        const auto now = current();
        // The rate is compared here although is_found_mode leaves it out. A test that ends at the
        // found size but at 144 Hz instead of 60 passes is_found_mode and is still switched back
        // here; a test that restored everything causes no further switch.
        if (now && now->pelsWidth == found_.pelsWidth && now->pelsHeight == found_.pelsHeight &&
            now->displayFrequency == found_.displayFrequency) {
            return;
        }
        pf::DevModeRequest back;
        back.fields = pf::kDmPelsWidth | pf::kDmPelsHeight;
        back.pelsWidth = found_.pelsWidth;
        back.pelsHeight = found_.pelsHeight;
        // Windows uses the rates 0 and 1 for the display's default rate, not for a real frequency.
        // Such a value is left out of the request, and only the size is asked for.
        if (found_.displayFrequency > 1) {
            back.fields |= pf::kDmDisplayFrequency;
            back.displayFrequency = found_.displayFrequency;
        }
        EXPECT_EQ(display_.change_display_settings_ex(device_, back, 0), pf::kDispChangeSuccessful);
    }

    std::optional<pf::DevMode> current() { return display_.enum_display_settings(device_, pf::kEnumCurrentSettings); }

    // Asks the system again on each call, so it shows what really took effect, not what a
    // switching function reported. An unreadable current mode counts as "no".
    bool is_current(const Mode& m) {
        const auto now = current();
        return now && now->pelsWidth == m.width && now->pelsHeight == m.height &&
               (m.refresh == 0 || now->displayFrequency == m.refresh);
    }

    // Compares the size only. A restore to the right size at another rate passes, so tests that
    // care about the rate have to use is_current with a non-zero refresh.
    bool is_found_mode() {
        const auto now = current();
        return now && now->pelsWidth == found_.pelsWidth && now->pelsHeight == found_.pelsHeight;
    }

    win32::WinDisplaySettings display_;
    std::string device_;
    pf::DevMode found_;
};

std::vector<pf::DevMode> all_modes(pf::DisplaySettings& display, const std::string& device) {
    std::vector<pf::DevMode> modes;
    // Indices start at 0 and have no known end: the first index without a mode ends the list. The
    // current mode is read with the special index kEnumCurrentSettings and is not part of this
    // walk.
    for (std::uint32_t i = 0;; ++i) {
        auto mode = display.enum_display_settings(device, i);
        if (!mode) break;
        modes.push_back(*mode);
    }
    return modes;
}

// Only a 32-bit entry counts. A size and rate that the driver offers at another colour depth alone
// is reported as not listed.
bool lists(const std::vector<pf::DevMode>& modes, Mode m) {
    return std::any_of(modes.begin(), modes.end(), [&](const pf::DevMode& d) {
        return d.pelsWidth == m.width && d.pelsHeight == m.height && d.displayFrequency == m.refresh &&
               d.bitsPerPel == 32;
    });
}

TEST_F(WinDisplay, EnumeratesWinesAdapterAndMonitor) {
    // An empty device name asks for adapters; an adapter's name, as in the second call below, asks
    // for the monitors attached to it.
    const auto adapter = display_.enum_display_devices("", 0);
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->deviceName, "\\\\.\\DISPLAY1");
    EXPECT_FALSE(adapter->deviceString.empty());
    EXPECT_NE(adapter->stateFlags & pf::kDisplayDeviceAttachedToDesktop, 0u);
    EXPECT_NE(adapter->stateFlags & pf::kDisplayDevicePrimaryDevice, 0u);

    const auto monitor = display_.enum_display_devices(adapter->deviceName, 0);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->deviceName, adapter->deviceName + "\\Monitor0");
    EXPECT_TRUE(monitor->deviceId.starts_with("MONITOR\\")) << monitor->deviceId;
    // Index 1 must be empty because the adapter has a single monitor, and an unknown adapter must
    // give nothing instead of falling back to the primary one.
    EXPECT_FALSE(display_.enum_display_devices(adapter->deviceName, 1));
    EXPECT_FALSE(display_.enum_display_devices("\\\\.\\DISPLAY99", 0));
}

TEST_F(WinDisplay, ListsTheModesTheHelperAdded) {
    const auto modes = all_modes(display_, device_);
    // The switching tests below depend on these entries: they change to 1920x1080 at 60 and 144 Hz
    // and to 2560x1440 at 144 Hz. When one is missing here, their failures follow from it.
    for (const Mode m : {Mode{1920, 1080, 60}, Mode{1920, 1080, 144}, Mode{2560, 1440, 60}, Mode{2560, 1440, 144}}) {
        EXPECT_TRUE(lists(modes, m)) << m.width << "x" << m.height << "@" << m.refresh;
    }
    EXPECT_FALSE(display_.enum_display_settings("\\\\.\\DISPLAY99", pf::kEnumCurrentSettings));
}

TEST_F(WinDisplay, TheCoreEnumerationShowsTheDisplayWithItsModes) {
    // Goes through the same display_ object as the raw tests, so a failure here with those passing
    // points at the core's conversion into DisplayInfo.
    const std::vector<DisplayInfo> list = enumerate_displays(display_);
    ASSERT_EQ(list.size(), 1u);
    const DisplayInfo& d = list[0];
    EXPECT_EQ(d.id, "\\\\.\\DISPLAY1");
    EXPECT_TRUE(d.isPrimary);
    ASSERT_TRUE(d.monitorId);
    EXPECT_TRUE(d.monitorId->starts_with("MONITOR\\"));
    // The listed size has to be the current one, which is still found_ because this test switches
    // nothing.
    EXPECT_EQ(d.width, found_.pelsWidth);
    EXPECT_EQ(d.height, found_.pelsHeight);
    auto has = [&](std::uint32_t w, std::uint32_t h, std::uint32_t r) {
        return std::any_of(d.modes.begin(), d.modes.end(),
                           [&](const ModeInfo& m) { return m.width == w && m.height == h && m.refresh == r; });
    };
    EXPECT_TRUE(has(1920, 1080, 144));
    EXPECT_TRUE(has(2560, 1440, 60));
}

// Wine's display configuration: the source name of its one path matches the GDI
// name, and its answer to the advanced-colour request (which a real HDR monitor
// answers with "supported") is either a state or a clean failure; the listing then
// says HDR is not supported.
TEST_F(WinDisplay, HdrIsReadThroughTheDisplayConfigurationOrReportedAsNotSupported) {
    win32::WinAdvancedColor color;
    const auto info = color.info(device_);
    std::cout << "[ figures  ] advanced colour on Wine: "
              << (info ? std::string(info.value().supported ? "supported" : "not supported") +
                             (info.value().enabled ? ", on" : ", off")
                       : "failed: " + info.error())
              << "\n";
    // The second argument is what gives the listing its HDR source; the enumeration test above
    // calls the same function without it.
    const std::vector<DisplayInfo> list = enumerate_displays(display_, &color);
    ASSERT_EQ(list.size(), 1u);
    // A failed query and a successful "not supported" both make the right-hand side false, so the
    // listing may not tell them apart by claiming support.
    EXPECT_EQ(list[0].hdr.supported, info && info.value().supported);
    // An output that does not exist is a failure, never a state.
    EXPECT_FALSE(color.info("\\\\.\\DISPLAY99"));
    EXPECT_FALSE(color.set_enabled("\\\\.\\DISPLAY99", true));
}

// The current mode's exact rate comes from its active path where the system gives
// one, and always belongs to the whole rate the mode reports.
TEST_F(WinDisplay, TheCurrentModesExactRateComesFromItsActivePath) {
    const auto current = display_.enum_display_settings(device_, pf::kEnumCurrentSettings);
    ASSERT_TRUE(current);
    const auto milli = win32::active_refresh_millihertz(device_);
    std::cout << "[ figures  ] active path rate on Wine: "
              << (milli ? std::to_string(*milli) + " mHz" : std::string("not given")) << ", mode "
              << current->displayFrequency << " Hz\n";
    // The path's rate is used only if it rounds to the whole rate of the mode. If it is absent or
    // belongs to another whole rate, displayFrequencyMilli has to be 0, which therefore means "no
    // exact rate known".
    if (milli && pf::whole_hertz(*milli) == current->displayFrequency) {
        EXPECT_EQ(current->displayFrequencyMilli, *milli);
    } else {
        EXPECT_EQ(current->displayFrequencyMilli, 0u);
    }
    // Listed modes carry no exact rate: the system does not give one for them.
    const auto listed = display_.enum_display_settings(device_, 0);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->displayFrequencyMilli, 0u);
    EXPECT_FALSE(win32::active_refresh_millihertz("\\\\.\\DISPLAY99"));
}

TEST_F(WinDisplay, ChangeSwitchesAndAnUnlistedModeIsRefused) {
    pf::DevModeRequest request;
    // The fields mask says which members of the request count; a value set without its flag is not
    // part of the request.
    request.fields = pf::kDmPelsWidth | pf::kDmPelsHeight | pf::kDmDisplayFrequency;
    request.pelsWidth = 1920;
    request.pelsHeight = 1080;
    request.displayFrequency = 144;
    ASSERT_EQ(display_.change_display_settings_ex(device_, request, 0), pf::kDispChangeSuccessful);
    EXPECT_TRUE(is_current({1920, 1080, 144}));

    // The mask stays as set above and only the values change. The refused request asks for 60 Hz
    // while 144 Hz is active, so the last check also notices a refusal that let just the rate
    // through.
    request.pelsWidth = 1234;
    request.pelsHeight = 777;
    request.displayFrequency = 60;
    EXPECT_EQ(display_.change_display_settings_ex(device_, request, 0), pf::kDispChangeBadMode);
    EXPECT_TRUE(is_current({1920, 1080, 144}));
}

TEST_F(WinDisplay, ApplyModeSwitchesAndRevertRestores) {
    AppOnWine wine;
    ASSERT_TRUE(wine.setup_status()) << wine.setup_status().error();
    // The id is written in lower case on purpose of the check: enumeration reports DISPLAY1, so
    // the lookup has to ignore case for this call to succeed.
    auto applied =
        apply_display_mode(wine.app().displays(), "\\\\.\\display1", {2560, 1440, 144}, false, "Test switch");
    ASSERT_TRUE(applied) << applied.error();
    // The change is already active at this point but not final: pendingId is the handle that the
    // revert below needs, and previous describes the mode it goes back to.
    EXPECT_TRUE(applied->needsConfirmation);
    ASSERT_TRUE(applied->pendingId);
    ASSERT_TRUE(applied->previous);
    EXPECT_EQ(applied->previous->width, found_.pelsWidth);
    EXPECT_TRUE(is_current({2560, 1440, 144}));

    ASSERT_TRUE(revert_display_change(wine.app().displays(), *applied->pendingId));
    EXPECT_TRUE(is_found_mode());
}

TEST_F(WinDisplay, AnUnansweredChangeIsRolledBack) {
    AppOnWine wine;
    ASSERT_TRUE(wine.setup_status()) << wine.setup_status().error();
    std::vector<std::string> events;
    // The rollback can report its event from another thread while the test is polling the list, so
    // the subscriber and the poll at the end both take this lock.
    std::mutex eventsMutex;
    wine.app().events.subscribe([&](const std::string& name, const Json&) {
        const std::lock_guard lock(eventsMutex);
        events.push_back(name);
    });
    auto applied = apply_display_mode(wine.app().displays(), "\\\\.\\DISPLAY1", {1920, 1080, 60}, false, "Test switch");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(is_current({1920, 1080, 60}));

    // The countdown must be sleeping on the test's clock before time is moved. If the clock
    // advanced first, a countdown that began afterwards would not have its kPendingSeconds covered
    // by that step.
    ASSERT_TRUE(wine.clock().wait_for_sleepers(1));
    wine.clock().advance(std::chrono::seconds(kPendingSeconds));
    // Advancing the clock only wakes the countdown; the switch back happens in its own time, so
    // the result is polled. The event gets a separate wait because it need not arrive at the same
    // moment as the mode.
    EXPECT_TRUE(wait_until([&] { return is_found_mode(); }));
    EXPECT_TRUE(wait_until([&] {
        const std::lock_guard lock(eventsMutex);
        return std::find(events.begin(), events.end(), "display-rollback") != events.end();
    }));
}

TEST_F(WinDisplay, AnUnlistedModeGivesTheBadModeMessage) {
    AppOnWine wine;
    ASSERT_TRUE(wine.setup_status()) << wine.setup_status().error();
    auto applied = apply_display_mode(wine.app().displays(), "\\\\.\\DISPLAY1", {1234, 777, 60}, false, "Test switch");
    ASSERT_FALSE(applied);
    // The first check fixes the whole message, but builds its end with driver_reason itself. The
    // search for BADMODE makes sure that this function really names the code.
    EXPECT_EQ(applied.error(), "Failed to change the display mode: " + driver_reason(pf::kDispChangeBadMode));
    EXPECT_NE(applied.error().find("BADMODE"), std::string::npos);
    EXPECT_TRUE(is_found_mode());
}

TEST_F(WinDisplay, TheWatcherSwitchesForARunningGameAndRestoresAfterIt) {
    AppOnWine wine;
    ASSERT_TRUE(wine.setup_status()) << wine.setup_status().error();
    // The chain the watcher follows: a running program matches a binding's exeName, the binding's
    // profileId leads to the profile, and the profile holds the display and mode. Automatic
    // switching has to be enabled too. The exeName is in upper case while the process appears in
    // lower case, so the match must ignore case.
    wine.app().state().config.with([](AppConfig& c) {
        Profile profile;
        profile.id = "7f1d1d5e-0000-4000-8000-000000000001";
        profile.name = "Game mode";
        profile.displayId = "\\\\.\\DISPLAY1";
        profile.width = 1920;
        profile.height = 1080;
        profile.refresh = 144;
        c.profiles.push_back(profile);
        GameBinding binding;
        binding.id = "7f1d1d5e-0000-4000-8000-000000000002";
        binding.name = "Test game";
        binding.exeName = "ML_TEST_APP.EXE";
        binding.profileId = profile.id;
        c.bindings.push_back(binding);
        c.settings.autoSwitchEnabled = true;
    });

    win32::WinProcesses processes;
    // start_detached returns an error on failure and nothing on success, hence ASSERT_FALSE. The
    // 60000 ms sleep outlasts the test's steps, yet lets the program end by itself after a minute
    // if an assertion stops the test before the kill.
    ASSERT_FALSE(processes.start_detached(helper_path("ml_test_app.exe"), {"--sleep", "60000"}));
    auto runs = [&] {
        const auto names = processes.snapshot_process_names();
        return names && std::find(names->begin(), names->end(), "ml_test_app.exe") != names->end();
    };
    // A tick works from the processes present when it is called, so the program has to be visible
    // in a snapshot first.
    ASSERT_TRUE(wait_until(runs));

    (void)watcher_tick(wine.app().games());
    EXPECT_TRUE(is_current({1920, 1080, 144}));
    EXPECT_TRUE(wine.app().state().activeGame.copy());

    ASSERT_GE(kill_processes(L"ml_test_app.exe"), 1);
    // A killed process can stay in the snapshot for a moment. A tick during that time would still
    // find the game running and leave its mode in place.
    ASSERT_TRUE(wait_until([&] { return !runs(); }));
    (void)watcher_tick(wine.app().games());
    EXPECT_TRUE(is_found_mode());
    EXPECT_FALSE(wine.app().state().activeGame.copy());
}

}  // namespace
}  // namespace ml::wintest
