// The browser shell over real loopback sockets: what it serves, what it refuses,
// and commands and events crossing the WebSocket unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>
#include <vector>

#include "app/lib.hpp"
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

// Messages of the wrong shape after the secret are ignored (or answered, when they
// carry an id and a command); the session goes on answering.
class BrowserShellFullSizeTest : public BrowserShellTest {
protected:
    [[nodiscard]] std::size_t max_message_bytes() const override { return ml::browser::ShellOptions{}.maxMessageBytes; }
};

TEST_F(BrowserShellFullSizeTest, MalformedMessagesAreIgnoredAndTheSessionGoesOn) {
    auto ws = open_bridge(origin());
    ws->write(net::buffer(ml::Json{{"secret", shell_->secret()}}.dump()));
    EXPECT_EQ(read_json(*ws), (ml::Json{{"ready", true}}));

    const std::size_t depth = max_message_bytes() / 2 - 64;  // an id nested as deep as one message allows
    const std::string deepId = std::string(depth, '[') + std::string(depth, ']');
    const std::vector<std::string> ignored = {
        "not json",
        "[]",
        "{}",
        "\"x\"",
        R"({"cmd":"echo","args":{}})",
        R"({"id":1})",
        R"({"id":2,"cmd":5})",
        R"({"id":3,"window":7})",
        R"({"id":{"a":1},"cmd":"echo"})",
        R"({"id":[1],"cmd":"echo"})",
        R"({"id":true,"cmd":"echo"})",
        R"({"id":null,"cmd":"echo"})",
        "{\"id\":" + deepId + ",\"cmd\":\"echo\"}",
        "{\"id\":6,\"cmd\":\"echo\",\"args\":" + deepId + "}",
    };
    for (const auto& text : ignored) ws->write(net::buffer(text));

    // The first answer is the one to the next well-formed call: nothing above was answered.
    ws->write(net::buffer(R"({"id":"s-4","cmd":"echo","args":5})"));
    EXPECT_EQ(read_json(*ws), (ml::Json{{"id", "s-4"}, {"ok", true}, {"value", 5}}));
    const std::string nested = R"({"id":7,"cmd":"echo","args":{"a":[[[[[[{"b":[1]}]]]]]]}})";
    ws->write(net::buffer(nested));
    EXPECT_EQ(read_json(*ws)["value"], ml::Json::parse(nested)["args"]);
    ws->write(net::buffer(R"({"id":5,"window":"minimize"})"));
    EXPECT_EQ(read_json(*ws), (ml::Json{{"id", 5}, {"ok", true}, {"value", nullptr}}));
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
