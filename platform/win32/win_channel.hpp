// The per-user local channel on Win32: a named pipe per user and configuration
// folder (first instance only, no remote clients, an access list that admits only
// the current user), overlapped reads and writes with time limits, and the owner's
// lock as an exclusive byte-range lock on a file.
#pragma once

#include "platform/win32/win_api.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/local_channel.hpp"
#include "platform/win32/handles.hpp"

namespace ml::win32 {

// The user a process token stands for (its TOKEN_USER record).
class ProcessUser {
public:
    // GetTokenInformation(TokenUser) of a token opened with TOKEN_QUERY.
    static std::optional<ProcessUser> of_token(HANDLE token, platform::SysError& error);
    // The user of the current process.
    static std::optional<ProcessUser> current(platform::SysError& error);

    [[nodiscard]] PSID sid() const;

private:
    std::vector<DWORD_PTR> storage_;
};

// "S-1-5-21-…" for a SID.
std::optional<std::wstring> sid_text(PSID sid, platform::SysError& error);

// FNV-1a, 64 bits.
std::uint64_t fnv1a64(std::string_view bytes);

// Listens on one pipe name: one instance always waits for the next client, so
// the name stays this process's while the listener lives.
class WinChannelListener final : public platform::ChannelListener {
    struct Key {
        explicit Key() = default;
    };

public:
    // Creates the first instance; fails when the name is already taken.
    static Result<std::unique_ptr<WinChannelListener>> create(const std::string& address);

    Result<std::unique_ptr<platform::ChannelStream>> accept(std::chrono::milliseconds timeout) override;

    // The instance waiting for the next client (for tests that read its security).
    [[nodiscard]] HANDLE waiting_instance() const { return waiting_.get(); }

    // Made by create() only.
    WinChannelListener(Key key, std::wstring name, UniqueLocalMemory descriptor, UniqueHandle connectEvent);

private:
    // A new instance of the pipe with the access list; `first` only when the name must be new.
    std::optional<platform::SysError> create_instance(bool first);

    std::wstring name_;
    UniqueLocalMemory descriptor_;  // the security descriptor every instance gets
    UniqueHandle connectEvent_;
    UniqueHandle waiting_;
};

class WinLocalChannel final : public platform::LocalChannel {
public:
    // \\.\pipe\modeloom-<FNV-1a 64 of the user's SID and the folder, in hex>.
    std::string address(const std::string& configFolder) override;
    Result<std::unique_ptr<platform::ChannelListener>> listen(const std::string& address) override;
    // Also checks that the process serving the pipe runs as the current user.
    Result<std::unique_ptr<platform::ChannelStream>> connect(const std::string& address,
                                                             std::chrono::milliseconds timeout) override;
    Result<std::unique_ptr<platform::OwnerLock>> try_lock(const std::string& path) override;
};

}  // namespace ml::win32
