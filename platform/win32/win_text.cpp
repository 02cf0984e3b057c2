/*
 * Moves text between wchar_t and char16_t unit by unit and leaves the decoding to the base text
 * helpers; a system error code passes through FormatMessageW, narrow and trim into a SysError.
 */
#include "platform/win32/win_text.hpp"

#include "base/text.hpp"
#include "platform/win32/handles.hpp"

namespace ml::win32 {

std::wstring widen(std::string_view text) {
    const std::u16string units = text::utf8_to_utf16(text);
    return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view text) {
    std::u16string units;
    units.reserve(text.size());
    for (const wchar_t c : text) units.push_back(static_cast<char16_t>(c));
    return text::utf16_to_utf8(units);
}

std::string narrow_field(const wchar_t* field, std::size_t capacity) {
    std::size_t length = 0;
    while (length < capacity && field[length] != L'\0') ++length;
    return narrow(std::wstring_view(field, length));
}

std::string error_text(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The system allocates the buffer itself, so it is owned before the check and freed on each
    // return.
    const UniqueLocalMemory owner(buffer);
    if (length == 0 || buffer == nullptr) return {};
    const std::string message = narrow(std::wstring_view(buffer, length));
    return std::string(text::trim(message));
}

platform::SysError sys_error(std::uint32_t code) { return platform::SysError{code, error_text(code)}; }

// Call it directly after the failed call, since a later one may overwrite the thread's error code.
platform::SysError last_error() { return sys_error(::GetLastError()); }

}  // namespace ml::win32
