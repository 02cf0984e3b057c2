/*
 * Answers the web view's requests from memory and carries JSON messages between the page and the
 * program. A request passes the method check, then the path check, and only then the lookup in the
 * page set. A page message passes the origin check and goes to the page session. Its answer and
 * the client's events leave through one shared, mutex-guarded post function, which outlives the
 * bridge in the callbacks that hold it.
 */
#include "platform/win32/window/bridge.hpp"

#include <mutex>
#include <utility>

#include "base/json.hpp"
#include "platform/bridge_object.hpp"
#include "platform/page_set.hpp"

namespace ml::win32 {

namespace {

// The bare return needs an enclosing function, and deliverEvent and bridgeObject are used without
// being defined, so this text works only inside what bridge_script_around puts round it. Each call
// leaves pending on its first answer, so a second answer with the same id is ignored.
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
    // What follows the origin must start with a slash. This refuses the bare origin and also a
    // longer host or a port, such as ":8080/x".
    if (uri.empty() || uri.front() != '/') return {};
    uri.remove_prefix(1);
    if (uri.empty()) return "index.html";
    if (uri.front() == '/') return {};
    // Escapes are refused rather than decoded, so "%2e%2e/x" fails here at its first character and
    // the check for ".." below needs to look at plain text only.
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
    // Built once and kept until the program ends, because the returned view and the bytes of a
    // PageResponse point into it.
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
    // When nothing is found, `out` keeps its defaults and the answer is 404.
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

    void send(std::string json) {
        // The lock is held while post runs, so the destructor waits for a post in progress. The
        // post function must not call send() itself, as the mutex is not recursive.
        const std::lock_guard lock(m);
        if (post) post(std::move(json));
    }
};

WindowBridge::WindowBridge(platform::ShellClient& client, PostFn post, WindowFn window, platform::PageLimits limits)
    : shared_(std::make_shared<Shared>()), page_(client, std::move(window), limits), client_(client) {
    shared_->post = std::move(post);
    // The callback holds the shared state and not `this`, and post is already set, so an event can
    // arrive from here on.
    subscription_ = client_.subscribe([shared = shared_](const std::string& name, const Json& payload) {
        shared->send(platform::page_event_text(name, payload));
    });
}

WindowBridge::~WindowBridge() {
    client_.unsubscribe(subscription_);
    const std::lock_guard lock(shared_->m);
    shared_->post = nullptr;
}

std::size_t WindowBridge::calls_in_flight() const { return page_.calls_in_flight(); }

bool WindowBridge::on_message(std::string_view source, std::string_view json) {
    if (!is_page_origin(source)) return false;
    return page_.receive(json, [shared = shared_](std::string answer) { shared->send(std::move(answer)); });
}

}  // namespace ml::win32
