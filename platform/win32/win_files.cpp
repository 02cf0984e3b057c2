// Files: writes flushed to the storage device, atomic replacements, folders,
// whole-file reads, copies, folder listings and file status.
#include "platform/win32/win_files.hpp"

#include <limits>

#include "platform/win32/handles.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace pf = platform;

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Length of the part of a path that names its root ("C:\", "\\server\share\",
// "\\?\C:\", "\\?\UNC\server\share\"); no directory is created inside it.
std::size_t root_length(const std::wstring& path) {
    std::size_t start = 0;
    bool unc = false;
    if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
        start = 4;
        if (path.compare(start, 4, L"UNC\\") == 0) {
            start += 4;
            unc = true;
        }
    } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        start = 2;
        unc = true;
    }
    if (unc) {
        // server, then share
        std::size_t pos = start;
        for (int part = 0; part < 2; ++part) {
            while (pos < path.size() && !is_separator(path[pos])) ++pos;
            if (pos < path.size()) ++pos;
        }
        return pos;
    }
    if (path.size() >= start + 2 && path[start + 1] == L':') {
        start += 2;
        if (start < path.size() && is_separator(path[start])) ++start;
        return start;
    }
    if (start < path.size() && is_separator(path[start])) return start + 1;
    return start;
}

std::optional<pf::SysError> make_directory(const std::wstring& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return std::nullopt;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
        // A folder that is already there is fine (creating a folder one may
        // not write to can answer "access denied" even when it exists).
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return std::nullopt;
        }
        if (code == ERROR_ALREADY_EXISTS) return sys_error(ERROR_ALREADY_EXISTS);
    }
    return sys_error(code);
}

std::optional<pf::SysError> write_all(HANDLE file, const std::string& data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t rest = data.size() - offset;
        const DWORD chunk = rest > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest);
        DWORD written = 0;
        if (!::WriteFile(file, data.data() + offset, chunk, &written, nullptr)) return last_error();
        if (written == 0) return sys_error(ERROR_WRITE_FAULT);
        offset += written;
    }
    return std::nullopt;
}

// The kind of a file from its attributes; a reparse point is never followed.
pf::FileKind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return pf::FileKind::Other;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return pf::FileKind::Directory;
    if ((attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_OFFLINE)) != 0) return pf::FileKind::Other;
    return pf::FileKind::File;
}

std::uint64_t size_of(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// Reads what is left of `file`; more than `maxBytes` (the file may grow while it is
// read) is refused as too large. `expected` bytes are reserved up front.
std::optional<std::string> read_to_end(HANDLE file, std::uint64_t expected, std::uint64_t maxBytes,
                                       pf::SysError& error) {
    std::string data;
    if (expected > 0 && expected <= maxBytes && expected < std::numeric_limits<std::size_t>::max() / 2) {
        data.reserve(static_cast<std::size_t>(expected));
    }
    std::string chunk(65536, '\0');
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) {
            error = last_error();
            return std::nullopt;
        }
        if (read == 0) break;
        if (data.size() + read > maxBytes) {
            error = sys_error(ERROR_FILE_TOO_LARGE);
            return std::nullopt;
        }
        data.append(chunk.data(), read);
    }
    return data;
}

}  // namespace

