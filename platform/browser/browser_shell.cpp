#include "platform/browser/browser_shell.hpp"

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/page_set.hpp"

namespace ml::browser {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  var match = /(?:^#|[#&])secret=([0-9a-fA-F]+)/.exec(window.location.hash || '');
  var secret = match ? match[1] : '';
  var socket = null;
  var ready = false;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var outbox = [];
  var retryDelay = 250;

  function fail(message) {
    pending.forEach(function (p) { p.reject(message); });
    pending.clear();
  }
  function send(message) {
    if (ready && socket && socket.readyState === 1) socket.send(JSON.stringify(message));
    else outbox.push(message);
  }
  function connect() {
    var scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + window.location.host + '/bridge');
    socket.onopen = function () {
      // The program reads a connection's messages in order: the calls may follow the
      // secret at once, without waiting a round trip for its word.
      socket.send(JSON.stringify({ secret: secret }));
      ready = true;
      var queued = outbox; outbox = [];
      queued.forEach(send);
    };
    socket.onmessage = function (e) {
      var m;
      try { m = JSON.parse(e.data); } catch (err) { return; }
      if (m.ready) {
        retryDelay = 250;
        return;
      }
      if (m.event !== undefined) {
        var set = listeners.get(m.event);
        if (set) set.forEach(function (h) { try { h({ event: m.event, payload: m.payload }); } catch (err) { } });
        return;
      }
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(m.error);
    };
    socket.onclose = function (e) {
      ready = false;
      fail('The connection to Modeloom was lost');
      if (e.code === 1008) return;  // refused: wrong or missing secret
      setTimeout(connect, retryDelay);
      retryDelay = Math.min(retryDelay * 2, 4000);
    };
  }
  function call(message) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      message.id = id;
      pending.set(id, { resolve: resolve, reject: reject });
      send(message);
    });
  }
  window.__MODELOOM_BRIDGE__ = {
    invoke: function (name, args) { return call({ cmd: String(name), args: args || {} }); },
    listen: function (event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      var entry = function (e) { handler(e); };
      listeners.get(event).add(entry);
      return Promise.resolve(function () { var s = listeners.get(event); if (s) s.delete(entry); });
    },
    window: {
      minimize: function () { return call({ window: 'minimize' }); },
      toggleMaximize: function () { return call({ window: 'toggleMaximize' }); },
      close: function () { return call({ window: 'close' }); },
      startDragging: function () { return call({ window: 'startDragging' }); }
    },
    shell: 'browser'
  };
  connect();
})();
)JS";

bool host_allowed(std::string_view host, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

// Maps a request target to an asset path; empty when it is not a page-set path.
std::string asset_path(std::string_view target) {
    const auto q = target.find_first_of("?#");
    if (q != std::string_view::npos) target = target.substr(0, q);
    if (target.empty() || target.front() != '/') return {};
    target.remove_prefix(1);
    if (target.empty()) return "index.html";
    for (const char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '\\' || c == '%' || u >= 0x7F) return {};
    }
    if (target.find("..") != std::string_view::npos || target.find("//") != std::string_view::npos) return {};
    return std::string(target);
}

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

std::string make_secret() {
    std::random_device source;  // the system's random source
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t word = source();
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(word >> shift) & 0xF]);
    }
    return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer text is visited whatever the content.
    const std::size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0 && !a.empty();
}

class Session;

class BrowserShell::Impl {
public:
    Impl(platform::ShellClient& owner, ShellOptions opts) : client(owner), options(opts), secret(make_secret()) {}

    platform::ShellClient& client;
    ShellOptions options;
    std::string secret;
    net::io_context io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;
    std::uint16_t port = 0;
    std::uint64_t subscription = 0;
    std::atomic<bool> visible{true};

    std::mutex sessionsMutex;
    std::set<std::shared_ptr<Session>> sessions;

    void accept();
    void broadcast(const std::string& text);
    void add(const std::shared_ptr<Session>& s) {
        const std::lock_guard lock(sessionsMutex);
        sessions.insert(s);
    }
    void remove(const std::shared_ptr<Session>& s) {
        const std::lock_guard lock(sessionsMutex);
        sessions.erase(s);
    }
};

