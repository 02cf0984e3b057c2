// Files on a POSIX file system: open/write/fsync/close, rename(2) for an
// atomic replacement, mkdir -p, whole-file reads and copies, folder listings
// (readdir with lstat of each entry), stat(2) and realpath(3). What the program
// creates is created exclusively and for this user alone; a link is followed only
// where a method says so.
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
    // O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600.
    std::optional<SysError> write_file_flushed(const std::string& path, const std::string& data) override;
    // rename(2) over the target, then fsync of the target's directory so the
    // new name itself is on the storage device.
    std::optional<SysError> replace_file(const std::string& source, const std::string& target) override;
    // unlink(2): a folder is refused.
    std::optional<SysError> remove_file(const std::string& path) override;
    std::optional<SysError> create_directories(const std::string& path) override;
    // The last folder opened with O_NOFOLLOW and narrowed with fchmod(2).
    std::optional<SysError> create_private_directories(const std::string& path) override;
    std::optional<std::string> read_file(const std::string& path, bool& notFound, SysError& error) override;
    // ELOOP for a link at `source`, EEXIST for anything at `target`; a half copy is removed.
    std::optional<SysError> copy_file(const std::string& source, const std::string& target) override;
    // renameat2(2) with RENAME_NOREPLACE; where the file system lacks it, link(2) and
    // unlink(2) (ENOTSUP for a folder then).
    std::optional<SysError> move_aside(const std::string& source, const std::string& target) override;
    // Opened without blocking (a pipe is refused, never waited on); EISDIR for a folder,
    // EINVAL for anything else that is no regular file, EFBIG past the limit.
    std::optional<std::string> read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                 SysError& error) override;
    // The same, opened with O_NOFOLLOW: ELOOP for a link.
    std::optional<std::string> read_own_file(const std::string& path, std::uint64_t maxBytes, SysError& error) override;
    std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& path, std::size_t maxEntries,
                                                              SysError& error) override;
    // lstat(2), then stat(2) for a link.
    FileStatus file_status(const std::string& path) override;
    // realpath(3).
    std::optional<std::string> real_path(const std::string& path) override;
};

std::unique_ptr<Files> make_files();

}  // namespace ml::platform::posix
