// The browser shell over real loopback sockets: what it serves, what it refuses,
// and commands and events crossing the WebSocket unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "app/lib.hpp"
#include "base/lang.hpp"
#include "platform/browser/browser_shell.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class BrowserShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<ml::App>(platform_);
        app_->commands.add("echo", ml::RunsOn::Main,
                           [](ml::App&, const ml::Json& args) -> ml::Result<ml::Json> { return args; });
        app_->commands.add("refuse", ml::RunsOn::Worker, [](ml::App&, const ml::Json&) -> ml::Result<ml::Json> {
            return ml::fail("Дисплей не найден");
        });
        ml::browser::ShellOptions options;
        options.maxMessageBytes = max_message_bytes();
        adjust(options);
        shell_ = std::make_unique<ml::browser::BrowserShell>(*app_, options);
        ASSERT_TRUE(shell_->start().ok());
        mainLoop_ = std::thread([this] { app_->executors.main.run(); });
    }
    void TearDown() override {
        shell_->stop();
        app_->executors.main.stop();
        mainLoop_.join();
    }

    [[nodiscard]] virtual std::size_t max_message_bytes() const { return 4096; }
    virtual void adjust(ml::browser::ShellOptions& /*options*/) const {}

    [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(shell_->port()); }

    http::response<http::string_body> request(http::verb verb, const std::string& target, const std::string& hostHeader,
                                              const std::string& origin = "", std::string body = "") {
        net::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), shell_->port()));
        http::request<http::string_body> req(verb, target, 11);
        req.set(http::field::host, hostHeader);
        if (!origin.empty()) req.set(http::field::origin, origin);
        req.body() = std::move(body);
        req.prepare_payload();
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        beast::error_code ec;
        http::read(socket, buffer, res, ec);
        return res;
    }

    // Opens the bridge; returns the stream or throws when the handshake is refused.
    std::unique_ptr<websocket::stream<tcp::socket>> open_bridge(const std::string& origin) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
        ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), shell_->port()));
        ws->set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
        ws->handshake(host(), "/bridge");
        return ws;
    }

    static ml::Json read_json(websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return ml::Json::parse(beast::buffers_to_string(buffer.data()));
    }

    std::string origin() const { return "http://" + host(); }

    // Opens the bridge and gives the secret.
    std::unique_ptr<websocket::stream<tcp::socket>> open_session() {
        auto ws = open_bridge(origin());
        ws->write(net::buffer(ml::Json{{"secret", shell_->secret()}}.dump()));
        EXPECT_EQ(read_json(*ws), (ml::Json{{"ready", true}}));
        return ws;
    }

    // Reads (and drops) what the shell sends until it ends the connection; false when
    // it is still open after `limit`.
    bool ended_within(tcp::socket& socket, std::chrono::seconds limit) {
        bool ended = false;
        std::array<char, 65536> chunk{};
        net::steady_timer timer(io_, limit);
        std::function<void()> more = [&] {
            socket.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t) {
                if (!ec) {
                    more();
                    return;
                }
                ended = ec != net::error::operation_aborted;
                timer.cancel();
            });
        };
        more();
        timer.async_wait([&](beast::error_code ec) {
            if (!ec) socket.cancel();
        });
        io_.restart();
        io_.run();
        return ended;
    }

    std::unique_ptr<tcp::socket> connect_raw() {
        auto socket = std::make_unique<tcp::socket>(io_);
        socket->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), shell_->port()));
        return socket;
    }

    ml::platform::Platform platform_;
    std::unique_ptr<ml::App> app_;
    std::unique_ptr<ml::browser::BrowserShell> shell_;
    std::thread mainLoop_;
    net::io_context io_;
};

