// The display state the X and wlroots backends start from: a file that cannot be used
// is moved aside.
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
