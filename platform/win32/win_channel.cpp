// The local channel: named pipes with overlapped I/O, the user's SID from the
// process token, the pipe's access list from an SDDL string, and LockFileEx.
#include "platform/win32/win_api.hpp"

#include <sddl.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/lang.hpp"
#include "platform/win32/win_channel.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace pf = platform;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\modeloom-";
// What each instance's buffers hold in either direction.
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// What one read asks for.
constexpr std::size_t kReadChunk = 64 * 1024;
// The byte the owner's lock takes: past anything the file may hold, so that the
// file itself stays readable.
constexpr DWORD kLockOffsetHigh = 1;

// A point in time a wait must not pass; very long time limits never end.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout) {
        const auto limit = std::max(timeout, std::chrono::milliseconds::zero());
        end_ = limit >= std::chrono::hours(24 * 365) ? Clock::time_point::max() : Clock::now() + limit;
    }
    [[nodiscard]] bool passed() const { return Clock::now() >= end_; }
    // What is left, in whole milliseconds rounded up, at most one wait's worth.
    [[nodiscard]] DWORD wait_ms() const {
        const auto now = Clock::now();
        if (now >= end_) return 0;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - now).count();
        constexpr long long kLongestWait = 0x7FFFFFFF;
        return static_cast<DWORD>(std::min<long long>(left, kLongestWait));
    }

private:
    Clock::time_point end_;
};

std::string ms_text(std::chrono::milliseconds timeout) { return std::to_string(timeout.count()); }

bool peer_gone(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

Failure peer_closed() {
    return fail(tr("The other side closed the local channel", "Другая сторона закрыла локальный канал"));
}

// A manual-reset event for one kind of overlapped operation.
std::optional<UniqueHandle> make_event(pf::SysError& error) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        error = last_error();
        return std::nullopt;
    }
    return event;
}

// How an overlapped operation ended.
struct Transfer {
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;  // ERROR_SUCCESS when done
    bool timedOut = false;
};

// Starts an overlapped operation with `start(OVERLAPPED*)` and waits for it until
// the deadline; an operation still running then is cancelled and waited for, so
// its buffer is free again on return. One that completed while it was being
// cancelled counts as done.
template <typename Start>
Transfer overlapped(HANDLE handle, HANDLE event, const Deadline& deadline, Start start) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    Transfer result;
    if (!start(&ov)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_IO_PENDING) {
            result.error = code;
            return result;
        }
    }
    bool cancelled = false;
    for (;;) {
        const DWORD waited = ::WaitForSingleObject(event, deadline.wait_ms());
        if (waited == WAIT_OBJECT_0) break;
        if (waited == WAIT_TIMEOUT && !deadline.passed()) continue;
        const DWORD code = waited == WAIT_TIMEOUT ? ERROR_SUCCESS : ::GetLastError();
        ::CancelIoEx(handle, &ov);
        cancelled = true;
        result.error = code;
        break;
    }
    DWORD bytes = 0;
    if (::GetOverlappedResult(handle, &ov, &bytes, TRUE)) {
        result.bytes = bytes;
        result.error = ERROR_SUCCESS;
        return result;
    }
    const DWORD code = ::GetLastError();
    result.bytes = bytes;
    if (cancelled && result.error == ERROR_SUCCESS && code == ERROR_OPERATION_ABORTED) {
        result.timedOut = true;
    } else if (result.error == ERROR_SUCCESS) {
        result.error = code;
    }
    return result;
}

// One end of a connected pipe. Reads and writes each have their own event, so a
// read on one thread and a write on another may run at the same time.
class PipeStream final : public pf::ChannelStream {
public:
    static Result<std::unique_ptr<pf::ChannelStream>> create(UniqueHandle pipe) {
        pf::SysError error;
        auto readEvent = make_event(error);
        if (!readEvent) return fail(error.format());
        auto writeEvent = make_event(error);
        if (!writeEvent) return fail(error.format());
        return std::unique_ptr<pf::ChannelStream>(
            std::make_unique<PipeStream>(std::move(pipe), std::move(*readEvent), std::move(*writeEvent)));
    }

