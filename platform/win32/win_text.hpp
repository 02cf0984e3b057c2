// UTF-8 ↔ UTF-16 at the Windows seam, and system errors with the system's text.
#pragma once

#include "platform/win32/win_api.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace ml::win32 {

// UTF-8 → UTF-16 (wchar_t is 16 bits on Windows); invalid bytes become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 → UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// A fixed-size UTF-16 field up to its first NUL (or its end).
std::string narrow_field(const wchar_t* field, std::size_t capacity);

// FormatMessageW's text for a system error code, white space trimmed at both
// ends; "" when the system has none.
std::string error_text(std::uint32_t code);
platform::SysError sys_error(std::uint32_t code);
platform::SysError last_error();

}  // namespace ml::win32
