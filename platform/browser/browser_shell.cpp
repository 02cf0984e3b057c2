/*
 * Serves the pages and their bridge over HTTP and WebSocket on the loopback address, from one
 * thread running an io_context. Each accepted connection becomes a Session, which answers HTTP
 * requests until one upgrades to the bridge; after that it takes the secret first and hands later
 * messages to its PageSession. Program events travel from the client subscription through
 * broadcast to the authenticated sessions. A session's stream and outbox belong to its strand, so
 * other threads post to it and touch directly only atomics and the mutex-guarded session set. The
 * port, and so the url, is known only after start has bound it.
 */
#include "platform/browser/browser_shell.hpp"

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/executors.hpp"
#include "base/json.hpp"
#include "base/lang.hpp"
#include "base/log.hpp"
#include "platform/bridge_object.hpp"
#include "platform/page_session.hpp"
#include "platform/page_set.hpp"

namespace ml::browser {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Runs inside bridge_script_around, which puts deliverEvent and bridgeObject in scope. Each call
// gets an id and waits in `pending` until the answer with that id settles it; messages sent while
// the socket isn't ready wait in `outbox`. A close rejects the pending calls, then reconnecting
// waits 250, 500, 1000, 2000 and at most 4000 ms, starting again from 250 after a ready message.
// Close code 1008 ends the retries for good.
constexpr std::string_view kBridgeBody =
    R"JS(  // The secret comes in the tab's window name (from the program's forward page) or in
  // the address's fragment (the printed line), which it leaves before anything else
  // runs: an address copied from the page never holds it. The tab keeps it in its
  // window name (in memory), so a reload still reaches the program.
  var KEPT = 'modeloom-secret:';
  var match = /(?:^#|[#&])secret=([0-9a-fA-F]+)/.exec(window.location.hash || '');
  var secret = match ? match[1] : '';
  try {
    if (!secret && window.name.indexOf(KEPT) === 0) secret = window.name.slice(KEPT.length);
    if (secret) window.name = KEPT + secret;
  } catch (err) { }
  if (match) {
    try { window.history.replaceState(null, '', window.location.pathname + window.location.search); } catch (err) { }
  }
  var socket = null;
  var ready = false;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var outbox = [];
  var retryDelay = 250;

  // The page hears of the connection through a window event: "open", "lost",
  // "ended" (the program closed in order) or "refused" (the secret was not taken).
  // The last state is also kept in window.__MODELOOM_CONNECTION__ for a page that starts
  // listening late (a refusal can come before the page's modules run).
  var state = '';
  function report(next) {
    if (next === state) return;
    state = next;
    try { window.__MODELOOM_CONNECTION__ = next; } catch (err) { }
    try { window.dispatchEvent(new CustomEvent('modeloom-connection', { detail: { state: next } })); } catch (err) { }
  }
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
        report('open');
        return;
      }
      if (m.event !== undefined) {
        deliverEvent(listeners, m.event, m.payload);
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
      if (e.code === 1008) { report('refused'); return; }  // refused: wrong or missing secret
      report(e.code === 1001 || state === 'ended' ? 'ended' : 'lost');
      setTimeout(connect, retryDelay);
      retryDelay = Math.min(retryDelay * 2, 4000);
    };
  }
  function call(message) {
    return new Promise(function (resolve, reject) {
      // A refused page does not connect again: its calls fail at once, never wait.
      if (state === 'refused') { reject('The connection to Modeloom was lost'); return; }
      var id = nextId++;
      message.id = id;
      pending.set(id, { resolve: resolve, reject: reject });
      send(message);
    });
  }
  window.__MODELOOM_BRIDGE__ = bridgeObject(call, listeners, 'browser');
  connect();
)JS";

}  // namespace

