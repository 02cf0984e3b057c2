// The wlroots backend against a compositor of the tests' own that lists real mode
// lists (59.94 beside 60 Hz) and answers each configuration as the test says: the
// exact mode chosen, the other outputs kept, a custom mode for a size not listed, and
// a refusal, a cancellation and a compositor that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/lang.hpp"
#include "display/displays.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/wlroots/monitor_info.hpp"
#include "platform/wlroots/wlr_backend.hpp"
#include "platform/x11/display_state.hpp"
#include "tests/fixtures/edid/edid_fixtures.hpp"
#include "tests/support/scoped.hpp"
#include "tests/wlroots/scripted_compositor.hpp"

namespace ml {
namespace {

namespace pf = platform;
using pf::wlroots::WlrBackend;
using testing::TempDir;
using testing::wlroots::Answer;
using testing::wlroots::ScriptedCompositor;
using testing::wlroots::ScriptedHead;

// Drives a WlrBackend over a socket that the fixture's compositor serves from a temporary folder,
// starting from these three heads: one on, one on and turned, one off. A switch that passes the
// backend's own checks reaches the compositor as a configuration, which it records as lines of
// text. The tests compare those lines, the compositor's head state and what the backend reads
// back. The compositor's answer has to be set before the call it is meant for. Backends opened in
// one test share the folder, so a mode stored by one is found by the next.
std::vector<ScriptedHead> three_heads() {
    // A mode is width, height, rate in millihertz and whether it is preferred; the number after
    // the list is the index of the current mode. Two entries share 1920x1080 and lie 60 mHz apart,
    // so size alone can't tell them apart.
    ScriptedHead dp1{
        "DP-1",
        "Dell Inc. U2720Q ABC123 (DP-1)",
        "Dell Inc.",
        "DELL U2720Q",
        "ABC123",
        true,
        {{1920, 1080, 60000, true}, {1920, 1080, 59940, false}, {1280, 720, 60000, false}, {2560, 1440, 143998, false}},
        0,
        0,
        0,
        0};
    // Placed at x 1920, right beside DP-1, with transform 1, a quarter turn: its 2560x1440 mode
    // covers 1440x2560 of the desktop.
    ScriptedHead dp2{"DP-2", "AOC Q27", "AOC", "Q27G2", "", true, {{2560, 1440, 59951, true}}, 0, 1920, 0, 1};
    // Off, with -1 for no current mode, but with a listed mode that a switch can turn on.
    ScriptedHead hdmi{"HDMI-A-1", "TV", "Sony", "TV", "", false, {{3840, 2160, 60000, true}}, -1, 0, 0, 0};
    return {dp1, dp2, hdmi};
}

// GoogleTest builds a new fixture for each test, so recorded requests and stored modes don't carry
// over. The backends are locals of the test bodies and therefore end before the files object and
// the compositor they use.
class WlrootsScripted : public ::testing::Test {
protected:
    void SetUp() override {
        // The language is shared by the whole process and failure texts are compared word for
        // word, so one left set by another test would break the comparisons.
        reset_language_for_tests();
        ASSERT_TRUE(compositor_.ok());
    }
    void TearDown() override { reset_language_for_tests(); }

    // Connects a new backend to the compositor; calling it again in the same test acts as the next
    // start of the program. Returns null after recording a failure, so callers have to assert the
    // result before using it.
    std::unique_ptr<WlrBackend> open_backend(int timeoutMs = 5000) {
        pf::wlroots::BackendOptions options;
        options.displayName = compositor_.socket_path();
        options.stateFolder = dir_.str();
        // Lent as a raw pointer: the fixture keeps ownership.
        options.files = files_.get();
        options.timeoutMilliseconds = timeoutMs;
        auto opened = WlrBackend::open(options);
        if (!opened) {
            // A fatal assertion needs a function returning void, so the failure is recorded here
            // and the caller's ASSERT_TRUE stops the test.
            ADD_FAILURE() << opened.error();
            return nullptr;
        }
        return std::move(opened.value());
    }

