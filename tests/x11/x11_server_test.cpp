// The X backend against a real X server: Xorg with the dummy driver, started for
// each test and ended by its PID; xrandr is the independent view of the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/lib.hpp"
#include "base/lang.hpp"
#include "display/displays.hpp"
#include "edid/override.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/x11/display_state.hpp"
#include "platform/x11/x11_backend.hpp"
#include "tests/fixtures/edid/edid_fixtures.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scoped.hpp"
#include "tests/x11/xorg_server.hpp"

namespace ml {
namespace {

namespace pf = platform;
namespace fx = testing::edid;
using testing::TempDir;
using testing::x11::listed_modes;
using testing::x11::screen_size;
using testing::x11::set_edid;
using testing::x11::shown_mode;
using testing::x11::XorgServer;
using testing::x11::xrandr;
using namespace std::chrono_literals;

// X11App, open_backend and state_file all join this name to the same home folder, so what a
// backend writes through one of them is what a test reads back through another.
constexpr const char* kAppFolder = "dev.modeloom.app";
// The length of sleep that X11App::call looks for on the fake clock. It has to equal the pause the
// adapter restart makes, or the restart would go on waiting for time that is not let pass.
constexpr std::chrono::milliseconds kRestartPause = kRestartSettleTime;

// Waits until `done` holds (true) or `timeout` passes (false).
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 10s) {
    // Real time, not the fake clock: the things waited for are child processes, an X server and
    // threads, and these run at their own speed.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so a condition that came true during the final 20 ms sleep
    // still counts.
    return done();
}

// An output without a mode gives "(nothing)", so a test can compare names directly and a failure
// prints something readable, with no empty optional to dereference.
std::string shown_name(const std::string& display, const std::string& output) {
    const auto shown = shown_mode(display, output);
    return shown ? shown->name : std::string("(nothing)");
}

// The application on the real X display: the backend's displays, registry and
// processes, the demo machine's desktop services, a fake clock.
class X11App {
public:
    // Builds the demo machine first, then the X backend, then the platform table that mixes the
    // two, and the App last, because it is constructed from that table. If the backend does not
    // open, the failure is recorded and app stays null, which is why tests assert x.app before
    // they use it.
    X11App(const std::string& display, const std::filesystem::path& home) {
        reset_language_for_tests();
        sim::MachineOptions mo;
        mo.roamingFolder = home.string();
        mo.persistState = false;
        // The demo machine gets the clock that the tests advance by hand, so the countdown and the
        // restart pause pass without real waiting.
        mo.clock = &clock;
        services = sim::demo_machine(mo);
        pf::x11::BackendOptions options;
        options.displayName = display;
        options.stateFolder = (home / kAppFolder).string();
        options.files = files.get();
        auto opened = pf::x11::X11Backend::open(options);
        // A constructor cannot use the fatal ASSERT macros, since they return a value-less result
        // from a function; the failure is added and the constructor left by hand.
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return;
        }
        backend = std::move(opened.value());
        processes = pf::linux_desktop::make_linux_processes();
        // The lambda keeps a bare pointer to the backend. It stays good because backend is
        // declared before devices and therefore outlives it; replacing backend later would also
        // mean making devices anew.
        devices = pf::linux_desktop::make_linux_devices(
            [b = backend.get()](const std::string& id) { return b->restart_device(id); });
        // Starts from the demo machine's table and then replaces single entries. What is not
        // replaced below, such as the desktop services, still belongs to services, which must
        // therefore outlive the App.
        platform = services->platform();
        platform.display = &backend->display();
        platform.registry = &backend->registry();
        platform.processes = processes.get();
        platform.devices = devices.get();
        platform.files = files.get();
        platform.description = pf::x11::kX11Description;
        platform.simulated = false;
        app = std::make_unique<App>(platform);
        // An empty handler, so a request to exit does not reach beyond the App into the test
        // process.
        app->exitHandler = [](int) {};
        if (auto status = app->setup({}, SetupOptions{true, true, false}); !status) ADD_FAILURE() << status.error();
        // Subscribed after setup, so count() sees only what happens from here on and a test can
        // expect exact numbers such as one "display-reverted".
        eventsId = app->events.subscribe([this](const std::string& name, const Json& payload) {
            // Shares its lock with count(), so a test can poll the count while an event arrives
            // from another thread.
            const std::lock_guard lock(eventsMutex);
            events.emplace_back(name, payload);
        });
    }
    ~X11App() {
        // The order matters: the handler captures this and writes to events under eventsMutex.
        // Both are declared after app, so plain member destruction would remove them while the App
        // still lived. Hence the handler goes first and the App is ended here, before any member.
        // The null check covers a backend that did not open.
        if (app) app->events.unsubscribe(eventsId);
        app.reset();
        reset_language_for_tests();
    }
    X11App(const X11App&) = delete;
    X11App& operator=(const X11App&) = delete;