namespace {

bool host_allowed(std::string_view host, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

// An origin also carries the scheme, so the same host under https or on another port does not
// match.
bool origin_allowed(std::string_view origin, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

// Maps a request target to an asset path; empty when it is not a page-set path.
std::string asset_path(std::string_view target) {
    // The query and fragment play no part in the lookup: "/app.js?v=2" becomes "app.js".
    const auto q = target.find_first_of("?#");
    if (q != std::string_view::npos) target = target.substr(0, q);
    if (target.empty() || target.front() != '/') return {};
    target.remove_prefix(1);
    if (target.empty()) return "index.html";
    for (const char c : target) {
        const auto u = static_cast<unsigned char>(c);
        // Percent escapes are refused rather than decoded, so the checks below see the same text
        // that the lookup uses. Control bytes, backslashes and anything outside ASCII are refused
        // as well.
        if (u < 0x20 || c == '\\' || c == '%' || u >= 0x7F) return {};
    }
    // The test is on the text, not on path segments, so a name such as "a..b" is refused too.
    if (target.find("..") != std::string_view::npos || target.find("//") != std::string_view::npos) return {};
    return std::string(target);
}

}  // namespace

// Built at the first call and kept until the program ends, so the returned view stays valid.
std::string_view bridge_script() {
    static const std::string script = platform::bridge_script_around(kBridgeBody);
    return script;
}

// Eight 32-bit words give eight hex digits each, 64 characters in all. The shift runs from 28 down
// to 0, so the word 0x1a2b3c4d is written "1a2b3c4d". The page's script accepts only hex digits,
// so another alphabet would need a change there too.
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
    // Unequal lengths are recorded at the start, because a missing byte is read as 0 below:
    // without this a text would equal itself followed by a zero byte.
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    // Two empty texts do not count as equal, so an empty secret never matches.
    return diff == 0 && !a.empty();
}

// Declared ahead because Impl holds pointers to sessions while a Session holds a reference to
// Impl.
class Session;

// State shared by the accept loop, the sessions and the public methods. `io` is declared before
// the acceptor and the timer that are built on it, so it is destroyed after them; keep that order.
class BrowserShell::Impl {
public:
    Impl(platform::ShellClient& owner, ShellOptions opts)
        : client(owner), options(opts), secret(make_secret()), acceptPause(io) {}

    platform::ShellClient& client;
    ShellOptions options;
    std::string secret;
    net::io_context io;
    std::unique_ptr<tcp::acceptor> acceptor;
    net::steady_timer acceptPause;
    bool acceptFailing = false;  // the last accept failed (one warning per run of failures)
    std::thread thread;
    std::future<void> ran;  // ready when the thread's loop has run out of work
    std::uint16_t port = 0;
    std::uint64_t subscription = 0;
    std::atomic<bool> visible{true};

    // Guards `sessions`, which the serving thread changes while broadcast may read it from another
    // thread.
    std::mutex sessionsMutex;
    // Holds the bridges whose handshake has finished. A plain HTTP connection is not listed and
    // lives only through the handlers of its pending operations.
    std::set<std::shared_ptr<Session>> sessions;
    // Connections without the secret yet, oldest first (only the serving thread uses it).
    std::deque<std::weak_ptr<Session>> unauthenticated;

    void accept();
    void admit(const std::shared_ptr<Session>& s);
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
        : stream_(std::move(socket)),
          executor_(stream_.get_executor()),
          shell_(shell),
          secretTimer_(executor_),
          // A browser tab has no window of its own to act on: minimising, maximising and
          // dragging belong to the browser's window.
          page_(
              shell.client, [](platform::WindowOp) { return false; },
              platform::PageLimits{shell.options.maxMessageBytes, shell.options.maxCallsInFlight}) {}

    void start() {
        // Puts the first read on the session's strand. It can't be done in the constructor, since
        // shared_from_this needs a shared_ptr that already owns the session.
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
    }

    // Queues a text frame (any thread).
    void send(std::string text) {
        // Counted on the calling thread, before the post, so messages still waiting for the strand
        // are bounded too. Each one accepted here is released later by enqueue or write_next.
        if (!reserve(text.size())) return;
        net::post(executor_,
                  [self = shared_from_this(), text = std::move(text)]() mutable { self->enqueue(std::move(text)); });
    }

    [[nodiscard]] bool authenticated() const { return authenticated_.load(); }

    // Ends the connection at once, whatever it was doing (any thread).
    void close() {
        // Posted because drop changes state that belongs to the strand, while reserve may call
        // this from any thread.
        net::post(executor_, [self = shared_from_this()] { self->drop(); });
    }

