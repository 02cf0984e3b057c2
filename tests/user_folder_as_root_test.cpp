// The program run by root over a user's configuration folder (as `sudo -E` does): the
// user may have put links in it, so nothing in it is followed, nothing a backup makes
// goes through a link or over anything, and what is left there is open to the user
// and to nobody else. Each check of what a user can read is made by a child process
// that became that user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "display/journal.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/x11/display_state.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;   // the folder's owner
constexpr uid_t kOther = 65533;  // anybody else
const std::string kSecret = "root's own words";

struct stat status_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// What `uid` can read of each of `paths` (nothing where it cannot), read by a child
// that became `uid` and made only system calls.
std::vector<std::optional<std::string>> readable_as(uid_t uid, const std::vector<fs::path>& paths) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
        for (const fs::path& p : paths) {
            char buffer[4096];
            ssize_t n = -1;
            const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                n = ::read(fd, buffer, sizeof buffer);
                ::close(fd);
            }
            const int length = n < 0 ? -1 : static_cast<int>(n);
            if (::write(out[1], &length, sizeof length) != sizeof length) ::_exit(11);
            if (length > 0 && ::write(out[1], buffer, static_cast<std::size_t>(length)) != length) ::_exit(12);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::optional<std::string>> answers;
    std::size_t at = 0;
    while (at + sizeof(int) <= bytes.size()) {
        int length = 0;
        std::memcpy(&length, bytes.data() + at, sizeof length);
        at += sizeof length;
        if (length < 0) {
            answers.emplace_back();
            continue;
        }
        answers.emplace_back(bytes.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
    }
    EXPECT_EQ(answers.size(), paths.size());
    return answers;
}

// Every name in `folder` and below it.
std::vector<fs::path> everything_in(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path());
    return found;
}

class UserFolderAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
        mask = ::umask(022);
        app.emplace(options());
        // The user's folder, as the user made it before.
        ASSERT_EQ(::chmod(app->dir.path().c_str(), 0755), 0);
        fs::create_directories(folder());
        ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder().c_str(), kUser, kUser), 0);
        // A file of root's alone, outside the folder.
        testing::write_text(rootFile(), kSecret);
        ASSERT_EQ(::chmod(rootFile().c_str(), 0600), 0);
    }

    void TearDown() override {
        if (mask) ::umask(*mask);
    }

    static testing::SimAppOptions options() {
        testing::SimAppOptions o;
        o.runSetup = false;
        return o;
    }
    [[nodiscard]] fs::path folder() const { return app->folder(); }
    [[nodiscard]] fs::path rootFile() const { return app->dir.path() / "root-only"; }
    // A file the user placed, as the user's.
    void user_file(const fs::path& p, const std::string& text, mode_t mode) const {
        testing::write_text(p, text);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    }
    void user_link(const fs::path& target, const fs::path& link) const {
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
    }
    // Nothing the user can read in the folder holds root's words, and root's file is as it was.
    void expect_nothing_disclosed() const {
        const std::vector<fs::path> names = everything_in(folder());
        const auto read = readable_as(kUser, names);
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_FALSE(read[i] && read[i]->find(kSecret) != std::string::npos) << names[i];
        }
        EXPECT_EQ(testing::read_text(rootFile()), kSecret);
        const struct stat root = status_of(rootFile());
        EXPECT_EQ(root.st_mode & 07777, 0600U);
        EXPECT_EQ(root.st_uid, 0U);
    }

    std::optional<testing::SimApp> app;
    std::optional<mode_t> mask;
};

