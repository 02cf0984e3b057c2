// The program over the wlroots backend: its commands on a scripted compositor's
// outputs (a switch, its revert, the countdown, a custom resolution from the monitor's
// stand-in EDID asked for as the protocol's custom mode, then deleted).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/lib.hpp"
#include "base/lang.hpp"
#include "edid/override.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/wlroots/wlr_backend.hpp"
#include "tests/support/scoped.hpp"
#include "tests/wlroots/scripted_compositor.hpp"

namespace ml {
namespace {

namespace pf = platform;
using testing::TempDir;
using testing::wlroots::ScriptedCompositor;
using testing::wlroots::ScriptedHead;
using namespace std::chrono_literals;

constexpr const char* kAppFolder = "dev.modeloom.app";

// Polls in real time, not on the fake clock. The final call after the loop catches a change that
// came during the last sleep.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// DP-1 lists 1920x1080 at both 60000 and 59940 mHz, so a test can check that a requested rate
// lands on the right one. DP-2 has a single mode and sits to the right at x 1920. Both start on
// mode 0.
std::vector<ScriptedHead> two_heads() {
    return {ScriptedHead{"DP-1",
                         "Dell",
                         "Dell Inc.",
                         "DELL U2720Q",
                         "ABC123",
                         true,
                         {{1920, 1080, 60000, true}, {1920, 1080, 59940, false}, {1280, 720, 60000, false}},
                         0,
                         0,
                         0,
                         0},
            ScriptedHead{"DP-2", "AOC", "AOC", "Q27G2", "", true, {{2560, 1440, 59951, true}}, 0, 1920, 0, 0}};
}

// Sets up the App on a simulated machine whose display, registry, process, device and file
// services are replaced by the wlroots backend and the system's own. Commands therefore reach the
// scripted compositor over a real socket, while time stays under the test's control.
class WlrootsApp : public ::testing::Test {
protected:
    void SetUp() override {
        reset_language_for_tests();
        ASSERT_TRUE(compositor.ok());
        sim::MachineOptions mo;
        mo.roamingFolder = (dir.path() / "home").string();
        mo.persistState = false;
        mo.clock = &clock;
        services = sim::demo_machine(mo);
        pf::wlroots::BackendOptions options;
        options.displayName = compositor.socket_path();
        options.stateFolder = (dir.path() / "home" / kAppFolder).string();
        options.files = files.get();
        auto opened = pf::wlroots::WlrBackend::open(options);
        ASSERT_TRUE(opened.ok()) << opened.error();
        backend = std::move(opened.value());
        processes = pf::linux_desktop::make_linux_processes();
        // The lambda keeps a raw pointer to the backend, so devices must not outlive it. The order
        // of the members below sees to that: devices is declared later and destroyed earlier.
        devices = pf::linux_desktop::make_linux_devices(
            [b = backend.get()](const std::string& id) { return b->restart_device(id); });
        // Starts as the simulated machine's platform; a service that is not assigned below still
        // comes from there.
        platform = services->platform();
        platform.display = &backend->display();
        platform.registry = &backend->registry();
        platform.processes = processes.get();
        platform.devices = devices.get();
        platform.files = files.get();
        platform.color = nullptr;
        platform.description = pf::wlroots::kWlrootsDescription;
        platform.simulated = false;
        app = std::make_unique<App>(platform);
        app->exitHandler = [](int) {};
        ASSERT_TRUE(app->setup({}, SetupOptions{true, true, false}).ok());
        eventsId = app->events.subscribe([this](const std::string& name, const Json&) {
            // The list is also read by count() on the test's thread, hence the lock.
            const std::lock_guard lock(eventsMutex);
            events.push_back(name);
        });
    }
    void TearDown() override {
        // The subscription captures this fixture, so it is dropped before the app goes. TearDown
        // also runs after a failed assertion in SetUp, when app may still be null.
        if (app) app->events.unsubscribe(eventsId);
        app.reset();
        reset_language_for_tests();
    }

    // A call whose adapter restart pauses on the fake clock: the pause is let pass.
    Result<Json> call(const std::string& name, const Json& args) {
        // The command blocks this thread, so a helper watches for the restart pause and moves the
        // clock past it. On return the jthread's destructor requests a stop and joins; the short
        // wait lets the loop see that request.
        std::jthread settle([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (clock.wait_for_sleeps_of(kRestartSettleTime, 1, 20ms)) clock.advance(kRestartSettleTime);
            }
        });
        return call_and_wait(*app, name, args);
    }
    std::size_t count(const std::string& name) {
        const std::lock_guard lock(eventsMutex);
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), name));
    }
    // Reads the state from the compositor, not from the app, so it shows what really arrived. Mode
    // index 2 of DP-1 gives 1280x720@60000, and index -1 gives custom.
    std::string shown(std::size_t head) {
        const auto heads = compositor.heads();
        const ScriptedHead& h = heads[head];
        return h.current < 0 ? "custom"
                             : std::to_string(h.modes[static_cast<std::size_t>(h.current)].width) + "x" +
                                   std::to_string(h.modes[static_cast<std::size_t>(h.current)].height) + "@" +
                                   std::to_string(h.modes[static_cast<std::size_t>(h.current)].milliHertz);
    }

    // Order matters here. The compositor's socket lies in dir, so dir comes first, and the clock
    // precedes the machine that holds its address. Destruction runs backwards, so the backend goes
    // before the compositor it is connected to.
    TempDir dir;
    ScriptedCompositor compositor{(dir.path() / "scripted-0").string(), two_heads()};
    sim::FakeClock clock;
    std::unique_ptr<pf::Files> files = pf::posix::make_files();
    std::unique_ptr<sim::SimMachine> services;
    std::unique_ptr<pf::wlroots::WlrBackend> backend;
    std::unique_ptr<pf::Processes> processes;
    std::unique_ptr<pf::GraphicsDevices> devices;
    pf::Platform platform;
    std::unique_ptr<App> app;
    std::mutex eventsMutex;
    std::vector<std::string> events;
    std::uint64_t eventsId = 0;
};