    // Ends the connection as the program stops in order (any thread): an open bridge
    // is closed as "going away", so the page learns that the program ended rather
    // than lost its connection.
    void close_going_away() {
        net::post(executor_, [self = shared_from_this()] {
            // Without an open bridge there is nobody to send a close frame to, so the socket is
            // just cut.
            if (!self->ws_ || !self->open_ || self->dropped_) {
                self->drop();
                return;
            }
            // Cleared before the close begins, so messages that reach enqueue from now on are
            // discarded. The page's script sees going_away as code 1001 and reports "ended"
            // instead of "lost".
            self->open_ = false;
            self->ws_->async_close(websocket::close_code::going_away, [self](beast::error_code) { self->drop(); });
        });
    }

private:
    void read_request() {
        // A parser handles one message only, so each request gets a new one. buffer_ is kept, as
        // it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(shell_.options.maxMessageBytes);
        parser_->header_limit(16 * 1024);
        // The time also covers the wait for the next request on a kept-alive connection, and goes
        // on running while the answer is written, since respond sets no other.
        stream_.expires_after(shell_.options.requestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
    }

    // Transport errors are sorted out first, then the host and the origin are checked before
    // anything is served or upgraded. Each branch either answers, upgrades or returns; after a
    // plain return no handler holds the session any more, and it is destroyed.
    void on_request(beast::error_code ec) {
        // The client closed its side between requests, which is the normal end of a kept-alive
        // connection.
        if (ec == http::error::end_of_stream) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec == http::error::body_limit) {
            respond(http::status::payload_too_large, "text/plain", "request too large", false);
            return;
        }
        // The connection is gone or timed out, so no answer is attempted. Other errors, such as a
        // malformed request or an oversized header, get a 400 below.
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
        // A missing origin is let through here because browsers leave it out of ordinary page
        // loads; one that is present must match.
        if (!origin.empty() && !origin_allowed(origin, port)) {
            respond(http::status::forbidden, "text/plain", "forbidden origin", false);
            return;
        }
        if (websocket::is_upgrade(req)) {
            // Browsers always send an origin with a WebSocket handshake, so here a missing one is
            // refused. The target "/bridge" reaches this test as "bridge".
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
        // Answered before the page set is searched, so an asset of the same name would never be
        // served.
        if (path == "bridge.js") {
            respond(http::status::ok, "text/javascript; charset=utf-8", std::string(bridge_script()), req.keep_alive(),
                    req.method() == http::verb::head);
            return;
        }
        // A refused target arrives as an empty path and gets the same 404 as an unknown name.
        const assets::Asset* asset = path.empty() ? nullptr : assets::find(path);
        if (!asset) {
            respond(http::status::not_found, "text/plain", "not found", req.keep_alive());
            return;
        }
        respond(http::status::ok, asset->mime, std::string(asset->bytes), req.keep_alive(),
                req.method() == http::verb::head);
    }

    void respond(http::status status, std::string_view mime, std::string body, bool keepAlive, bool headOnly = false) {
        // The write is asynchronous, so the response is shared with its handler and stays alive
        // until the write completes.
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
        // prepare_payload has just set the length from the empty body. A HEAD request must report
        // what GET would send, for example 5000 for an asset of 5000 bytes.
        if (headOnly) res->content_length(size);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              if (keepAlive) {
                                  // The next request is read only after this answer has gone out,
                                  // so answers can't overlap or change order.
                                  self->read_request();
                              } else {
                                  self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                              }
                          });
    }

