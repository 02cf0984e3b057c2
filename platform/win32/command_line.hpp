// Command lines for CreateProcessW, written so that CommandLineToArgvW (and the
// C runtime's own parser) give back exactly the argument list they came from.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ml::win32 {

// One argument: unchanged when it is not empty and holds no space, tab, line
// feed, vertical tab or double quote; otherwise enclosed in double quotes with
// each quote preceded by a backslash and each run of backslashes before a quote
// (or before the closing quote) doubled.
std::wstring quote_argument(const std::wstring& argument);

// The program (always in quotes: the first word follows its own rule, with no
// escapes) followed by every argument quoted as above, separated by one space.
// Nothing when the program holds a double quote or any text holds a NUL, which
// no command line can carry.
std::optional<std::wstring> build_command_line(const std::wstring& program, const std::vector<std::wstring>& args);

}  // namespace ml::win32
