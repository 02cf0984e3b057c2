// Files on a POSIX file system: folder listings, file status and reads of regular
// files within a size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/posix/posix_files.hpp"
#include "tests/support/scoped.hpp"

namespace ml::platform {
namespace {

namespace fs = std::filesystem;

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
    ASSERT_EQ(entries->size(), 3u);
    for (const DirectoryEntry& e : *entries) {
        if (e.name == "file.txt") {
            EXPECT_EQ(e.kind, FileKind::File);
            EXPECT_EQ(e.size, 5u);
        } else if (e.name == "sub") {
            EXPECT_EQ(e.kind, FileKind::Directory);
        } else {
            EXPECT_EQ(e.name, "link");
            EXPECT_EQ(e.kind, FileKind::Other);
        }
    }
    EXPECT_EQ(files.list_directory(dir.path().string(), 2, error)->size(), 2u);
    EXPECT_FALSE(files.list_directory((dir.path() / "missing").string(), 100, error));
    EXPECT_FALSE(files.list_directory((dir.path() / "file.txt").string(), 100, error));
}

TEST(PosixFiles, StatusFollowsLinks) {
    testing::TempDir dir;
    write(dir.path() / "file.txt", "12345");
    fs::create_directory_symlink(dir.path(), dir.path() / "here");
    posix::PosixFiles files;
    const FileStatus file = files.file_status((dir.path() / "file.txt").string());
    EXPECT_TRUE(file.exists);
    EXPECT_EQ(file.kind, FileKind::File);
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(files.file_status((dir.path() / "here").string()).kind, FileKind::Directory);
    EXPECT_FALSE(files.file_status((dir.path() / "missing").string()).exists);
    EXPECT_FALSE(files.file_status("").exists);
}

TEST(PosixFiles, ReadsOnlyRegularFilesWithinTheLimit) {
    testing::TempDir dir;
    write(dir.path() / "file.txt", "12345");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    posix::PosixFiles files;
    SysError error;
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

}  // namespace
}  // namespace ml::platform
