// The running program's end of the local channel, against real processes on the
// demo machine: connections served at once (silent clients, a crowd of idle ones and
// a long call hold no other call), and the tool waiting for the outcome of the switch
// it made in the running program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/channel.hpp"
#include "base/json.hpp"
#include "platform/local_channel.hpp"
#include "platform/posix/posix_channel.hpp"
#include "support/child.hpp"
#include "support/scoped.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChannelStream;
using testing::Child;
using testing::TempDir;

const char* const kPrimary = "\\\\.\\DISPLAY1";

Json switch_args() { return Json{{"displayId", kPrimary}, {"width", 1920}, {"height", 1080}, {"refresh", 120}}; }

// The running program in a home of its own, the tool beside it, and raw clients of
// its channel.
class Running {
public:
    explicit Running(std::string machine = "demo") : machine_(std::move(machine)) {
        fs::create_directories(run());
        fs::permissions(run(), fs::perms::owner_all);
        program_ = std::make_unique<Child>(std::vector<std::string>{MODELOOM_EXE}, env(), file("program.out"),
                                           file("program.err"));
    }
    ~Running() {
        program_->signal(SIGTERM);
        if (!program_->wait_for(60s)) program_->signal(SIGKILL);
        (void)program_->wait();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    [[nodiscard]] bool ready() { return program_->wait_for_output("Modeloom: open ", 60s); }
    [[nodiscard]] std::string program_err() const { return program_->err(); }
    [[nodiscard]] const TempDir& home() const { return home_; }

    [[nodiscard]] std::vector<std::string> env() const {
        return {"XDG_CONFIG_HOME=" + home_.str(), "HOME=" + home_.str(),     "XDG_RUNTIME_DIR=" + run().string(),
                "MODELOOM_MACHINE=" + machine_,   "MODELOOM_OPEN_BROWSER=0", "MODELOOM_SHELL=browser"};
    }
    std::unique_ptr<Child> start_ctl(const std::vector<std::string>& args, const std::string& tag) const {
        std::vector<std::string> argv{MODELOOM_CTL};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv, env(), file(tag + ".out"), file(tag + ".err"));
    }
    // Runs the tool to its end: its status, answer and messages.
    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    Run ctl(const std::vector<std::string>& args, const std::string& tag = "ctl") const {
        auto c = start_ctl(args, tag);
        Run r;
        r.status = c->wait();
        r.out = c->out();
        r.err = c->err();
        return r;
    }

    // A client of the program's channel that has sent nothing, once the channel listens
    // (its socket may be in place a moment before it does).
    std::unique_ptr<ChannelStream> connect() const {
        const auto until = std::chrono::steady_clock::now() + 60s;
        std::string last = "the program's channel is not in " + run().string();
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& entry : fs::directory_iterator(run())) {
                if (entry.path().extension() != ".sock") continue;
                auto stream = channel_->connect(entry.path().string(), 5s);
                if (stream.ok() && *stream) return std::move(stream.value());
                last = stream.ok() ? "nobody listens" : stream.error();
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << last;
        return nullptr;
    }

private:
    [[nodiscard]] fs::path run() const { return home_.path() / "run"; }
    [[nodiscard]] fs::path file(const std::string& name) const { return home_.path() / name; }

    TempDir home_;
    std::string machine_;
    std::unique_ptr<platform::LocalChannel> channel_ = platform::posix::make_local_channel();
    std::unique_ptr<Child> program_;
};

// Waits until the program closes `stream` unanswered.
bool closed_by_program(ChannelStream& stream) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        auto line = stream.next_line(platform::kMaxChannelMessage, 100ms);
        if (!line) return true;
        if (*line) return false;  // answered: not what is waited for
    }
    return false;
}

Json answer_of_line(ChannelStream& stream, const Json& request) {
    EXPECT_TRUE(stream.write_line(dump_compact(request), 5s).ok());
    auto line = stream.read_line(platform::kMaxChannelMessage, 60s);
    if (!line) return Json{{"error", line.error()}};
    return Json::parse(*line);
}