    void upgrade(http::request<http::string_body> req) {
        // The WebSocket layer brings its own timeouts, set below; the TCP stream's timer must be
        // off or both would run against the same connection.
        stream_.expires_never();
        // From here stream_ is moved from, and the socket is reached only through ws_.
        ws_.emplace(std::move(stream_));
        ws_->read_message_max(shell_.options.maxMessageBytes);
        ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // One frame per message: the browser puts fragments together again at a cost per frame.
        ws_->auto_fragment(false);
        // The handshake and the secret must both come within the secret's time.
        secretTimer_.expires_after(shell_.options.secretTimeout);
        secretTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // The flag is tested as well because the timer may have expired just before the secret
            // arrived, too late for a cancel to stop this handler.
            if (!ec && !self->authenticated_) self->drop();
        });
        ws_->async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            // The secret's timer may have dropped the session during the handshake. Only a bridge
            // that gets past this point joins the set that broadcast and stop use.
            if (ec || self->dropped_) return;
            self->open_ = true;
            self->shell_.add(self);
            self->read_message();
        });
    }

    void read_message() {
        // One read is outstanding at a time and the next starts after on_message returns, so
        // messages are handled in the order they arrive.
        ws_->async_read(inbox_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // Any failed read ends the bridge, an orderly close by the page included. Leaving the
            // set gives up its share of the session's ownership.
            if (ec) {
                self->open_ = false;
                self->shell_.remove(self);
                return;
            }
            std::string text = beast::buffers_to_string(self->inbox_.data());
            self->inbox_.consume(self->inbox_.size());
            self->on_message(text);
            // on_message may have refused the connection, and then no further message is read.
            if (self->open_) self->read_message();
        });
    }

    void refuse() {
        open_ = false;
        secretTimer_.cancel();
        shell_.remove(shared_from_this());
        // policy_error is code 1008, which tells the page's script not to reconnect. Unlike drop,
        // this makes a closing handshake, so that the code reaches the page.
        ws_->async_close(websocket::close_reason(websocket::close_code::policy_error, "refused"),
                         [self = shared_from_this()](beast::error_code) {});
    }

    // Closes the socket without a closing handshake: the client may not be reading.
    void drop() {
        // Several paths can lead here for one session, such as the secret's timer, an overflow and
        // the program's stop; only the first has an effect.
        if (dropped_) return;
        dropped_ = true;
        open_ = false;
        secretTimer_.cancel();
        beast::error_code ec;
        // Closing the socket makes the pending reads and writes fail, and their handlers then let
        // go of the session. After an upgrade the socket lives inside ws_.
        if (ws_) {
            ws_->next_layer().socket().close(ec);
        } else {
            stream_.socket().close(ec);
        }
        shell_.remove(shared_from_this());
    }

    // Counts a message against the session's bounds (any thread), from the moment it
    // is handed over until it is written; past them the session is closed instead.
    bool reserve(std::size_t bytes) {
        if (overflowed_.load()) return false;
        // fetch_add returns the old value, so the sum includes this message. Adding before testing
        // means that messages from several threads at once are all counted.
        const std::size_t count = queuedMessages_.fetch_add(1) + 1;
        const std::size_t total = queuedBytes_.fetch_add(bytes) + bytes;
        const ShellOptions& o = shell_.options;
        // A message that is alone in the queue is accepted whatever its size. With a bound of 100
        // bytes, a first message of 150 passes, and a second of 10 sent before it is written
        // brings the total to 160 and is refused.
        if (count > 1 && (count > o.maxQueuedMessages || total > o.maxQueuedBytes)) {
            release(bytes);
            // Only the first thread to set the flag warns and closes; from then on the test at the
            // top refuses further messages.
            if (!overflowed_.exchange(true)) {
                log::warning(
                    tr("The browser page stopped reading its messages; its connection is closed (it "
                       "reconnects)",
                       "Страница в браузере перестала читать сообщения; её соединение закрыто (она "
                       "подключится снова)"));
                close();
            }
            return false;
        }
        return true;
    }
    // Must run exactly once for each reserved message: on refusal in reserve, in enqueue when the
    // bridge is closed, or in write_next once the write succeeds or fails.
    void release(std::size_t bytes) {
        queuedMessages_.fetch_sub(1);
        queuedBytes_.fetch_sub(bytes);
    }

    // Puts a counted message in the outbox (on the session's strand).
    void enqueue(std::string text) {
        // The bridge may have closed between the post and this call; the message is dropped and
        // its count given back.
        if (!open_) {
            release(text.size());
            return;
        }
        outbox_.push_back(std::move(text));
        // A size of 1 means no write is in progress. A WebSocket stream allows one write at a
        // time, so with more queued the running write's handler goes on to the next.
        if (outbox_.size() == 1) write_next();
    }

    void on_message(const std::string& text) {
        if (!authenticated_) {
            // The first message carries the secret; anything else closes the connection.
            auto parsed = parse_json_within(text, 1);
            // Text that fails to parse becomes a discarded value, which is not an object and so
            // ends in the same refusal as a wrong secret.
            const Json message = parsed ? std::move(parsed.value()) : Json(Json::value_t::discarded);
            if (!message.is_object() || !message.contains("secret") || !message["secret"].is_string() ||
                !secrets_equal(message["secret"].get_ref<const std::string&>(), shell_.secret)) {
                refuse();
                return;
            }
            // From here broadcast includes this session, possibly from another thread, so an event
            // can go out ahead of the ready message.
            authenticated_ = true;
            secretTimer_.cancel();
            send(R"({"ready":true})");
            return;
        }
        // Every other message is the page session's; its answers go out as frames.
        (void)page_.receive(text, [self = shared_from_this()](std::string answer) { self->send(std::move(answer)); });
    }

    void write_next() {
        ws_->text(true);
        // The buffer points into the front element, which therefore stays in the deque until the
        // handler runs. Appending to a deque leaves references to its elements valid.
        ws_->async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->open_ = false;
                // Nothing more will be written, so the counts of all queued messages are returned,
                // the failed one at the front included.
                for (const auto& unsent : self->outbox_) self->release(unsent.size());
                self->outbox_.clear();
                return;
            }
            self->release(self->outbox_.front().size());
            self->outbox_.pop_front();
            if (!self->outbox_.empty()) self->write_next();
        });
    }

    beast::tcp_stream stream_;
    // A copy taken before upgrade moves stream_ away, so posts and the timer stay on the same
    // strand throughout.
    beast::tcp_stream::executor_type executor_;
    std::optional<websocket::stream<beast::tcp_stream>> ws_;
    // The shell must outlive its sessions; they read its options, secret and port through this
    // reference.
    BrowserShell::Impl& shell_;
    net::steady_timer secretTimer_;
    beast::flat_buffer buffer_;
    beast::flat_buffer inbox_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::deque<std::string> outbox_;
    std::atomic<std::size_t> queuedMessages_{0};  // handed over and not yet written
    std::atomic<std::size_t> queuedBytes_{0};
    std::atomic<bool> overflowed_{false};
    platform::PageSession page_;
    // open_ is true from the finished handshake until a close or an error. It and dropped_ are
    // plain flags because only the strand uses them, while authenticated_ is also read by
    // broadcast and so is atomic.
    bool open_ = false;
    bool dropped_ = false;
    std::atomic<bool> authenticated_{false};
};

