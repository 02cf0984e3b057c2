/*
 * Carries newline-ended text lines between processes of one user over Unix domain sockets, and
 * marks ownership with a locked file. One side derives a path with address, listens there and
 * accepts streams; the other connects to the same path, and both ends then talk through the same
 * stream class. Reads, writes and accepts share one scheme: the timeout becomes a steady-clock
 * deadline, the sockets are non-blocking and poll does the waiting. A null pointer or empty
 * optional means there is nothing to hand out, while a failure carries the reason as text.
 */
#include "platform/posix/posix_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/lang.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/posix_files.hpp"

namespace ml::platform::posix {

namespace {

using Clock = std::chrono::steady_clock;

// Clients that may wait for the listener to accept them.
constexpr int kBacklog = 64;

Failure errno_failure(const std::string& what, int code) { return Failure{what + ": " + errno_error(code).format()}; }

// Milliseconds left until `deadline` for poll(2), at least 0.
int left_ms(Clock::time_point deadline) {
    // The cast drops fractions, so 0.9 ms left becomes 0 and poll only looks without waiting. The
    // upper cap keeps a very long timeout within int.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events`; false on timeout.
Result<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
    // A signal restarts poll with the time still left, not the full timeout. A deadline already
    // past still gets one look, so input that is waiting is not missed. Hang-ups and socket errors
    // also count as ready; the recv, send or accept that follows reports them.
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, left_ms(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return errno_failure("poll", errno);
    }
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: where sun_path holds 108 bytes, the longest path accepted
    // has 107. A longer one is refused, since a cut path would name another socket.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// The 64-bit FNV-1a hash, written out because both processes must derive the same socket name from
// the same folder, which std::hash does not promise between programs. Changing it changes the
// address.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : text) {
        // Without the cast a byte above 127 could be sign-extended where char is signed and give
        // another hash.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// One connected socket with the bytes read but not yet handed out. Both directions work in whole
// lines, so a line given to write_line must hold no newline of its own, or the reader sees two.
class SocketStream final : public ChannelStream {
public:
    explicit SocketStream(Fd fd) : fd_(std::move(fd)) {}

    Result<std::optional<std::string>> next_line(std::size_t maxBytes, std::chrono::milliseconds timeout) override {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the socket is touched: one recv may bring several
            // lines, and the later calls return them without waiting. The limit excludes the
            // newline, so with maxBytes 4 "abcd\n" passes and "abcde\n" fails.
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                if (nl > maxBytes) return too_long(maxBytes);
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return std::optional<std::string>(std::move(line));
            }
            // Stops a peer that never sends a newline from growing the buffer without end: it can
            // pass maxBytes by at most one chunk before the call fails.
            if (buffer_.size() > maxBytes) return too_long(maxBytes);
            auto ready = wait_ready(fd_.get(), POLLIN, deadline);
            if (!ready) return ready.failure();
            // Timeout: the empty optional differs from an empty line, and a partial line stays in
            // the buffer for the next call.
            if (!*ready) return std::optional<std::string>();
            char chunk[16384];
            const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return errno_failure("recv", errno);
            }
            // Zero bytes mean an orderly close; an unfinished line still in the buffer is not
            // returned.
            if (n == 0) {
                return fail(tr("The other side closed the local channel", "Другая сторона закрыла локальный канал"));
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    Status write_line(const std::string& line, std::chrono::milliseconds timeout) override {
        // One deadline covers the whole line, however many sends it takes. After a failure part of
        // the line may already be with the peer, so the stream cannot simply be used for a fresh
        // line.
        const auto deadline = Clock::now() + timeout;
        const std::string data = line + "\n";
        std::size_t sent = 0;
        while (sent < data.size()) {
            auto ready = wait_ready(fd_.get(), POLLOUT, deadline);
            if (!ready) return ready.failure();
            if (!*ready) return fail("the other side did not read in time");
            // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a SIGPIPE that
            // would end the process. send may take only part of the data, hence the running
            // offset.
            const ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return errno_failure("send", errno);
            }
            sent += static_cast<std::size_t>(n);
        }
        return ok_status();
    }

private:
    static Failure too_long(std::size_t maxBytes) {
        const std::string n = std::to_string(maxBytes);
        return fail(tr("A message on the local channel is longer than " + n + " bytes",
                       "Сообщение в локальном канале длиннее " + n + " байт"));
    }

    Fd fd_;
    std::string buffer_;
};

// Owns the listening socket and its name in the file system. The inode noted at listen time tells
// this socket file from one that another process has since put at the same path.
class SocketListener final : public ChannelListener {
public:
    SocketListener(Fd fd, std::string path, ino_t inode) : fd_(std::move(fd)), path_(std::move(path)), inode_(inode) {}
    ~SocketListener() override {
        // Remove the name only while it is still ours.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    }
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    Result<std::unique_ptr<ChannelStream>> accept(std::chrono::milliseconds timeout) override {
        auto ready = wait_ready(fd_.get(), POLLIN, Clock::now() + timeout);
        if (!ready) return ready.failure();
        // A null stream is no error: the time ran out, the client left before it was accepted, or
        // it belonged to another user. The caller can just call accept again.
        if (!*ready) return std::unique_ptr<ChannelStream>();
        // On Linux an accepted socket does not inherit these flags from the listener, so they are
        // asked for again.
        Fd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.valid()) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return std::unique_ptr<ChannelStream>();
            return errno_failure("accept", errno);
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
            return std::unique_ptr<ChannelStream>();  // another user: closed unanswered
        }
        return std::unique_ptr<ChannelStream>(std::make_unique<SocketStream>(std::move(client)));
    }

private:
    Fd fd_;
    std::string path_;
    ino_t inode_;
};

class FileLock final : public OwnerLock {
public:
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}

private:
    Fd fd_;  // closing it releases the lock
};

