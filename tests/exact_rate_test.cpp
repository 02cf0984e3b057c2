// Exact refresh rates: 59.94 Hz and 60 Hz (and two timings of the same whole rate)
// are listed, chosen, kept with a profile and brought back as two different rates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "display/journal.hpp"
#include "platform/sim/description.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

using testing::SimApp;
using testing::SimAppOptions;

const char* const kPrimary = "\\\\.\\DISPLAY1";

std::string current(SimApp& s, const char* device = kPrimary) {
    const auto m = s.machine->current_mode(device);
    return m ? sim::mode_text(*m) : "none";
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A monitor whose driver lists two timings at 59 Hz (59.94 and 59.96) beside 60 Hz.
std::string two_timings_machine() {
    const Json output{
        {"deviceName", kPrimary},
        {"stateFlags", Json::array({"attached", "primary"})},
        {"monitor", Json{{"deviceString", "Studio"}, {"deviceId", "MONITOR\\AAA0001\\x\\1"}}},
        {"current", "1920x1080@60/32"},
        {"modes", Json::array({"1920x1080@60/32", "1920x1080@59.94/32", "1920x1080@59.96/32", "1280x720@60/32"})}};
    return Json{{"adapters", Json::array({Json{{"deviceString", "Test GPU"},
                                               {"deviceId", "PCI\\VEN_1002&DEV_744C"},
                                               {"outputs", Json::array({output})}}})}}
        .dump();
}

Json switch_args(std::uint32_t w, std::uint32_t h, std::uint32_t hz, std::uint32_t milli = 0) {
    Json args{{"displayId", kPrimary}, {"width", w}, {"height", h}, {"refresh", hz}};
    if (milli != 0) args["refreshMilli"] = milli;
    return args;
}

TEST(ExactRateText, ModeTextsOfTheSimulatedDriver) {
    struct Case {
        const char* text;
        const char* written;  // nullptr = refused
        std::uint32_t frequency;
        std::uint32_t milli;
    };
    const Case cases[] = {
        {"1920x1080@60/32", "1920x1080@60/32", 60, 0},
        {"1920x1080@59.94", "1920x1080@59.94/32", 59, 59940},
        {"1920x1080@119.88/16", "1920x1080@119.88/16", 119, 119880},
        {"1920x1080@60.000", "1920x1080@60.0/32", 60, 60000},
        {"1920x1080@59.9997", nullptr, 0, 0},  // more than three decimals
        {"1920x1080@59.", nullptr, 0, 0},
        {"1920x1080@.5", nullptr, 0, 0},
        {"1920x1080@59.9a", nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto m = sim::parse_mode_text(c.text);
        if (c.written == nullptr) {
            EXPECT_FALSE(m.has_value());
            continue;
        }
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->frequency, c.frequency);
        EXPECT_EQ(m->milli, c.milli);
        EXPECT_EQ(sim::mode_text(*m), c.written);
        EXPECT_EQ(sim::parse_mode_text(sim::mode_text(*m)), m);
    }
    // A 60 Hz timing a hair slow is 60 Hz, as Windows names it.
    const auto slow = sim::parse_mode_text("1920x1080@59.999");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->frequency, 60u);
}

TEST(ExactRateText, AsPeopleReadIt) {
    EXPECT_EQ(refresh_text(60, std::nullopt), "60");
    EXPECT_EQ(refresh_text(59, 59940u), "59.94");
    EXPECT_EQ(refresh_text(119, 119880u), "119.88");
    EXPECT_EQ(refresh_text(60, 60004u), "60");     // within 0.005 Hz of the whole rate
    EXPECT_EQ(refresh_text(60, 59999u), "60");     // a 60 Hz timing a hair slow
    EXPECT_EQ(refresh_text(59, 59999u), "60.00");  // named 59 by the driver, it is still shown exactly
    EXPECT_EQ(refresh_text(75, 75025u), "75.03");
}

// The demo's 27" monitor lists 1920×1080 at 59.94 Hz (59 as Windows names it) and at
// 60 Hz: two rows, two choices, and the current mode's exact rate on its card.
TEST(ExactRate, TheDemoListsAndSwitchesToFiftyNineNinetyFour) {
    SimApp s;
    const auto list = s.call("refresh_displays");
    ASSERT_TRUE(list.ok()) << list.error();
    std::vector<Json> rows;
    for (const Json& m : list.value()[0]["modes"]) {
        if (m["width"] == 1920 && m["height"] == 1080 && m["bitsPerPixel"] == 32 &&
            (m["refresh"] == 59 || m["refresh"] == 60)) {
            rows.push_back(m);
        }
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["refresh"], 60);
    EXPECT_FALSE(rows[0].contains("refreshMilli"));
    EXPECT_EQ(rows[1]["refresh"], 59);
    EXPECT_EQ(rows[1]["refreshMilli"], 59940);

    const auto applied = s.call("apply_mode", switch_args(1920, 1080, 59, 59940));
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(applied.value()["mode"]["refreshMilli"], 59940);
    EXPECT_EQ(current(s), "1920x1080@59.94/32");
    const auto after = s.call("refresh_displays");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value()[0]["refresh"], 59);
    EXPECT_EQ(after.value()[0]["refreshMilli"], 59940);
    ASSERT_TRUE(s.call("revert_display_change", Json{{"pendingId", applied.value()["pendingId"]}}).ok());
    EXPECT_EQ(current(s), "2560x1440@144/32");
}