    static pf::DevModeRequest request(std::uint32_t w, std::uint32_t h, std::uint32_t hz, std::uint32_t milli = 0) {
        pf::DevModeRequest r;
        // A rate of 0 leaves the frequency flag out, which asks for a size with no wish about the
        // rate. A non-zero rate with milli left at 0 asks in whole hertz only.
        r.fields = pf::kDmPelsWidth | pf::kDmPelsHeight | (hz != 0 ? pf::kDmDisplayFrequency : 0u);
        r.pelsWidth = w;
        r.pelsHeight = h;
        r.displayFrequency = hz;
        r.displayFrequencyMilli = milli;
        return r;
    }

    // The lines of the last configuration.
    std::vector<std::string> last_configuration() {
        const auto all = compositor_.requests();
        // The search runs backwards to the latest "apply". The base of a reverse iterator is the
        // element after the one found, so the result starts with the first output line behind
        // "apply". With nothing applied yet it is empty.
        const auto it = std::find(all.rbegin(), all.rend(), "apply");
        if (it == all.rend()) return {};
        return {it.base(), all.end()};
    }

    // The order matters: the socket lies in this folder, so the folder has to exist before the
    // compositor is built, and members are destroyed in reverse, the compositor first.
    TempDir dir_;
    std::unique_ptr<pf::Files> files_ = pf::posix::make_files();
    ScriptedCompositor compositor_{(dir_.path() / "scripted-0").string(), three_heads()};
};

TEST_F(WlrootsScripted, OutputsModesAndExactRatesAreReadFromTheCompositor) {
    auto backend = open_backend();
    ASSERT_TRUE(backend);
    auto& display = backend->display();
    struct Device {
        std::string name;
        std::uint32_t flags;
    };
    const Device devices[] = {
        {"DP-1", pf::kDisplayDeviceAttachedToDesktop | pf::kDisplayDevicePrimaryDevice},
        {"DP-2", pf::kDisplayDeviceAttachedToDesktop},
        {"HDMI-A-1", 0},
    };
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto d = display.enum_display_devices("", i);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->deviceName, devices[i].name);
        EXPECT_EQ(d->stateFlags, devices[i].flags) << d->deviceName;
        EXPECT_EQ(d->deviceId, "WAYLAND\\COMPOSITOR0");
    }
    // One past the last output gives no value, which is how callers find the end of the list.
    EXPECT_FALSE(display.enum_display_devices("", 3));
    const auto monitor = display.enum_display_devices("DP-1", 0);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->deviceString, "Dell Inc. DELL U2720Q");
    // A search from position 0 backwards can match only at the start, so this is a prefix test.
    EXPECT_EQ(monitor->deviceId.rfind("MONITOR\\DEL", 0), 0u);
    // The first 15 characters are "MONITOR\" (8), the maker's three letters and four more
    // characters; the serial follows.
    EXPECT_EQ(monitor->deviceId.substr(15), "\\ABC123");

    struct Mode {
        std::uint32_t w, h, hz, milli;
    };
    // The whole-hertz value is neither cut nor rounded in one fixed way: 59940 reads as 59, where
    // rounding would give 60, and 143998 reads as 144, where cutting would give 143.
    const Mode modes[] = {
        {1920, 1080, 60, 60000}, {1920, 1080, 59, 59940}, {1280, 720, 60, 60000}, {2560, 1440, 144, 143998}};
    for (std::uint32_t i = 0; i < 4; ++i) {
        const auto m = display.enum_display_settings("DP-1", i);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->pelsWidth, modes[i].w);
        EXPECT_EQ(m->pelsHeight, modes[i].h);
        EXPECT_EQ(m->displayFrequency, modes[i].hz);
        EXPECT_EQ(m->displayFrequencyMilli, modes[i].milli);
    }
    EXPECT_FALSE(display.enum_display_settings("DP-1", 4));
    const auto current = display.enum_display_settings("DP-1", pf::kEnumCurrentSettings);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->displayFrequencyMilli, 60000u);
    // Turned a quarter: the desktop's width and height.
    const auto turned = display.enum_display_settings("DP-2", pf::kEnumCurrentSettings);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->pelsWidth, 1440u);
    EXPECT_EQ(turned->pelsHeight, 2560u);
    EXPECT_EQ(turned->displayFrequency, 59u);
    // An output that is off has modes to list but no current one.
    EXPECT_FALSE(display.enum_display_settings("HDMI-A-1", pf::kEnumCurrentSettings));
    EXPECT_TRUE(backend->take_notes().empty());

    // The program's display list over it: the two outputs that are on, every mode with its exact rate.
    const auto list = enumerate_displays(display);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "DP-1");
    EXPECT_TRUE(list[0].isPrimary);
    EXPECT_EQ(list[0].monitorId, monitor->deviceId);
    EXPECT_EQ(list[0].width, 1920u);
    EXPECT_EQ(list[0].refresh, 60u);
    ASSERT_EQ(list[0].modes.size(), 4u);
    std::set<std::uint32_t> milli;
    // A mode without an exact rate would add 0 and fail the comparison. Four modes give three
    // values, because 60000 occurs at two sizes.
    for (const auto& m : list[0].modes) milli.insert(m.refreshMilli.value_or(0));
    EXPECT_EQ(milli, (std::set<std::uint32_t>{60000, 59940, 143998}));
    EXPECT_EQ(list[1].id, "DP-2");
    EXPECT_EQ(list[1].width, 1440u);
}

