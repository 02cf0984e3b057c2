// Files on a POSIX file system: folder listings, file status, reads of regular
// files within a size limit, and what the program makes in its own folder: new files
// only, for this user alone, nothing reached through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/posix_files.hpp"
#include "tests/support/scoped.hpp"

namespace ml::platform {
namespace {

namespace fs = std::filesystem;

// The stream closes as the function returns, so the whole text is in the file before the code
// under test looks at it. An existing file is truncated first.
void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

TEST(PosixFiles, ListsFoldersWithoutFollowingLinks) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "sub");
    write(dir.path() / "file.txt", "12345");
    fs::create_symlink(dir.path() / "file.txt", dir.path() / "link");
    posix::PosixFiles files;
    SysError error;
    const auto entries = files.list_directory(dir.path().string(), 100, error);
    ASSERT_TRUE(entries);
    // Stops the test here if an entry is lacking, since the loop below checks just the entries it
    // is given.
    ASSERT_EQ(entries->size(), 3u);
    for (const DirectoryEntry& e : *entries) {
        // Entries are told apart by name, so the test asks for no particular order.
        if (e.name == "file.txt") {
            EXPECT_EQ(e.kind, FileKind::File);
            EXPECT_EQ(e.size, 5u);
        } else if (e.name == "sub") {
            EXPECT_EQ(e.kind, FileKind::Directory);
        } else {
            // With three entries asserted, this branch also catches a stray name. The link names a
            // regular file, yet its kind is Other, which shows that the listing describes the link
            // and not its target.
            EXPECT_EQ(e.name, "link");
            EXPECT_EQ(e.kind, FileKind::Other);
        }
    }
    // A limit below the number of entries shortens the listing to that many; it is not an error.
    EXPECT_EQ(files.list_directory(dir.path().string(), 2, error)->size(), 2u);
    EXPECT_FALSE(files.list_directory((dir.path() / "missing").string(), 100, error));
    EXPECT_FALSE(files.list_directory((dir.path() / "file.txt").string(), 100, error));
}

TEST(PosixFiles, StatusFollowsLinks) {
    testing::TempDir dir;
    write(dir.path() / "file.txt", "12345");
    // The link names the folder it lies in. A status asked through it gives Directory, where a
    // listing would give Other.
    fs::create_directory_symlink(dir.path(), dir.path() / "here");
    posix::PosixFiles files;
    const FileStatus file = files.file_status((dir.path() / "file.txt").string());
    EXPECT_TRUE(file.exists);
    EXPECT_EQ(file.kind, FileKind::File);
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(files.file_status((dir.path() / "here").string()).kind, FileKind::Directory);
    // A missing name and an empty path both come back as a status with exists false; this call has
    // no error to fill in.
    EXPECT_FALSE(files.file_status((dir.path() / "missing").string()).exists);
    EXPECT_FALSE(files.file_status("").exists);
}

TEST(PosixFiles, ReadsOnlyRegularFilesWithinTheLimit) {
    testing::TempDir dir;
    write(dir.path() / "file.txt", "12345");
    // Nobody opens this pipe for writing, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    posix::PosixFiles files;
    // One error object serves all the calls, so each check of its code has to come right after the
    // call it belongs to.
    SysError error;
    // The limit is inclusive: five bytes pass a limit of 5. With a limit of 4 the read fails as a
    // whole and gives no shortened text.
    EXPECT_EQ(files.read_regular_file((dir.path() / "file.txt").string(), 5, error), "12345");
    EXPECT_FALSE(files.read_regular_file((dir.path() / "file.txt").string(), 4, error));
    EXPECT_EQ(error.code, 27u);  // EFBIG
    EXPECT_FALSE(files.read_regular_file(dir.path().string(), 100, error));
    EXPECT_EQ(error.code, 21u);  // EISDIR
    // A pipe is refused at once, never waited on.
    EXPECT_FALSE(files.read_regular_file((dir.path() / "pipe").string(), 100, error));
    EXPECT_FALSE(files.read_regular_file((dir.path() / "missing").string(), 100, error));
    EXPECT_EQ(error.code, 2u);  // ENOENT
}

