/*
 * Writes data to a file that must not exist yet: CREATE_NEW fails on an existing one, which stays
 * untouched.
 */
#include "platform/private_file.hpp"

#include <algorithm>
#include <limits>

#include "platform/win32/handles.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::platform {

std::optional<SysError> write_private_file(const std::string& path, const std::string& data) {
    const std::wstring wpath = win32::widen(path);
    win32::UniqueHandle file(
        ::CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return win32::last_error();
    std::size_t done = 0;
    while (done < data.size()) {
        // At most 1 MiB per call, so the length fits a DWORD: 2.5 MiB goes out as 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1U << 20));
        DWORD written = 0;
        if (!::WriteFile(file.get(), data.data() + done, chunk, &written, nullptr) || written == 0) {
            // Saved before the clean-up calls can change it; the unshared handle must close before
            // the delete can work.
            const SysError error = win32::last_error();
            file.reset();
            ::DeleteFileW(wpath.c_str());
            return error;
        }
        done += written;
    }
    return std::nullopt;
}

bool is_private_folder(const std::string& /*path*/) { return false; }

}  // namespace ml::platform