    // A call whose adapter restart pauses on the fake clock: the pause is let pass.
    Result<Json> call(const std::string& name, const Json& args) {
        // Runs beside the call for as long as it lasts. The result is built before settle is
        // destroyed, and the jthread's destructor then asks it to stop and joins it. A call
        // without a restart just leaves the loop polling.
        std::jthread settle([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // The clock moves only once a sleep of this length is waiting, so calls that do
                // not restart the adapter leave the confirmation countdown untouched. The 20 ms
                // bound lets the loop notice a stop request.
                if (clock.wait_for_sleeps_of(kRestartPause, 1, 20ms)) clock.advance(kRestartPause);
            }
        });
        return call_and_wait(*app, name, args);
    }
    std::size_t count(const std::string& name) {
        const std::lock_guard lock(eventsMutex);
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; }));
    }

    // Declared first and so destroyed last, because services holds a pointer to it. The members
    // below follow the same rule: what lends a pointer comes before what uses it.
    sim::FakeClock clock;
    std::unique_ptr<pf::Files> files = pf::posix::make_files();
    std::unique_ptr<sim::SimMachine> services;
    std::unique_ptr<pf::x11::X11Backend> backend;
    std::unique_ptr<pf::Processes> processes;
    std::unique_ptr<pf::GraphicsDevices> devices;
    pf::Platform platform;
    std::unique_ptr<App> app;
    std::mutex eventsMutex;
    std::vector<std::pair<std::string, Json>> events;
    std::uint64_t eventsId = 0;
};

// Gives a test its own temporary folder and its own server. The folder stays when start_server is
// called again, which is how tests imitate a new session that finds the state of the earlier one.
class X11Server : public ::testing::Test {
protected:
    // Without an X server to start, the test is skipped with the reason; with
    // MODELOOM_X11_REQUIRED set, to any value, the same reason is a failure, so a machine meant to
    // run these tests cannot pass by skipping them. Both macros return, so start_server is not
    // reached.
    void SetUp() override {
        if (auto why = XorgServer::missing()) {
            if (std::getenv("MODELOOM_X11_REQUIRED") != nullptr) FAIL() << *why;
            GTEST_SKIP() << *why;
        }
        start_server();
    }

    void start_server() {
        // The old server is ended before the new one is made; with the assignment alone the new
        // one would start while the old one still ran.
        server.reset();
        // The counter gives a server its own folder, xorg1, then xorg2, so a restart does not mix
        // its files with those of the server before it.
        server = std::make_unique<XorgServer>(dir.path() / ("xorg" + std::to_string(++starts)));
        ASSERT_TRUE(server->ok()) << server->log();
    }
    [[nodiscard]] const std::string& display() const { return server->display(); }
    [[nodiscard]] std::filesystem::path home() const { return dir.path() / "home"; }
    [[nodiscard]] std::filesystem::path state_file() const {
        return home() / kAppFolder / pf::x11::kDisplayStateFileName;
    }

    // Opens the backend without an App, for tests that speak to the seam directly or look at what
    // opening alone does. It uses the same state folder as X11App, so either can continue from the
    // other's state. The files object is only lent and stays with the fixture.
    Result<std::unique_ptr<pf::x11::X11Backend>> open_backend() {
        pf::x11::BackendOptions options;
        options.displayName = display();
        options.stateFolder = (home() / kAppFolder).string();
        options.files = files.get();
        return pf::x11::X11Backend::open(options);
    }

    // A second output beside the first.
    void enable(const std::string& output, const std::string& mode = "1280x720_60.00") {
        // An output can only be set to a mode on its own list, so the mode is added to the output
        // before the switch asks for it.
        ASSERT_EQ(xrandr(display(), "--addmode " + output + " " + mode).status, 0);
        const auto run = xrandr(display(), "--output " + output + " --mode " + mode + " --right-of DUMMY0");
        ASSERT_EQ(run.status, 0) << run.out;
    }