TEST_F(BrowserShellTest, ServesThePageSetAndTheBridgeScript) {
    auto bridge = request(http::verb::get, "/bridge.js", host());
    EXPECT_EQ(bridge.result(), http::status::ok);
    EXPECT_NE(bridge.body().find("__MODELOOM_BRIDGE__"), std::string::npos);
    auto index = request(http::verb::get, "/", host());
    EXPECT_EQ(index.result(), http::status::ok);
    EXPECT_NE(index.body().find("<html"), std::string::npos);
    EXPECT_EQ(request(http::verb::get, "/index.html", "localhost:" + std::to_string(shell_->port())).result(),
              http::status::ok);
    // The page scripts are modules: a browser runs a module only when it is served as a script.
    for (const char* module : {"/scripts/app.js", "/scripts/core/backend.js"}) {
        auto script = request(http::verb::get, module, host());
        EXPECT_EQ(script.result(), http::status::ok) << module;
        EXPECT_EQ(script[http::field::content_type], "text/javascript; charset=utf-8") << module;
        EXPECT_NE(script.body().find("import "), std::string::npos) << module;
    }
}

TEST_F(BrowserShellTest, RefusesPathsOutsideThePageSetForeignHostsAndOrigins) {
    const std::vector<std::string> outside = {
        "/../CMakeLists.txt", "/scripts/../../README.md", "/%2e%2e/etc/passwd", "/..\\app\\lib.cpp",
        "//etc/passwd",       "/nothing-here.js",         "/etc/passwd"};
    for (const auto& target : outside) {
        EXPECT_EQ(request(http::verb::get, target, host()).result(), http::status::not_found) << target;
    }
    EXPECT_EQ(request(http::verb::get, "/", "evil.example:80").result(), http::status::forbidden);
    EXPECT_EQ(request(http::verb::get, "/", "127.0.0.1:1").result(), http::status::forbidden);
    EXPECT_EQ(request(http::verb::get, "/", host(), "http://evil.example").result(), http::status::forbidden);
    EXPECT_EQ(request(http::verb::post, "/", host(), "", std::string(100000, 'x')).result(),
              http::status::payload_too_large);
    EXPECT_THROW(open_bridge("http://evil.example"), beast::system_error);
}

TEST_F(BrowserShellTest, BridgeNeedsTheSecretFirst) {
    for (const std::string& wrong :
         {std::string(), std::string("00"), shell_->secret() + "0", std::string(shell_->secret().size(), 'f')}) {
        auto ws = open_bridge(origin());
        ws->write(net::buffer(ml::Json{{"secret", wrong}}.dump()));
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws->read(buffer, ec);
        EXPECT_EQ(ec, websocket::error::closed) << wrong;
        EXPECT_EQ(ws->reason().code, websocket::close_code::policy_error);
    }
    // A command before the secret closes the session without running anything.
    auto ws = open_bridge(origin());
    ws->write(net::buffer(R"({"id":1,"cmd":"echo","args":{}})"));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws->read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
}

// An orderly stop closes the bridge with "going away", so the page can tell a closed
// program from a lost connection; the event sent just before still arrives.
TEST_F(BrowserShellTest, StopClosesTheBridgeAsGoingAway) {
    auto ws = open_bridge(origin());
    ws->write(net::buffer(ml::Json{{"secret", shell_->secret()}}.dump()));
    EXPECT_EQ(read_json(*ws), (ml::Json{{"ready", true}}));
    app_->emit("toast", ml::Json{{"kind", "info"}, {"message", "last word"}});
    EXPECT_EQ(read_json(*ws)["payload"]["message"], "last word");
    std::thread stopper([this] { shell_->stop(); });
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws->read(buffer, ec);
    stopper.join();
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws->reason().code, websocket::close_code::going_away);
}

// The page's bridge sends its first calls right behind the secret, without waiting for
// the word that it was accepted: they are answered in order after it.
TEST_F(BrowserShellTest, CallsRightBehindTheSecretAreAnsweredAfterIt) {
    auto ws = open_bridge(origin());
    ws->write(net::buffer(ml::Json{{"secret", shell_->secret()}}.dump()));
    ws->write(net::buffer(R"({"id":1,"cmd":"echo","args":{"n":1}})"));
    ws->write(net::buffer(R"({"id":2,"cmd":"echo","args":{"n":2}})"));
    EXPECT_EQ(read_json(*ws), (ml::Json{{"ready", true}}));
    std::vector<ml::Json> answers = {read_json(*ws), read_json(*ws)};
    std::sort(answers.begin(), answers.end(),
              [](const ml::Json& a, const ml::Json& b) { return a["id"].get<int>() < b["id"].get<int>(); });
    EXPECT_EQ(answers[0], (ml::Json{{"id", 1}, {"ok", true}, {"value", {{"n", 1}}}}));
    EXPECT_EQ(answers[1], (ml::Json{{"id", 2}, {"ok", true}, {"value", {{"n", 2}}}}));
}

