// The running program's end of the local channel, and what other processes of the
// user send over it: a command-line call, answered with the command's answer, or a
// second start's request to bring the window forward.
//
// One line of JSON each way:
//   {"call": "<command>", "args": {...}}  →  {"ok": <answer>} or {"error": "<message>"}
//   {"show": true}                        →  {"ok": {"address": "<the page's address>"}}
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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
// The lock file that makes one process the owner of a configuration folder.
inline constexpr const char* kOwnerLockName = "modeloom.lock";

class ChannelServer {
public:
    // Serves `listener` on a thread of its own until destroyed. `address` answers
    // the page's address for a second start.
    ChannelServer(App& app, std::unique_ptr<platform::ChannelListener> listener, std::function<std::string()> address);
    ~ChannelServer();
    ChannelServer(const ChannelServer&) = delete;
    ChannelServer& operator=(const ChannelServer&) = delete;

private:
    void serve(const std::stop_token& stop);
    Json answer(const std::string& line, const std::stop_token& stop);

    App& app_;
    std::unique_ptr<platform::ChannelListener> listener_;
    std::function<std::string()> address_;
    ThreadGroup thread_;
};

// Sends `request` to the program listening at `address` and reads its answer:
// nothing when nobody listens; a failure when the exchange broke.
std::optional<Result<Json>> ask_owner(platform::LocalChannel& channel, const std::string& address, const Json& request,
                                      std::chrono::milliseconds answerTimeout);

// A channel answer as the command's result.
Result<Json> answer_of(const Json& reply);

}  // namespace ml
