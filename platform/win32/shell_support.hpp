// What the shell, the file services and the file dialog share on Win32: COM for
// the calling thread and the longest path the wide functions take.
#pragma once

#include "platform/win32/win_api.hpp"

#include <objbase.h>

namespace ml::win32 {

// Longest path the wide file functions take, in characters.
inline constexpr DWORD kMaxPath = 32768;

// COM for the calling thread for as long as the object lives (when it was not
// already initialised in another mode).
class ComScope {
public:
    ComScope() noexcept
        : initialised_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComScope() {
        if (initialised_) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool initialised_;
};

}  // namespace ml::win32
