// Files on the machine's disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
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
};

// The separator of this build's native paths: '\\' on Windows, '/' elsewhere.
char native_path_separator();

// Writing, flushing, replacing and removing files come from ml::WritableFiles.
class Files : public WritableFiles {
public:
    // Create a directory and its missing parents.
    virtual std::optional<SysError> create_directories(const std::string& path) = 0;
    // Read a whole file; nothing with `notFound` set when it does not exist.
    virtual std::optional<std::string> read_file(const std::string& path, bool& notFound, SysError& error) = 0;
    // Copy a regular file, replacing the target (anything else is refused, never waited on).
    virtual std::optional<SysError> copy_file(const std::string& source, const std::string& target) = 0;
    // The whole of a regular file of at most `maxBytes` bytes; nothing with `error` set
    // when it cannot be read, is no regular file (a folder, a device, a pipe...) or is larger.
    virtual std::optional<std::string> read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                         SysError& error) = 0;
    // The entries of a folder in the file system's order, "." and ".." left out, at most
    // `maxEntries` of them; nothing with `error` set when the folder cannot be read.
    virtual std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& path, std::size_t maxEntries,
                                                                      SysError& error) = 0;
    // Whether something is at `path`, what it is and, for a file, its size.
    virtual FileStatus file_status(const std::string& path) = 0;
};

}  // namespace ml::platform