void BrowserShell::Impl::accept() {
    // Each connection gets its own strand, which keeps the handlers of one session from
    // overlapping.
    acceptor->async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor->is_open()) return;  // stopped
        if (ec) {
            // Out of descriptors or memory, or a connection that went before it was taken:
            // accepting goes on after a pause (the waiting connections stay queued).
            if (!acceptFailing) {
                log::warning(tr("The browser shell could not accept a connection (",
                                "Оболочка браузера не смогла "
                                "принять соединение (") +
                             ec.message() + tr("); it tries again", "); она попробует снова"));
            }
            acceptFailing = true;
            acceptPause.expires_after(options.acceptPause);
            acceptPause.async_wait([this](beast::error_code waited) {
                // Stopping cancels the timer, which then reports an error here, so accepting does
                // not start again.
                if (!waited) accept();
            });
            return;
        }
        acceptFailing = false;
        // Replies go out at once: with Nagle's algorithm a reply written in parts
        // waits for the browser's delayed acknowledgement (about 40 ms).
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto session = std::make_shared<Session>(std::move(socket), *this);
        // Admitted before its first read, so the cap holds before the connection takes up any
        // work. The next accept is started last, which keeps one outstanding at a time.
        admit(session);
        session->start();
        accept();
    });
}

void BrowserShell::Impl::admit(const std::shared_ptr<Session>& s) {
    // Gone or authenticated connections leave the list; past the cap the oldest is closed.
    std::erase_if(unauthenticated, [](const std::weak_ptr<Session>& w) {
        const auto live = w.lock();
        return !live || live->authenticated();
    });
    // Makes room for the newcomer: with a cap of 2 and A and B waiting, C closes A and leaves B
    // and C. Plain HTTP connections never authenticate, so they count towards the cap for as long
    // as they live.
    while (!unauthenticated.empty() && unauthenticated.size() >= options.maxUnauthenticated) {
        if (const auto oldest = unauthenticated.front().lock()) oldest->close();
        unauthenticated.pop_front();
    }
    unauthenticated.push_back(s);
}

