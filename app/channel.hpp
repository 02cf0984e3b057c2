// The running program's end of the local channel, and what other processes of the
// user send over it: a command-line call, answered with the command's answer, or a
// second start's request to bring the window forward.
//
// One line of JSON each way:
//   {"call": "<command>", "args": {...}}  →  {"ok": <answer>} or {"error": "<message>"}
//   {"show": true}                        →  {"ok": {"address": "<the page's address>"}}
//   {"await": <pendingId>, "withinMs": n} →  {"ok": {"outcome": "kept" | "reverted"}} as soon
//       as the display change ends, or {"ok": {"outcome": "pending", "remainingMs": n}}
//       when it still waits for confirmation after `withinMs` (at most a minute)
//
// Connections are served at once, each on a thread of its own, so a long call holds
// no other; their count and each one's time are bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/thread_group.hpp"
#include "platform/local_channel.hpp"

namespace ml {
class App;

// How long a client may take to send its request, and to read the answer.
inline constexpr std::chrono::seconds kChannelRequestTimeout{5};
// How long a call may run before the channel gives up on its answer (a custom mode
// restarts the adapter; the Steam scan walks a library).
inline constexpr std::chrono::minutes kChannelCallTimeout{5};
// The longest an `await` request waits for the change to end.
inline constexpr std::chrono::minutes kChannelAwaitLongest{1};
// Connections that have not sent their request yet: when one more comes, the oldest
// of them is closed unanswered.
inline constexpr std::size_t kChannelWaitingLimit = 16;
// Requests answered at once: one more is answered with a failure.
inline constexpr std::size_t kChannelCallLimit = 16;
// Connections served at once, those being closed included: one more is closed
// unanswered.
inline constexpr std::size_t kChannelConnectionLimit = 48;
// The lock file that makes one process the owner of a configuration folder.
inline constexpr const char* kOwnerLockName = "modeloom.lock";

class ChannelServer {
public:
    // Accepts on `listener` on a thread of its own, and serves every connection on
    // a thread of its own, until destroyed. `address` answers the page's address for
    // a second start.
    ChannelServer(App& app, std::unique_ptr<platform::ChannelListener> listener, std::function<std::string()> address);
    ~ChannelServer();
    ChannelServer(const ChannelServer&) = delete;
    ChannelServer& operator=(const ChannelServer&) = delete;

private:
    struct Connection;

    void accept_loop(const std::stop_token& stop);
    void admit(std::unique_ptr<platform::ChannelStream> stream);
    void serve(Connection& connection, const std::stop_token& stop);
    // The request of `connection`: nothing when it said nothing in time, went away or
    // was closed to make room.
    std::optional<std::string> read_request(Connection& connection, const std::stop_token& stop);
    Json answer(const std::string& line, const std::stop_token& stop);
    Json answer_call(const std::string& name, const Json& arguments, const std::stop_token& stop);
    Json answer_await(const Json& request, const std::stop_token& stop);

    App& app_;
    std::unique_ptr<platform::ChannelListener> listener_;
    std::function<std::string()> address_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;  // the oldest first
    std::size_t calls_ = 0;                               // requests being answered
    ThreadGroup thread_;                                  // the acceptor
};

// Sends `request` to the program listening at `address` and reads its answer:
// nothing when nobody listens; a failure when the exchange broke.
std::optional<Result<Json>> ask_owner(platform::LocalChannel& channel, const std::string& address, const Json& request,
                                      std::chrono::milliseconds answerTimeout);

// A channel answer as the command's result.
Result<Json> answer_of(const Json& reply);

}  // namespace ml
