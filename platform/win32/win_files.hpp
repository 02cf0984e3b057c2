// Files on Win32: CreateFileW and its companions, MoveFileExW for an atomic
// replacement, folder listings with FindFirstFileExW.
#pragma once

#include "platform/win32/win_api.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"

namespace ml::win32 {

class WinFiles final : public platform::Files {
public:
    std::optional<platform::SysError> write_file_flushed(const std::string& path, const std::string& data) override;
    std::optional<platform::SysError> replace_file(const std::string& source, const std::string& target) override;
    std::optional<platform::SysError> remove_file(const std::string& path) override;
    std::optional<platform::SysError> create_directories(const std::string& path) override;
    // create_directories: the folder takes the rights of the user's profile folder it is made in.
    std::optional<platform::SysError> create_private_directories(const std::string& path) override;
    std::optional<std::string> read_file(const std::string& path, bool& notFound, platform::SysError& error) override;
    // The source opened with FILE_FLAG_OPEN_REPARSE_POINT (a link refused with error 681), the
    // copy made with CREATE_NEW; a half copy is removed.
    std::optional<platform::SysError> copy_file(const std::string& source, const std::string& target) override;
    // MoveFileExW without MOVEFILE_REPLACE_EXISTING.
    std::optional<platform::SysError> move_aside(const std::string& source, const std::string& target) override;
    // ERROR_INVALID_FUNCTION for what is no regular file on a disk, ERROR_FILE_TOO_LARGE past the limit.
    std::optional<std::string> read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                 platform::SysError& error) override;
    // The same, opened with FILE_FLAG_OPEN_REPARSE_POINT: error 681 for a symbolic link or a junction.
    std::optional<std::string> read_own_file(const std::string& path, std::uint64_t maxBytes,
                                             platform::SysError& error) override;
    std::optional<std::vector<platform::DirectoryEntry>> list_directory(const std::string& path, std::size_t maxEntries,
                                                                        platform::SysError& error) override;
    platform::FileStatus file_status(const std::string& path) override;
    // GetFinalPathNameByHandleW, without its "\\?\" prefix.
    std::optional<std::string> real_path(const std::string& path) override;
};

}  // namespace ml::win32
