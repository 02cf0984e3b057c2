// Files on the machine's disk.
#pragma once

#include <optional>
#include <string>

#include "base/atomic_file.hpp"
#include "platform/errors.hpp"

namespace ml::platform {
// Writing, flushing, replacing and removing files come from ml::WritableFiles.
class Files : public WritableFiles {
public:
    // Create a directory and its missing parents.
    virtual std::optional<SysError> create_directories(const std::string& path) = 0;
    // Read a whole file; nothing with `notFound` set when it does not exist.
    virtual std::optional<std::string> read_file(const std::string& path, bool& notFound, SysError& error) = 0;
    // Copy a file, replacing the target.
    virtual std::optional<SysError> copy_file(const std::string& source, const std::string& target) = 0;
};

}  // namespace ml::platform