// Calls in flight are bounded, and every answer frees its place: a long session of
// calls one after another is served to the end.
TEST_F(BrowserShellTest, ManyCallsOneAfterAnotherAreAllAnswered) {
    auto ws = open_bridge(origin());
    ws->write(net::buffer(ml::Json{{"secret", shell_->secret()}}.dump()));
    EXPECT_EQ(read_json(*ws), (ml::Json{{"ready", true}}));
    const int calls = static_cast<int>(ml::browser::ShellOptions{}.maxCallsInFlight) * 2 + 10;
    for (int i = 0; i < calls; ++i) {
        ws->write(net::buffer(ml::Json{{"id", i}, {"cmd", "echo"}, {"args", i}}.dump()));
        ASSERT_EQ(read_json(*ws), (ml::Json{{"id", i}, {"ok", true}, {"value", i}})) << i;
    }
}

TEST_F(BrowserShellTest, CommandsAndEventsCrossUnchanged) {
    auto ws = open_bridge(origin());
    ws->write(net::buffer(ml::Json{{"secret", shell_->secret()}}.dump()));
    EXPECT_EQ(read_json(*ws), (ml::Json{{"ready", true}}));

    const ml::Json args =
        ml::Json::parse(R"({"displayId":"\\\\.\\DISPLAY1","name":"Ночь <img src=x>","n":[1,2.5,null]})");
    ws->write(net::buffer(ml::Json{{"id", 7}, {"cmd", "echo"}, {"args", args}}.dump()));
    const ml::Json answer = read_json(*ws);
    EXPECT_EQ(answer["id"], 7);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["value"], args);

    ws->write(net::buffer(R"({"id":8,"cmd":"refuse","args":{}})"));
    const ml::Json failure = read_json(*ws);
    EXPECT_EQ(failure["ok"], false);
    EXPECT_EQ(failure["error"], "Дисплей не найден");

    ws->write(net::buffer(R"({"id":9,"cmd":"no_such_command","args":{}})"));
    EXPECT_EQ(read_json(*ws)["ok"], false);

    app_->emit("toast", ml::Json{{"kind", "error"}, {"message", "x"}});
    const ml::Json event = read_json(*ws);
    EXPECT_EQ(event["event"], "toast");
    EXPECT_EQ(event["payload"]["message"], "x");

    // An oversized message ends the session.
    ws->write(net::buffer(std::string(8000, ' ')));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws->read(buffer, ec);
    EXPECT_TRUE(ec);
}

// After the secret, every frame is the page session's (tests/page_session_test.cpp
// holds its rules): what it drops gets no frame, what it answers gets one, and the
// connection goes on.
class BrowserShellFullSizeTest : public BrowserShellTest {
protected:
    [[nodiscard]] std::size_t max_message_bytes() const override { return ml::browser::ShellOptions{}.maxMessageBytes; }
};

TEST_F(BrowserShellFullSizeTest, FramesAfterTheSecretGoToThePageSession) {
    auto ws = open_session();
    for (const char* dropped : {"not json", "[]", R"({"cmd":"echo","args":{}})", R"({"id":null,"cmd":"echo"})"}) {
        ws->write(net::buffer(std::string(dropped)));
    }
    // A call the strict reader refuses is answered by its id.
    ws->write(net::buffer(std::string(R"({"cmd":"create_profile","args":{"name":"Night \ud83c"},"id":11})")));
    const ml::Json unreadable = read_json(*ws);
    EXPECT_EQ(unreadable["id"], 11);
    EXPECT_EQ(unreadable["ok"], false);
    EXPECT_NE(unreadable["error"].get<std::string>().find("surrogate"), std::string::npos) << unreadable.dump();
    // The next answer is the one to the next well-formed call: nothing dropped was answered.
    const std::string nested = R"({"id":7,"cmd":"echo","args":{"a":[[[[[[{"b":[1]}]]]]]]}})";
    ws->write(net::buffer(nested));
    EXPECT_EQ(read_json(*ws)["value"], ml::Json::parse(nested)["args"]);
    // A browser tab has no window of its own for the page to minimise: the call says so.
    ws->write(net::buffer(std::string(R"({"id":5,"window":"minimize"})")));
    EXPECT_EQ(read_json(*ws),
              (ml::Json{{"id", 5}, {"ok", false}, {"error", "This window operation is not available here: minimize"}}));
}

