#include "platform/posix/posix_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/posix/fd.hpp"

namespace ml::platform::posix {

SysError errno_error(int code) {
    return SysError{static_cast<std::uint32_t>(code), std::system_category().message(code)};
}

namespace {

// An open folder stream, closed once.
class Dir {
public:
    explicit Dir(DIR* dir) : dir_(dir) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    [[nodiscard]] DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::File;
    if (S_ISDIR(mode)) return FileKind::Directory;
    return FileKind::Other;
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes every byte, resuming after short writes and interruptions; 0 or an errno.
int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int fsync_retry(int fd) {
    int rc = 0;
    do {
        rc = ::fsync(fd);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Reads what is left of `fd`; more than `maxBytes` (the file may grow while it is
// read) is refused as too large. `expected` bytes are reserved up front.
std::optional<std::string> read_to_end(int fd, std::uint64_t expected, std::uint64_t maxBytes, SysError& error) {
    std::string out;
    if (expected > 0 && expected <= maxBytes && expected < std::numeric_limits<std::size_t>::max() / 2) {
        out.reserve(static_cast<std::size_t>(expected));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_error(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
            error = errno_error(EFBIG);
            return std::nullopt;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::optional<SysError> PosixFiles::write_file_flushed(const std::string& path, const std::string& data) {
    Fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd.valid()) return errno_error(errno);
    if (const int err = write_all(fd.get(), data.data(), data.size()); err != 0) return errno_error(err);
    if (fsync_retry(fd.get()) < 0) return errno_error(errno);
    if (fd.close() < 0) return errno_error(errno);
    return std::nullopt;
}

std::optional<SysError> PosixFiles::replace_file(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) < 0) return errno_error(errno);
    // The replacement has happened; flushing the directory entry is best effort
    // (some file systems refuse fsync on directories).
    Fd dir(open_retry(parent_of(target).c_str(), O_RDONLY | O_DIRECTORY));
    if (dir.valid()) fsync_retry(dir.get());
    return std::nullopt;
}

std::optional<SysError> PosixFiles::remove_file(const std::string& path) {
    if (::unlink(path.c_str()) < 0) return errno_error(errno);
    return std::nullopt;
}

std::optional<SysError> PosixFiles::create_directories(const std::string& path) {
    if (path.empty()) return errno_error(ENOENT);
    // Create each missing component from the top down.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty() || part.back() == '/') continue;
        if (::mkdir(part.c_str(), 0755) == 0) continue;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(part.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return errno_error(ENOTDIR);
        }
        return errno_error(err);
    }
    return std::nullopt;
}

std::optional<std::string> PosixFiles::read_file(const std::string& path, bool& notFound, SysError& error) {
    notFound = false;
    Fd fd(open_retry(path.c_str(), O_RDONLY));
    if (!fd.valid()) {
        const int err = errno;
        notFound = err == ENOENT;
        error = errno_error(err);
        return std::nullopt;
    }
    struct stat st {};
    const bool sized = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    return read_to_end(fd.get(), sized ? static_cast<std::uint64_t>(st.st_size) : 0,
                       std::numeric_limits<std::uint64_t>::max(), error);
}

std::optional<SysError> PosixFiles::copy_file(const std::string& source, const std::string& target) {
    // Opened without waiting (a pipe has no writer), and only a regular file is copied.
    Fd in(open_retry(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!in.valid()) return errno_error(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errno_error(errno);
    if (!S_ISREG(st.st_mode)) return errno_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    Fd out(open_retry(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out.valid()) return errno_error(errno);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (n == 0) break;
        if (const int err = write_all(out.get(), buffer, static_cast<std::size_t>(n)); err != 0) {
            return errno_error(err);
        }
    }
    if (fsync_retry(out.get()) < 0) return errno_error(errno);
    if (out.close() < 0) return errno_error(errno);
    return std::nullopt;
}

std::optional<std::string> PosixFiles::read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                         SysError& error) {
    Fd fd(open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        error = errno_error(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = errno_error(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = errno_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return std::nullopt;
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        error = errno_error(EFBIG);
        return std::nullopt;
    }
    return read_to_end(fd.get(), static_cast<std::uint64_t>(st.st_size), maxBytes, error);
}

std::optional<std::vector<DirectoryEntry>> PosixFiles::list_directory(const std::string& path, std::size_t maxEntries,
                                                                      SysError& error) {
    const int fd = open_retry(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        error = errno_error(errno);
        return std::nullopt;
    }
    // From here the stream owns the descriptor.
    const Dir dir(::fdopendir(fd));
    if (dir.get() == nullptr) {
        const int err = errno;
        ::close(fd);
        error = errno_error(err);
        return std::nullopt;
    }
    std::vector<DirectoryEntry> entries;
    while (entries.size() < maxEntries) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                error = errno_error(errno);
                return std::nullopt;
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        DirectoryEntry out{name, FileKind::Other, 0};
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            out.kind = kind_of(st.st_mode);
            if (out.kind == FileKind::File && st.st_size > 0) out.size = static_cast<std::uint64_t>(st.st_size);
        }
        entries.push_back(std::move(out));
    }
    return entries;
}

FileStatus PosixFiles::file_status(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    FileStatus status{true, kind_of(st.st_mode), 0};
    if (status.kind == FileKind::File && st.st_size > 0) status.size = static_cast<std::uint64_t>(st.st_size);
    return status;
}

std::unique_ptr<Files> make_files() { return std::make_unique<PosixFiles>(); }

}  // namespace ml::platform::posix

namespace ml::platform {
char native_path_separator() { return '/'; }
}  // namespace ml::platform
