// Files: new files flushed to the storage device, atomic replacements, folders,
// whole-file reads, copies, folder listings and file status.
#include "platform/win32/win_files.hpp"

#include <limits>
#include <string_view>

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

// "The create operation stopped after reaching a symbolic link" (not in every SDK's headers).
constexpr DWORD kErrorStoppedOnSymlink = 681;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the file behind `file` is a name-surrogate reparse point: a symbolic link, a
// junction, anything that names another file (a cloud placeholder is none).
bool is_link(HANDLE file) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) return false;
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
}

// `path` opened for reading without following a link at it: a link is refused
// (kErrorStoppedOnSymlink). Another kind of reparse point is opened again as a file
// and must still be the same file.
UniqueHandle open_without_link(const std::wstring& path, pf::SysError& error) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        error = last_error();
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        error = last_error();
        return {};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return file;
    if (is_link(file.get())) {
        error = sys_error(kErrorStoppedOnSymlink);
        return {};
    }
    UniqueHandle again(
        ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION second{};
    if (!again || !::GetFileInformationByHandle(again.get(), &second)) {
        error = last_error();
        return {};
    }
    if (second.dwVolumeSerialNumber != info.dwVolumeSerialNumber || second.nFileIndexHigh != info.nFileIndexHigh ||
        second.nFileIndexLow != info.nFileIndexLow) {
        error = sys_error(kErrorStoppedOnSymlink);
        return {};
    }
    return again;
}

// What read_regular_file refuses of an open file: anything but a file on a disk.
std::optional<pf::SysError> refuse_unless_regular(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return sys_error(ERROR_INVALID_FUNCTION);
    }
    return std::nullopt;
}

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

// The whole of the open regular file `file` of at most `maxBytes` bytes.
std::optional<std::string> read_regular(HANDLE file, std::uint64_t maxBytes, pf::SysError& error) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (auto refused = refuse_unless_regular(file, info)) {
        error = *refused;
        return std::nullopt;
    }
    const std::uint64_t size = size_of(info.nFileSizeHigh, info.nFileSizeLow);
    if (size > maxBytes || size > std::numeric_limits<std::size_t>::max() / 2) {
        error = sys_error(ERROR_FILE_TOO_LARGE);
        return std::nullopt;
    }
    return read_to_end(file, size, maxBytes, error);
}

}  // namespace

std::optional<pf::SysError> WinFiles::write_file_flushed(const std::string& path, const std::string& data) {
    const std::wstring wpath = widen(path);
    // A new file only: nothing at the name is written through or over, a link included.
    UniqueHandle file(
        ::CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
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

std::optional<pf::SysError> WinFiles::create_private_directories(const std::string& path) {
    return create_directories(path);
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
    pf::SysError error;
    const UniqueHandle in = open_without_link(widen(source), error);
    if (!in) return error;
    BY_HANDLE_FILE_INFORMATION info{};
    if (auto refused = refuse_unless_regular(in.get(), info)) return refused;
    const std::wstring to = widen(target);
    UniqueHandle out(::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return last_error();
    const auto failed = [&](pf::SysError e) {
        out.reset();
        ::DeleteFileW(to.c_str());  // the half copy this call made
        return e;
    };
    std::string chunk(65536, '\0');
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(in.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) {
            return failed(last_error());
        }
        if (read == 0) break;
        if (auto e = write_all(out.get(), chunk.substr(0, read))) return failed(*e);
    }
    if (!::FlushFileBuffers(out.get())) return failed(last_error());
    if (!::CloseHandle(out.release())) return failed(last_error());
    return std::nullopt;
}

std::optional<pf::SysError> WinFiles::move_aside(const std::string& source, const std::string& target) {
    // Without MOVEFILE_REPLACE_EXISTING nothing at the target is replaced; a link is moved itself.
    const std::wstring from = widen(source);
    const std::wstring to = widen(target);
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return last_error();
    return std::nullopt;
}

std::optional<std::string> WinFiles::read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                       pf::SysError& error) {
    const std::wstring wpath = widen(path);
    const UniqueHandle file(
        ::CreateFileW(wpath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = last_error();
        return std::nullopt;
    }
    return read_regular(file.get(), maxBytes, error);
}

std::optional<std::string> WinFiles::read_own_file(const std::string& path, std::uint64_t maxBytes,
                                                   pf::SysError& error) {
    const UniqueHandle file = open_without_link(widen(path), error);
    if (!file) return std::nullopt;
    return read_regular(file.get(), maxBytes, error);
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

namespace {

// What is at a path, links followed.
pf::FileStatus followed_status(const std::wstring& wpath) {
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

}  // namespace

pf::FileStatus WinFiles::file_status(const std::string& path) {
    if (path.empty()) return {};
    const std::wstring wpath = widen(path);
    bool link = false;
    if (const UniqueHandle itself(::CreateFileW(wpath.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        itself) {
        link = is_link(itself.get());
    }
    pf::FileStatus status = followed_status(wpath);
    status.link = link;
    return status;
}

std::optional<std::string> WinFiles::real_path(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // Opened without any access, links followed, folders too.
    const UniqueHandle file(
        ::CreateFileW(widen(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::nullopt;
    std::wstring resolved(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            file.get(), resolved.data(), static_cast<DWORD>(resolved.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::nullopt;
        if (length < resolved.size()) {
            resolved.resize(length);
            // "\\?\UNC\server\share\…" is "\\server\share\…"; "\\?\C:\…" is "C:\…".
            if (resolved.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + narrow(std::wstring_view(resolved).substr(8));
            if (resolved.starts_with(L"\\\\?\\")) return narrow(std::wstring_view(resolved).substr(4));
            return narrow(resolved);
        }
        // Too small: the length asked for counts the terminating zero.
        resolved.assign(length, L'\0');
    }
    return std::nullopt;
}

}  // namespace ml::win32

namespace ml::platform {
char native_path_separator() { return '\\'; }

bool is_already_there(const SysError& error) {
    return error.code == ERROR_FILE_EXISTS || error.code == ERROR_ALREADY_EXISTS;
}

bool is_not_found(const SysError& error) {
    return error.code == ERROR_FILE_NOT_FOUND || error.code == ERROR_PATH_NOT_FOUND;
}
}  // namespace ml::platform