std::optional<pf::SysError> WinFiles::write_file_flushed(const std::string& path, const std::string& data) {
    const std::wstring wpath = widen(path);
    UniqueHandle file(
        ::CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return last_error();
    if (auto e = write_all(file.get(), data)) return e;
    if (!::FlushFileBuffers(file.get())) return last_error();
    if (!::CloseHandle(file.release())) return last_error();
    return std::nullopt;
}

std::optional<pf::SysError> WinFiles::replace_file(const std::string& source, const std::string& target) {
    const std::wstring from = widen(source);
    const std::wstring to = widen(target);
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    return std::nullopt;
}

std::optional<pf::SysError> WinFiles::remove_file(const std::string& path) {
    const std::wstring wpath = widen(path);
    if (!::DeleteFileW(wpath.c_str())) return last_error();
    return std::nullopt;
}

std::optional<pf::SysError> WinFiles::create_directories(const std::string& path) {
    std::wstring wpath = widen(path);
    while (wpath.size() > 1 && is_separator(wpath.back())) wpath.pop_back();
    const std::size_t root = root_length(wpath);
    for (std::size_t i = root; i <= wpath.size(); ++i) {
        if (i < wpath.size() && !is_separator(wpath[i])) continue;
        if (i == root || is_separator(wpath[i - 1])) continue;  // empty part ("a\\b")
        if (auto e = make_directory(wpath.substr(0, i))) return e;
    }
    return std::nullopt;
}

std::optional<std::string> WinFiles::read_file(const std::string& path, bool& notFound, pf::SysError& error) {
    notFound = false;
    const std::wstring wpath = widen(path);
    const UniqueHandle file(::CreateFileW(wpath.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD code = ::GetLastError();
        notFound = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        error = sys_error(code);
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    const bool sized = ::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0;
    return read_to_end(file.get(), sized ? static_cast<std::uint64_t>(size.QuadPart) : 0,
                       std::numeric_limits<std::uint64_t>::max(), error);
}

std::optional<pf::SysError> WinFiles::copy_file(const std::string& source, const std::string& target) {
    const std::wstring from = widen(source);
    const std::wstring to = widen(target);
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_error();
    return std::nullopt;
}

std::optional<std::string> WinFiles::read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                       pf::SysError& error) {
    const std::wstring wpath = widen(path);
    const UniqueHandle file(::CreateFileW(wpath.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = last_error();
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        error = sys_error(ERROR_INVALID_FUNCTION);
        return std::nullopt;
    }
    const std::uint64_t size = size_of(info.nFileSizeHigh, info.nFileSizeLow);
    if (size > maxBytes || size > std::numeric_limits<std::size_t>::max() / 2) {
        error = sys_error(ERROR_FILE_TOO_LARGE);
        return std::nullopt;
    }
    return read_to_end(file.get(), size, maxBytes, error);
}

std::optional<std::vector<pf::DirectoryEntry>> WinFiles::list_directory(const std::string& path, std::size_t maxEntries,
                                                                        pf::SysError& error) {
    std::wstring pattern = widen(path);
    if (pattern.empty()) {
        error = sys_error(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    if (!is_separator(pattern.back())) pattern.push_back(L'\\');
    pattern.push_back(L'*');
    WIN32_FIND_DATAW found{};
    const UniqueFind search(
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
    std::vector<pf::DirectoryEntry> entries;
    if (!search) {
        const DWORD code = ::GetLastError();
        // A drive's root holds no "." entry: an empty one answers "file not found".
        if (code == ERROR_FILE_NOT_FOUND) {
            const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return entries;
        }
        error = sys_error(code);
        return std::nullopt;
    }
    do {
        const std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") continue;
        if (entries.size() >= maxEntries) break;
        pf::DirectoryEntry entry{narrow_field(found.cFileName, MAX_PATH), kind_of(found.dwFileAttributes), 0};
        if (entry.kind == pf::FileKind::File) entry.size = size_of(found.nFileSizeHigh, found.nFileSizeLow);
        entries.push_back(std::move(entry));
    } while (::FindNextFileW(search.get(), &found));
    if (entries.size() < maxEntries) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_NO_MORE_FILES && code != ERROR_SUCCESS) {
            error = sys_error(code);
            return std::nullopt;
        }
    }
    return entries;
}

pf::FileStatus WinFiles::file_status(const std::string& path) {
    if (path.empty()) return {};
    const std::wstring wpath = widen(path);
    // Opened without any access to follow links to what they name.
    const UniqueHandle file(::CreateFileW(wpath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (file && ::GetFileInformationByHandle(file.get(), &info)) {
        pf::FileStatus status{true, kind_of(info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT)),
                              0};
        if (status.kind == pf::FileKind::File) status.size = size_of(info.nFileSizeHigh, info.nFileSizeLow);
        return status;
    }
    // Something that cannot be opened may still be there (in use, or refused).
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) return {};
    pf::FileStatus status{true, kind_of(data.dwFileAttributes), 0};
    if (status.kind == pf::FileKind::File) status.size = size_of(data.nFileSizeHigh, data.nFileSizeLow);
    return status;
}

}  // namespace ml::win32

namespace ml::platform {
char native_path_separator() { return '\\'; }
}  // namespace ml::platform
