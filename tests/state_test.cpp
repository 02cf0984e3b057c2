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

// A platform with the real disk and clock behind it. `platform` points at the sibling members, so
// the object must stay in place and outlive the `AppState` built on it; the tests declare it first
// for that reason.
struct RealFiles {
    RealFiles() {
        platform.files = &files;
        platform.clock = &clock;
    }
    platform::posix::PosixFiles files;
    platform::posix::RealClock clock;
    platform::Platform platform;
};

// Only the id and the name derived from it vary, so a profile can be recognised by its id alone:
// "kept" gets the name "name kept".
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
    // One slot for each thread, so no lock is needed to write it. An empty text means that the
    // thread met no failure.
    std::vector<std::string> failures(kThreads);
    {
        // The inner scope joins the threads at its closing brace, before the failures and the
        // final file are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kChanges; ++i) {
                    // Thread and round make the id unique, from "0-0" to "7-7".
                    const std::string id = std::to_string(t) + "-" + std::to_string(i);
                    // Change under the lock, then save without it.
                    state.config.with([&](AppConfig& c) { c.profiles.push_back(profile(id)); });
                    // A thread stops at its first failure, so the text kept is the one that
                    // explains the missing ids.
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
                    // The file may already come from another thread's later save, so it is
                    // searched for this id and not compared as a whole. Profiles are only added
                    // here, so a later copy still has to hold it.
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
    // With the threads joined nothing changes the configuration any more, so file and memory can
    // be compared whole.
    EXPECT_EQ(last.value(), state.config.copy());
    // The set drops duplicates, so a size of 64 means that each of the 8 × 8 ids is there; a
    // repeated one could not hide a lost one.
    std::set<std::string> ids;
    for (const Profile& p : last->profiles) ids.insert(p.id);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kChanges));
    // No temporary file may stay beside the configuration once the saves are done.
    EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
}

TEST(AppStateSave, FailedSaveKeepsTheChangeInMemoryAndTheNextSaveWritesIt) {
    TempDir dir;
    RealFiles real;
    // The configuration's folder is blocked by a plain file.
    const fs::path blocker = dir.path() / "blocked";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the save runs into it.
    std::ofstream(blocker) << "x";
    const fs::path path = blocker / "config.json";
    AppState state(real.platform, path.string(), AppConfig{}, {});

    state.config.with([](AppConfig& c) { c.profiles.push_back(profile("kept")); });
    auto saved = state.save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Не удалось создать " + blocker.string() + ": Not a directory (os error 20)");
    // `with` changed the memory before the save was tried, and the failed save does not take that
    // back.
    ASSERT_EQ(state.config.copy().profiles.size(), 1u);

    // Only the blocker is removed; the folder is not made here, so the next save has to create it
    // before writing.
    fs::remove(blocker);
    ASSERT_TRUE(state.save().ok());
    auto onDisk = parse_config(read_text(path));
    ASSERT_TRUE(onDisk.ok());
    EXPECT_EQ(onDisk->profiles.at(0).id, "kept");
}

// Changes made through the store from many threads at once: each is kept once its
// save has finished, none is lost, and memory ends as the file.
TEST(AppStateEdit, ConcurrentEditsKeepEveryChangeInMemoryAndOnDisk) {
    TempDir dir;
    RealFiles real;
    const fs::path path = dir.path() / "config.json";
    AppState state(real.platform, path.string(), AppConfig{}, {});

    constexpr int kThreads = 6;
    constexpr int kChanges = 6;
    std::vector<std::string> failures(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kChanges; ++i) {
                    const std::string id = std::to_string(t) + "-" + std::to_string(i);
                    // The change and its save are one call here: the callback's status decides
                    // whether the edit goes on, and success hands back a configuration.
                    auto saved = state.edit([&](AppConfig& c) {
                        c.profiles.push_back(profile(id));
                        return ok_status();
                    });
                    if (!saved) {
                        failures[static_cast<std::size_t>(t)] = saved.error();
                        return;
                    }
                    // The lookup runs under the lock and only a bool leaves it, because a pointer
                    // into the list could dangle once another thread appends.
                    const bool inMemory =
                        state.config.with([&](const AppConfig& c) { return find_profile(c, id) != nullptr; });
                    // The change must be in the shared configuration and also in the one this edit
                    // returned.
                    if (!inMemory || find_profile(*saved, id) == nullptr) {
                        failures[static_cast<std::size_t>(t)] = "change " + id + " missing after its edit";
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
    // 6 × 6 = 36 entries: a lost change would make the list shorter, one applied twice would make
    // it longer.
    EXPECT_EQ(last->profiles.size(), static_cast<std::size_t>(kThreads * kChanges));
}

// An edit refused by the change itself, by a text beyond its limit or by a failed
// write leaves the configuration in memory and on disk as it was.
TEST(AppStateEdit, ARefusedEditChangesNeitherMemoryNorTheFile) {
    TempDir dir;
    RealFiles real;
    const fs::path path = dir.path() / "config.json";
    AppState state(real.platform, path.string(), AppConfig{}, {});
    // One accepted edit first, so that there is a profile to lose and a file to compare with.
    ASSERT_TRUE(state
                    .edit([](AppConfig& c) {
                        c.profiles.push_back(profile("first"));
                        return ok_status();
                    })
                    .ok());
    const AppConfig before = state.config.copy();
    const std::string fileBefore = read_text(path);

    // The list is cleared before the failure is returned, so "first" survives only if the refused
    // change never reaches the shared configuration.
    const auto refusedByChange = state.edit([](AppConfig& c) -> Status {
        c.profiles.clear();
        return fail("no");
    });
    ASSERT_FALSE(refusedByChange.ok());
    EXPECT_EQ(refusedByChange.error(), "no");

    // The callback itself succeeds; the name of 256 + 1 characters is what gets the edit refused,
    // one past the limit.
    const auto refusedText = state.edit([](AppConfig& c) {
        c.profiles.push_back(profile("long"));
        c.profiles.back().name = std::string(kMaxNameChars + 1, 'n');
        return ok_status();
    });
    ASSERT_FALSE(refusedText.ok());
    EXPECT_EQ(refusedText.error(), "A profile name is longer than 256 characters");
    EXPECT_EQ(state.config.copy(), before);
    EXPECT_EQ(read_text(path), fileBefore);

    // A folder that is not empty where the file is: the write fails.
    fs::remove(path);
    // Creating `path / "x"` turns the configuration's own path into a folder with something in it,
    // which a file cannot replace.
    fs::create_directories(path / "x");
    const auto refusedWrite = state.edit([](AppConfig& c) {
        c.profiles.push_back(profile("second"));
        return ok_status();
    });
    // This change is valid in itself, so the refusal comes from the write alone.
    ASSERT_FALSE(refusedWrite.ok());
    EXPECT_EQ(refusedWrite.error(), "Не удалось сохранить " + path.string() + ": Is a directory (os error 21)");
    // Only memory is compared this time, since the file was removed above to make room for the
    // folder.
    EXPECT_EQ(state.config.copy(), before);
}

}  // namespace
}  // namespace ml