    Result<std::optional<std::string>> next_line(std::size_t maxBytes, std::chrono::milliseconds timeout) override {
        if (readBroken_) return too_long(maxBytes);
        const Deadline deadline(timeout);
        for (;;) {
            const std::size_t newline = buffer_.find('\n', scanned_);
            if (newline != std::string::npos) {
                if (newline > maxBytes) return too_long(maxBytes);
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                scanned_ = 0;
                return std::optional<std::string>(std::move(line));
            }
            scanned_ = buffer_.size();
            if (buffer_.size() > maxBytes) return too_long(maxBytes);

            // Never more than it takes to see that the line is too long.
            const std::size_t room = maxBytes - buffer_.size();
            const std::size_t wanted = room >= kReadChunk ? kReadChunk : room + 1;
            const std::size_t old = buffer_.size();
            buffer_.resize(old + wanted);
            const Transfer done = overlapped(pipe_.get(), readEvent_.get(), deadline, [&](OVERLAPPED* ov) {
                return ::ReadFile(pipe_.get(), buffer_.data() + old, static_cast<DWORD>(wanted), nullptr, ov);
            });
            buffer_.resize(old + done.bytes);
            if (done.timedOut) return std::optional<std::string>();  // what came stays in buffer_
            if (done.error != ERROR_SUCCESS) {
                if (peer_gone(done.error)) return peer_closed();
                return fail(sys_error(done.error).format());
            }
        }
    }

    Status write_line(const std::string& line, std::chrono::milliseconds timeout) override {
        if (line.find('\n') != std::string::npos) {
            return fail(tr("A message for the local channel holds a line break",
                           "Сообщение для локального канала содержит перевод строки"));
        }
        if (writeBroken_) {
            return fail(tr("The local channel carries no more messages after a failed one",
                           "Локальный канал не передаёт сообщений после неудачного"));
        }
        const Deadline deadline(timeout);
        std::string data = line;
        data.push_back('\n');
        std::size_t offset = 0;
        while (offset < data.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - offset, 1u << 30));
            const Transfer done = overlapped(pipe_.get(), writeEvent_.get(), deadline, [&](OVERLAPPED* ov) {
                return ::WriteFile(pipe_.get(), data.data() + offset, chunk, nullptr, ov);
            });
            offset += done.bytes;
            if (done.timedOut) {
                // Part of the line may have gone: the stream carries no more lines.
                writeBroken_ = true;
                return fail(tr("The local channel did not take a message within " + ms_text(timeout) + " ms",
                               "Локальный канал не принял сообщение за " + ms_text(timeout) + " мс"));
            }
            if (done.error != ERROR_SUCCESS) {
                writeBroken_ = true;
                if (peer_gone(done.error)) return peer_closed();
                return fail(sys_error(done.error).format());
            }
            if (done.bytes == 0) {
                writeBroken_ = true;
                return fail(sys_error(ERROR_WRITE_FAULT).format());
            }
        }
        return ok_status();
    }

    PipeStream(UniqueHandle pipe, UniqueHandle readEvent, UniqueHandle writeEvent)
        : pipe_(std::move(pipe)), readEvent_(std::move(readEvent)), writeEvent_(std::move(writeEvent)) {}

private:
    Failure too_long(std::size_t maxBytes) {
        // The rest of that line would be taken for the next one: no more lines.
        readBroken_ = true;
        buffer_.clear();
        scanned_ = 0;
        return fail(tr("A message on the local channel is longer than " + std::to_string(maxBytes) + " bytes",
                       "Сообщение в локальном канале длиннее " + std::to_string(maxBytes) + " байт"));
    }

    UniqueHandle pipe_;
    UniqueHandle readEvent_;
    UniqueHandle writeEvent_;
    std::string buffer_;       // bytes read and not yet returned
    std::size_t scanned_ = 0;  // how much of buffer_ holds no '\n'
    bool readBroken_ = false;
    bool writeBroken_ = false;
};

class FileLock final : public pf::OwnerLock {
public:
    explicit FileLock(UniqueHandle file) : file_(std::move(file)) {}
    ~FileLock() override {
        // Released at once rather than whenever the system gets to it after the close.
        OVERLAPPED ov{};
        ov.OffsetHigh = kLockOffsetHigh;
        ::UnlockFileEx(file_.get(), 0, 1, 0, &ov);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    UniqueHandle file_;
};

// The same folder however it was written: one separator, no trailing one, one
// letter case (the file system ignores case).
std::wstring folder_key(const std::string& folder) {
    std::wstring key = widen(folder);
    std::replace(key.begin(), key.end(), L'/', L'\\');
    while (key.size() > 1 && key.back() == L'\\' && key[key.size() - 2] != L':') key.pop_back();
    if (!key.empty()) ::CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
    return key;
}

std::optional<std::wstring> current_sid_text(pf::SysError& error) {
    const auto user = ProcessUser::current(error);
    if (!user) return std::nullopt;
    return sid_text(user->sid(), error);
}

// Whether the process serving a connected pipe runs as the current user.
Status check_server_user(HANDLE pipe) {
    const auto refused = [](const pf::SysError& error) {
        return fail(tr("Could not check who serves the local channel: ",
                       "Не удалось проверить, кто обслуживает локальный канал: ") +
                    error.format());
    };
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &pid)) return refused(last_error());
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return refused(last_error());
    UniqueHandle token;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, token.out())) return refused(last_error());
    pf::SysError error;
    const auto server = ProcessUser::of_token(token.get(), error);
    if (!server) return refused(error);
    const auto self = ProcessUser::current(error);
    if (!self) return refused(error);
    if (!::EqualSid(server->sid(), self->sid())) {
        return fail(tr("The local channel is served by another user's process",
                       "Локальный канал обслуживает процесс другого пользователя"));
    }
    return ok_status();
}

}  // namespace

