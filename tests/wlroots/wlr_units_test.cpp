// The wlroots backend's pure parts: who a head's monitor is and the EDID that stands
// for it; a compositor without output management and one that cannot be reached.
#include <gtest/gtest.h>

#include "base/lang.hpp"
#include "edid/edid.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/wlroots/monitor_info.hpp"
#include "platform/wlroots/wlr_backend.hpp"
#include "platform/x11/monitor_edid.hpp"
#include "tests/support/scoped.hpp"
#include "tests/wlroots/bare_compositor.hpp"

namespace ml::platform::wlroots {
namespace {

TEST(WlrootsMonitor, TheMonitorIdComesFromMakeModelAndSerial) {
    struct Case {
        HeadIdentity head;
        std::string id;
    };
    const Case cases[] = {
        {{"Dell Inc.", "DELL U2720Q", "ABC123", "DP-1"}, "MONITOR\\DEL" + std::string() /* product below */},
        {{"headless", "headless", "", "HEADLESS-1"}, "MONITOR\\HEA"},
        {{"", "", "", "eDP-1"}, ""},
        {{"4K", "", "", "HDMI-A-1"}, "MONITOR\\KXX"},
    };
    for (const Case& c : cases) {
        const std::string id = monitor_device_id(c.head);
        if (c.id.empty()) {
            EXPECT_EQ(id, "") << c.head.connector;
            continue;
        }
        EXPECT_EQ(id.rfind(c.id, 0), 0u) << id;
        // "MONITOR\" + three letters + four hexadecimal digits + "\" + serial.
        ASSERT_GE(id.size(), 17u) << id;
        EXPECT_EQ(id[15], '\\') << id;
        const std::string serial = id.substr(16);
        EXPECT_EQ(serial, c.head.serial.empty() ? "port-" + c.head.connector : c.head.serial) << id;
    }
    // The same monitor on another port keeps its id when it has a serial; the same
    // model with another serial is another monitor.
    EXPECT_EQ(monitor_device_id({"Dell Inc.", "U2720Q", "S1", "DP-1"}),
              monitor_device_id({"Dell Inc.", "U2720Q", "S1", "DP-2"}));
    EXPECT_NE(monitor_device_id({"Dell Inc.", "U2720Q", "S1", "DP-1"}),
              monitor_device_id({"Dell Inc.", "U2720Q", "S2", "DP-1"}));
    EXPECT_NE(monitor_device_id({"Dell Inc.", "U2720Q", "S1", "DP-1"}),
              monitor_device_id({"Dell Inc.", "U2723Q", "S1", "DP-1"}));
    // Characters a registry path cannot hold are left out of the serial.
    EXPECT_EQ(monitor_device_id({"AOC", "Q27", "a\\b/c d", "DP-1"}).substr(16), "abcd");
}

TEST(WlrootsMonitor, TheStandInEdidIsValidAndNamesTheSameMonitor) {
    const HeadIdentity head{"Dell Inc.", "DELL U2720Q", "ABC123", "DP-1"};
    const auto image = stand_in_edid(head);
    ASSERT_EQ(image.size(), 128u);
    EXPECT_TRUE(ml::validate_edid(image).ok());
    unsigned sum = 0;
    for (const auto b : image) sum += b;
    EXPECT_EQ(sum % 256u, 0u);
    // The X backend's reading of the same image: maker and product as in the id, its name.
    const auto identity = x11::identify_monitor(image, "DP-1");
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->deviceId.substr(0, 15), monitor_device_id(head).substr(0, 15));
    EXPECT_EQ(identity->name, "Dell Inc. DEL");  // the name descriptor holds 13 characters
    EXPECT_TRUE(x11::detailed_timings(image).empty());
    // Custom modes are added to it as detailed timings the backend then reads back.
    auto withModes = ml::add_modes_to_edid(image, {{1152, 864, 75}, {2560, 1080, 60}});
    ASSERT_TRUE(withModes.ok()) << withModes.error();
    const auto timings = x11::detailed_timings(*withModes);
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].width, 1152u);
    EXPECT_EQ(timings[0].height, 864u);
    EXPECT_EQ(timings[1].width, 2560u);
}

TEST(WlrootsMonitor, TheShownNameFallsBackToTheDescriptionThenTheConnector) {
    EXPECT_EQ(monitor_name({"Dell Inc.", "U2720Q", "", "DP-1"}, "whatever"), "Dell Inc. U2720Q");
    EXPECT_EQ(monitor_name({"", "", "", "DP-1"}, "Built-in panel"), "Built-in panel");
    EXPECT_EQ(monitor_name({"", "", "", "DP-1"}, ""), "DP-1");
}

TEST(WlrootsCompositor, ACompositorWithoutOutputManagementIsRefusedWithItsReason) {
    testing::TempDir dir;
    testing::wlroots::BareCompositor bare((dir.path() / "bare-0").string());
    ASSERT_TRUE(bare.ok());
    auto files = posix::make_files();
    BackendOptions options;
    options.displayName = bare.socket_path();
    options.stateFolder = dir.str();
    options.files = files.get();
    options.timeoutMilliseconds = 2000;
    auto opened = WlrBackend::open(options);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find("does not offer output management (zwlr_output_manager_v1)"), std::string::npos)
        << opened.error();
    set_language("ru");
    opened = WlrBackend::open(options);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find("не поддерживает управление выходами"), std::string::npos) << opened.error();
    reset_language_for_tests();

    // The session's choice: the same reason after the Wayland session's own line; the
    // program then runs on the demo machine.
    auto env = [&](const char* name) -> std::string {
        const std::string n = name;
        if (n == "WAYLAND_DISPLAY") return bare.socket_path();
        if (n == "XDG_CURRENT_DESKTOP") return "river";
        if (n == "HOME") return dir.str();
        return {};
    };
    auto desktop = linux_desktop::open_real_desktop(env);
    ASSERT_FALSE(desktop.ok());
    EXPECT_NE(desktop.error().find("this is a Wayland session (river), where switching display modes is not available "
                                   "yet: the Wayland compositor"),
              std::string::npos)
        << desktop.error();
    EXPECT_NE(desktop.error().find("zwlr_output_manager_v1"), std::string::npos) << desktop.error();
}

TEST(WlrootsCompositor, ACompositorThatCannotBeReachedIsSaidSo) {
    testing::TempDir dir;
    auto files = posix::make_files();
    BackendOptions options;
    options.displayName = (dir.path() / "nobody-here").string();
    options.stateFolder = dir.str();
    options.files = files.get();
    auto opened = WlrBackend::open(options);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "the Wayland compositor \"" + options.displayName + "\" cannot be reached");
}

}  // namespace
}  // namespace ml::platform::wlroots