// One connection: HTTP requests for the page set, or (after an upgrade) the bridge.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, BrowserShell::Impl& shell)
        : stream_(std::move(socket)), executor_(stream_.get_executor()), shell_(shell) {}

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
    }

    // Queues a text frame (any thread).
    void send(std::string text) {
        net::post(executor_, [self = shared_from_this(), text = std::move(text)]() mutable {
            if (!self->open_) return;
            self->outbox_.push_back(std::move(text));
            if (self->outbox_.size() == 1) self->write_next();
        });
    }

    [[nodiscard]] bool authenticated() const { return authenticated_.load(); }

    void close() {
        net::post(executor_, [self = shared_from_this()] {
            beast::error_code ec;
            if (self->ws_) {
                self->ws_->next_layer().socket().close(ec);
            } else {
                self->stream_.socket().close(ec);
            }
        });
    }

private:
    void read_request() {
        parser_.emplace();
        parser_->body_limit(shell_.options.maxMessageBytes);
        parser_->header_limit(16 * 1024);
        stream_.expires_after(std::chrono::seconds(30));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
    }

    void on_request(beast::error_code ec) {
        if (ec == http::error::end_of_stream) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec == http::error::body_limit) {
            respond(http::status::payload_too_large, "text/plain", "request too large", false);
            return;
        }
        if (ec == beast::error::timeout || ec == net::error::operation_aborted || ec == net::error::eof ||
            ec == net::error::connection_reset) {
            return;
        }
        if (ec) {
            respond(http::status::bad_request, "text/plain", "bad request", false);
            return;
        }
        auto req = parser_->release();
        const std::uint16_t port = shell_.port;
        if (!host_allowed(req[http::field::host], port)) {
            respond(http::status::forbidden, "text/plain", "forbidden host", false);
            return;
        }
        const auto origin = req[http::field::origin];
        if (!origin.empty() && !origin_allowed(origin, port)) {
            respond(http::status::forbidden, "text/plain", "forbidden origin", false);
            return;
        }
        if (websocket::is_upgrade(req)) {
            if (origin.empty() || asset_path(req.target()) != "bridge") {
                respond(http::status::forbidden, "text/plain", "forbidden", false);
                return;
            }
            upgrade(std::move(req));
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            respond(http::status::method_not_allowed, "text/plain", "method not allowed", req.keep_alive());
            return;
        }
        const std::string path = asset_path(req.target());
        if (path == "bridge.js") {
            respond(http::status::ok, "text/javascript; charset=utf-8", std::string(kBridgeScript), req.keep_alive(),
                    req.method() == http::verb::head);
            return;
        }
        const assets::Asset* asset = path.empty() ? nullptr : assets::find(path);
        if (!asset) {
            respond(http::status::not_found, "text/plain", "not found", req.keep_alive());
            return;
        }
        respond(http::status::ok, asset->mime, std::string(asset->bytes), req.keep_alive(),
                req.method() == http::verb::head);
    }

    void respond(http::status status, std::string_view mime, std::string body, bool keepAlive, bool headOnly = false) {
        auto res = std::make_shared<http::response<http::string_body>>(status, 11);
        res->set(http::field::server, "Modeloom");
        res->set(http::field::content_type, mime);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        res->set("Referrer-Policy", "no-referrer");
        res->keep_alive(keepAlive);
        const std::size_t size = body.size();
        if (!headOnly) res->body() = std::move(body);
        res->prepare_payload();
        if (headOnly) res->content_length(size);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              if (keepAlive) {
                                  self->read_request();
                              } else {
                                  self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                              }
                          });
    }

    void upgrade(http::request<http::string_body> req) {
        stream_.expires_never();
        ws_.emplace(std::move(stream_));
        ws_->read_message_max(shell_.options.maxMessageBytes);
        ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_->async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->open_ = true;
            self->shell_.add(self);
            self->read_message();
        });
    }

    void read_message() {
        ws_->async_read(inbox_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->open_ = false;
                self->shell_.remove(self);
                return;
            }
            std::string text = beast::buffers_to_string(self->inbox_.data());
            self->inbox_.consume(self->inbox_.size());
            self->on_message(text);
            if (self->open_) self->read_message();
        });
    }

    void refuse() {
        open_ = false;
        shell_.remove(shared_from_this());
        ws_->async_close(websocket::close_reason(websocket::close_code::policy_error, "refused"),
                         [self = shared_from_this()](beast::error_code) {});
    }

    void on_message(const std::string& text) {
        // A call is a message around the command's arguments: one level more.
        auto parsed = parse_json_within(text, kMaxArgumentDepth + 1);
        Json message = parsed ? std::move(parsed.value()) : Json(Json::value_t::discarded);
        if (!authenticated_) {
            if (!message.is_object() || !message.contains("secret") || !message["secret"].is_string() ||
                !secrets_equal(message["secret"].get_ref<const std::string&>(), shell_.secret)) {
                refuse();
                return;
            }
            authenticated_ = true;
            send(R"({"ready":true})");
            return;
        }
        // The bridge numbers its calls; an id of any other shape is not a call of the bridge.
        if (!message.is_object() || !message.contains("id")) return;
        const Json id = message["id"];
        if (!id.is_number() && !id.is_string()) return;
        auto self = shared_from_this();
        auto reply = [self, id](Result<Json> result) {
            Json out = Json::object();
            out["id"] = id;
            out["ok"] = result.ok();
            if (result.ok()) {
                out["value"] = std::move(result.value());
            } else {
                out["error"] = result.error();
            }
            self->send(dump_compact(out));
        };
        if (message.contains("cmd") && message["cmd"].is_string()) {
            const Json args = message.contains("args") ? message["args"] : Json::object();
            shell_.client.call(message["cmd"].get<std::string>(), args, reply);
            return;
        }
        if (message.contains("window") && message["window"].is_string()) {
            const std::string op = message["window"].get<std::string>();
            if (op == "close") {
                shell_.client.request_close([reply] { reply(Json(nullptr)); });
            } else {
                // Minimising, maximising and dragging belong to the browser's own window.
                reply(Json(nullptr));
            }
        }
    }

    void write_next() {
        ws_->text(true);
        ws_->async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->open_ = false;
                self->outbox_.clear();
                return;
            }
            self->outbox_.pop_front();
            if (!self->outbox_.empty()) self->write_next();
        });
    }

    beast::tcp_stream stream_;
    beast::tcp_stream::executor_type executor_;
    std::optional<websocket::stream<beast::tcp_stream>> ws_;
    BrowserShell::Impl& shell_;
    beast::flat_buffer buffer_;
    beast::flat_buffer inbox_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::deque<std::string> outbox_;
    bool open_ = false;
    std::atomic<bool> authenticated_{false};
};