void BrowserShell::Impl::broadcast(const std::string& text) {
    std::vector<std::shared_ptr<Session>> targets;
    {
        // The lock covers only the copy. Sending happens outside it, and the copied pointers keep
        // a session alive if it is removed meanwhile.
        const std::lock_guard lock(sessionsMutex);
        targets.assign(sessions.begin(), sessions.end());
    }
    for (const auto& s : targets) {
        if (s->authenticated()) s->send(text);
    }
}

BrowserShell::BrowserShell(platform::ShellClient& client, ShellOptions options)
    : impl_(std::make_unique<Impl>(client, options)) {}

// A std::thread destroyed while still joinable terminates the program, so the serving thread has
// to be ended here.
BrowserShell::~BrowserShell() { stop(); }

Status BrowserShell::start() {
    Impl& s = *impl_;
    const std::string portText = std::to_string(s.options.port);
    // Bound to the loopback address, so other machines can't connect.
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), s.options.port);
    s.acceptor = std::make_unique<tcp::acceptor>(s.io);
    beast::error_code ec;
    s.acceptor->open(endpoint.protocol(), ec);
#ifndef _WIN32
    // A fixed port is bound again at once after a stop, though the last connections
    // still linger (TIME-WAIT); a port another program listens on stays refused. (On
    // Windows the same option would let a second listener take a port in use.)
    if (!ec) s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
#endif
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure. A port
    // in use gets its own message because the user can act on it.
    if (!ec) s.acceptor->bind(endpoint, ec);
    if (ec == net::error::address_in_use) {
        return fail(tr("Cannot serve the pages on port " + portText + " of 127.0.0.1: another program uses it",
                       "Не удалось открыть страницы на порту " + portText +
                           " адреса 127.0.0.1: его занимает другая "
                           "программа"));
    }
    if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail(tr("Cannot serve the pages on port " + portText + " of 127.0.0.1: ",
                       "Не удалось открыть страницы на порту " + portText + " адреса 127.0.0.1: ") +
                    ec.message());
    }
    // Read back from the socket because an option of 0 lets the system choose a port. The host and
    // origin checks and the url all use this value.
    s.port = s.acceptor->local_endpoint(ec).port();
    s.subscription = s.client.subscribe(
        [&s](const std::string& name, const Json& payload) { s.broadcast(platform::page_event_text(name, payload)); });
    // Queued before the thread starts: run returns as soon as there is no work, so without a
    // waiting accept the thread would end at once.
    s.accept();
    // Lets stop wait for the loop with a time limit, which a plain join does not offer.
    std::promise<void> ran;
    s.ran = ran.get_future();
    s.thread = std::thread([&s, ran = std::move(ran)]() mutable {
        s.io.run();
        ran.set_value();
    });
    return ok_status();
}

// Serving has its own thread, so the caller's thread has only the queue to run.
void BrowserShell::run(MainQueue& queue) { queue.run(); }

void BrowserShell::stop() {
    Impl& s = *impl_;
    // True for a shell that never started or has already stopped, so the destructor may call this
    // again after an explicit stop.
    if (!s.thread.joinable()) return;
    // Comes first, so that no new subscription is left to feed sessions that are being closed.
    s.client.unsubscribe(s.subscription);
    // The acceptor and the timer are used by the serving thread, so they are closed there and not
    // from the caller's thread.
    net::post(s.io, [&s] {
        beast::error_code ec;
        s.acceptor->close(ec);
        s.acceptPause.cancel();
        std::vector<std::shared_ptr<Session>> all;
        {
            const std::lock_guard lock(s.sessionsMutex);
            all.assign(s.sessions.begin(), s.sessions.end());
        }
        for (const auto& session : all) session->close_going_away();
    });
    // The closing handshakes get a short while; what is left after it is cut off.
    if (s.ran.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) s.io.stop();
    // By now the loop has either run out of work or been told to stop, so the join does not wait
    // on open connections.
    s.thread.join();
}

std::uint16_t BrowserShell::port() const { return impl_->port; }

// Of use only after start, as the port is 0 until then. The secret stands in the fragment, which
// browsers do not send with the request.
std::string BrowserShell::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#secret=" + impl_->secret;
}

const std::string& BrowserShell::secret() const { return impl_->secret; }

bool BrowserShell::show() {
    // There is no window to raise, so only the flag changes and the call reports success.
    impl_->visible = true;
    return true;
}

bool BrowserShell::hide() {
    impl_->visible = false;
    return true;
}

}  // namespace ml::browser
