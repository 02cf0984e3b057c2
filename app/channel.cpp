/*
 * Runs both ends of a request exchange over a local channel. The acceptor thread hands each new
 * stream to admit(), which starts a thread running serve(): it reads one line, has answer() pick
 * the kind of request, writes one reply and closes. The list of connections, their waiting marks
 * and the count of running calls are shared under mutex_, while drop and ended are atomics read
 * without it by the connection threads or set after it is released. Blocking waits are cut into
 * short slices so that a stop request is noticed. On the client's side ask_owner() does the
 * exchange and answer_of() unpacks the reply.
 */
#include "app/channel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "app/lib.hpp"
#include "base/lang.hpp"
#include "base/log.hpp"
#include "display/context.hpp"
#include "display/pending.hpp"

namespace ml {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds how long the acceptor can go without looking at its stop request; answer_call() cuts its
// wait into slices of the same length.
constexpr std::chrono::milliseconds kAcceptPoll{200};
// Without this pause an accept that fails at once would make the loop spin.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// How long a connection's thread reads before it looks again whether it should end.
constexpr std::chrono::milliseconds kReadSlice{100};
// How often a wait for a display change's end looks at it.
constexpr std::chrono::milliseconds kAwaitPoll{50};

// The shape answer_of() turns back into a failure: it needs `error` to be a string.
Json failure_reply(const std::string& message) { return Json{{"error", message}}; }

Json ending_reply() { return failure_reply(tr("Modeloom is ending", "Modeloom завершается")); }

// Unknown shares the name "pending" here, so a caller that must tell them apart checks for Unknown
// first, as answer_await() does.
const char* outcome_name(ChangeOutcome outcome) {
    switch (outcome) {
        case ChangeOutcome::Kept:
            return "kept";
        case ChangeOutcome::Reverted:
            return "reverted";
        case ChangeOutcome::Pending:
        case ChangeOutcome::Unknown:
            break;
    }
    return "pending";
}

}  // namespace

// One client's connection, served by its own thread.
struct ChannelServer::Connection {
    // Members are destroyed in reverse order, so `thread`, declared last, is joined while the
    // stream and the flags it uses still exist. Keep it last.
    std::unique_ptr<platform::ChannelStream> stream;
    bool waiting = true;             // no request read yet (under the server's lock)
    std::atomic<bool> drop{false};   // closed unanswered to make room for a newer one
    std::atomic<bool> ended{false};  // the thread is done with it and may be joined
    std::jthread thread;
};

// The thread starts in the body, once the members are initialised, because accept_loop() uses the
// listener, the mutex and the list straight away.
ChannelServer::ChannelServer(App& app, std::unique_ptr<platform::ChannelListener> listener,
                             std::function<std::string()> address)
    : app_(app), listener_(std::move(listener)), address_(std::move(address)) {
    thread_.spawn([this](const std::stop_token& stop) { accept_loop(stop); });
}

// The acceptor is stopped first, so no connection can be added after the list is taken. The list
// is swapped out under the lock but joined without it, since serve() takes the same mutex and a
// join under it could wait forever.
ChannelServer::~ChannelServer() {
    thread_.stop_and_join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        const std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    // Every thread is asked to stop before the first join, so they wind down together and not one
    // after another.
    for (auto& c : connections) c->thread.request_stop();
    connections.clear();  // joins each thread, then closes its connection
}

void ChannelServer::accept_loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        // A wait that ends with no client can give a null stream; admit() is still called with it,
        // so ended connections are collected even when nobody new comes.
        auto accepted = listener_->accept(kAcceptPoll);
        if (!accepted) {
            // Out of descriptors, or another passing refusal: pause and go on.
            log::debug("Modeloom channel: " + accepted.error());
            std::this_thread::sleep_for(kAcceptErrorPause);
            continue;
        }
        admit(std::move(accepted.value()));
    }
}