// --- the user ---------------------------------------------------------------

std::optional<ProcessUser> ProcessUser::of_token(HANDLE token, pf::SysError& error) {
    DWORD size = 0;
    ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
    if (size == 0) {
        error = last_error();
        return std::nullopt;
    }
    ProcessUser user;
    user.storage_.resize(size / sizeof(DWORD_PTR) + 1);
    if (!::GetTokenInformation(token, ::TokenUser, user.storage_.data(),
                               static_cast<DWORD>(user.storage_.size() * sizeof(DWORD_PTR)), &size)) {
        error = last_error();
        return std::nullopt;
    }
    return user;
}

std::optional<ProcessUser> ProcessUser::current(pf::SysError& error) {
    UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) {
        error = last_error();
        return std::nullopt;
    }
    return of_token(token.get(), error);
}

PSID ProcessUser::sid() const { return reinterpret_cast<const TOKEN_USER*>(storage_.data())->User.Sid; }

std::optional<std::wstring> sid_text(PSID sid, pf::SysError& error) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        error = last_error();
        return std::nullopt;
    }
    const UniqueLocalMemory owner(text);
    return std::wstring(text);
}

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// --- the listener -----------------------------------------------------------

WinChannelListener::WinChannelListener(Key /*key*/, std::wstring name, UniqueLocalMemory descriptor,
                                       UniqueHandle connectEvent)
    : name_(std::move(name)), descriptor_(std::move(descriptor)), connectEvent_(std::move(connectEvent)) {}

Result<std::unique_ptr<WinChannelListener>> WinChannelListener::create(const std::string& address) {
    const auto refused = [&](const pf::SysError& error) {
        return fail(tr("Could not open the local channel " + address + ": ",
                       "Не удалось открыть локальный канал " + address + ": ") +
                    error.format());
    };
    pf::SysError error;
    const auto sid = current_sid_text(error);
    if (!sid) return refused(error);
    // Protected (no inherited entries), one entry: every file right for this user.
    const std::wstring sddl = L"D:P(A;;FA;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return refused(last_error());
    }
    UniqueLocalMemory ownedDescriptor(descriptor);
    auto event = make_event(error);
    if (!event) return refused(error);

    auto listener =
        std::make_unique<WinChannelListener>(Key{}, widen(address), std::move(ownedDescriptor), std::move(*event));
    const auto taken = [&] {
        return fail(tr("Another process already listens on the local channel " + address,
                       "Локальный канал " + address + " уже слушает другой процесс"));
    };
    if (auto e = listener->create_instance(true)) {
        if (e->code == ERROR_ACCESS_DENIED || e->code == ERROR_PIPE_BUSY) return taken();
        return refused(*e);
    }
    // The first instance is the only one. Checked as well because not every
    // implementation of the system refuses a "first" instance of a name in use.
    DWORD instances = 0;
    if (!::GetNamedPipeHandleStateW(listener->waiting_.get(), nullptr, &instances, nullptr, nullptr, nullptr, 0)) {
        return refused(last_error());
    }
    if (instances != 1) return taken();
    return listener;
}

std::optional<pf::SysError> WinChannelListener::create_instance(bool first) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor_.get();
    attributes.bInheritHandle = FALSE;
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    UniqueHandle pipe(::CreateNamedPipeW(name_.c_str(), openMode,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes));
    if (!pipe) return last_error();
    waiting_ = std::move(pipe);
    return std::nullopt;
}

