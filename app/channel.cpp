#include "app/channel.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app/lib.hpp"
#include "base/log.hpp"
#include "display/context.hpp"
#include "display/pending.hpp"

namespace ml {

namespace {

constexpr std::chrono::milliseconds kAcceptPoll{200};
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

Json failure_reply(const std::string& message) { return Json{{"error", message}}; }

}  // namespace

ChannelServer::ChannelServer(App& app, std::unique_ptr<platform::ChannelListener> listener,
                             std::function<std::string()> address)
    : app_(app), listener_(std::move(listener)), address_(std::move(address)) {
    thread_.spawn([this](const std::stop_token& stop) { serve(stop); });
}

ChannelServer::~ChannelServer() { thread_.stop_and_join(); }

void ChannelServer::serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        auto accepted = listener_->accept(kAcceptPoll);
        if (!accepted) {
            // Out of descriptors, or another passing refusal: pause and go on.
            log::debug("Modeloom channel: " + accepted.error());
            std::this_thread::sleep_for(kAcceptErrorPause);
            continue;
        }
        if (!*accepted) continue;
        platform::ChannelStream& stream = **accepted;
        auto line = stream.read_line(platform::kMaxChannelMessage, kChannelRequestTimeout);
        if (!line) continue;  // the client went away or said nothing in time
        const Json reply = answer(*line, stop);
        (void)stream.write_line(dump_compact(reply), kChannelRequestTimeout);
    }
}

Json ChannelServer::answer(const std::string& line, const std::stop_token& stop) {
    auto parsed = parse_json_within(line, kMaxArgumentDepth + 2);
    if (!parsed) return failure_reply("the request is not JSON: " + parsed.error());
    const Json& request = parsed.value();
    if (!request.is_object()) return failure_reply("the request is not a JSON object");

    if (const auto show = request.find("show"); show != request.end() && *show == true) {
        app_.executors.main.post([this] { app_.show_main_window(); });
        return Json{{"ok", Json{{"address", address_ ? address_() : std::string()}}}};
    }
    const auto call = request.find("call");
    if (call == request.end() || !call->is_string()) return failure_reply("the request names no command");
    const auto args = request.find("args");
    const Json arguments = args == request.end() ? Json::object() : *args;

    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<Json>> result;
    };
    auto slot = std::make_shared<Slot>();
    const auto before = pending_change_id(app_.displays());
    app_.call(call->get<std::string>(), arguments, [slot](Result<Json> r) {
        const std::lock_guard lock(slot->m);
        slot->result.emplace(std::move(r));
        slot->cv.notify_all();
    });
    std::unique_lock lock(slot->m);
    const auto until = std::chrono::steady_clock::now() + kChannelCallTimeout;
    while (!slot->result) {
        if (stop.stop_requested()) return failure_reply("the program is ending");
        if (slot->cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + kAcceptPoll)) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= until) {
            return failure_reply("the command did not answer in time");
        }
    }
    Result<Json> result = std::move(*slot->result);
    lock.unlock();

    // A change the call left waiting for confirmation is shown where the user looks:
    // the pages open their countdown and the window comes forward.
    if (const auto after = pending_change_id(app_.displays()); after && after != before) {
        app_.executors.main.post([this] {
            const Json snapshot = pending_snapshot(app_.displays());
            if (snapshot.is_null()) return;
            Json payload = snapshot;
            payload.erase("remainingMs");
            app_.emit("display-pending", payload);
            app_.show_main_window();
        });
    }
    if (!result) return failure_reply(result.error());
    return Json{{"ok", std::move(result.value())}};
}

std::optional<Result<Json>> ask_owner(platform::LocalChannel& channel, const std::string& address, const Json& request,
                                      std::chrono::milliseconds answerTimeout) {
    auto connected = channel.connect(address, std::chrono::seconds(2));
    if (!connected) return Result<Json>(connected.failure());
    if (!*connected) return std::nullopt;
    platform::ChannelStream& stream = **connected;
    if (auto sent = stream.write_line(dump_compact(request), kChannelRequestTimeout); !sent) {
        return Result<Json>(sent.failure());
    }
    auto line = stream.read_line(platform::kMaxChannelMessage, answerTimeout);
    if (!line) return Result<Json>(fail("the running Modeloom did not answer: " + line.error()));
    auto parsed = parse_json_within(*line, 512);
    if (!parsed) return Result<Json>(fail("the running Modeloom answered something unreadable: " + parsed.error()));
    return Result<Json>(std::move(parsed.value()));
}

Result<Json> answer_of(const Json& reply) {
    if (reply.is_object()) {
        if (const auto ok = reply.find("ok"); ok != reply.end()) return *ok;
        if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
            return fail(error->get<std::string>());
        }
    }
    return fail("the running Modeloom answered something unexpected");
}

}  // namespace ml