// Every descriptor the process may open is taken until release(): the soft limit is
// lowered first (so filling is quick) and put back at the end.
class DescriptorHog {
public:
    DescriptorHog() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &lower);
        limit_ = lower.rlim_cur;
        while (true) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                exhausted_ = errno == EMFILE;
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~DescriptorHog() { release(); }
    DescriptorHog(const DescriptorHog&) = delete;
    DescriptorHog& operator=(const DescriptorHog&) = delete;

    void release() {
        for (const int fd : fds_) ::close(fd);
        fds_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    [[nodiscard]] bool exhausted() const { return exhausted_; }
    [[nodiscard]] std::size_t held() const { return fds_.size(); }
    [[nodiscard]] rlim_t limit() const { return limit_; }

private:
    rlimit saved_{};
    rlim_t limit_ = 0;
    std::vector<int> fds_;
    bool exhausted_ = false;
};

// The resident memory of this process in MiB.
long resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
    }
    return 0;
}

// Sends a GET of "/" on a connected socket and reads the answer within `limit`.
std::optional<http::status> served_within(tcp::socket socket, const std::string& hostHeader,
                                          std::chrono::seconds limit) {
    net::io_context& io = static_cast<net::io_context&>(socket.get_executor().context());
    beast::tcp_stream stream(std::move(socket));
    http::request<http::empty_body> req(http::verb::get, "/", 11);
    req.set(http::field::host, hostHeader);
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    std::optional<http::status> status;
    stream.expires_after(limit);
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) return;
        http::async_read(stream, buffer, res, [&](beast::error_code readError, std::size_t) {
            if (!readError) status = res.result();
        });
    });
    io.restart();
    io.run();
    return status;
}

TEST_F(BrowserShellTest, AcceptingGoesOnAfterTheDescriptorsRanOut) {
    // A connection made while the process has no descriptor left: the shell cannot
    // take it (accepting fails with "too many open files") until some are free again.
    tcp::socket waiting(io_);
    waiting.open(tcp::v4());
    {
        DescriptorHog hog;
        ASSERT_TRUE(hog.exhausted());
        waiting.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), shell_->port()));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the shell meets the full table meanwhile
        std::cout << "[ figures  ] descriptors exhausted: limit " << hog.limit() << ", " << hog.held()
                  << " held by the fixture\n";
    }
    // Freed: the connection that waited is served, and so is a new one.
    EXPECT_EQ(served_within(std::move(waiting), host(), std::chrono::seconds(30)), http::status::ok);
    EXPECT_EQ(served_within(std::move(*connect_raw()), host(), std::chrono::seconds(30)), http::status::ok);
}

class BrowserShellTimeoutTest : public BrowserShellTest {
protected:
    void adjust(ml::browser::ShellOptions& options) const override {
        options.requestTimeout = std::chrono::milliseconds(300);
        options.secretTimeout = std::chrono::milliseconds(300);
    }
};

