// Files on a POSIX file system: open/write/fsync/close, rename(2) for an
// atomic replacement, mkdir -p, whole-file reads and copies, folder listings
// (readdir with lstat of each entry) and stat(2).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"

namespace ml::platform::posix {

// A system error from an errno value, with the C library's text for it.
SysError errno_error(int code);

class PosixFiles final : public Files {
public:
    std::optional<SysError> write_file_flushed(const std::string& path, const std::string& data) override;
    // rename(2) over the target, then fsync of the target's directory so the
    // new name itself is on the storage device.
    std::optional<SysError> replace_file(const std::string& source, const std::string& target) override;
    // unlink(2): a folder is refused.
    std::optional<SysError> remove_file(const std::string& path) override;
    std::optional<SysError> create_directories(const std::string& path) override;
    std::optional<std::string> read_file(const std::string& path, bool& notFound, SysError& error) override;
    std::optional<SysError> copy_file(const std::string& source, const std::string& target) override;
    // Opened without blocking (a pipe is refused, never waited on); EISDIR for a folder,
    // EINVAL for anything else that is no regular file, EFBIG past the limit.
    std::optional<std::string> read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                 SysError& error) override;
    std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& path, std::size_t maxEntries,
                                                              SysError& error) override;
    FileStatus file_status(const std::string& path) override;
};

std::unique_ptr<Files> make_files();

}  // namespace ml::platform::posix