void BrowserShell::Impl::accept() {
    acceptor->async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;  // stopped
        // Replies go out at once: with Nagle's algorithm a reply written in parts
        // waits for the browser's delayed acknowledgement (about 40 ms).
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), *this)->start();
        accept();
    });
}

void BrowserShell::Impl::broadcast(const std::string& text) {
    std::vector<std::shared_ptr<Session>> targets;
    {
        const std::lock_guard lock(sessionsMutex);
        targets.assign(sessions.begin(), sessions.end());
    }
    for (const auto& s : targets) {
        if (s->authenticated()) s->send(text);
    }
}

BrowserShell::BrowserShell(platform::ShellClient& client, ShellOptions options)
    : impl_(std::make_unique<Impl>(client, options)) {}

BrowserShell::~BrowserShell() { stop(); }

Status BrowserShell::start() {
    Impl& s = *impl_;
    try {
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), s.options.port);
        s.acceptor = std::make_unique<tcp::acceptor>(s.io);
        s.acceptor->open(endpoint.protocol());
        s.acceptor->bind(endpoint);
        s.acceptor->listen(net::socket_base::max_listen_connections);
        s.port = s.acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
        return fail(std::string("Failed to open the loopback port: ") + e.what());
    }
    s.subscription = s.client.subscribe([&s](const std::string& name, const Json& payload) {
        Json out = Json::object();
        out["event"] = name;
        out["payload"] = payload;
        s.broadcast(dump_compact(out));
    });
    s.accept();
    s.thread = std::thread([&s] { s.io.run(); });
    return ok_status();
}

void BrowserShell::stop() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    s.client.unsubscribe(s.subscription);
    net::post(s.io, [&s] {
        beast::error_code ec;
        s.acceptor->close(ec);
        std::vector<std::shared_ptr<Session>> all;
        {
            const std::lock_guard lock(s.sessionsMutex);
            all.assign(s.sessions.begin(), s.sessions.end());
        }
        for (const auto& session : all) session->close();
    });
    s.io.stop();
    s.thread.join();
}

std::uint16_t BrowserShell::port() const { return impl_->port; }

std::string BrowserShell::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#secret=" + impl_->secret;
}

const std::string& BrowserShell::secret() const { return impl_->secret; }

bool BrowserShell::show() {
    impl_->visible = true;
    return true;
}

bool BrowserShell::hide() {
    impl_->visible = false;
    return true;
}

}  // namespace ml::browser
