// The GNOME backend against a real headless GNOME compositor (mutter with two
// virtual monitors: 2560x1440 at 144 Hz and 1920x1080 at 60 Hz) on a private session
// bus, both started once for these tests and ended by their PIDs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/lib.hpp"
#include "base/lang.hpp"
#include "display/displays.hpp"
#include "platform/display_settings.hpp"
#include "platform/gnome/gnome_backend.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "tests/gnome/gnome_session.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scoped.hpp"

namespace ml {
namespace {

namespace pf = platform;
namespace gn = platform::gnome;
using testing::TempDir;
using namespace std::chrono_literals;

// The bus and the compositor are static and shared by the tests of this suite, so what one test
// changes in the compositor the next one sees. The tests therefore ask only for modes already
// shown or for ones that are refused. Where a program is missing the pointers stay null, and SetUp
// ends the test before its body can use them.
class GnomeCompositor : public ::testing::Test {
protected:
    // Fails nothing itself: an early return leaves `compositor` null, and SetUp reports the reason
    // for each test. The compositor is given the bus's address, so the bus must be up first.
    static void SetUpTestSuite() {
        if (testing::gnome::missing()) return;
        dir = std::make_unique<TempDir>();
        bus = std::make_unique<testing::gnome::SessionBus>(dir->path() / "bus");
        if (!bus->ok()) return;
        compositor = std::make_unique<testing::gnome::Compositor>(
            dir->path() / "mutter", bus->address(), std::vector<std::string>{"2560x1440@144", "1920x1080@60"});
    }
    // The reverse of the start: the compositor is stopped while its bus still runs, and the folder
    // goes last because both processes keep their sockets and output in it. Resetting a null
    // pointer does nothing, so a suite that started nothing passes through as well.
    static void TearDownTestSuite() {
        compositor.reset();
        bus.reset();
        dir.reset();
    }

    void SetUp() override {
        // The language is shared by the whole process and some tests switch it to Russian, while
        // the expected messages are mostly English.
        reset_language_for_tests();
        if (auto why = testing::gnome::missing()) {
            // A missing program normally skips the test. With this variable set, even to an empty
            // value, it fails instead, so a run meant to cover GNOME cannot pass by skipping.
            if (std::getenv("MODELOOM_GNOME_REQUIRED") != nullptr) FAIL() << *why;
            GTEST_SKIP() << *why;
        }
        // This check has to come before the next: once the bus is ok, SetUpTestSuite has gone on
        // to create the compositor, so its log can be read for the failure message.
        ASSERT_TRUE(bus && bus->ok()) << (bus ? bus->log() : "");
        ASSERT_TRUE(compositor && compositor->ok()) << compositor->log();
    }
    void TearDown() override { reset_language_for_tests(); }

    // Gives null with a failure already recorded, so callers need just one ASSERT_TRUE on the
    // pointer. ADD_FAILURE is used because the ASSERT macros return without a value and do not
    // compile in a function that returns one.
    static std::unique_ptr<gn::GnomeBackend> open_backend() {
        gn::BackendOptions options;
        options.busAddress = bus->address();
        auto opened = gn::GnomeBackend::open(options);
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return nullptr;
        }
        // Opening has three outcomes: an error, success with a backend, and success with an empty
        // pointer when the bus has no GNOME display configuration. Here the last one is a failure
        // too, since the compositor was seen answering.
        if (!opened.value()) ADD_FAILURE() << "no display configuration on the bus";
        return std::move(opened.value());
    }

