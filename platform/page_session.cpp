/*
 * Turns one message text from the page into one command call or window operation and wraps its
 * outcome in the answer's JSON. A message passes, in order, the size limit, the strict parse, the
 * id check and the limit on waiting calls before it reaches the client or the shell's window
 * function. A refusal along the way is answered only if an id could be read. Commands and close
 * finish through callbacks that hold their own copies of the counter, the id and the sender, so
 * they need nothing of the session itself.
 */
#include "platform/page_session.hpp"

#include <optional>
#include <utility>

#include "base/json_scan.hpp"
#include "base/lang.hpp"

namespace ml::platform {

namespace {

bool is_id(const Json& id) { return id.is_number() || id.is_string(); }

// The id of a message the strict reader refused, when its text still shows one.
std::optional<Json> id_in_text(std::string_view text) {
    // Only the member's own text is parsed, so a fault elsewhere in the message does not hide the
    // id.
    const auto idText = find_top_level_member(text, "id");
    if (!idText) return std::nullopt;
    auto id = parse_json_within(*idText, 0);
    if (!id || !is_id(id.value())) return std::nullopt;
    return std::move(id.value());
}

// BrokenRule can be reported as too deep nesting because the depth is the one rule receive sets;
// another rule set there would need its own text here.
std::string unreadable(JsonFault fault) {
    if (fault == JsonFault::BrokenRule) {
        return tr(
            "The call could not be read: its arguments nest deeper than " + std::to_string(kMaxArgumentDepth) +
                " levels",
            "Вызов не удалось прочитать: аргументы вложены глубже " + std::to_string(kMaxArgumentDepth) + " уровней");
    }
    return tr(
        "The call could not be read: it is not valid JSON text (for example, a text with a lone UTF-16 "
        "surrogate)",
        "Вызов не удалось прочитать: это не корректный текст JSON (например, строка с одиночным суррогатом "
        "UTF-16)");
}

// Names match exactly, case included; an unknown one gives nullopt, which receive answers with an
// error.
std::optional<WindowOp> window_op(std::string_view name) {
    if (name == "minimize") return WindowOp::Minimize;
    if (name == "toggleMaximize") return WindowOp::ToggleMaximize;
    if (name == "startDragging") return WindowOp::StartDragging;
    if (name == "close") return WindowOp::Close;
    return std::nullopt;
}

}  // namespace

// For a command that succeeds, receive builds the same envelope by hand, so a change to the keys
// or their order here must be made there too.
std::string page_answer_text(const Json& id, const Result<Json>& result) {
    Json out = Json::object();
    if (!id.is_null()) out["id"] = id;
    out["ok"] = result.ok();
    if (result.ok()) {
        out["value"] = result.value();
    } else {
        out["error"] = result.error();
    }
    return dump_compact(out);
}

std::string page_event_text(const std::string& name, const Json& payload) {
    Json out = Json::object();
    out["event"] = name;
    out["payload"] = payload;
    return dump_compact(out);
}

PageSession::PageSession(ShellClient& client, WindowFn window, PageLimits limits)
    : client_(client),
      window_(std::move(window)),
      limits_(limits),
      inFlight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

PageSession::~PageSession() = default;

std::size_t PageSession::calls_in_flight() const { return inFlight_->load(); }

bool PageSession::receive(std::string_view text, Send send) {
    // Tested before the parse, so an oversized text is only searched for its id. With the default
    // limit 1048576 bytes still pass and 1048577 do not.
    if (text.size() > limits_.maxMessageBytes) {
        auto id = id_in_text(text);
        if (!id) return false;
        send(page_answer_text(*id, fail(tr("The call is too large", "Вызов слишком велик"))));
        return true;
    }
    // A call is a message around the command's arguments: one level more.
    JsonRules rules;
    rules.maxDepth = kMaxArgumentDepth + 1;
    JsonFault fault = JsonFault::None;
    auto parsed = parse_json_within(text, rules, &fault);
    if (!parsed) {
        auto id = id_in_text(text);
        if (!id) return false;
        send(page_answer_text(*id, fail(unreadable(fault))));
        return true;
    }
    const Json& message = parsed.value();
    if (!message.is_object()) return false;
    const auto idAt = message.find("id");
    // The bridge numbers its calls; an id of any other shape is not a call of the bridge.
    if (idAt == message.end() || !is_id(*idAt)) return false;
    const Json id = *idAt;
    const auto cmd = message.find("cmd");
    const auto win = message.find("window");
    // A string "cmd" wins when both members are present; "window" counts only without one.
    const bool isCall = cmd != message.end() && cmd->is_string();
    const bool isWindow = !isCall && win != message.end() && win->is_string();
    if (!isCall && !isWindow) {
        send(page_answer_text(id, fail(tr("The call names no command", "В вызове нет команды"))));
        return true;
    }

    // Every call counts from here until its answer is handed to the sender.
    auto inFlight = inFlight_;
    // fetch_add returns the count before this call. With a limit of 256, the 256th call sees 255
    // and enters; the next sees 256 and takes its own increment back. Adding before testing keeps
    // two threads from both taking the last place.
    if (inFlight->fetch_add(1) >= limits_.maxCallsInFlight) {
        inFlight->fetch_sub(1);
        send(page_answer_text(id, fail(tr("Too many calls are waiting for Modeloom's answer; try again",
                                          "Слишком много вызовов ждут ответа Modeloom; попробуйте ещё раз"))));
        return true;
    }
    // The place is freed before the answer goes out, so a page that reacts to it with a new call
    // finds that place free.
    auto answer = [inFlight, id, send](const Result<Json>& result) {
        inFlight->fetch_sub(1);
        send(page_answer_text(id, result));
    };

    if (isCall) {
        const auto argsAt = message.find("args");
        const Json args = argsAt != message.end() ? *argsAt : Json::object();
        // The answer's text goes into the envelope as it is: the same bytes as page_answer_text writes.
        client_.call_text(cmd->get<std::string>(), args, [inFlight, id, send](Result<ShellClient::JsonText> result) {
            inFlight->fetch_sub(1);
            if (!result) {
                send(page_answer_text(id, result.failure()));
                return;
            }
            // The value is already JSON text and is pasted in without a parse: id 7 and value
            // [1,2] give {"id":7,"ok":true,"value":[1,2]}.
            const std::string& value = *result.value();
            std::string out = R"({"id":)" + dump_compact(id) + R"(,"ok":true,"value":)";
            out.reserve(out.size() + value.size() + 1);
            out.append(value).push_back('}');
            send(std::move(out));
        });
        return true;
    }

    // A reference into the parsed message, valid until receive returns; the deferred close
    // callback does not use it.
    const std::string& name = win->get_ref<const std::string&>();
    const auto op = window_op(name);
    if (!op) {
        answer(fail(tr("Unknown window operation: ", "Неизвестная операция с окном: ") + name));
        return true;
    }
    if (*op == WindowOp::Close) {
        // As the window's own close button: the program decides whether it hides or ends.
        client_.request_close([answer] { answer(Json(nullptr)); });
        return true;
    }
    // A shell that gave no window function is treated like one that returns false.
    if (!window_ || !window_(*op)) {
        answer(fail(tr("This window operation is not available here: ", "Эта операция с окном здесь недоступна: ") +
                    name));
        return true;
    }
    answer(Json(nullptr));
    return true;
}

}  // namespace ml::platform