// First collects ended connections, then takes in `stream` if there is one. A stream that is
// refused is closed when the parameter goes out of scope.
void ChannelServer::admit(std::unique_ptr<platform::ChannelStream> stream) {
    std::vector<std::unique_ptr<Connection>> finished;
    {
        const std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->ended.load()) {
                // Only moved aside here: joining is left until the lock is released. The thread
                // holds a reference to the Connection object itself, which stays at its address
                // when the unique_ptr moves.
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        if (stream) {
            // A dropped connection counts here until its thread has ended and a later sweep has
            // removed it.
            if (connections_.size() >= kChannelConnectionLimit) {
                log::debug("Modeloom channel: too many connections, one is closed unanswered");
            } else {
                // The oldest connection still silent makes room for this one.
                const auto waiting = std::count_if(connections_.begin(), connections_.end(),
                                                   [](const auto& c) { return c->waiting && !c->drop.load(); });
                // With 16 silent connections the oldest is marked and the new one takes its place,
                // so 16 stay unmarked. Those already marked are not counted, or the same one would
                // be picked again. The search below cannot fail, as the count is above zero.
                if (static_cast<std::size_t>(waiting) >= kChannelWaitingLimit) {
                    const auto oldest = std::find_if(connections_.begin(), connections_.end(),
                                                     [](const auto& c) { return c->waiting && !c->drop.load(); });
                    (*oldest)->drop.store(true);
                }
                // The object is in the list and has its stream before its thread starts, so
                // serve() finds both ready.
                connections_.push_back(std::make_unique<Connection>());
                Connection& c = *connections_.back();
                c.stream = std::move(stream);
                try {
                    c.thread = std::jthread([this, &c](const std::stop_token& st) { serve(c, st); });
                } catch (const std::exception& e) {
                    // The lock has been held since the push, so the last element is still this
                    // connection.
                    connections_.pop_back();  // closed unanswered
                    log::debug(std::string("Modeloom channel: no thread for a connection: ") + e.what());
                }
            }
        }
    }
    finished.clear();  // their threads have ended: joined at once
}

// Waits in slices of at most kReadSlice, because neither a stop request nor `drop` interrupts a
// read; each is noticed at the next turn of the loop.
std::optional<std::string> ChannelServer::read_request(Connection& connection, const std::stop_token& stop) {
    // One deadline covers the whole wait, so the slices do not extend it. With 40 ms left, the
    // next read waits 40 ms and not 100.
    const auto deadline = Clock::now() + kChannelRequestTimeout;
    while (!stop.stop_requested() && !connection.drop.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) return std::nullopt;  // said nothing in time
        auto line = connection.stream->next_line(platform::kMaxChannelMessage, std::min(left, kReadSlice));
        if (!line) return std::nullopt;  // went away, or sent too much
        // An empty value means no line came in this slice, so the loop goes on.
        if (*line) return std::move(*line.value());
    }
    return std::nullopt;
}

// The life of one connection on its own thread. Without a request it goes straight to closing,
// with no reply.
void ChannelServer::serve(Connection& connection, const std::stop_token& stop) {
    if (auto line = read_request(connection, stop)) {
        bool admitted = false;
        {
            const std::lock_guard lock(mutex_);
            // Cleared under the lock because admit() counts silent connections under it. A `drop`
            // set after the line was read has no effect: the request is still answered.
            connection.waiting = false;
            if (calls_ < kChannelCallLimit) {
                ++calls_;
                admitted = true;
            }
        }
        // Runs without the lock, as a call may take minutes and admit() needs the mutex for
        // newcomers.
        const Json reply = admitted ? answer(*line, stop)
                                    : failure_reply(tr("Modeloom is answering " + std::to_string(kChannelCallLimit) +
                                                           " other requests; try again in a moment",
                                                       "Modeloom отвечает на " + std::to_string(kChannelCallLimit) +
                                                           " других запросов; повторите чуть позже"));
        // The place is given back before the reply is written, so a client slow to read does not
        // keep others from being answered.
        if (admitted) {
            const std::lock_guard lock(mutex_);
            --calls_;
        }
        (void)connection.stream->write_line(dump_compact(reply), kChannelRequestTimeout);
    }
    connection.stream.reset();  // the client sees the end at once
    // Must stay the last step: once it is set, admit() may take the connection out, join the
    // thread and destroy the object.
    connection.ended.store(true);
}