TEST_F(UserFolderAsRoot, AJournalLinkedToARootFileIsMovedAsideUnreadAndTheConfigurationIsTheUsersAlone) {
    user_link(rootFile(), folder() / kPendingJournalName);
    user_file(folder() / "config.json", "{}", 0644);
    const std::int64_t now = app->clock.unix_seconds();
    log::Capture capture;
    ASSERT_TRUE(app->app->setup({}, {false, false, false}).ok());

    expect_nothing_disclosed();
    // The link itself moved aside, as it was, and the line says what it was and where it went.
    const fs::path aside = folder() / ("pending-change.corrupt-" + std::to_string(now) + ".json");
    EXPECT_TRUE(fs::is_symlink(aside));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / kPendingJournalName)));
    EXPECT_NE(capture.text().find("it is a symbolic link, which is never followed"), std::string::npos)
        << capture.text();
    EXPECT_NE(capture.text().find("It was moved to " + aside.string()), std::string::npos) << capture.text();

    // The configuration root saved is the user's, 0600 in a 0700 folder: the user reads
    // it, nobody else does.
    const struct stat config = status_of(folder() / "config.json");
    EXPECT_EQ(config.st_mode & 07777, 0600U);
    EXPECT_EQ(config.st_uid, kUser);
    const struct stat made = status_of(folder());
    EXPECT_EQ(made.st_mode & 07777, 0700U);
    EXPECT_EQ(made.st_uid, kUser);
    EXPECT_TRUE(readable_as(kUser, {folder() / "config.json"}).at(0).has_value());
    EXPECT_FALSE(readable_as(kOther, {folder() / "config.json"}).at(0).has_value());
}

TEST_F(UserFolderAsRoot, ABackupNeverGoesThroughALinkNorOverAnything) {
    const std::int64_t now = app->clock.unix_seconds();
    const std::string stamp = std::to_string(now);
    // Damaged files of the user's, and the first backup names taken by links to root's file.
    user_file(folder() / "config.json", "{broken", 0640);
    user_file(folder() / kPendingJournalName, "{broken journal", 0600);
    user_link(rootFile(), folder() / ("config.corrupt-" + stamp + ".json"));
    user_link(rootFile(), folder() / ("pending-change.corrupt-" + stamp + ".json"));
    log::Capture capture;
    ASSERT_TRUE(app->app->setup({}, {false, false, false}).ok());

    expect_nothing_disclosed();
    // Each kept under the next free name, as open as it was and the user's, never root's.
    const fs::path configCopy = folder() / ("config.corrupt-" + stamp + "-2.json");
    EXPECT_EQ(testing::read_text(configCopy), "{broken");
    EXPECT_EQ(status_of(configCopy).st_mode & 07777, 0640U);
    EXPECT_EQ(status_of(configCopy).st_uid, kUser);
    const fs::path journalAside = folder() / ("pending-change.corrupt-" + stamp + "-2.json");
    EXPECT_EQ(testing::read_text(journalAside), "{broken journal");
    EXPECT_EQ(status_of(journalAside).st_mode & 07777, 0600U);
    EXPECT_EQ(status_of(journalAside).st_uid, kUser);
    EXPECT_NE(capture.text().find(configCopy.string()), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find(journalAside.string()), std::string::npos) << capture.text();
}

// The display state of the X and wlroots backends: a damaged one is moved aside past
// links at the backup names, whatever second the move happens in.
TEST_F(UserFolderAsRoot, ADamagedDisplayStateIsMovedAsideNeverOverALink) {
    const fs::path state = folder() / platform::x11::kDisplayStateFileName;
    user_file(state, "the user's text", 0600);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (std::int64_t s = seconds; s < seconds + 30; ++s) {
        user_link(rootFile(), folder() / ("x11-display-state.corrupt-" + std::to_string(s) + ".json"));
    }
    platform::posix::PosixFiles files;
    std::vector<std::string> notes;
    const auto data = platform::x11::open_display_state(files, state.string(), notes);
    EXPECT_EQ(data, platform::x11::DisplayStateData{});

    expect_nothing_disclosed();
    EXPECT_FALSE(fs::exists(fs::symlink_status(state)));
    std::vector<fs::path> kept;
    for (const fs::path& p : everything_in(folder())) {
        if (fs::is_regular_file(fs::symlink_status(p))) kept.push_back(p);
    }
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(testing::read_text(kept[0]), "the user's text");
    EXPECT_EQ(kept[0].filename().string().rfind("x11-display-state.corrupt-", 0), 0U) << kept[0];
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_NE(notes[0].find("moved to " + kept[0].string()), std::string::npos) << notes[0];
}

}  // namespace
}  // namespace ml
