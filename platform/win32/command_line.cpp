/*
 * Builds a command line by quoting the program, then appending each argument; backslashes are
 * counted and written only once the character after them is known.
 */
#include "platform/win32/command_line.hpp"

namespace ml::win32 {

std::wstring quote_argument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // 2n backslashes stand for n; one more makes the quote literal.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            // Backslashes before an ordinary character stay single, as in "C:\my dir".
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Backslashes before the closing quote must not escape it.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

std::optional<std::wstring> build_command_line(const std::wstring& program, const std::vector<std::wstring>& args) {
    // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before
    // it.
    if (program.empty() || program.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring::npos) {
        return std::nullopt;
    }
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring& arg : args) {
        if (arg.find(L'\0') != std::wstring::npos) return std::nullopt;
        line.push_back(L' ');
        line += quote_argument(arg);
    }
    return line;
}

}  // namespace ml::win32
