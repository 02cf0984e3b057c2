// The file-open dialog.
#include "platform/win32/win_file_dialog.hpp"

#include <commdlg.h>

#include "platform/win32/shell_support.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

std::optional<std::string> WinFileDialog::open_file(const std::string& title, const std::string& filterName,
                                                    const std::string& pattern) {
    // Declared first so that it is destroyed last, after the dialog has closed and the strings are
    // released.
    const ComScope com;
    const std::wstring wtitle = widen(title);
    // "name\0pattern\0\0": a NUL inside either text would end the list early.
    auto without_nul = [](std::wstring s) {
        // Each NUL becomes a space, which keeps the length and leaves only the separators added
        // below.
        for (wchar_t& c : s) {
            if (c == L'\0') c = L' ';
        }
        return s;
    };
    std::wstring filter = without_nul(widen(filterName));
    filter.push_back(L'\0');
    filter += without_nul(widen(pattern));
    filter.push_back(L'\0');
    filter.push_back(L'\0');
    // The zero-filled buffer does two jobs: its leading NUL means no file name is preselected, and
    // its size limits the path the dialog can return.
    std::wstring file(kMaxPath, L'\0');

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = wtitle.c_str();
    // Typed names must exist, and OFN_NOCHANGEDIR restores the working folder if the user browsed
    // elsewhere, so relative paths in the process keep their meaning.
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!::GetOpenFileNameW(&ofn)) return std::nullopt;  // cancelled (or the dialog failed)
    return narrow_field(file.c_str(), file.size());
}

}  // namespace ml::win32
