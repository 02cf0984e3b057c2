// The per-user local channel between the running program and other processes of the
// same user (a second start, the command-line tool), and the lock that makes one
// process the owner of a configuration folder.
//
// POSIX: a Unix domain socket, mode 0600, in `$XDG_RUNTIME_DIR` (else the
// configuration folder); every accepted peer's user id is checked against ours.
// Windows: a named pipe created first-instance-only, refusing remote clients, whose
// access list admits only the current user.
// On both, a client checks that the process listening runs as its own user before it
// sends anything.
//
// Messages are lines of UTF-8 text (one JSON value each) ended by '\n'.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/lang.hpp"
#include "base/result.hpp"

namespace ml::platform {

// Longest message either side accepts.
inline constexpr std::size_t kMaxChannelMessage = std::size_t{1} << 20;

// One connection, either end.
class ChannelStream {
public:
    ChannelStream() = default;
    ChannelStream(const ChannelStream&) = delete;
    ChannelStream& operator=(const ChannelStream&) = delete;
    virtual ~ChannelStream() = default;
    // The next line without its '\n', or nothing when `timeout` passes first (what
    // came of the line is kept for the next call); fails when the peer closes first or
    // the line is longer than `maxBytes`.
    [[nodiscard]] virtual Result<std::optional<std::string>> next_line(std::size_t maxBytes,
                                                                       std::chrono::milliseconds timeout) = 0;
    // The same, with `timeout` passing a failure too.
    [[nodiscard]] Result<std::string> read_line(std::size_t maxBytes, std::chrono::milliseconds timeout) {
        auto line = next_line(maxBytes, timeout);
        if (!line) return line.failure();
        if (!line.value()) {
            const std::string ms = std::to_string(timeout.count());
            return fail(tr("No message on the local channel within " + ms + " ms",
                           "Нет сообщения в локальном канале за " + ms + " мс"));
        }
        return std::move(*line.value());
    }
    // Writes `line` and a '\n'; fails when the peer is gone or `timeout` passes.
    [[nodiscard]] virtual Status write_line(const std::string& line, std::chrono::milliseconds timeout) = 0;
};

class ChannelListener {
public:
    ChannelListener() = default;
    ChannelListener(const ChannelListener&) = delete;
    ChannelListener& operator=(const ChannelListener&) = delete;
    // Stops listening and removes what `listen` made.
    virtual ~ChannelListener() = default;
    // The next client of the same user, waiting at most `timeout`: null when none
    // came (a client of another user is refused and not reported); a failure
    // when the system refused (the caller pauses and tries again). Streams it gave
    // may be used on other threads, each by one thread at a time, while it accepts more.
    [[nodiscard]] virtual Result<std::unique_ptr<ChannelStream>> accept(std::chrono::milliseconds timeout) = 0;
};

// Held while it exists; released on destruction (and by the system when the process ends).
class OwnerLock {
public:
    OwnerLock() = default;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;
    virtual ~OwnerLock() = default;
};

class LocalChannel {
public:
    LocalChannel() = default;
    LocalChannel(const LocalChannel&) = delete;
    LocalChannel& operator=(const LocalChannel&) = delete;
    virtual ~LocalChannel() = default;
    // The channel's address for the configuration kept in `configFolder`: a
    // socket path or a pipe name, the same for every process of this user.
    [[nodiscard]] virtual std::string address(const std::string& configFolder) = 0;
    // Starts listening at `address`; fails when another process listens there.
    [[nodiscard]] virtual Result<std::unique_ptr<ChannelListener>> listen(const std::string& address) = 0;
    // Connects to `address`: null when nobody listens there; a failure when the
    // system refused, `timeout` passed or the listener runs as another user.
    [[nodiscard]] virtual Result<std::unique_ptr<ChannelStream>> connect(const std::string& address,
                                                                         std::chrono::milliseconds timeout) = 0;
    // Takes the exclusive lock on the file at `path` (created when missing) without
    // waiting: null when another process holds it.
    [[nodiscard]] virtual Result<std::unique_ptr<OwnerLock>> try_lock(const std::string& path) = 0;
};

}  // namespace ml::platform
