// Files on the machine's disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/result.hpp"
#include "platform/errors.hpp"

namespace ml::platform {

// What a name on the disk stands for. A symbolic link (a reparse point on Windows)
// listed in a directory is `Other`: it is never followed there.
enum class FileKind { File, Directory, Other };

// One entry of a directory.
struct DirectoryEntry {
    std::string name;  // as on disk, UTF-8 where the system has a text form
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;  // bytes, for files
};

// What is at a path, symbolic links followed.
struct FileStatus {
    bool exists = false;
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;  // bytes, for files
    // The name itself is a symbolic link (a name-surrogate reparse point on Windows),
    // whether or not what it names exists.
    bool link = false;
};

// The separator of this build's native paths: '\\' on Windows, '/' elsewhere.
char native_path_separator();

// The longest path this build's system takes, in the system's own measure: bytes of
// UTF-8 on Linux (PATH_MAX, 4096), UTF-16 units on Windows (32767, the limit of
// long paths).
struct PathLimit {
    std::size_t length = 0;
    bool utf16 = false;  // measured in UTF-16 units, else in bytes
};
PathLimit path_limit();

// Writing, flushing, replacing and removing files come from ml::WritableFiles: a write
// creates a new file (nothing may be at its name yet, a symbolic link included) that
// only this user may read and write (mode 0600; on Windows the folder's rights).
//
// The program's own folder (the configuration's, with the journal and the display
// state beside it) is this user's alone, and nothing in it is followed: its files are
// read with `read_own_file`, kept with `copy_file` or `move_aside`, written through the
// atomic write. Files elsewhere (a game library, a machine description named on
// purpose) are read with `read_regular_file`, links followed.
class Files : public WritableFiles {
public:
    // Create a directory and its missing parents (new ones for this user alone, 0700).
    virtual std::optional<SysError> create_directories(const std::string& path) = 0;
    // As create_directories, and the last folder is this user's alone: made with mode
    // 0700, or, when it is already there and no symbolic link, with its group's and
    // others' rights taken away. On Windows as create_directories (the rights of the
    // user's profile folders apply).
    virtual std::optional<SysError> create_private_directories(const std::string& path) = 0;
    // Read a whole file; nothing with `notFound` set when it does not exist.
    virtual std::optional<std::string> read_file(const std::string& path, bool& notFound, SysError& error) = 0;
    // Copy a regular file to a new name: a symbolic link at `source` is refused, never
    // followed, as is anything but a regular file (never waited on); anything already at
    // `target`, a link included, is refused (`is_already_there`), never written through
    // or over. The copy is no more open than the original (its permission bits).
    virtual std::optional<SysError> copy_file(const std::string& source, const std::string& target) = 0;
    // Give what is at `source` (a file, a folder, a symbolic link: never followed) the
    // name `target` in the same folder in one step; anything already at `target` is
    // refused (`is_already_there`), never replaced.
    virtual std::optional<SysError> move_aside(const std::string& source, const std::string& target) = 0;
    // The whole of a regular file of at most `maxBytes` bytes; nothing with `error` set
    // when it cannot be read, is no regular file (a folder, a device, a pipe...) or is larger.
    virtual std::optional<std::string> read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                         SysError& error) = 0;
    // As read_regular_file, for a file of the program's own folder: a symbolic link (a
    // name-surrogate reparse point on Windows) at `path` is refused, never followed.
    virtual std::optional<std::string> read_own_file(const std::string& path, std::uint64_t maxBytes,
                                                     SysError& error) = 0;
    // The entries of a folder in the file system's order, "." and ".." left out, at most
    // `maxEntries` of them; nothing with `error` set when the folder cannot be read.
    virtual std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& path, std::size_t maxEntries,
                                                                      SysError& error) = 0;
    // Whether something is at `path`, what it is and, for a file, its size.
    virtual FileStatus file_status(const std::string& path) = 0;
    // Where `path` is once every symbolic link (junction, reparse point) on the way is
    // resolved: an absolute path; nothing when it does not exist or the system cannot say.
    virtual std::optional<std::string> real_path(const std::string& path) {
        (void)path;
        return std::nullopt;
    }
};

// Whether `error` says that something is already at the name a file was to take.
bool is_already_there(const SysError& error);

// Whether `error` says that nothing is at the path.
bool is_not_found(const SysError& error);

// Backups of one file made within one second: "<stem>.corrupt-<seconds>.json", then
// "-2", "-3", ... up to this many.
inline constexpr int kMaxBackupsPerSecond = 100;

// How a file the program cannot use is kept.
enum class KeepBy {
    Copy,  // a copy of a regular file beside it (the file itself stays for the next save)
    Move,  // whatever is there moved aside (a file, a folder or a link; nothing is read)
};

// Keeps what is at `path` under the first free "<stem>.corrupt-<seconds>.json" (then
// "-2", "-3", ...) beside it, never over anything already there and never through a
// link: the backup's path, or why nothing was kept.
Result<std::string> keep_damaged(Files& files, const std::string& path, std::int64_t unixSeconds, KeepBy how);

}  // namespace ml::platform
