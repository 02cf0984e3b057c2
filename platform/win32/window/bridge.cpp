#include "platform/win32/window/bridge.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/json.hpp"
#include "base/lang.hpp"
#include "platform/bridge_object.hpp"
#include "platform/page_set.hpp"

namespace ml::win32 {

namespace {

constexpr std::string_view kBridgeBody =
    R"JS(  // The native window's bridge: calls, window operations and events travel as
  // JSON messages through the web view (window.chrome.webview); the program answers
  // only messages from its own page set.
  var webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  webview.addEventListener('message', function (e) {
    var m = e.data;
    if (!m || typeof m !== 'object') return;
    if (m.event !== undefined) {
      deliverEvent(listeners, m.event, m.payload);
      return;
    }
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });
  function call(message) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      message.id = id;
      pending.set(id, { resolve: resolve, reject: reject });
      try { webview.postMessage(message); } catch (err) { pending.delete(id); reject(String(err)); }
    });
  }
  window.__MODELOOM_BRIDGE__ = bridgeObject(call, listeners, 'window');
)JS";

// The page-set path of an address of the origin; empty when it is none.
std::string page_path(std::string_view uri) {
    if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return {};
    uri.remove_prefix(kPageOrigin.size());
    const auto cut = uri.find_first_of("?#");
    if (cut != std::string_view::npos) uri = uri.substr(0, cut);
    if (uri.empty() || uri.front() != '/') return {};
    uri.remove_prefix(1);
    if (uri.empty()) return "index.html";
    if (uri.front() == '/') return {};
    for (const char c : uri) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '\\' || c == '%' || c == ':' || u >= 0x7F) return {};
    }
    if (uri.find("..") != std::string_view::npos || uri.find("//") != std::string_view::npos) return {};
    return std::string(uri);
}

}  // namespace

bool is_page_origin(std::string_view uri) {
    if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
    uri.remove_prefix(kPageOrigin.size());
    return uri.empty() || uri.front() == '/';
}

std::string_view window_bridge_script() {
    static const std::string script = platform::bridge_script_around(kBridgeBody);
    return script;
}

PageResponse page_response(std::string_view method, std::string_view uri) {
    PageResponse out;
    if (method != "GET" && method != "HEAD") {
        out.status = 405;
        out.reason = "Method Not Allowed";
        return out;
    }
    const std::string path = page_path(uri);
    if (path.empty()) {
        out.status = 403;
        out.reason = "Forbidden";
        return out;
    }
    if (path == "bridge.js") {
        out.status = 200;
        out.reason = "OK";
        out.mime = "text/javascript; charset=utf-8";
        out.bytes = window_bridge_script();
        return out;
    }
    if (const assets::Asset* asset = assets::find(path)) {
        out.status = 200;
        out.reason = "OK";
        out.mime = asset->mime;
        out.bytes = asset->bytes;
    }
    return out;
}

// What the bridge's answers and events share with the program's threads: the post
// function, cleared when the bridge goes (answers that come later are dropped).
struct WindowBridge::Shared {
    std::mutex m;
    WindowBridge::PostFn post;
    std::atomic<std::size_t> inFlight{0};

    void send(std::string json) {
        const std::lock_guard lock(m);
        if (post) post(std::move(json));
    }
};

WindowBridge::WindowBridge(platform::ShellClient& client, PostFn post, WindowFn window, BridgeLimits limits)
    : shared_(std::make_shared<Shared>()), window_(std::move(window)), limits_(limits), client_(client) {
    shared_->post = std::move(post);
    subscription_ = client_.subscribe([shared = shared_](const std::string& name, const Json& payload) {
        Json out = Json::object();
        out["event"] = name;
        out["payload"] = payload;
        shared->send(dump_compact(out));
    });
}

WindowBridge::~WindowBridge() {
    client_.unsubscribe(subscription_);
    const std::lock_guard lock(shared_->m);
    shared_->post = nullptr;
}

std::size_t WindowBridge::calls_in_flight() const { return shared_->inFlight.load(); }

bool WindowBridge::on_message(std::string_view source, std::string_view json) {
    if (!is_page_origin(source)) return false;
    if (json.size() > limits_.maxMessageBytes) return false;
    // A call is a message around the command's arguments: one level more.
    JsonRules rules;
    rules.maxDepth = kMaxArgumentDepth + 1;
    auto parsed = parse_json_within(json, rules);
    if (!parsed || !parsed.value().is_object()) return false;
    const Json& message = parsed.value();
    // The bridge numbers its calls; an id of any other shape is not a call of the bridge.
    if (!message.contains("id")) return false;
    const Json id = message["id"];
    if (!id.is_number() && !id.is_string()) return false;
    const bool isCall = message.contains("cmd") && message["cmd"].is_string();
    const bool isWindow = message.contains("window") && message["window"].is_string();
    if (!isCall && !isWindow) return false;

    auto shared = shared_;
    auto answer = [shared, id](Result<Json> result) {
        Json out = Json::object();
        out["id"] = id;
        out["ok"] = result.ok();
        if (result.ok()) {
            out["value"] = std::move(result.value());
        } else {
            out["error"] = result.error();
        }
        shared->inFlight.fetch_sub(1);
        shared->send(dump_compact(out));
    };
    if (shared->inFlight.fetch_add(1) >= limits_.maxCallsInFlight) {
        answer(fail(tr("Too many calls are waiting for the program; try again",
                       "Слишком много вызовов ждут программу; попробуйте ещё раз")));
        return true;
    }
    if (isCall) {
        const Json args = message.contains("args") ? message["args"] : Json::object();
        // The answer's text goes into the reply as it is.
        auto replyText = [shared, id](Result<platform::ShellClient::JsonText> result) {
            shared->inFlight.fetch_sub(1);
            if (!result) {
                Json out = Json::object();
                out["id"] = id;
                out["ok"] = false;
                out["error"] = result.error();
                shared->send(dump_compact(out));
                return;
            }
            const std::string& value = *result.value();
            std::string out = R"({"id":)" + dump_compact(id) + R"(,"ok":true,"value":)";
            out.reserve(out.size() + value.size() + 1);
            out.append(value).push_back('}');
            shared->send(std::move(out));
        };
        client_.call_text(message["cmd"].get<std::string>(), args, std::move(replyText));
        return true;
    }
    const std::string& op = message["window"].get_ref<const std::string&>();
    WindowOp which = WindowOp::Minimize;
    if (op == "minimize") {
        which = WindowOp::Minimize;
    } else if (op == "toggleMaximize") {
        which = WindowOp::ToggleMaximize;
    } else if (op == "close") {
        which = WindowOp::Close;
    } else if (op == "startDragging") {
        which = WindowOp::StartDragging;
    } else {
        answer(fail(tr("Unknown window operation: ", "Неизвестная операция окна: ") + op));
        return true;
    }
    if (!window_) {
        answer(Json(nullptr));
        return true;
    }
    window_(which, [answer] { answer(Json(nullptr)); });
    return true;
}

}  // namespace ml::win32