// Uses lstat, so a link would give its own mode and not its target's. The mask keeps the
// permission, set-id and sticky bits and drops the file type. A failed lstat gives 0, which equals
// none of the modes expected below.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The same file before and after: its inode.
ino_t inode_of(const fs::path& p) {
    // A rename within one file system keeps the inode, while a copy followed by a delete makes a
    // new one, so equal numbers tell a true move from a copy.
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(PosixFiles, OwnFilesAreNeverReachedThroughALink) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "target.txt";
    // The two texts differ so that the content alone shows whether "mine" ever landed in the
    // target.
    write(target, "theirs");
    write(dir.path() / "source.txt", "mine");
    fs::create_symlink(target, dir.path() / "link");
    // Creating a file through this link would bring "missing" into being, which is checked after
    // the writes and copies.
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
    posix::PosixFiles files;
    SysError error;

    // Files elsewhere are read through a link; the program's own never are.
    EXPECT_EQ(files.read_regular_file((dir.path() / "link").string(), 100, error), "theirs");
    EXPECT_FALSE(files.read_own_file((dir.path() / "link").string(), 100, error));
    EXPECT_EQ(error.code, static_cast<std::uint32_t>(ELOOP));
    // The code is ELOOP and not ENOENT: the link itself is refused, whether or not its target
    // exists.
    EXPECT_FALSE(files.read_own_file((dir.path() / "dangling").string(), 100, error));
    EXPECT_EQ(error.code, static_cast<std::uint32_t>(ELOOP));
    // The same file is readable under its own name, so the refusals above are about the link and
    // not about the file.
    EXPECT_EQ(files.read_own_file(target.string(), 100, error), "theirs");
    EXPECT_FALSE(files.read_own_file(dir.path().string(), 100, error));
    EXPECT_EQ(error.code, static_cast<std::uint32_t>(EISDIR));

    // A write or a copy to a taken name (a link, even one naming nothing) is refused
    // and nothing reaches what the link names.
    for (const char* name : {"link", "dangling", "target.txt"}) {
        SCOPED_TRACE(name);
        const std::string at = (dir.path() / name).string();
        const auto written = files.write_file_flushed(at, "mine");
        // These calls return an optional error: an empty one means success, so a value here is the
        // refusal the test wants.
        ASSERT_TRUE(written.has_value());
        EXPECT_TRUE(is_already_there(*written)) << written->format();
        const auto copied = files.copy_file((dir.path() / "source.txt").string(), at);
        ASSERT_TRUE(copied.has_value());
        EXPECT_TRUE(is_already_there(*copied)) << copied->format();
    }
    // Checked after all six attempts, two for each name, so it covers writes through "link" as
    // well as those straight to the target.
    EXPECT_EQ(testing::read_text(target), "theirs");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    // A link is never the source of a copy, nor a pipe (never waited on).
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    // Both rounds use the same destination, which therefore has to be absent after the first for
    // the second to prove anything.
    for (const auto& [name, code] : std::vector<std::pair<const char*, int>>{{"link", ELOOP}, {"pipe", EINVAL}}) {
        const auto copied = files.copy_file((dir.path() / name).string(), (dir.path() / "copy").string());
        ASSERT_TRUE(copied.has_value()) << name;
        EXPECT_EQ(copied->code, static_cast<std::uint32_t>(code)) << name;
        // symlink_status looks at the name itself, so even a dangling link left at "copy" would be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "copy"))) << name;
    }

    // The status says what the name itself is.
    EXPECT_TRUE(files.file_status((dir.path() / "link").string()).link);
    EXPECT_TRUE(files.file_status((dir.path() / "link").string()).exists);
    // The two fields answer different questions: link is about the name, exists about what it
    // leads to. A dangling link is therefore a link that does not exist.
    const FileStatus dangling = files.file_status((dir.path() / "dangling").string());
    EXPECT_TRUE(dangling.link);
    EXPECT_FALSE(dangling.exists);
    EXPECT_FALSE(files.file_status(target.string()).link);
}

TEST(PosixFiles, NewFilesAreThisUsersAloneAndCopiesNoMoreOpenThanTheirOriginal) {
    testing::TempDir dir;
    posix::PosixFiles files;
    // The umask belongs to the whole process, so it is pinned here and put back at the end. Under
    // 022 a file requested with the usual 0666 would come out as 0644; getting 0600 shows that a
    // narrower mode was asked for.
    const mode_t mask = ::umask(022);
    ASSERT_EQ(files.write_file_flushed((dir.path() / "new.json").string(), "{}"), std::nullopt);
    EXPECT_EQ(mode_of(dir.path() / "new.json"), 0600U);
    for (const mode_t original : {0600U, 0640U, 0644U, 0400U}) {
        SCOPED_TRACE(original);
        // to_string prints decimal: mode 0600 is 384, so the files are "source-384" and
        // "copy-384", and the trace shows 384 too.
        const fs::path source = dir.path() / ("source-" + std::to_string(original));
        const fs::path copy = dir.path() / ("copy-" + std::to_string(original));
        // Written before the chmod, because an ordinary user could not open a 0400 file for
        // writing afterwards.
        write(source, "text");
        ASSERT_EQ(::chmod(source.c_str(), original), 0);
        ASSERT_EQ(files.copy_file(source.string(), copy.string()), std::nullopt);
        // The 0400 round also shows that a copy can end up read-only and still hold the full text.
        EXPECT_EQ(mode_of(copy), original);
        EXPECT_EQ(testing::read_text(copy), "text");
    }
    ::umask(mask);
}

