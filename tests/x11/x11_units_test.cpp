// The X backend's pure parts: rates, monitor identity, detailed timings, the
// display state file, and the choice of the session's backend.
#include <gtest/gtest.h>

#include <map>

#include "base/lang.hpp"
#include "edid/edid.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/x11/display_state.hpp"
#include "platform/x11/monitor_edid.hpp"
#include "platform/x11/rates.hpp"
#include "tests/fixtures/edid/edid_fixtures.hpp"

namespace ml::platform::x11 {
namespace {

namespace fx = ml::testing::edid;

// Feeds the rounded millihertz from exact_millihertz straight into whole_hertz, so each row checks
// both steps together. The rate is clock / (hTotal * vTotal), doubled for interlace and halved for
// double scan: 74'250'000 / 2'475'000 is 30 frames, hence 60'000 mHz when interlaced.
TEST(X11Rates, ExactRateAndTheWholeHertzWindowsGivesForIt) {
    struct Case {
        std::uint64_t clock;
        std::uint32_t hTotal, vTotal;
        bool interlaced, doubleScan;
        std::uint32_t milli, hertz;
    };
    // The milli column is rounded to nearest, not cut off: 139'900'000 / (2080 * 1121) is 59.99965
    // Hz and must give 60'000, and 173'000'000 / (2576 * 1120) is 59.9628 Hz and must give 59'963.
    // The last two rows have a zero clock and a zero total; both must yield 0, the latter without
    // dividing by zero.
    const Case cases[] = {
        {148'500'000, 2200, 1125, false, false, 60'000, 60},  // CEA 1080p60
        {148'351'648, 2200, 1125, false, false, 59'940, 59},  // 1080p at 60/1.001
        {148'350'000, 2200, 1125, false, false, 59'939, 59},  // the same, clock in 10 kHz steps
        {139'900'000, 2080, 1121, false, false, 60'000, 60},  // a 60 Hz custom timing: 59.9997 Hz
        {173'000'000, 2576, 1120, false, false, 59'963, 59},  // CVT 1080p: 59.96 Hz
        {563'020'000, 2640, 1481, false, false, 144'001, 144},
        {74'250'000, 2200, 1125, true, false, 60'000, 60},  // 1080i: two fields a frame
        {25'175'000, 800, 525, false, true, 29'970, 29},    // double scan halves it
        {23'976'000, 1000, 1000, false, false, 23'976, 23},
        {0, 2200, 1125, false, false, 0, 0},
        {148'500'000, 0, 1125, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        const std::uint32_t milli = exact_millihertz(c.clock, c.hTotal, c.vTotal, c.interlaced, c.doubleScan);
        EXPECT_EQ(milli, c.milli) << c.clock << " " << c.hTotal << "x" << c.vTotal;
        EXPECT_EQ(whole_hertz(milli), c.hertz) << milli;
    }
    // The allowance is 0.05 %: 59.970 Hz is 59 Hz, 59.971 Hz already 60 Hz.
    EXPECT_EQ(whole_hertz(59'970), 59u);
    // 59'971 * 1.0005 is 60'000.99 and reaches 60'000, while 59'970 * 1.0005 is 59'999.985 and
    // just misses it. The pair pins the boundary to a single millihertz.
    EXPECT_EQ(whole_hertz(59'971), 60u);
}

TEST(X11MonitorEdid, IdentityFromMakerProductAndSerial) {
    struct Case {
        std::vector<std::uint8_t> edid;
        std::string connector;
        std::optional<std::string> id;
        std::string name;
    };
    // Bytes 12 to 15 of an EDID hold the serial number, lowest byte first, so 78 56 34 12 reads as
    // 0x12345678 and appears in the id as those hex digits.
    std::vector<std::uint8_t> numbered = fx::office_1080p60();
    numbered[12] = 0x78;
    numbered[13] = 0x56;
    numbered[14] = 0x34;
    numbered[15] = 0x12;
    std::vector<std::uint8_t> broken = fx::office_1080p60();
    // An EDID must begin with 00 FF FF FF FF FF FF 00; changing the first byte alone is enough to
    // make the maker and product unreadable.
    broken[0] = 0x12;
    // The last part of the id falls back in order: serial text, serial number, then "port-" and
    // the connector. Only the port form changes when a monitor is moved to another output. Maker
    // letters are five-bit values offset from '@', so a zero maker reads "@@@". Without a monitor
    // name, the connector serves as the name.
    const Case cases[] = {
        {fx::full_slots_1080p(), "DP-1", "MONITOR\\MLF0C30\\ML0001234", "ML FULL24"},    // serial text
        {fx::full_slots_1080p(), "HDMI-2", "MONITOR\\MLF0C30\\ML0001234", "ML FULL24"},  // same on any port
        {numbered, "DP-1", "MONITOR\\MLO0B20\\12345678", "ML OFFICE24"},                 // serial number
        {fx::office_1080p60(), "DP-1", "MONITOR\\MLO0B20\\port-DP-1", "ML OFFICE24"},    // no serial
        {fx::bare_block(), "DUMMY0", "MONITOR\\@@@0000\\port-DUMMY0", "DUMMY0"},         // nothing named
        {broken, "DUMMY3", "MONITOR\\UNKNOWN\\port-DUMMY3", "DUMMY3"},                   // no header
        {{0x00, 0xFF}, "DUMMY3", "MONITOR\\UNKNOWN\\port-DUMMY3", "DUMMY3"},             // too short
        {{}, "DUMMY0", std::nullopt, ""},                                                // no EDID
    };
    for (const Case& c : cases) {
        const auto id = identify_monitor(c.edid, c.connector);
        // Both sides must agree on presence before either optional is dereferenced below; the row
        // with no EDID then has nothing further to compare.
        ASSERT_EQ(id.has_value(), c.id.has_value()) << c.connector;
        if (!id) continue;
        EXPECT_EQ(id->deviceId, *c.id);
        EXPECT_EQ(id->name, c.name);
    }
}

// Sends an image from add_modes_to_edid through detailed_timings, so the writer and the reader
// have to agree on every field, including the sync positions and polarities.
TEST(X11MonitorEdid, DetailedTimingsOfTheImageTheCustomModesBuild) {
    reset_language_for_tests();
    auto image = add_modes_to_edid(fx::gaming_1440p144(), {ModeSpec{1920, 1080, 60}, ModeSpec{2560, 1440, 165}});
    ASSERT_TRUE(image.ok()) << image.error();
    const auto timings = detailed_timings(image.value());
    // The monitor's own three, then the two added ones, each with its sync as the descriptor gives it.
    ASSERT_EQ(timings.size(), 5u);
    // The 1080p60 request becomes 160 pixels and 41 lines of blanking. 2080 * 1121 * 60 is
    // 139'900'800, which in the descriptor's 10 kHz steps is 139'900'000. Sync positions count
    // from the start of the active area: 1920 + 48 = 1968, then 32 pixels of pulse to 2000.
    const DetailedTiming& added = timings[3];
    EXPECT_EQ(added.dotClockHz, 139'900'000u);
    EXPECT_EQ(added.width, 1920u);
    EXPECT_EQ(added.hSyncStart, 1968u);
    EXPECT_EQ(added.hSyncEnd, 2000u);
    EXPECT_EQ(added.hTotal, 2080u);
    EXPECT_EQ(added.height, 1080u);
    EXPECT_EQ(added.vSyncStart, 1083u);
    EXPECT_EQ(added.vSyncEnd, 1089u);
    EXPECT_EQ(added.vTotal, 1121u);
    EXPECT_TRUE(added.hSyncPositive);
    EXPECT_TRUE(added.vSyncPositive);
    EXPECT_EQ(timings[4].width, 2560u);
    // The stored clock is quantised, so the 165 Hz request is checked as the whole hertz it yields
    // rather than as an exact clock.
    EXPECT_EQ(whole_hertz(exact_millihertz(timings[4].dotClockHz, timings[4].hTotal, timings[4].vTotal, false, false)),
              165u);
    EXPECT_EQ(timings[0].width, 2560u);     // the monitor's native timing first
    EXPECT_TRUE(timings[0].hSyncPositive);  // flags 0x1A: separate sync, horizontal +, vertical -
    EXPECT_FALSE(timings[0].vSyncPositive);

    // A damaged base block gives nothing; a damaged extension only loses its own.
    auto damaged = image.value();
    // Flipping all bits of a byte changes the block's sum by an odd amount, so the checksum of
    // bytes 0 to 127 can no longer match.
    damaged[60] ^= 0xFF;
    EXPECT_TRUE(detailed_timings(damaged).empty());
    // Starts again from the intact image, since the earlier damage to the base block would still
    // empty the result.
    damaged = image.value();
    // Byte 200 lies in the extension block at 128 to 255. The base block still passes its
    // checksum, and two of the five timings remain.
    damaged[200] ^= 0xFF;
    EXPECT_EQ(detailed_timings(damaged).size(), 2u);
}

// First writes and reads back a filled state, then checks that malformed texts are rejected with
// an error naming the offending part.
TEST(X11DisplayState, RoundTripAndRefusals) {
    DisplayStateData data;
    data.modes["DUMMY0"] = StoredMode{1920, 1080, 59'939};
    // A refresh of 0 is a legal stored value and has to survive the round trip unchanged.
    data.modes["HDMI-1"] = StoredMode{1280, 720, 0};
    // Overrides are keyed by monitor id, then by value name. The backslashes in the id must be
    // escaped in the text and restored on reading.
    data.overrides["MONITOR\\MLG2710\\port-DUMMY0"]["0"] = RegValue{kRegBinary, fx::gaming_1440p144()};
    data.overrides["MONITOR\\MLG2710\\port-DUMMY0"]["other"] = RegValue{kRegSz, {0x41, 0x00}};
    auto back = parse_display_state(display_state_text(data));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), data);

    // Each row breaks one rule: an unsupported version, an array where an object belongs, a
    // negative height, a character that is not a hex digit, an odd number of hex digits, and a
    // repeated key.
    const std::pair<const char*, const char*> refused[] = {
        {"", ""},
        {"{\"version\":2}", "unknown version"},
        {"{\"version\":1,\"modes\":[]}", "\"modes\" is not an object"},
        {"{\"version\":1,\"modes\":{\"A\":{\"width\":1,\"height\":-1,\"refreshMilli\":0}}}", "the mode of A"},
        {"{\"version\":1,\"overrides\":{\"M\":{\"0\":{\"type\":3,\"data\":\"0g\"}}}}", "the value 0 of M"},
        {"{\"version\":1,\"overrides\":{\"M\":{\"0\":{\"type\":3,\"data\":\"abc\"}}}}", "the value 0 of M"},
        {"{\"version\":1,\"version\":1}", ""},
    };
    for (const auto& [text, why] : refused) {
        auto parsed = parse_display_state(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_NE(parsed.error().find(why), std::string::npos) << text << ": " << parsed.error();
    }
}

TEST(X11SessionChoice, SaysWhyNoRealDisplaysAreUsed) {
    // The selected language outlives a test, and the rows below compare English text, so it is
    // reset first.
    reset_language_for_tests();
    struct Case {
        std::map<std::string, std::string> env;
        std::string says;
    };
    // The Wayland variables win even when DISPLAY is set too, as it is when Wayland also serves X
    // programs. XDG_SESSION_TYPE alone is enough to tell, and the desktop's name appears in
    // brackets only when it is known.
    const Case cases[] = {
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}, {"DISPLAY", ":0"}},
         "this is a Wayland session (KDE), where switching display modes is not available yet"},
        {{{"XDG_SESSION_TYPE", "wayland"}}, "this is a Wayland session, where switching"},
        {{}, "there is no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
        {{{"DISPLAY", ":9876"}, {"HOME", "/nonexistent"}}, "the X display \":9876\" cannot be opened"},
    };
    for (const Case& c : cases) {
        // Answers variable lookups from the row's map, with an empty string for an unset one, so a
        // case does not have to alter the process environment.
        auto env = [&](const char* name) {
            const auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        auto desktop = linux_desktop::open_real_desktop(env);
        ASSERT_FALSE(desktop.ok()) << c.says;
        EXPECT_NE(desktop.error().find(c.says), std::string::npos) << desktop.error();
    }
    // Takes the same path as the second row above, now in Russian. The whole message is compared,
    // which also shows that no brackets are left when the desktop is unnamed.
    set_language("ru");
    auto env = [](const char* name) { return std::string(name) == "XDG_SESSION_TYPE" ? "wayland" : ""; };
    auto ru = linux_desktop::open_real_desktop(env);
    ASSERT_FALSE(ru.ok());
    EXPECT_EQ(ru.error(), "это сеанс Wayland, в нём переключение режимов дисплея пока недоступно");
    // Puts the language back so that later tests in this process do not get Russian messages.
    reset_language_for_tests();
}

}  // namespace
}  // namespace ml::platform::x11

namespace ml::platform::linux_desktop {
namespace {

TEST(LinuxProcesses, TheAdapterRestartGoesToTheDisplayBackendAndNoProgramStarts) {
    std::vector<std::string> restarted;
    // The callback stands for the display backend: it records the id it was given and returns a
    // recognisable result, which restart_adapter must pass back unchanged.
    auto devices = make_linux_devices([&](const std::string& id) {
        restarted.push_back(id);
        return CapturedRun{0, "restarted", ""};
    });
    SysError error;
    auto run = devices->restart_adapter("RANDR\\SCREEN0", error);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exitCode, 0);
    EXPECT_EQ(run->standardOutput, "restarted");
    EXPECT_EQ(restarted, std::vector<std::string>{"RANDR\\SCREEN0"});

    // Nothing else is started by name, whatever it is called.
    auto processes = make_linux_processes();
    // One name is a Windows tool with its usual restart arguments, the other a program commonly
    // present on Linux. Both must be refused alike, so the refusal cannot depend on whether the
    // file exists.
    for (const char* program : {"C:\\Windows\\System32\\pnputil.exe", "/bin/true"}) {
        EXPECT_FALSE(processes->run_captured(program, {"/restart-device", "RANDR\\SCREEN0"}, error).has_value());
        EXPECT_EQ(error.code, kErrorFileNotFound);
        // Here a present result means refusal, the reverse of run_captured, where refusal is an
        // absent result with the code left in error.
        EXPECT_TRUE(processes->start_detached(program, {"x"}).has_value());
    }
    // Still one entry: the restart arguments given to run_captured did not reach the backend's
    // callback.
    EXPECT_EQ(restarted.size(), 1u);

    const auto names = processes->snapshot_process_names();
    ASSERT_TRUE(names.has_value());
    EXPECT_FALSE(names->empty());  // this very process at least
}

}  // namespace
}  // namespace ml::platform::linux_desktop
