#include "platform/posix/proc_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "platform/posix/fd.hpp"

namespace ml::platform::posix {

namespace {

// A command line's first word is a path (PATH_MAX is 4096); comm holds at most 16 bytes.
constexpr std::size_t kCommandLineRead = 4096;
constexpr std::size_t kCommRead = 64;
// Process ids have at most 18 digits here; "<id>/cmdline" fits with room to spare.
constexpr std::size_t kMaxIdDigits = 18;

std::string_view file_name(std::string_view path, bool windowsSeparators) {
    const std::size_t cut = windowsSeparators ? path.find_last_of("\\/") : path.find_last_of('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool ends_with_exe(std::string_view name) {
    if (name.size() < 5) return false;
    const std::string_view tail = name.substr(name.size() - 4);
    return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'e' &&
           std::tolower(static_cast<unsigned char>(tail[2])) == 'x' &&
           std::tolower(static_cast<unsigned char>(tail[3])) == 'e';
}

// An open folder stream, closed once.
class DirStream {
public:
    explicit DirStream(const std::string& path) : dir_(::opendir(path.c_str())) {}
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    [[nodiscard]] DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

// The id of a numeric folder name; nothing for any other name.
std::optional<std::uint64_t> process_id(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > kMaxIdDigits) return std::nullopt;
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return id;
}

// "<id>/<file>" into `out` (room for kMaxIdDigits digits and the longest file name).
void entry_path(char (&out)[32], std::uint64_t id, std::string_view file) {
    const auto [end, ec] = std::to_chars(out, out + kMaxIdDigits + 1, id);
    (void)ec;
    char* p = end;
    *p++ = '/';
    std::memcpy(p, file.data(), file.size());
    p[file.size()] = '\0';
}

// Up to `limit` bytes of a file under `dirFd` into `buffer` (at least `limit`
// long); the count read, or nothing when the file cannot be opened or read.
std::optional<std::size_t> read_at(int dirFd, const char* path, char* buffer, std::size_t limit) {
    int raw = -1;
    do {
        raw = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::nullopt;
    const Fd fd(raw);
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd.get(), buffer + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return got == 0 ? std::nullopt : std::optional<std::size_t>(got);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The target of a symbolic link under `dirFd`; empty when it cannot be read.
std::string link_target(int dirFd, const char* path, std::string& buffer) {
    std::size_t size = std::max<std::size_t>(buffer.size(), 256);
    while (true) {
        buffer.resize(size);
        const ssize_t n = ::readlinkat(dirFd, path, buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buffer.size()) return buffer.substr(0, static_cast<std::size_t>(n));
        size *= 2;  // possibly cut: try again with more room
    }
}

// The name of the process in `folder` ("<id>" under `dirFd`) from its command line
// and exe link, with `comm` as the last resort; empty for a kernel thread (neither
// a command line nor an executable) or when nothing could be read.
std::string read_process_name(int dirFd, std::uint64_t id, std::string_view comm, std::string& buffer) {
    char path[32];
    entry_path(path, id, "cmdline");
    if (buffer.size() < kCommandLineRead) buffer.resize(kCommandLineRead);
    const std::size_t cmdlineSize = read_at(dirFd, path, buffer.data(), kCommandLineRead).value_or(0);
    const std::string argv0(buffer.data(), ::strnlen(buffer.data(), cmdlineSize));
    entry_path(path, id, "exe");
    const std::string exeTarget = link_target(dirFd, path, buffer);
    if (cmdlineSize == 0 && exeTarget.empty()) return {};
    return process_display_name(argv0, exeTarget, comm);
}

}  // namespace

std::string process_display_name(std::string_view argv0, std::string_view exeTarget, std::string_view comm) {
    const std::string_view windowsName = file_name(argv0, true);
    if (ends_with_exe(windowsName)) return std::string(windowsName);
    constexpr std::string_view kDeleted = " (deleted)";
    if (exeTarget.size() > kDeleted.size() && exeTarget.substr(exeTarget.size() - kDeleted.size()) == kDeleted)
        exeTarget.remove_suffix(kDeleted.size());
    if (const std::string_view name = file_name(exeTarget, false); !name.empty()) return std::string(name);
    if (const std::string_view name = file_name(argv0, false); !name.empty()) return std::string(name);
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.remove_suffix(1);
    return std::string(comm);
}

ProcessLister::ProcessLister(std::string procRoot) : procRoot_(std::move(procRoot)), buffer_(kCommandLineRead, '\0') {}

std::optional<std::vector<std::string>> ProcessLister::list() {
    const DirStream dir(procRoot_);
    if (dir.get() == nullptr) return std::nullopt;
    const int dirFd = ::dirfd(dir.get());

    struct Folder {
        std::uint64_t id;
        std::uint64_t inode;
        bool operator<(const Folder& other) const { return id < other.id; }
    };
    std::vector<Folder> folders;
    folders.reserve(known_.size() + 64);
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (const auto id = process_id(entry->d_name)) folders.push_back(Folder{*id, entry->d_ino});
    }
    // /proc lists its processes in ascending order already; other folders may not.
    if (!std::is_sorted(folders.begin(), folders.end())) std::sort(folders.begin(), folders.end());

    std::vector<std::string> names;
    names.reserve(folders.size());
    next_.clear();
    next_.reserve(folders.size());
    auto previous = known_.begin();
    char commBuffer[kCommRead];
    char path[32];
    for (const Folder& folder : folders) {
        while (previous != known_.end() && previous->pid < folder.id) ++previous;
        entry_path(path, folder.id, "comm");
        const auto commSize = read_at(dirFd, path, commBuffer, kCommRead);
        if (!commSize) {
            // Nothing to recognise the process by next time: read it all, keep nothing.
            std::string name = read_process_name(dirFd, folder.id, {}, buffer_);
            if (!name.empty()) names.push_back(std::move(name));
            continue;
        }
        const std::string_view comm(commBuffer, *commSize);
        if (previous != known_.end() && previous->pid == folder.id && previous->inode == folder.inode &&
            previous->comm == comm) {
            Known& entry = next_.emplace_back(std::move(*previous));
            if (!entry.settled) {
                std::string again = read_process_name(dirFd, folder.id, comm, buffer_);
                entry.settled = again == entry.name;
                entry.name = std::move(again);
            }
        } else {
            next_.push_back(Known{folder.id, folder.inode, std::string(comm),
                                  read_process_name(dirFd, folder.id, comm, buffer_), false});
        }
        if (!next_.back().name.empty()) names.push_back(next_.back().name);
    }
    known_.swap(next_);
    return names;
}

std::optional<std::vector<std::string>> list_process_names(const std::string& procRoot) {
    ProcessLister lister(procRoot);
    return lister.list();
}

}  // namespace ml::platform::posix