TEST(PosixFiles, MovingAsideNeverReplacesAndMovesLinksAndFoldersThemselves) {
    testing::TempDir dir;
    const fs::path d = dir.path();
    write(d / "file", "kept");
    write(d / "taken", "earlier");
    write(d / "target", "theirs");
    fs::create_symlink(d / "target", d / "link");
    fs::create_symlink(d / "missing", d / "dangling");
    fs::create_directories(d / "folder" / "inside");
    write(d / "folder" / "note", "note");
    posix::PosixFiles files;

    // Nothing at the new name is replaced, not even a link naming nothing.
    for (const char* taken : {"taken", "dangling"}) {
        // A plain POSIX rename would silently replace either of these names, so the refusal has to
        // come from the method itself.
        const auto refused = files.move_aside((d / "file").string(), (d / taken).string());
        ASSERT_TRUE(refused.has_value()) << taken;
        EXPECT_TRUE(is_already_there(*refused)) << refused->format();
    }
    // The refused source stays where it was, and the move further down relies on it.
    EXPECT_EQ(testing::read_text(d / "file"), "kept");
    EXPECT_EQ(testing::read_text(d / "taken"), "earlier");
    EXPECT_FALSE(fs::exists(d / "missing"));

    // A file, a link and a folder each move as they are.
    const ino_t file = inode_of(d / "file");
    ASSERT_EQ(files.move_aside((d / "file").string(), (d / "file.aside").string()), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "file")));
    // The same inode under the new name: the file was renamed, not copied.
    EXPECT_EQ(inode_of(d / "file.aside"), file);
    ASSERT_EQ(files.move_aside((d / "link").string(), (d / "link.aside").string()), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(d / "link.aside"));
    EXPECT_EQ(testing::read_text(d / "target"), "theirs");
    ASSERT_EQ(files.move_aside((d / "folder").string(), (d / "folder.aside").string()), std::nullopt);
    // The folder is not empty, so its file and its subfolder have to arrive with it.
    EXPECT_EQ(testing::read_text(d / "folder.aside" / "note"), "note");
    EXPECT_TRUE(fs::is_directory(d / "folder.aside" / "inside"));
}

TEST(PosixFiles, PrivateFoldersAreThisUsersAloneAndOnlyEverNarrowed) {
    testing::TempDir dir;
    posix::PosixFiles files;
    // Under 022 a folder requested with the usual 0777 would come out as 0755, so 0700 below
    // cannot be a product of the umask.
    const mode_t mask = ::umask(022);
    const fs::path made = dir.path() / "a" / "b" / "c";
    ASSERT_EQ(files.create_private_directories(made.string()), std::nullopt);
    EXPECT_EQ(mode_of(made), 0700U);
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700U);  // every new folder

    struct Case {
        mode_t before, after;
    };
    // The result is the old mode with the group and other bits removed: 0711 becomes 0700, while
    // 0500 stays 0500 because the owner's missing write bit is not added.
    for (const Case& c : {Case{0755, 0700}, Case{0750, 0700}, Case{0711, 0700}, Case{0700, 0700}, Case{0500, 0500}}) {
        SCOPED_TRACE(c.before);
        const fs::path there = dir.path() / ("there-" + std::to_string(c.before));
        fs::create_directory(there);
        // chmod sets the exact mode whatever the umask, which creating the folder would not.
        ASSERT_EQ(::chmod(there.c_str(), c.before), 0);
        ASSERT_EQ(files.create_private_directories(there.string()), std::nullopt);
        EXPECT_EQ(mode_of(there), c.after);
    }

    // A link in the folder's place is used as it is: what it names keeps its rights.
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    fs::create_directory_symlink(shared, dir.path() / "linked");
    ASSERT_EQ(files.create_private_directories((dir.path() / "linked").string()), std::nullopt);
    // The folder behind the link keeps 0755, where the same mode on a real folder was narrowed to
    // 0700 above.
    EXPECT_EQ(mode_of(shared), 0755U);
    ::umask(mask);
}

}  // namespace
}  // namespace ml::platform