Json ChannelServer::answer(const std::string& line, const std::stop_token& stop) {
    // The arguments sit inside the request object, so the whole line is allowed more depth than
    // kMaxArgumentDepth.
    auto parsed = parse_json_within(line, kMaxArgumentDepth + 2);
    if (!parsed) return failure_reply(tr("The request is not JSON: ", "Запрос — не JSON: ") + parsed.error());
    const Json& request = parsed.value();
    if (!request.is_object()) return failure_reply(tr("The request is not a JSON object", "Запрос — не объект JSON"));

    // Only a true value counts: {"show": false} goes on to the checks below and, with no other
    // key, fails as naming no command.
    if (const auto show = request.find("show"); show != request.end() && *show == true) {
        // Queued for the main thread and not waited for, so the reply may arrive before the window
        // shows.
        app_.executors.main.post([this] { app_.show_main_window(); });
        return Json{{"ok", Json{{"address", address_ ? address_() : std::string()}}}};
    }
    // Looked at before `call`, so a request holding both is treated as an await.
    if (request.contains("await")) return answer_await(request, stop);
    const auto call = request.find("call");
    if (call == request.end() || !call->is_string()) {
        return failure_reply(tr("The request names no command", "В запросе не указана команда"));
    }
    const auto args = request.find("args");
    // Missing arguments become an empty object; a value of another type is passed on as it is.
    return answer_call(call->get<std::string>(), args == request.end() ? Json::object() : *args, stop);
}