    // The folder is declared first and the server last: destruction runs in reverse, so the server
    // has ended before the folder holding its files is removed.
    TempDir dir;
    int starts = 0;
    std::unique_ptr<pf::Files> files = pf::posix::make_files();
    std::unique_ptr<XorgServer> server;
};

// Compares the whole-hertz rate only, so two modes of one size at 59.94 and 59.96 Hz both answer
// to 59. Tests that must tell them apart use the rate in millihertz.
bool offers(const DisplayInfo& d, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
    return std::any_of(d.modes.begin(), d.modes.end(),
                       [&](const ModeInfo& m) { return m.width == w && m.height == h && m.refresh == r; });
}

// One monitor without a serial and one with it, to show both ways an id is completed: by the port,
// which ties it to the output, or by the serial, which lets it follow the monitor.
TEST_F(X11Server, OutputsAreDisplaysAndTheirEdidNamesTheMonitor) {
    ASSERT_TRUE(set_edid(display(), "DUMMY0", fx::gaming_1440p144()));
    enable("DUMMY1");
    ASSERT_TRUE(set_edid(display(), "DUMMY1", fx::full_slots_1080p()));
    auto backend = open_backend();
    ASSERT_TRUE(backend.ok()) << backend.error();

    const auto list = enumerate_displays(backend.value()->display());
    ASSERT_EQ(list.size(), 2u);  // the other fourteen outputs drive nothing
    EXPECT_EQ(list[0].id, "DUMMY0");
    EXPECT_TRUE(list[0].isPrimary);
    EXPECT_EQ(list[0].name, "ML GAMER27");
    EXPECT_EQ(list[0].monitorId, "MONITOR\\MLG2710\\port-DUMMY0");  // no serial: the port stands in
    EXPECT_EQ(list[0].adapterDeviceId, "RANDR\\SCREEN0");
    EXPECT_EQ(list[0].width, 1920u);
    EXPECT_EQ(list[0].height, 1080u);
    EXPECT_EQ(list[0].refresh, 60u);
    EXPECT_TRUE(offers(list[0], 1920, 1080, 60));
    EXPECT_TRUE(offers(list[0], 1920, 1080, 59));  // 59.94 Hz and the CVT 59.96 Hz
    EXPECT_TRUE(offers(list[0], 1280, 720, 60));
    EXPECT_EQ(list[1].id, "DUMMY1");
    EXPECT_FALSE(list[1].isPrimary);
    EXPECT_EQ(list[1].name, "ML FULL24");
    EXPECT_EQ(list[1].monitorId, "MONITOR\\MLF0C30\\ML0001234");
    EXPECT_EQ(list[1].width, 1280u);

    // The seam keeps each mode's exact rate: 60 Hz and 59.94 Hz stay apart.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rates;
    pf::DisplaySettings& seam = backend.value()->display();
    // Walks the mode list by index until the seam returns nothing, which marks its end.
    for (std::uint32_t i = 0;; ++i) {
        const auto mode = seam.enum_display_settings("DUMMY0", i);
        if (!mode) break;
        if (mode->pelsWidth == 1920 && mode->pelsHeight == 1080) {
            // Keeps the exact and the whole rate together. 59'939 goes with 59, not 60, yet the
            // custom mode tests find a 74.999 Hz mode under 75, so the whole rate is neither plain
            // rounding nor plain truncation.
            rates.emplace_back(mode->displayFrequencyMilli, mode->displayFrequency);
        }
    }
    EXPECT_NE(std::find(rates.begin(), rates.end(), std::make_pair(60'000u, 60u)), rates.end());
    EXPECT_NE(std::find(rates.begin(), rates.end(), std::make_pair(59'939u, 59u)), rates.end());
    // This special index asks for the mode in force instead of an entry of the list.
    const auto current = seam.enum_display_settings("DUMMY0", pf::kEnumCurrentSettings);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->displayFrequencyMilli, 60'000u);
    // The listing carries them: three rows of 1920×1080 (60, 59.96 and 59.94 Hz), the
    // 60 Hz one current.
    std::vector<std::pair<std::uint32_t, bool>> listed;
    for (const ModeInfo& m : list[0].modes) {
        // The exact rate is optional in a listing, so it is checked before it is read.
        if (m.width == 1920 && m.height == 1080 && m.refreshMilli) listed.emplace_back(*m.refreshMilli, m.isCurrent);
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), std::make_pair(60'000u, true)), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), std::make_pair(59'939u, false)), listed.end());
    EXPECT_EQ(to_json(list[0].modes[0]).contains("refreshMilli"), true);

    // The monitor with a serial keeps its id on another port; between starts a
    // second monitor comes and goes.
    ASSERT_EQ(xrandr(display(), "--output DUMMY1 --off").status, 0);
    // Uses the monitor image that was on DUMMY1, serial included, on another output. The backend
    // is not opened again, so the listing below must come from the server's present state.
    enable("DUMMY2");
    ASSERT_TRUE(set_edid(display(), "DUMMY2", fx::full_slots_1080p()));
    auto moved = enumerate_displays(backend.value()->display());
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1].id, "DUMMY2");
    EXPECT_EQ(moved[1].monitorId, "MONITOR\\MLF0C30\\ML0001234");
    ASSERT_EQ(xrandr(display(), "--output DUMMY2 --off").status, 0);
    EXPECT_EQ(enumerate_displays(backend.value()->display()).size(), 1u);
}

// Follows a switch through the commands and checks each result with xrandr. The steps build on one
// another: the last one expects the 59.94 Hz mode that the direct seam call before it has set.
TEST_F(X11Server, SwitchAndRevertThroughTheCommands) {
    X11App x(display(), home());
    ASSERT_TRUE(x.app);
    const std::string before = screen_size(display());
    EXPECT_EQ(before, "1920 x 1080");

    // The id is given in lower case on purpose; the answer below names the output as the server
    // does.
    auto applied =
        x.call("apply_mode", Json{{"displayId", "dummy0"}, {"width", 1280}, {"height", 720}, {"refresh", 60}});
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_TRUE(applied.value()["needsConfirmation"].get<bool>());
    EXPECT_EQ(applied.value()["mode"]["displayId"], "DUMMY0");
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1280x720_60.00");
    EXPECT_EQ(screen_size(display()), "1280 x 720");  // the screen follows the output

    // The pendingId from the answer to apply_mode names the change to take back; the countdown has
    // not run, so this is counted as a revert and not as a rollback.
    auto reverted = x.call("revert_display_change", Json{{"pendingId", applied.value()["pendingId"]}});
    ASSERT_TRUE(reverted.ok()) << reverted.error();
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1920x1080_60.00");
    EXPECT_EQ(screen_size(display()), before);
    EXPECT_EQ(x.count("display-reverted"), 1u);

    // 59 Hz is another mode than 60 Hz; the seam's exact rate picks 59.94 Hz itself.
    auto fifty =
        x.call("apply_mode", Json{{"displayId", "DUMMY0"}, {"width", 1920}, {"height", 1080}, {"refresh", 59}});
    ASSERT_TRUE(fifty.ok()) << fifty.error();
    const auto shown = shown_mode(display(), "DUMMY0");
    ASSERT_TRUE(shown.has_value());
    // Only "59." is checked, because 59.94 and 59.96 Hz both match a request for 59 and either may
    // be chosen.
    EXPECT_EQ(shown->rate.substr(0, 3), "59.");
    (void)x.call("revert_display_change", Json{{"pendingId", fifty.value()["pendingId"]}});
    // The same whole rate, now with 59'939 millihertz beside it, which leaves one match. The
    // request goes straight to the seam, so no confirmation is pending afterwards.
    pf::DevModeRequest exact{pf::kDmPelsWidth | pf::kDmPelsHeight | pf::kDmDisplayFrequency, 1920, 1080, 59, 59'939};
    EXPECT_EQ(x.platform.display->change_display_settings_ex("DUMMY0", exact, 0), pf::kDispChangeSuccessful);
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1920x1080_59.94");

    // What the output does not offer is the driver's refusal, and nothing changes.
    auto refused =
        x.call("apply_mode", Json{{"displayId", "DUMMY0"}, {"width", 1366}, {"height", 700}, {"refresh", 60}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Failed to change the display mode: the driver rejected the mode (BADMODE) (-2)");
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1920x1080_59.94");
}

TEST_F(X11Server, TheCountdownPutsThePreviousModeBack) {
    X11App x(display(), home());
    ASSERT_TRUE(x.app);
    auto applied =
        x.call("apply_mode", Json{{"displayId", "DUMMY0"}, {"width", 1280}, {"height", 720}, {"refresh", 60}});
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1280x720_60.00");
    // Time may be advanced only when the countdown is already asleep; advanced earlier, the 10
    // seconds would be gone before its sleep began.
    ASSERT_TRUE(x.clock.wait_for_sleeps_of(10s));
    x.clock.advance(10s);
    // The rollback happens outside this thread once the clock has moved, so the event is polled
    // for. The mode is checked only after it has arrived.
    EXPECT_TRUE(eventually([&] { return x.count("display-rollback") == 1; }));
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1920x1080_60.00");
    EXPECT_EQ(screen_size(display()), "1920 x 1080");
}

// Shows that kCdsUpdateRegistry decides what is stored and that opening a backend puts it in
// force. The first backend lives in a block of its own so that it is gone before its server is
// ended.
TEST_F(X11Server, AKeptModeIsMadeAgainAtTheNextStart) {
    {
        auto backend = open_backend();
        ASSERT_TRUE(backend.ok()) << backend.error();
        pf::DevModeRequest exact{pf::kDmPelsWidth | pf::kDmPelsHeight | pf::kDmDisplayFrequency, 1920, 1080, 59,
                                 59'939};
        EXPECT_EQ(backend.value()->display().change_display_settings_ex("DUMMY0", exact, pf::kCdsUpdateRegistry),
                  pf::kDispChangeSuccessful);
        // A change without the flag is not kept.
        pf::DevModeRequest dynamic{pf::kDmPelsWidth | pf::kDmPelsHeight, 1280, 720, 0, 0};
        // This leaves 1280x720 on the screen as the last mode set, so finding 59939 in the file
        // proves that the flag counted and not the order of the changes.
        EXPECT_EQ(backend.value()->display().change_display_settings_ex("DUMMY0", dynamic, 0),
                  pf::kDispChangeSuccessful);
    }
    const std::string kept = testing::read_text(state_file());
    EXPECT_NE(kept.find("\"refreshMilli\": 59939"), std::string::npos) << kept;

    // A new session of the server starts in its own mode; the next start makes the kept one.
    start_server();
    // Taken before the backend opens, so the change to 59.94 Hz seen afterwards can only come from
    // opening it.
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1920x1080_60.00");
    auto backend = open_backend();
    ASSERT_TRUE(backend.ok()) << backend.error();
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1920x1080_59.94");
    // An empty list means that the stored mode was set again without a remark; a refused one
    // leaves a note, as the test with the limits shows.
    EXPECT_TRUE(backend.value()->take_notes().empty());
}

// One life of the custom modes: create, list, create a second, delete the first, reset. xrandr's
// list shows what the server really offers, and the state file shows what would come back at the
// next start.
TEST_F(X11Server, CustomModesAreOfferedAppliedDeletedAndReset) {
    ASSERT_TRUE(set_edid(display(), "DUMMY0", fx::gaming_1440p144()));
    X11App x(display(), home());
    ASSERT_TRUE(x.app);
    const Json request{{"displayId", "DUMMY0"}, {"width", 1600}, {"height", 900}, {"refresh", 75}};

    auto created = x.call("create_custom_mode", request);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_TRUE(created.value()["driverRestarted"].get<bool>());
    EXPECT_TRUE(created.value()["applied"].get<bool>());
    EXPECT_TRUE(created.value()["warning"].is_null()) << created.value().dump();
    // 75 Hz was asked for and 74.999 Hz is what the timing gives. The name carries the exact rate,
    // while the listing below still shows 75.
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "modeloom-1600x900@74.999");
    auto listed = x.call("refresh_displays", Json::object());
    ASSERT_TRUE(listed.ok());
    const Json& d = listed.value()[0];
    EXPECT_EQ(d["customCount"], 1);
    // Starts as false, so a listing without the mode fails in the same way as one that shows it
    // unmarked.
    bool marked = false;
    for (const Json& m : d["modes"]) {
        if (m["width"] == 1600 && m["height"] == 900 && m["refresh"] == 75) marked = m["isCustom"].get<bool>();
    }
    EXPECT_TRUE(marked);
    // Creating the mode also switched to it, so a change waits for confirmation; its id sits under
    // "apply". It is taken back here so that the next step starts from the server's own mode.
    ASSERT_TRUE(x.call("revert_display_change", Json{{"pendingId", created.value()["apply"]["pendingId"]}}).ok());
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1920x1080_60.00");

    // The override is the monitor's EDID and the new timing, in the registry's block form.
    const std::string state = testing::read_text(state_file());
    // Four backslashes in the source are two in the file, which is JSON's way of writing the
    // single one in the id.
    EXPECT_NE(state.find("MONITOR\\\\MLG2710\\\\port-DUMMY0"), std::string::npos) << state;
    EXPECT_NE(state.find("\"1\": {"), std::string::npos);  // two blocks

    // A second one; deleting the first takes its mode back, the second stays.
    auto second = x.call("create_custom_mode",
                         Json{{"displayId", "DUMMY0"}, {"width", 1280}, {"height", 1024}, {"refresh", 100}});
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(x.call("revert_display_change", Json{{"pendingId", second.value()["apply"]["pendingId"]}}).ok());
    auto deleted = x.call("delete_custom_mode", Json{{"modeId", created.value()["mode"]["id"]}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_TRUE(deleted.value()["driverRestarted"].get<bool>());
    auto names = listed_modes(display(), "DUMMY0");
    EXPECT_EQ(std::count(names.begin(), names.end(), "modeloom-1600x900@74.999"), 0);
    // Matched by its beginning, because the exact rate after the "@" depends on the computed
    // timing.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("modeloom-1280x1024@", 0) == 0; }),
              1);

    // A reset leaves the monitor's own modes only.
    auto reset = x.call("reset_display_edid", Json{{"displayId", "DUMMY0"}});
    ASSERT_TRUE(reset.ok()) << reset.error();
    names = listed_modes(display(), "DUMMY0");
    EXPECT_EQ(
        std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("modeloom-", 0) == 0; }),
        0);
    // The monitor's id is gone from the file, so the reset removes the entry itself and no
    // override is left for the next start to offer.
    EXPECT_EQ(testing::read_text(state_file()).find("MLG2710"), std::string::npos);
}

TEST_F(X11Server, CustomModesComeBackAfterTheServerAndTheProgramStartAgain) {
    ASSERT_TRUE(set_edid(display(), "DUMMY0", fx::gaming_1440p144()));
    {
        X11App x(display(), home());
        ASSERT_TRUE(x.app);
        auto created = x.call("create_custom_mode",
                              Json{{"displayId", "DUMMY0"}, {"width", 1600}, {"height", 900}, {"refresh", 75}});
        ASSERT_TRUE(created.ok()) << created.error();
        ASSERT_TRUE(x.call("revert_display_change", Json{{"pendingId", created.value()["apply"]["pendingId"]}}).ok());
    }
    start_server();
    // The new server does not know the monitor. Overrides are stored under an id derived from its
    // EDID, so the image has to be back before the program starts or the stored entry would not
    // match.
    ASSERT_TRUE(set_edid(display(), "DUMMY0", fx::gaming_1440p144()));
    auto names = listed_modes(display(), "DUMMY0");
    // The control: the fresh server lacks the mode, so its presence below is the work of the
    // program's start.
    EXPECT_EQ(std::count(names.begin(), names.end(), "modeloom-1600x900@74.999"), 0);

    X11App again(display(), home());
    ASSERT_TRUE(again.app);
    names = listed_modes(display(), "DUMMY0");
    // Exactly one: the start adds the mode and does not add it twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), "modeloom-1600x900@74.999"), 1);
    auto listed = again.call("refresh_displays", Json::object());
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed.value()[0]["customCount"], 1);
    auto applied =
        again.call("apply_mode", Json{{"displayId", "DUMMY0"}, {"width", 1600}, {"height", 900}, {"refresh", 75}});
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "modeloom-1600x900@74.999");
}

// A display state written by someone else: a stored mode and an override's timing
// outside the limits of a switch and of a custom mode are left alone at the start,
// and the start says so.
TEST_F(X11Server, AStoredModeAndOverrideTimingOutsideTheLimitsAreLeftAlone) {
    ASSERT_TRUE(set_edid(display(), "DUMMY0", fx::gaming_1440p144()));
    // The monitor's own image with a 16x16 timing at 2.27 MHz in its first slot.
    fx::Bytes image = fx::gaming_1440p144();
    // Offset 54 is the first detailed timing of an EDID. The clock counts in 10 kHz, so 65535 is
    // 655.35 MHz; the totals are 16+0+1+0 = 17 each way, and 655,350,000 / (17 x 17) gives about
    // 2,267,647 Hz.
    fx::put(image, 54, fx::dtd(fx::DtdParams{65535, 16, 0, 1, 0, 16, 0, 1, 0, 0, 0, 0x1E}));
    // The changed bytes upset the block's checksum. It is set right again so that the timing is
    // what gets refused and not the image as a whole.
    fx::fix_checksums(image);
    pf::x11::DisplayStateData tampered;
    // The rate of that timing in millihertz. It is above the largest signed 32-bit number but fits
    // an unsigned one, hence the U.
    tampered.modes["DUMMY0"] = pf::x11::StoredMode{16, 16, 2'267'647'059U};
    // Cuts the image into the registry's form: blocks of 128 bytes under the keys "0", "1" and so
    // on.
    for (std::size_t block = 0; block * 128 < image.size(); ++block) {
        const auto from = image.begin() + static_cast<std::ptrdiff_t>(block * 128);
        tampered.overrides["MONITOR\\MLG2710\\port-DUMMY0"][std::to_string(block)] =
            pf::RegValue{pf::kRegBinary, std::vector<std::uint8_t>(from, from + 128)};
    }
    // Written with the program's own formatter and before the backend opens, so the file itself
    // reads well and only the values in it are out of range.
    testing::write_text(state_file(), pf::x11::display_state_text(tampered));

    auto backend = open_backend();
    ASSERT_TRUE(backend.ok()) << backend.error();
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1920x1080_60.00");
    for (const std::string& name : listed_modes(display(), "DUMMY0")) {
        EXPECT_EQ(name.find("16x16"), std::string::npos) << name;
    }
    const std::vector<std::string> notes = backend.value()->take_notes();
    std::string told;
    for (const std::string& note : notes) told += note + "\n";
    // Fatal, because the lines below index the list. The stored mode's note comes first and the
    // override's second.
    ASSERT_EQ(notes.size(), 2U) << told;
    EXPECT_EQ(notes[0].rfind("The stored mode of DUMMY0 is not set again: the mode 16x16", 0), 0U) << notes[0];
    EXPECT_EQ(notes[1].rfind("The override of MONITOR\\MLG2710\\port-DUMMY0 on DUMMY0 is not offered in part: the "
                             "timing 16x16",
                             0),
              0U)
        << notes[1];
    // The other timings of the override are offered as they were.
    EXPECT_EQ(backend.value()->restart_device("RANDR\\SCREEN0").standardOutput,
              "the modes of the overrides are offered, except:\n" + notes[1]);
}

TEST_F(X11Server, MonitorsThatCannotTakeACustomModeSaySo) {
    std::vector<std::uint8_t> noHeader = fx::office_1080p60();
    // An EDID begins with 00 FF FF FF FF FF FF 00; a zero in the second byte breaks that signature
    // and leaves the length right.
    noHeader[1] = 0x00;
    std::vector<std::uint8_t> shortImage = fx::office_1080p60();
    // The header stays whole and only the length falls short, 100 of the 128 bytes a base block
    // needs, so this reaches a different refusal from the case above.
    shortImage.resize(100);
    struct Case {
        std::vector<std::uint8_t> edid;
        std::string says;
    };
    const Case cases[] = {
        {{}, "Windows does not report the monitor PnP-ID. A custom EDID is unavailable for this display."},
        {noHeader, "Invalid EDID signature"},
        {shortImage, "EDID is shorter than 128 bytes"},
    };
    for (const Case& c : cases) {
        // The cases share one server, so the property is replaced before a new App starts and
        // reads it.
        ASSERT_TRUE(set_edid(display(), "DUMMY0", c.edid));
        X11App x(display(), home());
        ASSERT_TRUE(x.app);
        auto created = x.call("create_custom_mode",
                              Json{{"displayId", "DUMMY0"}, {"width", 1600}, {"height", 900}, {"refresh", 75}});
        ASSERT_FALSE(created.ok()) << c.says;
        EXPECT_EQ(created.error(), c.says);
        auto listed = x.call("refresh_displays", Json::object());
        ASSERT_TRUE(listed.ok());
        // A refusal must leave nothing behind: no custom mode is counted and the screen keeps its
        // mode.
        EXPECT_EQ(listed.value()[0]["customCount"], 0);
        EXPECT_EQ(shown_name(display(), "DUMMY0"), "1920x1080_60.00");
    }
}

// Runs the built tool as a separate process on the real clock, so the countdown takes its full
// time. The XDG folders and HOME point into the test's folder, which keeps the user's own settings
// out of it.
TEST_F(X11Server, TheCommandLineToolHoldsARealSwitchAndPutsItBack) {
    testing::Child ctl(
        {MODELOOM_CTL, "call", "apply_mode", R"({"displayId":"DUMMY0","width":1280,"height":720,"refresh":60})"},
        {"DISPLAY=" + display(), "MODELOOM_MACHINE=", "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=x11",
         "XDG_CONFIG_HOME=" + home().string(), "HOME=" + home().string(), "XDG_RUNTIME_DIR=" + home().string()},
        dir.path() / "ctl.out", dir.path() / "ctl.err");
    // The switch is watched from outside while the tool is still holding it; waiting for the tool
    // to exit first would show only the mode put back.
    ASSERT_TRUE(eventually([&] { return shown_name(display(), "DUMMY0") == "1280x720_60.00"; }, 20s)) << ctl.err();
    const auto status = ctl.wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3) << ctl.err();  // nobody kept it: reverted after the countdown
    EXPECT_NE(ctl.out().find("\"needsConfirmation\": true"), std::string::npos) << ctl.out();
    EXPECT_EQ(shown_name(display(), "DUMMY0"), "1920x1080_60.00");
}

TEST_F(X11Server, TheProgramSaysWhenItRunsOnTheRealDisplay) {
    testing::Child ctl(
        {MODELOOM_CTL, "call", "get_state"},
        {"DISPLAY=" + display(), "MODELOOM_MACHINE=", "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=x11",
         "XDG_CONFIG_HOME=" + home().string(), "HOME=" + home().string(), "XDG_RUNTIME_DIR=" + home().string()},
        dir.path() / "state.out", dir.path() / "state.err");
    ASSERT_EQ(ctl.wait_for(30s), 0) << ctl.err();
    // The whole of standard output is parsed, so the tool may print nothing but the JSON there;
    // its messages belong on standard error.
    const Json state = Json::parse(ctl.out());
    EXPECT_EQ(state["platform"], "Linux — X11 (RandR)");
    EXPECT_FALSE(state["simulated"].get<bool>());
    EXPECT_EQ(state["displays"][0]["id"], "DUMMY0");
}

// An X server without RandR: the program runs on the demo machine and says why.
TEST(X11WithoutRandr, TheDemoMachineAndTheReason) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    TempDir dir;
    // Xvfb picks a free display number and writes it to descriptor 3, which the shell has pointed
    // at a file. With exec the server takes the shell's place, so the signal at the end reaches
    // Xvfb itself.
    testing::Child xvfb({"/bin/sh", "-c",
                         "exec /usr/bin/Xvfb -displayfd 3 -extension RANDR -nolisten tcp 3>'" +
                             (dir.path() / "display").string() + "'"},
                        {}, dir.path() / "xvfb.out", dir.path() / "xvfb.err");
    // The newline ends the number. Waiting for it avoids reading an empty file or half a number.
    ASSERT_TRUE(eventually([&] {
        const std::string t = testing::read_text(dir.path() / "display");
        return !t.empty() && t.back() == '\n';
    }));
    std::string number = testing::read_text(dir.path() / "display");
    // Drops the newline: "7\n" becomes "7" and DISPLAY becomes ":7".
    number.pop_back();
    const std::string home = (dir.path() / "home").string();
    testing::Child ctl({MODELOOM_CTL, "call", "get_state"},
                       {"DISPLAY=:" + number, "MODELOOM_MACHINE=", "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=x11",
                        "XDG_CONFIG_HOME=" + home, "HOME=" + home, "XDG_RUNTIME_DIR=" + home},
                       dir.path() / "ctl.out", dir.path() / "ctl.err");
    // The missing extension is not an error for the command: it exits with 0, tells the reason on
    // standard error and answers from the demo machine.
    ASSERT_EQ(ctl.wait_for(30s), 0) << ctl.err();
    EXPECT_NE(ctl.err().find("modeloomctl: Linux — simulated Windows machine (built-in demo)"), std::string::npos)
        << ctl.err();
    EXPECT_NE(
        ctl.err().find("Modeloom: no real display backend: the X server at \":" + number + "\" has no RandR extension"),
        std::string::npos)
        << ctl.err();
    const Json state = Json::parse(ctl.out());
    EXPECT_TRUE(state["simulated"].get<bool>());
    // Ends the server before the temporary folder with its output files is removed.
    xvfb.signal(SIGTERM);
    (void)xvfb.wait_for(5s);
}

}  // namespace
}  // namespace ml
