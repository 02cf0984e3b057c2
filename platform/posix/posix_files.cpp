#include "platform/posix/posix_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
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

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Who owns the folder `folder` stands for.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Run by root in a folder another user owns (as `sudo -E` does), what the program
// makes there is that user's, as if the user had made it: the owner to give it to.
std::optional<Owner> foreign_owner(int folder) {
    struct stat st {};
    if (::geteuid() != 0 || ::fstat(folder, &st) != 0 || st.st_uid == 0) return std::nullopt;
    return Owner{st.st_uid, st.st_gid};
}

// A new file at `path` opened for writing: made exclusively in its folder, opened
// relative to that folder (a link at the name, even one naming nothing, is refused),
// with `mode`; given to the folder's owner where foreign_owner says so. Invalid with
// `error` set when it cannot be made.
Fd create_new_file(const std::string& path, mode_t mode, int& error) {
    const Fd folder(open_retry(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY));
    if (!folder.valid()) {
        error = errno;
        return Fd();
    }
    int fd = -1;
    do {
        fd = ::openat(folder.get(), name_of(path).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    error = fd < 0 ? errno : 0;
    Fd file(fd);
    if (file.valid()) {
        if (const auto owner = foreign_owner(folder.get())) (void)::fchown(file.get(), owner->uid, owner->gid);
    }
    return file;
}

// The whole of a regular file of at most `maxBytes` bytes, opened with `flags` added.
std::optional<std::string> read_regular(const std::string& path, std::uint64_t maxBytes, int flags, SysError& error) {
    Fd fd(open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | flags));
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

}  // namespace

std::optional<SysError> PosixFiles::write_file_flushed(const std::string& path, const std::string& data) {
    // A new file only, for this user alone: nothing at the name is written through or
    // over, a link included.
    int created = 0;
    Fd fd = create_new_file(path, 0600, created);
    if (!fd.valid()) return errno_error(created);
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

namespace {

// A folder just made in another user's folder is theirs (see foreign_owner); best effort.
void give_to_folder_owner(const std::string& folder) {
    if (::geteuid() != 0) return;
    const Fd parent(open_retry(parent_of(folder).c_str(), O_RDONLY | O_DIRECTORY));
    const auto owner = parent.valid() ? foreign_owner(parent.get()) : std::nullopt;
    if (!owner) return;
    int fd = -1;
    do {
        fd = ::openat(parent.get(), name_of(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const Fd made(fd);
    if (made.valid()) (void)::fchown(made.get(), owner->uid, owner->gid);
}

}  // namespace

std::optional<SysError> PosixFiles::create_directories(const std::string& path) {
    if (path.empty()) return errno_error(ENOENT);
    // Create each missing component from the top down.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty() || part.back() == '/') continue;
        if (::mkdir(part.c_str(), 0700) == 0) {
            give_to_folder_owner(part);
            continue;
        }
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

std::optional<SysError> PosixFiles::create_private_directories(const std::string& path) {
    if (auto err = create_directories(path)) return err;
    // The folder itself, never what a link in its place names (a final '/' would
    // follow one): only its own rights are narrowed, and only ever narrowed.
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    Fd dir(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!dir.valid()) {
        // The folder is there (made or found above): refused now, it is a link, used as it is.
        if (errno == ELOOP || errno == ENOTDIR) return std::nullopt;
        return errno_error(errno);
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return errno_error(errno);
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 077) != 0 && ::fchmod(dir.get(), mode & ~static_cast<mode_t>(077)) != 0) return errno_error(errno);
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
    // Opened without waiting (a pipe has no writer) and without following a link; only
    // a regular file is copied.
    Fd in(open_retry(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!in.valid()) return errno_error(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errno_error(errno);
    if (!S_ISREG(st.st_mode)) return errno_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // A new name only, never more open than the original (the process's mask may narrow
    // it further), and as root the original's owner's: the copy is open to whom the
    // original is, and to nobody else.
    int created = 0;
    Fd out = create_new_file(target, st.st_mode & 0777, created);
    if (!out.valid()) return errno_error(created);
    if (::geteuid() == 0) (void)::fchown(out.get(), st.st_uid, st.st_gid);
    const auto failed = [&target](int err) {
        (void)::unlink(target.c_str());  // the half copy this call made
        return errno_error(err);
    };
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (n == 0) break;
        if (const int err = write_all(out.get(), buffer, static_cast<std::size_t>(n)); err != 0) return failed(err);
    }
    if (fsync_retry(out.get()) < 0) return failed(errno);
    if (out.close() < 0) return failed(errno);
    return std::nullopt;
}

std::optional<SysError> PosixFiles::move_aside(const std::string& source, const std::string& target) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    if (errno != EINVAL && errno != ENOSYS) return errno_error(errno);
#endif
    // A file system without the no-replace rename: a second name, which fails on
    // anything already there, then the first one goes (a link is linked itself, never
    // what it names). A folder has no second name: it stays where it is.
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return errno_error(errno);
    if (S_ISDIR(st.st_mode)) return errno_error(ENOTSUP);
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) != 0) return errno_error(errno);
    if (::unlink(source.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(target.c_str());
        return errno_error(err);
    }
    return std::nullopt;
}

std::optional<std::string> PosixFiles::read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                         SysError& error) {
    return read_regular(path, maxBytes, 0, error);
}

std::optional<std::string> PosixFiles::read_own_file(const std::string& path, std::uint64_t maxBytes, SysError& error) {
    return read_regular(path, maxBytes, O_NOFOLLOW, error);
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
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return {};
    const bool link = S_ISLNK(st.st_mode);
    if (link && ::stat(path.c_str(), &st) != 0) return FileStatus{false, FileKind::Other, 0, true};
    FileStatus status{true, kind_of(st.st_mode), 0, link};
    if (status.kind == FileKind::File && st.st_size > 0) status.size = static_cast<std::uint64_t>(st.st_size);
    return status;
}

std::optional<std::string> PosixFiles::real_path(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::unique_ptr<Files> make_files() { return std::make_unique<PosixFiles>(); }

}  // namespace ml::platform::posix

namespace ml::platform {
char native_path_separator() { return '/'; }

bool is_already_there(const SysError& error) { return error.code == EEXIST; }

bool is_not_found(const SysError& error) { return error.code == ENOENT; }
}  // namespace ml::platform