// A folder of this user's that only this user can enter.
bool private_folder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0077) == 0;
}

class PosixChannel final : public LocalChannel {
public:
    // Both sides must pass the same spelling of the folder, since the hash is taken over its
    // bytes. The runtime folder is preferred if it is private and the full path fits a socket
    // address; otherwise the configuration folder is used, and a path too long there is refused by
    // listen and connect.
    std::string address(const std::string& configFolder) override {
        char name[64];
        std::snprintf(name, sizeof name, "modeloom-%016llx.sock", static_cast<unsigned long long>(fnv1a(configFolder)));
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime != nullptr && private_folder(runtime)) {
            std::string path = std::string(runtime) + "/" + name;
            if (socket_address(path)) return path;
        }
        return configFolder + "/" + name;
    }

    Result<std::unique_ptr<ChannelListener>> listen(const std::string& path) override {
        const auto addr = socket_address(path);
        if (!addr) return fail("the channel's path is too long for a socket: " + path);
        // A socket file nobody answers on is what a killed program left: remove it.
        auto existing = connect(path, std::chrono::milliseconds(500));
        // A probe that fails, for instance because the backlog stayed full for the whole 500 ms,
        // ends here, so the socket of a busy program is not removed.
        if (!existing) return existing.failure();
        if (*existing) return fail("another process listens at " + path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket");
            ::unlink(path.c_str());
        }
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) return errno_failure("socket", errno);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
            return errno_failure("bind " + path, errno);
        }
        // Only this user may connect; the mode is set before anyone can.
        if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
            // errno is saved first because unlink may overwrite it.
            const int code = errno;
            ::unlink(path.c_str());
            return errno_failure("chmod " + path, code);
        }
        // Until this call a connect to the bound name is refused, which is why the mode can be set
        // in between.
        if (::listen(fd.get(), kBacklog) != 0) {
            const int code = errno;
            ::unlink(path.c_str());
            return errno_failure("listen " + path, code);
        }
        return std::unique_ptr<ChannelListener>(std::make_unique<SocketListener>(std::move(fd), path, st.st_ino));
    }

    Result<std::unique_ptr<ChannelStream>> connect(const std::string& path,
                                                   std::chrono::milliseconds timeout) override {
        const auto addr = socket_address(path);
        if (!addr) return fail("the channel's path is too long for a socket: " + path);
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Each attempt uses a new socket; the one from a failed attempt is closed when its
            // round ends.
            Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!fd.valid()) return errno_failure("socket", errno);
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
                // The listener's user, as it was when it began to listen: nothing goes to another user's.
                ucred peer{};
                socklen_t size = sizeof peer;
                if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                    return errno_failure("getsockopt " + path, errno);
                }
                if (peer.uid != ::geteuid()) {
                    return fail(tr("The local channel " + path + " is served by another user's process",
                                   "Локальный канал " + path + " обслуживает процесс другого пользователя"));
                }
                return std::unique_ptr<ChannelStream>(std::make_unique<SocketStream>(std::move(fd)));
            }
            const int code = errno;
            // No file, or a file nobody listens on: a null stream tells the caller that no program
            // is there, and listen relies on this to recognise a leftover.
            if (code == ENOENT || code == ECONNREFUSED) return std::unique_ptr<ChannelStream>();
            // A full backlog: the program is busy; try again until the deadline.
            if ((code == EAGAIN || code == EINTR) && Clock::now() < deadline) {
                ::usleep(20000);
                continue;
            }
            return errno_failure("connect " + path, code);
        }
    }

    Result<std::unique_ptr<OwnerLock>> try_lock(const std::string& path) override {
        // The file is created when absent and stays after the lock is gone; its presence alone
        // means nothing. O_CLOEXEC matters because a started program that inherited the descriptor
        // would keep the lock held. O_NOFOLLOW makes the open fail if the last part of the path is
        // a symbolic link.
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.valid()) return errno_failure("open " + path, errno);
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            // Someone else holds the lock: null, not a failure. flock belongs to the open file, so
            // a second try_lock in this same process gets null as well.
            if (errno == EWOULDBLOCK) return std::unique_ptr<OwnerLock>();
            if (errno != EINTR) return errno_failure("flock " + path, errno);
        }
        return std::unique_ptr<OwnerLock>(std::make_unique<FileLock>(std::move(fd)));
    }
};

}  // namespace

std::unique_ptr<LocalChannel> make_local_channel() { return std::make_unique<PosixChannel>(); }

}  // namespace ml::platform::posix
