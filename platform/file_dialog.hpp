// The system's file-open dialog.
#pragma once

#include <optional>
#include <string>

namespace ml::platform {
class FileDialog {
public:
    virtual ~FileDialog() = default;
    // A file-open dialog; the chosen path, or nothing when cancelled.
    virtual std::optional<std::string> open_file(const std::string& title, const std::string& filterName,
                                                 const std::string& pattern) = 0;
};

}  // namespace ml::platform