TEST_F(WlrootsScripted, ASwitchTakesTheExactModeAndKeepsTheOtherOutputs) {
    auto backend = open_backend();
    ASSERT_TRUE(backend);
    auto& display = backend->display();
    ASSERT_EQ(display.change_display_settings_ex("DP-1", request(1920, 1080, 59, 59940), 0), pf::kDispChangeSuccessful);
    // The configuration names all three outputs in the order of the heads, the unchanged ones with
    // the state they already had. Later checks rely on that order when they index the lines.
    EXPECT_EQ(last_configuration(), (std::vector<std::string>{"DP-1 mode 1920x1080@59940", "DP-2 mode 2560x1440@59951",
                                                              "HDMI-A-1 disabled"}));
    const auto current = display.enum_display_settings("DP-1", pf::kEnumCurrentSettings);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->displayFrequencyMilli, 59940u);

    // Without a rate: the preferred mode of that size.
    ASSERT_EQ(display.change_display_settings_ex("DP-1", request(1920, 1080, 0), 0), pf::kDispChangeSuccessful);
    EXPECT_EQ(last_configuration().front(), "DP-1 mode 1920x1080@60000");
    // A turned output is asked for in the compositor's own units.
    ASSERT_EQ(display.change_display_settings_ex("DP-2", request(1440, 2560, 59), 0), pf::kDispChangeSuccessful);
    EXPECT_EQ(last_configuration()[1], "DP-2 mode 2560x1440@59951");
    // A size the output does not list: the compositor is asked for it as a custom mode.
    ASSERT_EQ(display.change_display_settings_ex("DP-1", request(1600, 900, 60), 0), pf::kDispChangeSuccessful);
    EXPECT_EQ(last_configuration().front(), "DP-1 custom 1600x900@60000");
    const auto custom = display.enum_display_settings("DP-1", pf::kEnumCurrentSettings);
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->pelsWidth, 1600u);
    EXPECT_EQ(custom->pelsHeight, 900u);
    // Turning an output on: the switch enables it.
    ASSERT_EQ(display.change_display_settings_ex("HDMI-A-1", request(3840, 2160, 60), 0), pf::kDispChangeSuccessful);
    EXPECT_EQ(last_configuration()[2], "HDMI-A-1 mode 3840x2160@60000");
    EXPECT_TRUE(compositor_.heads()[2].enabled);

    // Requests the seam refuses before asking.
    EXPECT_EQ(display.change_display_settings_ex("DP-1", request(0, 900, 60), 0), pf::kDispChangeBadParam);
    // The size flags are missing here, whereas the request above had them with a width of 0. Both
    // are bad parameters, as is an output name that doesn't exist.
    pf::DevModeRequest noSize;
    noSize.fields = pf::kDmDisplayFrequency;
    noSize.displayFrequency = 60;
    EXPECT_EQ(display.change_display_settings_ex("DP-1", noSize, 0), pf::kDispChangeBadParam);
    EXPECT_EQ(display.change_display_settings_ex("DP-9", request(1920, 1080, 60), 0), pf::kDispChangeBadParam);
}