// Turns the callback of App::call into a blocking wait. The slot is shared with the callback, so a
// reply that comes after this method gave up still has a valid place to land.
Json ChannelServer::answer_call(const std::string& name, const Json& arguments, const std::stop_token& stop) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<Json>> result;
    };
    auto slot = std::make_shared<Slot>();
    // Taken before the call, so that a change already pending is not mistaken for one this call
    // made.
    const auto before = pending_change_id(app_.displays());
    app_.call(name, arguments, [slot](Result<Json> r) {
        const std::lock_guard lock(slot->m);
        slot->result.emplace(std::move(r));
        slot->cv.notify_all();
    });
    std::unique_lock lock(slot->m);
    const auto until = Clock::now() + kChannelCallTimeout;
    while (!slot->result) {
        if (stop.stop_requested()) return ending_reply();
        // A stop request does not wake the condition variable, so the wait is cut into slices of
        // up to 200 ms. A slice that runs out ends the wait only when the full limit has passed
        // too.
        if (slot->cv.wait_until(lock, std::min(until, Clock::now() + kAcceptPoll)) == std::cv_status::timeout &&
            Clock::now() >= until) {
            return failure_reply(tr("The command did not answer in time", "Команда не ответила вовремя"));
        }
    }
    Result<Json> result = std::move(*slot->result);
    lock.unlock();

    // A change the call left waiting for confirmation is shown where the user looks:
    // the pages open their countdown and the window comes forward.
    if (const auto after = pending_change_id(app_.displays()); after && after != before) {
        // This comes before the result is checked, so a call that failed but left a change pending
        // also brings the window forward. The snapshot is taken again on the main thread, since
        // the change may have ended by then; null means there is nothing to show.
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

Json ChannelServer::answer_await(const Json& request, const std::stop_token& stop) {
    // The request is const, so the key must exist: answer() checks that before calling.
    const Json& id = request["await"];
    const auto within = request.find("withinMs");
    // Negative numbers, fractions and null are refused here, so the conversions below get unsigned
    // values.
    if (!id.is_number_unsigned() || (within != request.end() && !within->is_number_unsigned())) {
        return failure_reply(tr("`await` takes a change's id and `withinMs` a number of milliseconds",
                                "`await` принимает номер изменения, а `withinMs` — число миллисекунд"));
    }
    const std::uint64_t pendingId = id.get<std::uint64_t>();
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(kChannelAwaitLongest);
    // The limit is applied while the number is still unsigned, before it becomes a signed
    // duration, so a huge value cannot wrap. 90000 gives 60000 ms, and so does leaving it out.
    const auto wait = within == request.end()
                          ? longest
                          : std::chrono::milliseconds(std::min<std::uint64_t>(
                                within->get<std::uint64_t>(), static_cast<std::uint64_t>(longest.count())));
    const auto until = Clock::now() + wait;
    for (;;) {
        // The outcome is read before the stop request and the deadline are checked, so a change
        // that has ended is reported even with `withinMs` 0.
        const ChangeOutcome outcome = display_change_outcome(app_.displays(), pendingId);
        if (outcome == ChangeOutcome::Unknown) {
            return failure_reply(tr("No display change " + std::to_string(pendingId) + " is known to Modeloom",
                                    "Изменение режима " + std::to_string(pendingId) + " Modeloom неизвестно"));
        }
        if (outcome != ChangeOutcome::Pending) return Json{{"ok", Json{{"outcome", outcome_name(outcome)}}}};
        if (stop.stop_requested()) return ending_reply();
        if (Clock::now() >= until) {
            const Json snapshot = pending_snapshot(app_.displays());
            Json state{{"outcome", outcome_name(outcome)}};
            // The change may end between the look above and this snapshot; with no snapshot the
            // time left is given as 0.
            state["remainingMs"] = snapshot.is_object() ? snapshot["remainingMs"] : Json(0);
            return Json{{"ok", std::move(state)}};
        }
        std::this_thread::sleep_for(kAwaitPoll);
    }
}

// The outer optional tells whether anyone listens, the inner Result whether the exchange worked. A
// reply that carries an error is still a success here; answer_of() tells those apart.
std::optional<Result<Json>> ask_owner(platform::LocalChannel& channel, const std::string& address, const Json& request,
                                      std::chrono::milliseconds answerTimeout) {
    auto connected = channel.connect(address, std::chrono::seconds(2));
    if (!connected) return Result<Json>(connected.failure());
    if (!*connected) return std::nullopt;
    platform::ChannelStream& stream = **connected;
    if (auto sent = stream.write_line(dump_compact(request), kChannelRequestTimeout); !sent) {
        return Result<Json>(sent.failure());
    }
    // The timeout is the caller's, and has to exceed the time the request may take: an await alone
    // can last a minute.
    auto line = stream.read_line(platform::kMaxChannelMessage, answerTimeout);
    if (!line) {
        return Result<Json>(
            fail(tr("The running Modeloom did not answer: ", "Запущенный Modeloom не ответил: ") + line.error()));
    }
    auto parsed = parse_json_within(*line, 512);
    if (!parsed) {
        return Result<Json>(fail(tr("The running Modeloom answered something unreadable: ",
                                    "Запущенный Modeloom ответил нечитаемым текстом: ") +
                                 parsed.error()));
    }
    return Result<Json>(std::move(parsed.value()));
}

// `ok` wins over `error`, and its value may be null: {"ok": null} is a success without data. An
// `error` that is not a string counts as unexpected.
Result<Json> answer_of(const Json& reply) {
    if (reply.is_object()) {
        if (const auto ok = reply.find("ok"); ok != reply.end()) return *ok;
        if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
            return fail(error->get<std::string>());
        }
    }
    return fail(
        tr("The running Modeloom answered something unexpected", "Запущенный Modeloom ответил чем-то неожиданным"));
}

}  // namespace ml
