// The shared state's save: one save at a time, each writing a copy taken in its
// own turn, so every change whose save has finished is on disk.
#include "app/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/portable/real_clock.hpp"
#include "platform/posix/posix_files.hpp"
#include "tests/support/scoped.hpp"

namespace fs = std::filesystem;

namespace ml {
namespace {

using testing::read_text;
using testing::TempDir;

struct RealFiles {
    RealFiles() {
        platform.files = &files;
        platform.clock = &clock;
    }
    platform::posix::PosixFiles files;
    platform::posix::RealClock clock;
    platform::Platform platform;
};

Profile profile(const std::string& id) {
    return Profile{id, "name " + id, "\\\\.\\DISPLAY1", std::nullopt, 1, 1, 1, false, 0, {}};
}

TEST(AppStateSave, ConcurrentSavesEndWithEveryFinishedChangeOnDisk) {
    TempDir dir;
    RealFiles real;
    const fs::path path = dir.path() / "config.json";
    AppState state(real.platform, path.string(), AppConfig{}, {});

    constexpr int kThreads = 8;
    constexpr int kChanges = 8;
    std::vector<std::string> failures(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kChanges; ++i) {
                    const std::string id = std::to_string(t) + "-" + std::to_string(i);
                    // Change under the lock, then save without it.
                    state.config.with([&](AppConfig& c) { c.profiles.push_back(profile(id)); });
                    if (auto saved = state.save(); !saved) {
                        failures[static_cast<std::size_t>(t)] = saved.error();
                        return;
                    }
                    // The save has finished: whatever file is there now holds this change.
                    auto onDisk = parse_config(read_text(path));
                    if (!onDisk) {
                        failures[static_cast<std::size_t>(t)] = "unreadable file: " + onDisk.error();
                        return;
                    }
                    bool found = false;
                    for (const Profile& p : onDisk->profiles) found = found || p.id == id;
                    if (!found) {
                        failures[static_cast<std::size_t>(t)] = "change " + id + " missing after its save";
                        return;
                    }
                }
            });
        }
    }
    for (const std::string& f : failures) EXPECT_EQ(f, "");

    auto last = parse_config(read_text(path));
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(last.value(), state.config.copy());
    std::set<std::string> ids;
    for (const Profile& p : last->profiles) ids.insert(p.id);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kChanges));
    EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
}

TEST(AppStateSave, FailedSaveKeepsTheChangeInMemoryAndTheNextSaveWritesIt) {
    TempDir dir;
    RealFiles real;
    // The configuration's folder is blocked by a plain file.
    const fs::path blocker = dir.path() / "blocked";
    std::ofstream(blocker) << "x";
    const fs::path path = blocker / "config.json";
    AppState state(real.platform, path.string(), AppConfig{}, {});

    state.config.with([](AppConfig& c) { c.profiles.push_back(profile("kept")); });
    auto saved = state.save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Не удалось создать " + blocker.string() + ": Not a directory (os error 20)");
    ASSERT_EQ(state.config.copy().profiles.size(), 1u);

    fs::remove(blocker);
    ASSERT_TRUE(state.save().ok());
    auto onDisk = parse_config(read_text(path));
    ASSERT_TRUE(onDisk.ok());
    EXPECT_EQ(onDisk->profiles.at(0).id, "kept");
}

}  // namespace
}  // namespace ml