// Silent clients hold no call: with one, and with more than the program waits for
// (it closes the oldest of them to make room), a call is answered.
TEST(ChannelServer, SilentClientsDoNotStopACall) {
    Running program;
    ASSERT_TRUE(program.ready()) << program.program_err();
    for (const std::size_t silent : {std::size_t{1}, std::size_t{41}}) {
        SCOPED_TRACE(silent);
        std::vector<std::unique_ptr<ChannelStream>> clients;
        for (std::size_t i = 0; i < silent; ++i) clients.push_back(program.connect());
        const auto r = program.ctl({"call", "get_state"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Json::parse(r.out)["appVersion"], "0.1.0");
        // Beyond the clients it waits for, the oldest silent one made room.
        if (silent > kChannelWaitingLimit) {
            EXPECT_TRUE(closed_by_program(*clients.front()));
        }
    }
}

// A call that runs for minutes (a Steam scan through a huge library) holds no other:
// a short call is answered while the long one still runs.
TEST(ChannelServer, ALongCallHoldsNoOtherCall) {
    TempDir library;
    // Ten thousand manifests (links of one) of one game folder of 7,000 entries.
    const fs::path root = library.path() / "Steam";
    const fs::path apps = root / "steamapps";
    fs::create_directories(apps / "common" / "Big" / "data");
    for (int i = 0; i < 7000; ++i) testing::write_text(apps / "common" / "Big" / "data" / std::to_string(i), "");
    testing::write_text(library.path() / "one.acf",
                        "\"AppState\"\n{\n\t\"name\"\t\t\"Big Game\"\n\t\"installdir\"\t\t\"Big\"\n}\n");
    for (int id = 1; id <= 10000; ++id) {
        fs::create_hard_link(library.path() / "one.acf", apps / ("appmanifest_" + std::to_string(id) + ".acf"));
    }
    const fs::path description = library.path() / "machine.json";
    testing::write_text(description, Json{{"steam", {{"roots", {root.string()}}, {"linuxRoots", false}}}}.dump());

    Running program(description.string());
    ASSERT_TRUE(program.ready()) << program.program_err();
    auto scan = program.connect();
    ASSERT_TRUE(scan);
    ASSERT_TRUE(scan->write_line(dump_compact(Json{{"call", "list_steam_games"}}), 5s).ok());

    const auto r = program.ctl({"call", "get_state"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["appVersion"], "0.1.0");
    // The scan is still running: its answer has not come.
    auto answer = scan->next_line(platform::kMaxChannelMessage, 0ms);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_FALSE(answer.value().has_value()) << *answer.value();
}

// The tool that switched a mode in the running program waits for the outcome: 3
// when the countdown runs out or the change is reverted, 0 when it is kept elsewhere.
TEST(ChannelServer, TheToolWaitsForTheOutcomeOfItsSwitch) {
    Running program;
    ASSERT_TRUE(program.ready()) << program.program_err();
    enum class End { Countdown, Revert, Confirm };
    struct Case {
        const char* name;
        End end;
        int status;
        const char* said;
    };
    // Kept last: the same switch again would find the mode active.
    const std::vector<Case> cases = {
        {"countdown", End::Countdown, 3, "the new display mode was not kept, the previous one was put back"},
        {"revert", End::Revert, 3, "the new display mode was not kept, the previous one was put back"},
        {"confirm", End::Confirm, 0, "the new display mode is kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tool = program.start_ctl({"call", "apply_mode", dump_compact(switch_args())}, c.name);
        ASSERT_TRUE(tool->wait_for_output("\"pendingId\"", 60s)) << tool->err();
        const auto id = Json::parse(tool->out())["pendingId"];
        if (c.end != End::Countdown) {
            const char* command = c.end == End::Confirm ? "confirm_display_change" : "revert_display_change";
            const auto ended = program.ctl({"call", command, dump_compact(Json{{"pendingId", id}})});
            EXPECT_EQ(ended.status, 0) << ended.err;
        }
        EXPECT_EQ(tool->wait(), c.status) << tool->err();
        EXPECT_NE(tool->err().find(c.said), std::string::npos) << tool->err();
    }

    // What the tool asks the program, asked about changes it does not know.
    auto client = program.connect();
    ASSERT_TRUE(client);
    const Json unknown = answer_of_line(*client, Json{{"await", 999}});
    EXPECT_EQ(unknown.value("error", ""), "No display change 999 is known to Modeloom") << unknown;
    client = program.connect();
    const Json wrong = answer_of_line(*client, Json{{"await", "1"}});
    EXPECT_TRUE(wrong.contains("error")) << wrong;
}

// ---------------------------------------------------------------- in this process

// The server in this process on the simulated machine: calls that run on the main
// queue wait while the test does not drive it, which fills the server's calls.
class InProcess {
public:
    InProcess() {
        auto listening = channel->listen(path);
        EXPECT_TRUE(listening.ok()) << (listening.ok() ? "" : listening.error());
        server = std::make_unique<ChannelServer>(*sim.app, std::move(listening.value()),
                                                 [] { return std::string("http://test"); });
    }
    Result<Json> ask(const Json& request) {
        auto reply = ask_owner(*channel, path, request, 120s);
        if (!reply) return fail("nobody listens");
        if (!*reply) return reply->failure();
        return answer_of(reply->value());
    }

    testing::SimApp sim;
    TempDir dir;
    std::string path = (dir.path() / "c.sock").string();
    std::unique_ptr<platform::LocalChannel> channel = platform::posix::make_local_channel();
    std::unique_ptr<ChannelServer> server;
};

// Requests beyond the limit are told to try again at once; those admitted are each
// answered once the main queue runs; the server's end ends the waits it serves.
TEST(ChannelServerThreads, RequestsBeyondTheLimitAreToldToTryAgain) {
    InProcess p;
    std::vector<std::optional<Result<Json>>> answers(kChannelCallLimit);
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < kChannelCallLimit; ++i) {
        callers.emplace_back([&p, &answers, &answered, i] {
            answers[i].emplace(p.ask(Json{{"call", "get_state"}}));
            answered.fetch_add(1);
        });
    }
    // An await of an unknown change is answered at once when admitted: ask until the
    // answer says the calls are full.
    bool full = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!full && std::chrono::steady_clock::now() < until) {
        const auto r = p.ask(Json{{"await", 999}});
        ASSERT_FALSE(r.ok());
        full = r.error().find("other requests; try again") != std::string::npos;
        if (!full) {
            EXPECT_EQ(r.error(), "No display change 999 is known to Modeloom");
        }
    }
    ASSERT_TRUE(full);

    // The main queue runs: every call admitted is answered.
    const auto runUntil = std::chrono::steady_clock::now() + 120s;
    while (answered.load() < kChannelCallLimit && std::chrono::steady_clock::now() < runUntil) {
        (void)p.sim.app->executors.main.run_one(20ms);
    }
    for (auto& t : callers) t.join();
    for (const auto& a : answers) {
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(a->ok()) << a->error();
        EXPECT_EQ(a->value()["appVersion"], "0.1.0");
    }

    // A wait for a held change, and a silent client, end with the server.
    const auto applied = p.sim.call("apply_mode", switch_args());
    ASSERT_TRUE(applied.ok()) << applied.error();
    auto silent = p.channel->connect(p.path, 5s);
    ASSERT_TRUE(silent.ok() && *silent);
    std::optional<Result<Json>> waited;
    std::thread waiter([&] { waited.emplace(p.ask(Json{{"await", applied.value()["pendingId"]}})); });
    p.server.reset();
    waiter.join();
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(waited->ok());
    EXPECT_FALSE((*silent)->read_line(platform::kMaxChannelMessage, 60s).ok());  // closed unanswered
}

}  // namespace
}  // namespace ml