    // The session's environment as the program reads it.
    static std::map<std::string, std::string> session_environment(const std::filesystem::path& home) {
        // The bus address is the private one, so the program meets the test compositor and not the
        // desktop of whoever runs the tests. Home, configuration and runtime folders all lie in
        // the folder of the calling test.
        return {{"WAYLAND_DISPLAY", "wayland-0"},  {"XDG_SESSION_TYPE", "wayland"},
                {"XDG_CURRENT_DESKTOP", "GNOME"},  {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                {"HOME", home.string()},           {"XDG_CONFIG_HOME", (home / ".config").string()},
                {"XDG_RUNTIME_DIR", home.string()}};
    }

    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<testing::gnome::SessionBus> bus;
    static inline std::unique_ptr<testing::gnome::Compositor> compositor;
};

// Reads the same monitors in two ways, through enumerate_displays and through the settings call
// below it, and expects both to agree on the rate.
TEST_F(GnomeCompositor, MonitorsAreDisplaysWithTheirExactRates) {
    auto backend = open_backend();
    ASSERT_TRUE(backend);
    const auto list = enumerate_displays(backend->display());
    ASSERT_EQ(list.size(), 2u);
    // `refresh` is in whole hertz and `milli` in thousandths of a hertz: 144 Hz is 144 in the one
    // and 144'000 in the other.
    struct Row {
        const char* id;
        std::uint32_t width, height, refresh, milli;
        bool primary;
        const char* serial;
    };
    const Row rows[] = {{"Meta-0", 2560, 1440, 144, 144'000, true, "port-Meta-0"},  // serial 0x00: the port
                        {"Meta-1", 1920, 1080, 60, 60'000, false, "00000001"}};
    for (std::size_t i = 0; i < 2; ++i) {
        const DisplayInfo& d = list[i];
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(d.id, rows[i].id);
        EXPECT_EQ(d.width, rows[i].width);
        EXPECT_EQ(d.height, rows[i].height);
        EXPECT_EQ(d.refresh, rows[i].refresh);
        EXPECT_EQ(d.isPrimary, rows[i].primary);
        EXPECT_EQ(d.name, "MetaVendor");
        EXPECT_EQ(d.monitorId, std::string("MONITOR\\MetaVendorMetaVirtualMonitor\\") + rows[i].serial);
        EXPECT_EQ(d.adapterDeviceId, gn::kAdapterDeviceId);
        // An ASSERT, because the lines below index modes[0].
        ASSERT_EQ(d.modes.size(), 1u);  // a virtual monitor offers its one mode
        EXPECT_EQ(d.modes[0].width, rows[i].width);
        EXPECT_EQ(d.modes[0].refresh, rows[i].refresh);
        ASSERT_TRUE(d.modes[0].refreshMilli.has_value());
        EXPECT_EQ(*d.modes[0].refreshMilli, rows[i].milli);
        EXPECT_TRUE(d.modes[0].isCurrent);
        const auto current = backend->display().enum_display_settings(rows[i].id, pf::kEnumCurrentSettings);
        ASSERT_TRUE(current.has_value());
        EXPECT_EQ(current->displayFrequencyMilli, rows[i].milli);
    }
    // Indexes count from 0, so mode 1 of a monitor with one mode and device 2 of two are each the
    // first past the end. Like an unknown connector, they give an empty optional, not an error.
    EXPECT_FALSE(backend->display().enum_display_settings("Meta-0", 1).has_value());
    EXPECT_FALSE(backend->display().enum_display_devices("", 2).has_value());
    EXPECT_FALSE(backend->display().enum_display_settings("DP-7", pf::kEnumCurrentSettings).has_value());
}

// Asks each monitor for the mode it already shows, once temporarily and once persistently. This
// goes through the real calls yet leaves the shared compositor as it was, which the comparison of
// `before` and `after` checks.
TEST_F(GnomeCompositor, TheCurrentModeIsAppliedTemporarilyAndPersistently) {
    auto backend = open_backend();
    ASSERT_TRUE(backend);
    // An earlier persistent change may have left the file, which would spoil the check that a
    // temporary one writes nothing. Removing a file that is not there is no error.
    std::filesystem::remove(compositor->monitors_xml());
    auto before = backend->read_state();
    ASSERT_TRUE(before.ok()) << before.error();

    // Temporary: the compositor keeps nothing on disk.
    auto temporary = backend->apply_mode("Meta-1", "1920x1080@60.000", false);
    ASSERT_TRUE(temporary.ok()) << temporary.error();
    EXPECT_FALSE(std::filesystem::exists(compositor->monitors_xml()));

    // Through the seam with the registry flag: persistent, kept in monitors.xml.
    pf::DevModeRequest request;
    request.fields = pf::kDmPelsWidth | pf::kDmPelsHeight | pf::kDmDisplayFrequency;
    request.pelsWidth = 2560;
    request.pelsHeight = 1440;
    request.displayFrequency = 144;
    request.displayFrequencyMilli = 144'000;
    EXPECT_EQ(backend->display().change_display_settings_ex("Meta-0", request, pf::kCdsUpdateRegistry),
              pf::kDispChangeSuccessful)
        << backend->last_refusal();
    // The compositor writes it in the background.
    std::string kept;
    // At most 250 waits of 20 ms, 5 seconds in all. It looks for the closing tag, not just for the
    // file, since a half-written file could lack the parts checked below. When the time runs out
    // the checks fail and print what was read last.
    for (int i = 0; i < 250 && kept.find("</monitors>") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        kept = testing::read_text(compositor->monitors_xml());
    }
    EXPECT_NE(kept.find("<connector>Meta-0</connector>"), std::string::npos) << kept;
    EXPECT_NE(kept.find("<width>2560</width>"), std::string::npos) << kept;
    // Without the flag, the mode shown already: nothing to ask.
    EXPECT_EQ(backend->display().change_display_settings_ex("Meta-0", request, 0), pf::kDispChangeSuccessful);

    // Every monitor where it was, at its scale and transform, the primary one the same.
    auto after = backend->read_state();
    ASSERT_TRUE(after.ok()) << after.error();
    // The loop indexes both lists, so a difference in length must end the test here.
    ASSERT_EQ(after.value().logical.size(), before.value().logical.size());
    // Compared by index, so the order of the logical monitors has to stay the same as well. The
    // scales are compared exactly: a change must send back the value it read, not a rounded one.
    for (std::size_t i = 0; i < after.value().logical.size(); ++i) {
        const gn::LogicalMonitor& a = after.value().logical[i];
        const gn::LogicalMonitor& b = before.value().logical[i];
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.y, b.y);
        EXPECT_EQ(a.scale, b.scale);
        EXPECT_EQ(a.transform, b.transform);
        EXPECT_EQ(a.primary, b.primary);
        EXPECT_EQ(a.connectors, b.connectors);
    }
}

// Covers two layers. The seam looks the mode up in the monitor's own list and answers with a
// result code, while apply_mode sends the given mode id on, so the refusal comes from the
// compositor.
TEST_F(GnomeCompositor, AModeTheMonitorLacksIsRefusedWithAClearMessage) {
    auto backend = open_backend();
    ASSERT_TRUE(backend);
    // Through the seam: the monitor does not offer it, the compositor is not asked.
    pf::DevModeRequest request;
    request.fields = pf::kDmPelsWidth | pf::kDmPelsHeight | pf::kDmDisplayFrequency;
    request.pelsWidth = 1280;
    request.pelsHeight = 720;
    request.displayFrequency = 60;
    EXPECT_EQ(backend->display().change_display_settings_ex("Meta-0", request, 0), pf::kDispChangeBadMode);
    EXPECT_NE(backend->last_refusal().find("Meta-0 offers no mode 1280x720"), std::string::npos)
        << backend->last_refusal();
    // An unknown display gives another code than an unknown mode: BadParam here, BadMode above.
    EXPECT_EQ(backend->display().change_display_settings_ex("DP-7", request, 0), pf::kDispChangeBadParam);

    // Asked anyway: the compositor's own refusal, in both languages.
    auto refused = backend->apply_mode("Meta-0", "1280x720@60.000", false);
    ASSERT_FALSE(refused.ok());
    // The words after the colon are the compositor's reason. The text is searched for, not
    // compared whole, so more may stand around it.
    EXPECT_NE(refused.error().find("GNOME refused the mode 1280x720@60.000 on Meta-0: Invalid mode"), std::string::npos)
        << refused.error();
    // The message is built in the language set at the time of the call, so the same backend now
    // answers in Russian. This second request is the persistent one, so both kinds are seen
    // refused.
    set_language("ru");
    auto russian = backend->apply_mode("Meta-0", "1280x720@60.000", true);
    ASSERT_FALSE(russian.ok());
    EXPECT_NE(russian.error().find("GNOME отклонил режим 1280x720@60.000 на Meta-0"), std::string::npos)
        << russian.error();
    // Nothing changed.
    const auto current = backend->display().enum_display_settings("Meta-0", pf::kEnumCurrentSettings);
    // Read again after both refusals: still 2560 wide, not 1280.
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->pelsWidth, 2560u);
}

// Takes the path of the whole program: the environment selects the desktop, the desktop hands out
// a Platform, and the App runs commands on it.
TEST_F(GnomeCompositor, TheProgramOnGnomeRefusesCustomResolutions) {
    TempDir home;
    const auto env = session_environment(home.path());
    // The environment comes in through this function, so the test decides which session the
    // program sees without changing its own process. A name not in the map gives an empty string.
    auto desktop = pf::linux_desktop::open_real_desktop([&](const char* name) {
        const auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    });
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    // A reference into `desktop`, on which the App is built. `desktop` must stay declared before
    // `app`: locals are destroyed in reverse order, so the App goes first.
    pf::Platform& platform = desktop.value()->platform();
    EXPECT_EQ(platform.description, "Linux — Wayland (GNOME)");
    EXPECT_FALSE(platform.simulated);
    EXPECT_EQ(platform.color, nullptr);

    App app(platform);
    // Replaced by a handler that does nothing, so an exit requested through it cannot end the test
    // process.
    app.exitHandler = [](int) {};
    ASSERT_TRUE(app.setup({}, SetupOptions{true, true, false}).ok());
    auto state = call_and_wait(app, "get_state", Json::object());
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state.value()["platform"], "Linux — Wayland (GNOME)");
    EXPECT_EQ(state.value()["customModes"], false);
    ASSERT_EQ(state.value()["displays"].size(), 2u);
    EXPECT_EQ(state.value()["displays"][1]["modes"][0]["refreshMilli"], 60'000);

    const std::string english =
        "GNOME offers no custom resolutions: its compositor shows only the modes the monitor reports";
    struct Call {
        const char* name;
        Json args;
    };
    const Call calls[] = {
        {"create_custom_mode", Json{{"displayId", "Meta-1"}, {"width", 1600}, {"height", 900}, {"refresh", 60}}},
        {"delete_custom_mode", Json{{"modeId", "Meta-1:1600x900@60"}}},
        {"reset_display_edid", Json{{"displayId", "Meta-1"}}},
    };
    // Each command must give exactly the same sentence, whatever its arguments: a display with a
    // size, a mode id such as Meta-1:1600x900@60, or a display alone.
    for (const Call& c : calls) {
        auto refused = call_and_wait(app, c.name, c.args);
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.error(), english) << c.name;
    }
    set_language("ru");
    auto russian = call_and_wait(app, "create_custom_mode",
                                 Json{{"displayId", "Meta-1"}, {"width", 1600}, {"height", 900}, {"refresh", 60}});
    ASSERT_FALSE(russian.ok());
    EXPECT_EQ(russian.error(),
              "GNOME не поддерживает пользовательские разрешения: его композитор показывает только режимы, которые "
              "сообщает монитор");
    // The adapter restart says the same, should anything ask for it.
    pf::SysError error;
    // Called on the platform directly, below the App. The refusal has the form of a command that
    // ran and failed, so the optional is filled and the reason is in its exit code and standard
    // error.
    auto restart = platform.devices->restart_adapter(gn::kAdapterDeviceId, error);
    ASSERT_TRUE(restart.has_value());
    EXPECT_NE(restart->exitCode, 0);
    EXPECT_NE(restart->standardError.find("GNOME"), std::string::npos);

    // The mode shown already: no countdown; one the monitor lacks: refused, nothing held.
    auto same = call_and_wait(app, "apply_mode",
                              Json{{"displayId", "Meta-1"}, {"width", 1920}, {"height", 1080}, {"refresh", 60}});
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_EQ(same.value()["needsConfirmation"], false);
    auto lacking = call_and_wait(app, "apply_mode",
                                 Json{{"displayId", "Meta-1"}, {"width", 1280}, {"height", 720}, {"refresh", 60}});
    ASSERT_FALSE(lacking.ok());
    EXPECT_FALSE(lacking.error().empty());
    // A change waiting for confirmation would appear under "pending", so null shows that neither
    // of the two calls above left one behind.
    auto after = call_and_wait(app, "get_state", Json::object());
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after.value()["pending"].is_null()) << after.value()["pending"].dump();
}

// The same session seen from outside: the built tool runs as a process of its own and takes its
// settings from a real environment, not from a lookup function.
TEST_F(GnomeCompositor, TheCommandLineToolSaysItRunsOnGnome) {
    TempDir home;
    // Named with empty values, not left out, so the child gets them empty whatever the test's own
    // environment holds.
    std::vector<std::string> env{"MODELOOM_MACHINE=", "DISPLAY="};
    for (const auto& [k, v] : session_environment(home.path())) env.push_back(k + "=" + v);
    testing::Child ctl({MODELOOM_CTL, "call", "get_state"}, env, home.path() / "ctl.out", home.path() / "ctl.err");
    // Stops on a timeout or a nonzero exit and shows the tool's error output, before anything
    // tries to parse incomplete JSON.
    ASSERT_EQ(ctl.wait_for(30s), 0) << ctl.err();
    const Json state = Json::parse(ctl.out());
    EXPECT_EQ(state["platform"], "Linux — Wayland (GNOME)");
    EXPECT_FALSE(state["simulated"].get<bool>());
    EXPECT_EQ(state["displays"][0]["id"], "Meta-0");
}

// A Wayland session whose bus has no GNOME display configuration: named, the demo machine used.
TEST(GnomeAbsent, OtherWaylandDesktopsAreNamedAndTheDemoRuns) {
    if (auto why = testing::gnome::missing()) GTEST_SKIP() << *why;
    // This test has no fixture, so it resets the language itself, here and after the Russian
    // messages.
    reset_language_for_tests();
    TempDir dir;
    testing::gnome::SessionBus bare(dir.path() / "bus");
    ASSERT_TRUE(bare.ok()) << bare.log();

    gn::BackendOptions options;
    options.busAddress = bare.address();
    auto opened = gn::GnomeBackend::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_FALSE(opened.value());  // not GNOME: nothing, and no failure

    // No socket exists at this path, so connecting fails. That is an error, unlike the bus above,
    // which answers but has no GNOME on it.
    options.busAddress = "unix:path=" + (dir.path() / "nothing-here").string();
    auto dead = gn::GnomeBackend::open(options);
    ASSERT_FALSE(dead.ok());
    EXPECT_NE(dead.error().find("the session bus cannot be reached"), std::string::npos) << dead.error();

    // A peer that takes the connection and never answers: left after the timeout.
    const std::string silentPath = (dir.path() / "silent").string();
    // The socket listens but nothing accepts. The kernel still completes the connection and queues
    // it, so the client gets through and then waits for a reply that does not come.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // snprintf bounds the copy and ends it with a zero. sun_path holds 108 bytes on Linux, so the
    // temporary folder's path must be short enough to fit whole.
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s", silentPath.c_str());
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    options.busAddress = "unix:path=" + silentPath;
    // Short, to keep the test quick; the same number returns in the message expected below.
    options.callTimeoutMs = 300;
    auto mute = gn::GnomeBackend::open(options);
    ::close(silent);
    // Checked after the socket is closed, so a failing assertion does not leave it open.
    ASSERT_FALSE(mute.ok());
    EXPECT_EQ(mute.error(), "the session bus cannot be reached (no answer within 300 ms)");

    const std::map<std::string, std::string> env{
        {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}, {"DBUS_SESSION_BUS_ADDRESS", bare.address()}};
    auto lookup = [&](const char* name) {
        const auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
    // The message names the desktop; where a wlroots backend is built, the reason its
    // compositor was not used follows (here: none listens on that display).
    auto desktop = pf::linux_desktop::open_real_desktop(lookup);
    ASSERT_FALSE(desktop.ok());
    // rfind with position 0 looks at the start alone, so a result of 0 means the message begins
    // with this text. Its end may differ from build to build.
    EXPECT_EQ(
        desktop.error().rfind("this is a Wayland session (KDE), where switching display modes is not available yet", 0),
        0u)
        << desktop.error();
    set_language("ru");
    auto russian = pf::linux_desktop::open_real_desktop(lookup);
    ASSERT_FALSE(russian.ok());
    EXPECT_EQ(russian.error().rfind("это сеанс Wayland (KDE), в нём переключение режимов дисплея пока недоступно", 0),
              0u)
        << russian.error();
    reset_language_for_tests();

    // The program itself: the demo machine, and why.
    std::vector<std::string> childEnv{"MODELOOM_MACHINE=", "DISPLAY=", "HOME=" + dir.str(),
                                      "XDG_CONFIG_HOME=" + dir.str(), "XDG_RUNTIME_DIR=" + dir.str()};
    for (const auto& [k, v] : env) childEnv.push_back(k + "=" + v);
    testing::Child ctl({MODELOOM_CTL, "call", "get_state"}, childEnv, dir.path() / "ctl.out", dir.path() / "ctl.err");
    // Having no real backend is no failure for the tool: it exits with 0, gives the reason on
    // standard error and keeps standard output as JSON, parsed below.
    ASSERT_EQ(ctl.wait_for(30s), 0) << ctl.err();
    EXPECT_NE(ctl.err().find("Modeloom: no real display backend: this is a Wayland session (KDE), where switching "
                             "display modes is not available yet"),
              std::string::npos)
        << ctl.err();
    const Json state = Json::parse(ctl.out());
    EXPECT_TRUE(state["simulated"].get<bool>());
    EXPECT_EQ(state["customModes"], true);
}

}  // namespace
}  // namespace ml