// Two timings at the same whole rate: the exact rate picks one, for a switch, a
// profile, the way back and the journal after a crash.
TEST(ExactRate, TheExactRatePicksOneOfTwoTimingsOfTheSameWholeRate) {
    SimAppOptions o;
    o.description = two_timings_machine();
    SimApp s(o);
    for (const std::uint32_t milli : {59960u, 59940u}) {
        const auto applied = s.call("apply_mode", switch_args(1920, 1080, 59, milli));
        ASSERT_TRUE(applied.ok()) << applied.error();
        EXPECT_EQ(current(s), milli == 59960u ? "1920x1080@59.96/32" : "1920x1080@59.94/32");
        ASSERT_TRUE(s.call("confirm_display_change", Json{{"pendingId", applied.value()["pendingId"]}}).ok());
    }
    // Already there: nothing to do; the other timing of the same whole rate is a switch.
    const auto same = s.call("apply_mode", switch_args(1920, 1080, 59, 59940));
    ASSERT_TRUE(same.ok());
    EXPECT_FALSE(same.value()["needsConfirmation"].get<bool>());

    // A profile keeps its exact rate and is named by it; an exact rate the list does
    // not give for that whole rate is refused.
    auto created = s.call("create_profile", Json{{"name", ""},
                                                 {"displayId", kPrimary},
                                                 {"width", 1920},
                                                 {"height", 1080},
                                                 {"refresh", 59},
                                                 {"refreshMilli", 59960}});
    ASSERT_TRUE(created.ok()) << created.error();
    const Json profile = created.value()["profiles"].back();
    EXPECT_EQ(profile["refreshMilli"], 59960);
    EXPECT_EQ(profile["name"], "1920×1080 @ 59.96 Гц");
    for (const std::uint32_t wrong : {59950u, 60000u}) {
        Json args{{"name", "x"}, {"displayId", kPrimary}, {"width", 1920}, {"height", 1080}, {"refresh", 59}};
        args["refreshMilli"] = wrong;
        const auto refused = s.call("create_profile", args);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(),
                  "This mode is not in the list of available modes. Refresh the list or create a custom resolution.");
    }

    // The profile switches to its timing; the journal holds the way back to the
    // other one, and a start after a crash takes it.
    const auto applied = s.call("apply_profile", Json{{"profileId", profile["id"]}});
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(current(s), "1920x1080@59.96/32");
    const auto journal = s.folder() / kPendingJournalName;
    const std::string text = read_file(journal);
    EXPECT_NE(text.find("\"refreshMilli\": 59940"), std::string::npos) << text;
    s.app.reset();  // the orderly end reverts; undo that, as if the process had been killed
    ASSERT_EQ(
        s.machine->platform().display->change_display_settings_ex(
            kPrimary,
            platform::DevModeRequest{platform::kDmPelsWidth | platform::kDmPelsHeight | platform::kDmDisplayFrequency,
                                     1920, 1080, 59, 59960},
            platform::kCdsUpdateRegistry),
        platform::kDispChangeSuccessful);
    {
        std::ofstream out(journal, std::ios::binary);
        out << text;
    }
    const auto notice = recover_pending_change(*s.machine->platform().files, *s.machine->platform().display,
                                               s.machine->platform().color, s.clock, journal.string());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(current(s), "1920x1080@59.94/32");
}

// A configuration keeps exact rates where they were written and writes nothing new
// where there were none; a rate that does not belong to its whole rate is left out.
TEST(ExactRate, TheConfigurationKeepsExactRatesOnlyWhereWritten) {
    AppConfig config;
    Profile plain;
    plain.id = "a";
    plain.name = "Plain";
    plain.displayId = kPrimary;
    plain.width = 1920;
    plain.height = 1080;
    plain.refresh = 60;
    Profile exact = plain;
    exact.id = "b";
    exact.refresh = 59;
    exact.refreshMilli.emplace(59940u);
    config.profiles = {plain, exact};
    config.desktopModes["MONITOR\\AAA0001\\x\\1"] = DesktopMode{kPrimary, "MONITOR\\AAA0001\\x\\1", 1920, 1080, 59};
    config.desktopModes["MONITOR\\AAA0001\\x\\1"].refreshMilli.emplace(59940u);

    const std::string text = serialize_config(config);
    auto read = parse_config(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(serialize_config(read.value()), text);
    EXPECT_FALSE(read.value().profiles[0].refreshMilli.has_value());
    EXPECT_EQ(read.value().profiles[1].mode(), (DisplayMode{1920, 1080, 59, 59940u}));
    EXPECT_EQ(read.value().desktopModes.begin()->second.mode(), (DisplayMode{1920, 1080, 59, 59940u}));

    std::string foreign = text;
    const std::string key = "\"refreshMilli\": 59940";
    for (std::size_t at = foreign.find(key); at != std::string::npos; at = foreign.find(key)) {
        foreign.replace(at, key.size(), "\"refreshMilli\": 75000");
    }
    auto dropped = parse_config(foreign);
    ASSERT_TRUE(dropped.ok()) << dropped.error();
    EXPECT_FALSE(dropped.value().profiles[1].refreshMilli.has_value());
    EXPECT_FALSE(dropped.value().desktopModes.begin()->second.refreshMilli.has_value());
}

}  // namespace
}  // namespace ml