TEST_F(BrowserShellTimeoutTest, ConnectionsWithoutTheSecretAreClosedSoon) {
    auto silentBridge = open_bridge(origin());  // upgraded, never gives the secret
    EXPECT_TRUE(ended_within(silentBridge->next_layer(), std::chrono::seconds(10)));
    auto silent = connect_raw();  // never sends a request
    EXPECT_TRUE(ended_within(*silent, std::chrono::seconds(10)));
    auto partial = connect_raw();  // a request that never ends
    net::write(*partial, net::buffer("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));
    EXPECT_TRUE(ended_within(*partial, std::chrono::seconds(10)));

    // A session with the secret stays past those times.
    auto ws = open_session();
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    ws->write(net::buffer(R"({"id":1,"cmd":"echo","args":{"still":"here"}})"));
    EXPECT_EQ(read_json(*ws)["value"]["still"], "here");
}

class BrowserShellCapTest : public BrowserShellTest {
protected:
    void adjust(ml::browser::ShellOptions& options) const override {
        options.requestTimeout = std::chrono::minutes(5);  // only the cap closes anything here
        options.maxUnauthenticated = 4;
    }
};

TEST_F(BrowserShellCapTest, ConnectionsWithoutTheSecretAreCappedOldestFirst) {
    auto ws = open_session();  // a session with the secret is not counted
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(connect_raw());
        // Taken in order: the shell has accepted this one before the next comes.
        ws->write(net::buffer(R"({"id":1,"cmd":"echo","args":0})"));
        (void)read_json(*ws);
    }
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(ended_within(*idle[static_cast<std::size_t>(i)], std::chrono::seconds(30))) << i;
    EXPECT_FALSE(ended_within(*idle[9], std::chrono::seconds(1)));
    // The page is still served, and the session with the secret still answers.
    EXPECT_EQ(served_within(std::move(*connect_raw()), host(), std::chrono::seconds(30)), http::status::ok);
    ws->write(net::buffer(R"({"id":2,"cmd":"echo","args":"on"})"));
    EXPECT_EQ(read_json(*ws)["value"], "on");
}

class BrowserShellQueueTest : public BrowserShellTest {
protected:
    [[nodiscard]] std::size_t max_message_bytes() const override { return ml::browser::ShellOptions{}.maxMessageBytes; }
    void adjust(ml::browser::ShellOptions& options) const override { options.maxQueuedBytes = std::size_t{1} << 20; }
};

TEST_F(BrowserShellQueueTest, AClientThatStopsReadingIsDisconnectedAndMemoryStaysBounded) {
    const std::string payload(4096, 'x');
    constexpr int kMessages = 20000;  // 80 MB of answers or events if they were all kept
    for (const bool events : {false, true}) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io_);
        ws->next_layer().open(tcp::v4());
        ws->next_layer().set_option(net::socket_base::receive_buffer_size(4096));
        ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), shell_->port()));
        ws->set_option(websocket::stream_base::decorator(
            [o = origin()](websocket::request_type& req) { req.set(http::field::origin, o); }));
        ws->handshake(host(), "/bridge");
        ws->write(net::buffer(ml::Json{{"secret", shell_->secret()}}.dump()));
        EXPECT_EQ(read_json(*ws), (ml::Json{{"ready", true}}));

        const long before = resident_mib();
        int sent = 0;
        for (; sent < kMessages; ++sent) {
            if (events) {
                app_->emit("toast", ml::Json{{"kind", "info"}, {"message", payload}});
                continue;
            }
            beast::error_code ec;
            ws->write(net::buffer(ml::Json{{"id", sent}, {"cmd", "echo"}, {"args", payload}}.dump()), ec);
            if (ec) break;  // the shell has already disconnected this client
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what was read is answered meanwhile
        const long after = resident_mib();
        std::cout << "[ figures  ] " << (events ? "events" : "calls") << " to a client that does not read: " << sent
                  << " sent, resident memory " << before << " -> " << after << " MiB\n";
        EXPECT_TRUE(ended_within(ws->next_layer(), std::chrono::seconds(60))) << events;
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer holds freed memory back in its quarantine
        EXPECT_LT(after - before, 48) << events;
#endif
    }
    // A client that reads is served as before.
    auto ws = open_session();
    ws->write(net::buffer(R"({"id":1,"cmd":"echo","args":"fine"})"));
    EXPECT_EQ(read_json(*ws)["value"], "fine");
}

