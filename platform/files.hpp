// Files on the machine's disk.
#pragma once

#include <optional>
#include <string>

#include "platform/errors.hpp"

namespace ml::platform {
class Files {
public:
    virtual ~Files() = default;
    // Create or truncate `path`, write `data`, flush it to the storage device, close.
    virtual std::optional<SysError> write_file_flushed(const std::string& path, const std::string& data) = 0;
    // Replace `target` by `source` in one step (rename over / MoveFileExW with
    // MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
    virtual std::optional<SysError> replace_file(const std::string& source, const std::string& target) = 0;
    // Create a directory and its missing parents.
    virtual std::optional<SysError> create_directories(const std::string& path) = 0;
    // Read a whole file; nothing with `notFound` set when it does not exist.
    virtual std::optional<std::string> read_file(const std::string& path, bool& notFound, SysError& error) = 0;
    // Copy a file, replacing the target.
    virtual std::optional<SysError> copy_file(const std::string& source, const std::string& target) = 0;
};

}  // namespace ml::platform
