// Atomic file writes: the temporary sibling, the retried replacement, and the
// clean-up of the temporary file on every failure, with a scripted file service
// and on the real file system.
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/posix_files.hpp"
#include "tests/support/scoped.hpp"

namespace ml {
namespace {

using testing::LanguageGuard;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Files kept in memory; each operation can be told to fail its next calls.
class ScriptedFiles final : public WritableFiles {
public:
    // Tests compare this whole map, not single entries, so a leftover temporary shows up as an
    // extra key.
    std::map<std::string, std::string> disk;
    std::vector<std::string> calls;
    // Each queued error fails one call, first in first out. An empty queue means the calls
    // succeed, so the queue length sets how many calls fail before one works.
    std::deque<SysError> writeFailures;
    std::deque<SysError> replaceFailures;

    std::optional<SysError> write_file_flushed(const std::string& path, const std::string& data) override {
        calls.push_back("write " + path);
        // A failed write may leave part of the file behind.
        disk[path] = data.substr(0, data.size() / 2);
        // The half written above stays on disk when the failure is returned: a failed write of
        // "new" leaves "n" (3 / 2 = 1 character). A caller that skipped the clean-up would be
        // caught by the disk comparison.
        if (!writeFailures.empty()) return take(writeFailures);
        disk[path] = data;
        return std::nullopt;
    }
    std::optional<SysError> replace_file(const std::string& source, const std::string& target) override {
        calls.push_back("replace " + source + " -> " + target);
        // Returns before the disk is touched, so a failed replacement keeps both the old target
        // and the temporary, and the same call can be made again.
        if (!replaceFailures.empty()) return take(replaceFailures);
        // at() throws when the source was never written, so replacing before writing cannot pass
        // as a success. Erasing the source afterwards makes this a move, not a copy.
        disk[target] = disk.at(source);
        disk.erase(source);
        return std::nullopt;
    }
    std::optional<SysError> remove_file(const std::string& path) override {
        calls.push_back("remove " + path);
        // Removing a file that is not there is an error, so a second removal of the same path
        // reports a failure.
        if (disk.erase(path) == 0) return SysError{2, "not found"};
        return std::nullopt;
    }

private:
    // Needs a non-empty queue; both callers check that first. The error is copied before
    // pop_front, because a reference to the front element would dangle after it.
    static SysError take(std::deque<SysError>& failures) {
        SysError e = failures.front();
        failures.pop_front();
        return e;
    }
};

const SysError kSharingViolation{32, "The process cannot access the file because it is being used by another process."};

// The zero delay lets the retry tests run without sleeping. Without an argument no temporary name
// is given, and the write then picks a unique sibling of the target itself.
AtomicWriteOptions quick(std::string temporary = {}) {
    AtomicWriteOptions how;
    how.temporary = std::move(temporary);
    how.retryDelay = std::chrono::milliseconds(0);
    return how;
}

TEST(AtomicFile, WritesTheTemporaryThenReplacesTheTarget) {
    ScriptedFiles files;
    files.disk["C:\\a\\config.json"] = "old";
    ASSERT_TRUE(write_file_atomically(files, "C:\\a\\config.json", "new", quick("C:\\a\\config.json.tmp")).ok());
    // The order matters: the target is touched after the full data is in the temporary. No remove
    // follows, as the replacement has already used the temporary up.
    EXPECT_EQ(files.calls, (std::vector<std::string>{"write C:\\a\\config.json.tmp",
                                                     "replace C:\\a\\config.json.tmp -> C:\\a\\config.json"}));
    EXPECT_EQ(files.disk, (std::map<std::string, std::string>{{"C:\\a\\config.json", "new"}}));
}

TEST(AtomicFile, UniqueTemporarySiblings) {
    // Two names for the same target must differ, or two writes of one file could work on the same
    // temporary.
    const std::string a = unique_temporary_name("/x/state.json");
    const std::string b = unique_temporary_name("/x/state.json");
    EXPECT_NE(a, b);
    // rfind with position 0 looks for the prefix at the very start, so 0 means "starts with". This
    // is an ASSERT because the substr below would throw on a name shorter than the prefix.
    ASSERT_EQ(a.rfind("/x/state.json.tmp-", 0), 0U) << a;
    const std::string hex = a.substr(std::string("/x/state.json.tmp-").size());
    EXPECT_EQ(hex.size(), 32U);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    // What sweeps of what writes ended midway left recognise, and nothing else.
    EXPECT_TRUE(is_unique_temporary_name(a.substr(3), "state.json"));
    // substr(3) drops "/x/", as the check takes bare file names. The refused names each break one
    // rule: another target name, 33 digits instead of 32, no unique part, and the right length
    // with a letter that is no hex digit.
    EXPECT_FALSE(is_unique_temporary_name(a.substr(3), "state.jso"));
    EXPECT_FALSE(is_unique_temporary_name(a.substr(3) + "0", "state.json"));
    EXPECT_FALSE(is_unique_temporary_name("state.json.tmp", "state.json"));
    EXPECT_FALSE(is_unique_temporary_name("state.json.tmp-" + std::string(32, 'G'), "state.json"));

    ScriptedFiles files;
    ASSERT_TRUE(write_file_atomically(files, "/x/state.json", "{}", quick()).ok());
    ASSERT_EQ(files.calls.size(), 2U);
    // The last part of the name differs from run to run, so the fixed prefix is all that can be
    // compared here.
    EXPECT_EQ(files.calls[0].rfind("write /x/state.json.tmp-", 0), 0U) << files.calls[0];
    EXPECT_EQ(files.disk, (std::map<std::string, std::string>{{"/x/state.json", "{}"}}));
}

TEST(AtomicFile, AFailedWriteRemovesTheTemporaryAndKeepsTheTarget) {
    LanguageGuard english("en");
    ScriptedFiles files;
    files.disk["/a/config.json"] = "old";
    files.writeFailures.push_back(SysError{28, "No space left on device"});
    const Status saved = write_file_atomically(files, "/a/config.json", "new", quick("/a/config.json.tmp"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Failed to write /a/config.json.tmp: No space left on device (os error 28)");
    // One write and one remove: unlike a replacement, a failed write is not tried again, even
    // though the queue held a single error and a second write would have worked.
    EXPECT_EQ(files.calls, (std::vector<std::string>{"write /a/config.json.tmp", "remove /a/config.json.tmp"}));
    EXPECT_EQ(files.disk, (std::map<std::string, std::string>{{"/a/config.json", "old"}}));
}

TEST(AtomicFile, ATransientReplaceFailureIsRetried) {
    ScriptedFiles files;
    // Two queued errors make the third replacement succeed, hence three replace calls after a
    // single write: the data is not written again for a retry.
    files.replaceFailures = {kSharingViolation, kSharingViolation};
    ASSERT_TRUE(write_file_atomically(files, "/a/f", "data", quick("/a/f.tmp")).ok());
    EXPECT_EQ(files.calls, (std::vector<std::string>{"write /a/f.tmp", "replace /a/f.tmp -> /a/f",
                                                     "replace /a/f.tmp -> /a/f", "replace /a/f.tmp -> /a/f"}));
    EXPECT_EQ(files.disk, (std::map<std::string, std::string>{{"/a/f", "data"}}));
}

TEST(AtomicFile, ALastingReplaceFailureStopsAfterTheAttemptsAndRemovesTheTemporary) {
    LanguageGuard russian("ru");
    ScriptedFiles files;
    files.disk["/a/f"] = "old";
    // More errors than attempts, so the attempt limit ends the loop and not an empty queue. Three
    // attempts use three of the ten, and the seven left over are checked below.
    files.replaceFailures.assign(10, kSharingViolation);
    AtomicWriteOptions how = quick("/a/f.tmp");
    how.replaceAttempts = 3;
    const Status saved = write_file_atomically(files, "/a/f", "new", how);
    ASSERT_FALSE(saved.ok());
    // A failed replacement names the target in its message, while a failed write names the
    // temporary.
    EXPECT_EQ(saved.error(), "Не удалось сохранить /a/f: " + kSharingViolation.format());
    EXPECT_EQ(files.calls,
              (std::vector<std::string>{"write /a/f.tmp", "replace /a/f.tmp -> /a/f", "replace /a/f.tmp -> /a/f",
                                        "replace /a/f.tmp -> /a/f", "remove /a/f.tmp"}));
    EXPECT_EQ(files.replaceFailures.size(), 7U);
    EXPECT_EQ(files.disk, (std::map<std::string, std::string>{{"/a/f", "old"}}));
}

TEST(AtomicFile, TheCallerWordsTheMessage) {
    ScriptedFiles files;
    // Five errors outlast the default number of attempts; with fewer, a late retry could succeed
    // and there would be no message to check.
    files.replaceFailures.assign(5, SysError{5, "Access is denied."});
    AtomicWriteOptions how = quick("/a/f.tmp");
    // The callback's text becomes the whole error of the returned status, with nothing added
    // around it. For the replace step it is handed the target's path, not the temporary's.
    how.message = [](AtomicWriteStep step, const std::string& file, const SysError& e) {
        return std::string(step == AtomicWriteStep::Write ? "write " : "replace ") + file + " " + e.format();
    };
    const Status saved = write_file_atomically(files, "/a/f", "new", how);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "replace /a/f Access is denied. (os error 5)");
}

TEST(AtomicFile, OnTheRealFileSystemAFailedSaveLeavesNoTemporaryBehind) {
    TempDir dir;
    platform::posix::PosixFiles files;
    const std::string target = (dir.path() / "state.json").string();
    write_text(target, "old");

    // The target is a folder with something in it: the replacement fails every time.
    const std::string folderTarget = (dir.path() / "folder").string();
    std::filesystem::create_directories(dir.path() / "folder" / "x");
    // The temporary gets a unique name that the test does not know, so its removal is checked by
    // listing the folder at the end.
    const Status refused = write_file_atomically(files, folderTarget, "new", quick());
    ASSERT_FALSE(refused.ok());

    ASSERT_TRUE(write_file_atomically(files, target, "new", quick()).ok());
    EXPECT_EQ(read_text(target), "new");

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before the comparison. A
    // leftover temporary of either write would be an extra entry.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "state.json"}));
}

TEST(AtomicFile, RemoveFileRefusesFolders) {
    TempDir dir;
    platform::posix::PosixFiles files;
    std::filesystem::create_directories(dir.path() / "sub");
    // A returned value means an error here. The folder is empty on purpose: a general remove call
    // would delete an empty folder, so this shows that folders are refused as such.
    EXPECT_TRUE(files.remove_file((dir.path() / "sub").string()).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "sub"));
    write_text(dir.path() / "f", "x");
    EXPECT_FALSE(files.remove_file((dir.path() / "f").string()).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "f"));
    EXPECT_TRUE(files.remove_file((dir.path() / "f").string()).has_value());
}

}  // namespace
}  // namespace ml