TEST(BrowserShellPort, AFixedPortIsBoundAgainRightAfterAStop) {
    ml::platform::Platform platform;
    ml::App app(platform);
    net::io_context io;
    tcp::socket client(io);
    std::uint16_t port = 0;
    {
        ml::browser::BrowserShell first(app);
        ASSERT_TRUE(first.start().ok());
        port = first.port();
        client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        http::request<http::empty_body> req(http::verb::get, "/", 11);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        http::write(client, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(client, buffer, res);
        EXPECT_EQ(res.result(), http::status::ok);
    }
    // The shell closed the kept-alive connection first: its end lingers (TIME-WAIT).
    std::array<char, 64> rest{};
    beast::error_code ec;
    while (!ec) client.read_some(net::buffer(rest), ec);
    client.close();

    ml::browser::ShellOptions fixed;
    fixed.port = port;
    ml::browser::BrowserShell second(app, fixed);
    const auto started = second.start();
    EXPECT_TRUE(started.ok()) << started.error();
}

TEST(BrowserShellPort, APortInUseIsRefusedInOneLineInEitherLanguage) {
    net::io_context io;
    tcp::acceptor other(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));  // another program listens
    const std::uint16_t port = other.local_endpoint().port();
    ml::platform::Platform platform;
    ml::App app(platform);
    for (const std::string language : {"en", "ru"}) {
        ml::set_language(language);
        ml::browser::ShellOptions fixed;
        fixed.port = port;
        ml::browser::BrowserShell shell(app, fixed);
        const auto started = shell.start();
        ASSERT_FALSE(started.ok());
        const std::string& message = started.error();
        EXPECT_NE(message.find(std::to_string(port)), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(message.find(".hpp"), std::string::npos) << message;
        EXPECT_EQ(message.find("/usr"), std::string::npos) << message;
        EXPECT_EQ(message.find("[system"), std::string::npos) << message;
        EXPECT_EQ(message.find("порт") != std::string::npos, language == "ru") << message;
    }
    ml::reset_language_for_tests();
}

// A command kept as text is answered with its text as it is, in the same bytes as
// the answer built from its JSON value; a failure of the text form is a failure.
TEST_F(BrowserShellTest, AnswersKeptAsTextAreTheSameBytes) {
    const ml::Json listed = ml::Json::parse(R"([{"id":"\\\\.\\DISPLAY1","name":"Ночь","modes":[{"w":1,"c":true}]}])");
    const auto text = std::make_shared<const std::string>(ml::dump_compact(listed));
    app_->commands.add(
        "listed", ml::RunsOn::Main, [listed](ml::App&, const ml::Json&) -> ml::Result<ml::Json> { return listed; },
        [text](ml::App&, const ml::Json& args) -> ml::Result<ml::JsonText> {
            if (args.contains("fail")) return ml::fail("Дисплей не найден");
            return text;
        });
    auto ws = open_bridge(origin());
    ws->write(net::buffer(ml::Json{{"secret", shell_->secret()}}.dump()));
    EXPECT_EQ(read_json(*ws), (ml::Json{{"ready", true}}));
    const auto frame = [&ws](const std::string& message) {
        ws->write(net::buffer(message));
        beast::flat_buffer buffer;
        ws->read(buffer);
        return beast::buffers_to_string(buffer.data());
    };
    EXPECT_EQ(frame(R"({"id":"s-1","cmd":"listed","args":{}})"),
              ml::dump_compact(ml::Json{{"id", "s-1"}, {"ok", true}, {"value", listed}}));
    EXPECT_EQ(frame(R"({"id":2,"cmd":"listed","args":{"fail":1}})"),
              ml::dump_compact(ml::Json{{"id", 2}, {"ok", false}, {"error", "Дисплей не найден"}}));
    const ml::Json args = ml::Json::parse(R"({"name":"Ночь <img src=x>","n":[1,2.5,null,"\u0001"]})");
    EXPECT_EQ(frame(ml::Json{{"id", 3}, {"cmd", "echo"}, {"args", args}}.dump()),
              ml::dump_compact(ml::Json{{"id", 3}, {"ok", true}, {"value", args}}));
}

TEST(BrowserSecret, ComparedWholeAndFreshEachRun) {
    const std::string a = ml::browser::make_secret();
    const std::string b = ml::browser::make_secret();
    EXPECT_EQ(a.size(), 64U);
    EXPECT_NE(a, b);
    EXPECT_TRUE(ml::browser::secrets_equal(a, a));
    EXPECT_FALSE(ml::browser::secrets_equal(a, b));
    EXPECT_FALSE(ml::browser::secrets_equal(a, a.substr(0, 63)));
    EXPECT_FALSE(ml::browser::secrets_equal("", ""));
}

}  // namespace
