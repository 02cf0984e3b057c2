// The file-open dialog on Win32 (GetOpenFileNameW).
#pragma once

#include "platform/win32/win_api.hpp"

#include <optional>
#include <string>

#include "platform/file_dialog.hpp"

namespace ml::win32 {

class WinFileDialog final : public platform::FileDialog {
public:
    // Blocks until the dialog closes. An empty result covers both cancelling and failure, so
    // callers cannot tell them apart.
    std::optional<std::string> open_file(const std::string& title, const std::string& filterName,
                                         const std::string& pattern) override;
};

}  // namespace ml::win32