TEST_F(WlrootsScripted, ARefusalACancellationAndSilenceEachGiveTheirAnswer) {
    // The short limit keeps the silent case below quick and is the 0.4 s named in its message.
    auto backend = open_backend(400);
    ASSERT_TRUE(backend);
    auto& display = backend->display();

    compositor_.answer(Answer::Fail);
    // Asks for the mode to be stored as well, so the check for the state file below shows that a
    // refused mode isn't written.
    EXPECT_EQ(display.change_display_settings_ex("DP-1", request(1280, 720, 60), pf::kCdsUpdateRegistry),
              pf::kDispChangeFailed);
    EXPECT_EQ(backend->last_failure(), "The Wayland compositor refused the mode 1280x720 @ 60.000 Hz on DP-1");
    set_language("ru");
    // The message is built in the language set at the time of the failure, so the same refusal is
    // provoked again.
    EXPECT_EQ(display.change_display_settings_ex("DP-1", request(1280, 720, 60), 0), pf::kDispChangeFailed);
    EXPECT_EQ(backend->last_failure(), "Wayland-композитор отклонил режим 1280x720 @ 60.000 Гц для DP-1");
    reset_language_for_tests();
    // Nothing was kept for the next start.
    EXPECT_FALSE(std::filesystem::exists(backend->state_path()));

    // Cancelled once (the outputs changed meanwhile): asked again, and applied.
    compositor_.answer(Answer::CancelOnce);
    EXPECT_EQ(display.change_display_settings_ex("DP-1", request(1280, 720, 60), 0), pf::kDispChangeSuccessful);
    const auto all = compositor_.requests();
    // Four in total: one for each of the two refusals, one that was cancelled and one for its
    // repeat.
    EXPECT_EQ(std::count(all.begin(), all.end(), "apply"), 4);
    // A success clears the message of the earlier failure.
    EXPECT_EQ(backend->last_failure(), "");

    // No answer within the time allowed.
    compositor_.answer(Answer::Never);
    EXPECT_EQ(display.change_display_settings_ex("DP-1", request(1920, 1080, 60), 0), pf::kDispChangeFailed);
    EXPECT_EQ(backend->last_failure(), "The Wayland compositor did not answer the change of DP-1 within 0.4 s");
    // The backend still reads the outputs afterwards.
    EXPECT_TRUE(display.enum_display_devices("", 0));
}

TEST_F(WlrootsScripted, AProtocolErrorEndsTheConnectionWithItsReasonAndNothingCrashes) {
    auto backend = open_backend();
    ASSERT_TRUE(backend);
    auto& display = backend->display();
    compositor_.answer(Answer::ProtocolError);
    EXPECT_EQ(display.change_display_settings_ex("DP-1", request(1280, 720, 60), 0), pf::kDispChangeFailed);
    EXPECT_EQ(backend->last_failure(),
              "the Wayland compositor \"" + compositor_.socket_path() +
                  "\" ended the connection over a protocol error (zwlr_output_configuration_v1 error 2)");
    // Every later call answers at once: the last outputs seen, changes refused.
    EXPECT_TRUE(display.enum_display_devices("", 0));
    EXPECT_EQ(display.change_display_settings_ex("DP-1", request(1920, 1080, 60), 0), pf::kDispChangeFailed);
    // A restart can't succeed without a connection and reports it by a non-zero exit code.
    EXPECT_NE(backend->restart_device("WAYLAND\\COMPOSITOR0").exitCode, 0);
}

