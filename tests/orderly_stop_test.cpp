// How the program ends: a stop request (SIGTERM) while page clients keep calls
// waiting ends it with status 0 every time, whatever the main queue still held.
// The real program as a child process on the demo machine, the page clients
// WebSocket clients in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/child.hpp"
#include "support/scoped.hpp"

namespace ml {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

// A page client: opens the bridge, gives the secret, and keeps `inFlight` calls
// waiting for their answers until the program closes the connection.
class PageClient : public std::enable_shared_from_this<PageClient> {
public:
    PageClient(net::io_context& io, std::atomic<std::size_t>& answers) : ws_(io), answers_(answers) {}

    // Connects, opens the bridge and starts calling (on the client's loop).
    void start(std::uint16_t port, const std::string& secret, int inFlight) {
        const tcp::endpoint to(net::ip::make_address("127.0.0.1"), port);
        beast::get_lowest_layer(ws_).async_connect(
            to, [self = shared_from_this(), port, secret, inFlight](beast::error_code ec) {
                if (ec) return;
                const std::string host = "127.0.0.1:" + std::to_string(port);
                self->ws_.set_option(websocket::stream_base::decorator(
                    [host](websocket::request_type& req) { req.set(beast::http::field::origin, "http://" + host); }));
                self->ws_.async_handshake(host, "/bridge", [self, secret, inFlight](beast::error_code shaken) {
                    if (shaken) return;
                    self->ws_.text(true);
                    self->outbox_.push_back(dump_compact(Json{{"secret", secret}}));
                    self->write_next();
                    for (int i = 0; i < inFlight; ++i) self->send_call();
                    self->read_next();
                });
            });
    }

    void close() { beast::get_lowest_layer(ws_).close(); }

private:
    void send_call() {
        // Calls that run on the main thread (the state) and on the workers (the library scan).
        const char* command = next_ % 4 == 3 ? "list_steam_games" : "get_state";
        outbox_.push_back(dump_compact(Json{{"id", next_++}, {"cmd", command}, {"args", Json::object()}}));
        if (outbox_.size() == 1) write_next();
    }

    void write_next() {
        ws_.async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->outbox_.pop_front();
            if (!self->outbox_.empty()) self->write_next();
        });
    }

    void read_next() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;  // the program closed the connection
            const std::string text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            if (text.find("\"id\":") != std::string::npos) {
                self->answers_.fetch_add(1);
                self->send_call();
            }
            self->read_next();
        });
    }

    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    std::atomic<std::size_t>& answers_;
    int next_ = 1;
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// One run: the program starts, `clients` page clients keep it busy, SIGTERM ends it.
// The program's exit status.
int stop_under_load(int clients, std::string& diagnostics) {
    TempDir home;
    std::filesystem::create_directories(home.path() / "run");
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    Child program(
        {MODELOOM_EXE},
        {"XDG_CONFIG_HOME=" + home.str(), "HOME=" + home.str(), "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
         "MODELOOM_MACHINE=demo", "MODELOOM_OPEN_BROWSER=0", "MODELOOM_PORT=", "MODELOOM_SHELL=browser"},
        home.path() / "out", home.path() / "err");
    if (!program.wait_for_output("Modeloom: open ", 60s)) {
        diagnostics = "no address: " + program.err();
        return -1;
    }
    std::smatch m;
    const std::string out = program.out();
    if (!std::regex_search(out, m, std::regex("open http://127\\.0\\.0\\.1:([0-9]+)/#secret=([0-9a-f]{64})"))) {
        diagnostics = "unreadable address: " + out;
        return -1;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    const std::string secret = m[2];

    net::io_context io;
    std::atomic<std::size_t> answers{0};
    std::vector<std::shared_ptr<PageClient>> pages;
    for (int i = 0; i < clients; ++i) {
        pages.push_back(std::make_shared<PageClient>(io, answers));
        pages.back()->start(port, secret, 4);
    }
    std::thread loop([&io] { io.run(); });
    // As many answers as clients: calls are on their way (a few for each client) when the stop comes.
    const bool busy = wait_until([&] { return answers.load() >= static_cast<std::size_t>(clients); }, 60s);
    program.signal(SIGTERM);
    const std::optional<int> status = program.wait_for(60s);
    // Whatever the program left open is closed here; the clients' loop then ends.
    net::post(io, [&pages] {
        for (const auto& page : pages) page->close();
    });
    loop.join();
    if (!busy) diagnostics = "the clients were not answered: ";
    if (!status) {
        diagnostics += "the program did not end after SIGTERM";
        return -1;
    }
    if (*status != 0) diagnostics += program.err();
    return busy ? *status : -1;
}

TEST(OrderlyStop, SigtermWithPageCallsWaitingEndsWithStatusZeroEveryTime) {
    constexpr int kStops = 20;
    constexpr int kClients = 50;
    int clean = 0;
    std::string firstFailure;
    std::vector<int> statuses;
    for (int run = 0; run < kStops; ++run) {
        std::string diagnostics;
        const int status = stop_under_load(kClients, diagnostics);
        statuses.push_back(status);
        if (status == 0) {
            ++clean;
        } else if (firstFailure.empty()) {
            firstFailure = "status " + std::to_string(status) + ": " + diagnostics;
        }
    }
    std::string list;
    for (const int s : statuses) list += std::to_string(s) + " ";
    std::cout << "[ figures  ] " << clean << " of " << kStops << " stops under " << kClients
              << " page clients ended with status 0 (statuses: " << list << ")\n";
    EXPECT_EQ(clean, kStops) << firstFailure.substr(0, 4000);
}

}  // namespace
}  // namespace ml