Result<std::unique_ptr<pf::ChannelStream>> WinChannelListener::accept(std::chrono::milliseconds timeout) {
    const auto refused = [](const pf::SysError& error) {
        return fail(tr("Could not wait for a client of the local channel: ",
                       "Не удалось дождаться клиента локального канала: ") +
                    error.format());
    };
    // The instance after the last client may not have been made then.
    if (!waiting_) {
        if (auto e = create_instance(false)) return refused(*e);
    }
    const Deadline deadline(timeout);
    for (;;) {
        const Transfer done = overlapped(waiting_.get(), connectEvent_.get(), deadline,
                                         [&](OVERLAPPED* ov) { return ::ConnectNamedPipe(waiting_.get(), ov); });
        if (done.timedOut) return std::unique_ptr<pf::ChannelStream>{};
        // A client that came before the wait began is connected as well.
        if (done.error == ERROR_SUCCESS || done.error == ERROR_PIPE_CONNECTED) break;
        if (done.error == ERROR_NO_DATA || done.error == ERROR_BROKEN_PIPE) {
            // A client that came and went: make the instance ready for the next one.
            ::DisconnectNamedPipe(waiting_.get());
            if (deadline.passed()) return std::unique_ptr<pf::ChannelStream>{};
            continue;
        }
        return refused(sys_error(done.error));
    }
    auto stream = PipeStream::create(std::move(waiting_));
    // The next instance keeps the name taken while clients come and go; when it
    // cannot be made now, the next accept tries again.
    (void)create_instance(false);
    return stream;
}

// --- the channel ------------------------------------------------------------

std::string WinLocalChannel::address(const std::string& configFolder) {
    pf::SysError error;
    const std::wstring sid = current_sid_text(error).value_or(L"");
    const std::uint64_t hash = fnv1a64(narrow(sid) + '\n' + narrow(folder_key(configFolder)));
    std::string name = narrow(kPipePrefix);
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back("0123456789abcdef"[(hash >> shift) & 0xF]);
    return name;
}

Result<std::unique_ptr<pf::ChannelListener>> WinLocalChannel::listen(const std::string& address) {
    auto listener = WinChannelListener::create(address);
    if (!listener) return listener.failure();
    return std::unique_ptr<pf::ChannelListener>(std::move(listener.value()));
}

Result<std::unique_ptr<pf::ChannelStream>> WinLocalChannel::connect(const std::string& address,
                                                                    std::chrono::milliseconds timeout) {
    const auto refused = [&](const pf::SysError& error) {
        return fail(tr("Could not connect to the local channel " + address + ": ",
                       "Не удалось подключиться к локальному каналу " + address + ": ") +
                    error.format());
    };
    const auto too_late = [&] {
        return fail(tr("The local channel " + address + " did not answer within " + ms_text(timeout) + " ms",
                       "Локальный канал " + address + " не ответил за " + ms_text(timeout) + " мс"));
    };
    const std::wstring name = widen(address);
    const Deadline deadline(timeout);
    for (;;) {
        UniqueHandle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                        nullptr));
        if (pipe) {
            if (auto checked = check_server_user(pipe.get()); !checked) return checked.failure();
            return PipeStream::create(std::move(pipe));
        }
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return std::unique_ptr<pf::ChannelStream>{};
        if (code != ERROR_PIPE_BUSY) return refused(sys_error(code));
        // Every instance is taken: wait for one to be free.
        if (deadline.passed()) return too_late();
        if (!::WaitNamedPipeW(name.c_str(), std::max<DWORD>(deadline.wait_ms(), 1))) {
            const DWORD waitCode = ::GetLastError();
            if (waitCode == ERROR_SEM_TIMEOUT) {
                if (deadline.passed()) return too_late();
            } else if (waitCode != ERROR_FILE_NOT_FOUND) {
                return refused(sys_error(waitCode));
            }
        }
    }
}

Result<std::unique_ptr<pf::OwnerLock>> WinLocalChannel::try_lock(const std::string& path) {
    const auto refused = [&](const pf::SysError& error) {
        return fail(tr("Could not lock " + path + ": ", "Не удалось заблокировать " + path + ": ") + error.format());
    };
    const std::wstring wpath = widen(path);
    // No delete sharing: while anyone has the file open it cannot be deleted and
    // replaced by another file that a second process could lock.
    UniqueHandle file(::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return refused(last_error());
    OVERLAPPED ov{};
    ov.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_LOCK_VIOLATION) return std::unique_ptr<pf::OwnerLock>{};
        return refused(sys_error(code));
    }
    return std::unique_ptr<pf::OwnerLock>(std::make_unique<FileLock>(std::move(file)));
}

}  // namespace ml::win32
