// The display state the X and wlroots backends start from: stored modes and the
// timings of overrides within the limits a switch and a custom mode have, whatever the
// file says, and a file that cannot be used moved aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/posix_files.hpp"
#include "platform/x11/display_state.hpp"
#include "support/scoped.hpp"

namespace ml::platform::x11 {
namespace {

TEST(DisplayStateLimits, StoredModesAndOverrideTimingsOutsideTheLimitsAreRefused) {
    struct Case {
        std::uint32_t width, height, milli;
        bool stored, timing;  // within the limits of a stored mode, of an override's timing
    };
    const Case cases[] = {
        {1920, 1080, 60'000, true, true},
        {320, 200, 24'000, true, true},
        {4095, 4095, 480'000, true, true},
        {1920, 1080, 23'976, true, true},  // a film rate is 24 Hz to the nearest hertz
        {1920, 1080, 480'499, true, true},
        {1920, 1080, 480'500, false, false},
        {1920, 1080, 23'499, false, false},
        {16, 16, 2'268'780'000U, false, false},  // what a tampered file asked for
        {16, 16, 60'000, false, false},
        {1920, 1080, 2'268'780'000U, false, false},
        {319, 1080, 60'000, false, false},
        {1920, 199, 60'000, false, false},
        {7680, 4320, 60'000, true, false},  // a real display's mode, more than a custom mode may be
        {32767, 32767, 60'000, true, false},
        {32768, 1080, 60'000, false, false},
        {1920, 1080, 0, true, false},  // a stored mode of any rate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " @ " + std::to_string(c.milli));
        EXPECT_EQ(!stored_mode_fault(StoredMode{c.width, c.height, c.milli}).has_value(), c.stored);
        EXPECT_EQ(!override_timing_fault(c.width, c.height, c.milli).has_value(), c.timing);
    }
    EXPECT_EQ(stored_mode_fault(StoredMode{16, 16, 2'268'780'000U}),
              "the mode 16x16 @ 2268780.000 Hz is outside 320…32767 × 200…32767 at 24…480 Hz");
    EXPECT_EQ(override_timing_fault(16, 16, 2'268'780'000U),
              "the timing 16x16 @ 2268780.000 Hz is outside 320…4095 × 200…4095 at 24…480 Hz");
}

TEST(DisplayStateLimits, TheStartLeavesOutStoredModesOutsideTheLimitsAndKeepsTheRest) {
    testing::TempDir dir;
    const std::string path = (dir.path() / kDisplayStateFileName).string();
    DisplayStateData written;
    written.modes["DUMMY0"] = StoredMode{16, 16, 2'268'780'000U};
    written.modes["DUMMY1"] = StoredMode{1920, 1080, 59'940};
    written.overrides["MONITOR\\ABC1234\\port-DUMMY0"]["0"] = RegValue{3, std::vector<std::uint8_t>(128, 0)};
    testing::write_text(path, display_state_text(written));
    posix::PosixFiles files;
    std::vector<std::string> notes;
    const DisplayStateData opened = open_display_state(files, path, notes);

    DisplayStateData expected = written;
    expected.modes.erase("DUMMY0");
    EXPECT_EQ(opened, expected);
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0],
              "The stored mode of DUMMY0 is not set again: the mode 16x16 @ 2268780.000 Hz is outside 320…32767 × "
              "200…32767 at 24…480 Hz");
    // The file is as it was: only what the start asks for is left out.
    EXPECT_EQ(testing::read_text(path), display_state_text(written));
}

TEST(DisplayStateStart, AFileThatCannotBeUsedIsMovedAsideAndTheStateStartsEmpty) {
    testing::TempDir dir;
    const std::filesystem::path path = dir.path() / kDisplayStateFileName;
    posix::PosixFiles files;
    for (const auto& [name, make] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"malformed", [&] { testing::write_text(path, "{\"version\": 2}"); }},
             {"a folder", [&] { std::filesystem::create_directories(path / "inside"); }},
             {"a link", [&] { std::filesystem::create_symlink(dir.path() / "elsewhere.json", path); }},
         }) {
        SCOPED_TRACE(name);
        make();
        std::vector<std::string> notes;
        EXPECT_EQ(open_display_state(files, path.string(), notes), DisplayStateData{});
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        ASSERT_EQ(notes.size(), 1U);
        const auto moved = notes[0].find("(moved to ");
        ASSERT_NE(moved, std::string::npos) << notes[0];
        const std::string aside = notes[0].substr(moved + 10, notes[0].size() - moved - 11);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside))) << aside;
        EXPECT_EQ(std::filesystem::path(aside).filename().string().rfind("x11-display-state.corrupt-", 0), 0U);
    }
    // Nothing there is an empty state, and nothing to say.
    std::vector<std::string> notes;
    EXPECT_EQ(open_display_state(files, path.string(), notes), DisplayStateData{});
    EXPECT_TRUE(notes.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.json"));
}

}  // namespace
}  // namespace ml::platform::x11