TEST_F(WlrootsApp, SwitchRevertAndTheCountdownThroughTheCommands) {
    auto listed = call("refresh_displays", Json::object());
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed.value().size(), 2u);
    EXPECT_EQ(listed.value()[0]["id"], "DP-1");

    // The id is in lower case on purpose: it must find the head that was listed as DP-1.
    auto applied = call("apply_mode", Json{{"displayId", "dp-1"}, {"width", 1280}, {"height", 720}, {"refresh", 60}});
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_TRUE(applied.value()["needsConfirmation"].get<bool>());
    EXPECT_EQ(shown(0), "1280x720@60000");
    // The command did not name DP-2, so its mode must be unchanged.
    EXPECT_EQ(shown(1), "2560x1440@59951");
    auto reverted = call("revert_display_change", Json{{"pendingId", applied.value()["pendingId"]}});
    ASSERT_TRUE(reverted.ok()) << reverted.error();
    EXPECT_EQ(shown(0), "1920x1080@60000");

    // 59 Hz is the 59.94 Hz mode; the countdown puts 60 Hz back.
    applied = call("apply_mode", Json{{"displayId", "DP-1"}, {"width", 1920}, {"height", 1080}, {"refresh", 59}});
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(shown(0), "1920x1080@59940");
    // Waits until a ten-second sleep is under way before moving the clock by the same ten seconds,
    // so that the advance is what ends the countdown.
    ASSERT_TRUE(clock.wait_for_sleeps_of(10s));
    clock.advance(10s);
    // The rollback happens outside a command, so its event is polled for. The check after it
    // expects the old mode to be back by the time the event is raised.
    EXPECT_TRUE(eventually([&] { return count("display-rollback") == 1; }));
    EXPECT_EQ(shown(0), "1920x1080@60000");
}

TEST_F(WlrootsApp, ACustomResolutionIsAskedForAsTheProtocolsCustomModeAndDeleted) {
    // DP-1 lists no 1600x900 mode, so this request can be met by a custom mode alone.
    const Json request{{"displayId", "DP-1"}, {"width", 1600}, {"height", 900}, {"refresh", 75}};
    auto created = call("create_custom_mode", request);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_TRUE(created.value()["driverRestarted"].get<bool>());
    EXPECT_TRUE(created.value()["applied"].get<bool>()) << created.value().dump();
    // The compositor keeps -1 for a custom mode, so the size and rate have to be checked in the
    // request lines below.
    EXPECT_EQ(shown(0), "custom");
    const auto asked = compositor.requests();
    ASSERT_FALSE(asked.empty());
    const bool custom = std::any_of(asked.begin(), asked.end(), [](const std::string& line) {
        // Matched by prefix, because a computed timing need not hit 75 Hz exactly. The first form
        // admits 74990 to 74999 mHz, the second 75000 to 75009.
        return line.rfind("DP-1 custom 1600x900@7499", 0) == 0 || line.rfind("DP-1 custom 1600x900@7500", 0) == 0;
    });
    EXPECT_TRUE(custom);
    auto listed = call("refresh_displays", Json::object());
    ASSERT_TRUE(listed.ok());
    const Json& d = listed.value()[0];
    EXPECT_EQ(d["customCount"], 1);
    // Creating the mode also applied it, so the pending id sits in the nested apply result.
    // Reverting puts the listed mode back first, so the custom one is no longer shown when it is
    // deleted.
    ASSERT_TRUE(call("revert_display_change", Json{{"pendingId", created.value()["apply"]["pendingId"]}}).ok());
    EXPECT_EQ(shown(0), "1920x1080@60000");

    auto deleted = call("delete_custom_mode", Json{{"modeId", created.value()["mode"]["id"]}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    listed = call("refresh_displays", Json::object());
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed.value()[0]["customCount"], 0);
    // None of the scripted modes is 1600 wide, so a match here could only be a leftover of the
    // deleted one.
    for (const Json& m : listed.value()[0]["modes"]) EXPECT_NE(m["width"], 1600);
}

}  // namespace
}  // namespace ml