TEST_F(WlrootsScripted, AStoredModeIsMadeCurrentAgainAtTheNextStart) {
    {
        // The block ends this backend, so the mode has to come back from the stored state and not
        // from memory.
        auto backend = open_backend();
        ASSERT_TRUE(backend);
        ASSERT_EQ(backend->display().change_display_settings_ex("DP-1", request(2560, 1440, 144, 143998),
                                                                pf::kCdsUpdateRegistry),
                  pf::kDispChangeSuccessful);
    }
    // Another program sets it back.
    ASSERT_TRUE(compositor_.ok());
    {
        auto other = open_backend();
        ASSERT_TRUE(other);
        // Without the registry flag the switch is not stored, so 2560x1440 remains the mode to
        // restore although 1920x1080 is now current.
        ASSERT_EQ(other->display().change_display_settings_ex("DP-1", request(1920, 1080, 60, 60000), 0),
                  pf::kDispChangeSuccessful);
    }
    EXPECT_EQ(compositor_.heads()[0].current, 0);
    auto backend = open_backend();
    ASSERT_TRUE(backend);
    // Index 3 is the 2560x1440 mode at 143998 mHz in DP-1's list.
    EXPECT_EQ(compositor_.heads()[0].current, 3);
    EXPECT_EQ(last_configuration().front(), "DP-1 mode 2560x1440@143998");
}

// A display state written by someone else: a stored mode and an override's timing
// outside the limits of a switch and of a custom mode are never asked of the
// compositor, and the start says so.
TEST_F(WlrootsScripted, AStoredModeAndOverrideTimingOutsideTheLimitsAreNeverAskedFor) {
    namespace fx = testing::edid;
    // Has to match DP-1 as the compositor describes it, since the override is stored under the id
    // derived from these fields.
    const pf::wlroots::HeadIdentity dp1{"Dell Inc.", "DELL U2720Q", "ABC123", "DP-1"};
    // The monitor's stand-in image with a 16x16 timing at 2.27 MHz in its first slot.
    fx::Bytes image = pf::wlroots::stand_in_edid(dp1);
    // Offset 54 is the first detailed timing of an EDID block. The clock of 65535 counts 10 kHz
    // steps, 655.35 MHz; with 17 pixels by 17 lines in total, 289, that makes about 2,267,647
    // frames a second.
    fx::put(image, 54, fx::dtd(fx::DtdParams{65535, 16, 0, 1, 0, 16, 0, 1, 0, 0, 0, 0x1E}));
    // Comes after the edit, because an EDID block's bytes have to add up to 0 modulo 256.
    fx::fix_checksums(image);
    pf::x11::DisplayStateData tampered;
    // The same rate as the timing above, in millihertz: 655,350,000 / 289 * 1000, rounded.
    tampered.modes["DP-1"] = pf::x11::StoredMode{16, 16, 2'267'647'059U};
    tampered.overrides[pf::wlroots::monitor_device_id(dp1)]["0"] = pf::RegValue{pf::kRegBinary, image};
    // Written before the backend is opened, because stored modes and overrides are taken up at the
    // start.
    testing::write_text(dir_.path() / pf::wlroots::kDisplayStateFileName, pf::x11::display_state_text(tampered));

    auto backend = open_backend();
    ASSERT_TRUE(backend);
    // The compositor is new in this test, so an empty result means the start applied nothing.
    EXPECT_TRUE(last_configuration().empty());
    EXPECT_EQ(compositor_.heads()[0].current, 0);
    std::vector<std::string> told;
    for (const std::string& note : backend->take_notes()) {
        if (note.find("16x16") != std::string::npos) told.push_back(note);
    }
    // One note for the stored mode and one for the override, in that order.
    ASSERT_EQ(told.size(), 2U);
    EXPECT_EQ(told[0].rfind("The stored mode of DP-1 is not set again: the mode 16x16", 0), 0U) << told[0];
    EXPECT_EQ(told[1].rfind("The override of " + pf::wlroots::monitor_device_id(dp1) +
                                " on DP-1 is not offered in part: the timing 16x16",
                            0),
              0U)
        << told[1];
    // The restart goes through the overrides again and repeats the same refusal in its output,
    // still without a request to the compositor.
    EXPECT_EQ(backend->restart_device("WAYLAND\\COMPOSITOR0").standardOutput,
              "the modes of the overrides are offered, except:\n" + told[1]);
    EXPECT_TRUE(last_configuration().empty());
}

}  // namespace
}  // namespace ml
