// The ten-second hold against whatever happens to the processes: the program and
// the command-line tool killed at random moments, an orderly end, a second start,
// and calls from the tool landing in the running program. Real child processes on
// the demo machine, each test in a home of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "config/config.hpp"
#include "support/child.hpp"
#include "support/scoped.hpp"

namespace ml {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

const char* const kPrimary = "\\\\.\\DISPLAY1";
constexpr std::uint32_t kStartWidth = 2560;  // the demo machine's first display

Json switch_args() { return Json{{"displayId", kPrimary}, {"width", 1920}, {"height", 1080}, {"refresh", 120}}; }

// One user's home: the configuration folder and the simulated machine's state live in it.
class Home {
public:
    [[nodiscard]] std::vector<std::string> env() const {
        return {"XDG_CONFIG_HOME=" + dir_.str(), "HOME=" + dir_.str(),      "XDG_RUNTIME_DIR=" + runtime(),
                "MODELOOM_MACHINE=demo",         "MODELOOM_OPEN_BROWSER=0", "MODELOOM_SHELL=browser"};
    }
    [[nodiscard]] std::filesystem::path folder() const { return dir_.path() / "dev.modeloom.app"; }
    [[nodiscard]] std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

    std::unique_ptr<Child> start_program(const std::string& tag = "program") const {
        auto c = std::make_unique<Child>(std::vector<std::string>{MODELOOM_EXE}, env(), file(tag + ".out"),
                                         file(tag + ".err"));
        return c;
    }
    std::unique_ptr<Child> start_ctl(const std::vector<std::string>& args, const std::string& tag = "ctl") const {
        std::vector<std::string> argv{MODELOOM_CTL};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv, env(), file(tag + ".out"), file(tag + ".err"));
    }
    // Runs the tool to its end: its status and its answer.
    std::pair<int, std::string> ctl(const std::vector<std::string>& args, const std::string& tag = "ctl") const {
        auto c = start_ctl(args, tag);
        const int status = c->wait();
        return {status, c->out()};
    }
    // The first display's width as a fresh start of the tool finds it (the start
    // itself puts back what a journal names).
    std::uint32_t primary_width() const {
        const auto [status, out] = ctl({"call", "refresh_displays"}, "check");
        if (status != 0) return 0;
        const Json list = Json::parse(out);
        for (const Json& d : list) {
            if (d["id"] == kPrimary) return d["width"].get<std::uint32_t>();
        }
        return 0;
    }
    [[nodiscard]] bool journal_left() const { return std::filesystem::exists(folder() / "pending-change.json"); }
    [[nodiscard]] bool config_reads_strictly() const {
        return parse_config(testing::read_text(folder() / "config.json")).ok();
    }

private:
    [[nodiscard]] std::string runtime() const {
        std::filesystem::create_directories(dir_.path() / "run");
        std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
        return (dir_.path() / "run").string();
    }
    TempDir dir_;
};

// Two tools at once, each creating `each` profiles named "<prefix><tool>-<n>".
void create_profiles_concurrently(const Home& home, const std::string& prefix, int each) {
    std::vector<std::thread> tools;
    for (int t = 0; t < 2; ++t) {
        tools.emplace_back([&home, &prefix, each, t] {
            for (int i = 0; i < each; ++i) {
                const Json args{{"name", prefix + std::to_string(t) + "-" + std::to_string(i)},
                                {"displayId", kPrimary},
                                {"width", 1920},
                                {"height", 1080},
                                {"refresh", 60}};
                EXPECT_EQ(home.ctl({"call", "create_profile", dump_compact(args)}, prefix + std::to_string(t)).first,
                          0);
            }
        });
    }
    for (auto& t : tools) t.join();
}

bool wait_ready(Child& program) { return program.wait_for_output("Modeloom: open ", 30s); }

struct KillFigures {
    int runs = 0;
    int switched = 0;  // the display was in the new mode when the process died
    int restored = 0;  // ... and the next start put it back
    int lost = 0;      // a later start found a mode nobody confirmed
};

// The program or the tool is killed at a random moment of a switch and its
// countdown; the next start always finds the display as it was before.
TEST(SafetyNet, KilledAtRandomMomentsTheNextStartPutsTheDisplayBack) {
    const int maxRuns = std::getenv("MODELOOM_KILL_RUNS") ? std::atoi(std::getenv("MODELOOM_KILL_RUNS")) : 60;
    const auto budget = std::chrono::seconds(
        std::getenv("MODELOOM_KILL_SECONDS") ? std::atoi(std::getenv("MODELOOM_KILL_SECONDS")) : 60);
    std::mt19937 random(std::random_device{}());
    std::atomic<int> runs{0};
    KillFigures figures[2];
    const auto until = std::chrono::steady_clock::now() + budget;

    // Two lanes in parallel, each with its own home.
    auto lane = [&](KillFigures& f, unsigned seed) {
        std::mt19937 r(seed);
        Home home;
        while (runs.fetch_add(1) < maxRuns && std::chrono::steady_clock::now() < until) {
            const bool killTool = (f.runs % 2) == 1;  // alternately the program and a tool running on its own
            // Mostly within the first moments (journal, driver call, answer), sometimes across the countdown.
            const int delayMs = (f.runs % 10 == 9) ? std::uniform_int_distribution<int>(0, 11000)(r)
                                                   : std::uniform_int_distribution<int>(0, 120)(r);
            std::unique_ptr<Child> program;
            std::unique_ptr<Child> tool;
            if (!killTool) {
                program = home.start_program();
                if (!wait_ready(*program)) {
                    ADD_FAILURE() << "the program did not start: " << program->err();
                    return;
                }
            }
            tool = home.start_ctl({"call", "apply_mode", dump_compact(switch_args())});
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            (killTool ? tool : program)->signal(SIGKILL);
            (void)(killTool ? tool : program)->wait();
            if (!killTool) (void)tool->wait();  // it got its answer or lost its program
            ++f.runs;
            const bool wasSwitched = home.journal_left();
            const std::uint32_t width = home.primary_width();
            if (wasSwitched) ++f.switched;
            if (width == kStartWidth) {
                if (wasSwitched) ++f.restored;
            } else {
                ++f.lost;
                ADD_FAILURE() << "run " << f.runs << (killTool ? " (tool)" : " (program)") << " after " << delayMs
                              << " ms: the display is at width " << width;
            }
            EXPECT_FALSE(home.journal_left());
            EXPECT_TRUE(home.config_reads_strictly());
        }
    };
    std::thread second(lane, std::ref(figures[1]), static_cast<unsigned>(random()));
    lane(figures[0], static_cast<unsigned>(random()));
    second.join();
    const KillFigures total{figures[0].runs + figures[1].runs, figures[0].switched + figures[1].switched,
                            figures[0].restored + figures[1].restored, figures[0].lost + figures[1].lost};
    std::printf("kill runs: %d, killed with a journal: %d, restored: %d, lost: %d\n", total.runs, total.switched,
                total.restored, total.lost);
    EXPECT_GT(total.runs, 0);
    EXPECT_EQ(total.lost, 0);
}

// Waits until the running program holds a change for confirmation: its id.
std::optional<std::uint64_t> wait_pending(const Home& home) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        const auto [status, state] = home.ctl({"call", "get_state"}, "state");
        if (status == 0) {
            const Json pending = Json::parse(state)["pending"];
            if (pending.is_object()) return pending["pendingId"].get<std::uint64_t>();
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// An orderly end (termination signal) during the countdown reverts at once; the tool
// waiting for the change's outcome says it was not kept.
TEST(SafetyNet, TerminationDuringTheCountdownRevertsBeforeTheProgramEnds) {
    Home home;
    auto program = home.start_program();
    ASSERT_TRUE(wait_ready(*program)) << program->err();
    auto tool = home.start_ctl({"call", "apply_mode", dump_compact(switch_args())});
    ASSERT_TRUE(tool->wait_for_output("\"needsConfirmation\": true", 60s)) << tool->err();
    ASSERT_TRUE(home.journal_left());
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0);
    EXPECT_EQ(tool->wait(), 3) << tool->err();
    EXPECT_FALSE(home.journal_left());
    EXPECT_NE(program->err().find("the unconfirmed display mode was reverted"), std::string::npos) << program->err();
    EXPECT_EQ(home.primary_width(), kStartWidth);
}

// The tool's calls land in the running program: the change it makes is the
// program's pending change, and the tool that made it waits for its outcome
// however it is decided (another tool here, the window or the tray as well).
TEST(SafetyNet, TheToolsCallsLandInTheRunningProgram) {
    Home home;
    auto program = home.start_program();
    ASSERT_TRUE(wait_ready(*program)) << program->err();
    auto applying = home.start_ctl({"call", "apply_mode", dump_compact(switch_args())}, "apply");
    const auto id = wait_pending(home);
    ASSERT_TRUE(id) << applying->err();
    const auto [stated, state] = home.ctl({"call", "get_state"});
    ASSERT_EQ(stated, 0);
    EXPECT_LE(Json::parse(state)["pending"]["remainingMs"].get<int>(), 10000);
    const auto [confirmed, none] = home.ctl({"call", "confirm_display_change", dump_compact(Json{{"pendingId", *id}})});
    EXPECT_EQ(confirmed, 0);
    EXPECT_EQ(applying->wait(), 0) << applying->err();
    EXPECT_EQ(Json::parse(applying->out())["pendingId"], *id);
    EXPECT_NE(applying->err().find("the new display mode is kept"), std::string::npos) << applying->err();
    EXPECT_FALSE(home.journal_left());

    // --keep keeps what the program now holds.
    const Json back{{"displayId", kPrimary}, {"width", 2560}, {"height", 1440}, {"refresh", 144}};
    EXPECT_EQ(home.ctl({"call", "--keep", "apply_mode", dump_compact(back)}).first, 0);
    EXPECT_FALSE(home.journal_left());
    EXPECT_TRUE(Json::parse(home.ctl({"call", "get_state"}).second)["pending"].is_null());

    // A second start hands over to the first and ends.
    auto second = home.start_program("second");
    EXPECT_EQ(second->wait(), 0) << second->err();
    EXPECT_NE(second->out().find("Modeloom is already running; open http://127.0.0.1:"), std::string::npos)
        << second->out();

    // Concurrent tools lose nothing.
    create_profiles_concurrently(home, "P", 6);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0);
    EXPECT_EQ(Json::parse(testing::read_text(home.folder() / "config.json"))["profiles"].size(), 12U);
    EXPECT_EQ(home.primary_width(), kStartWidth);  // kept with --keep, so it stays
}

// Without a running program, tools take turns on the configuration.
TEST(SafetyNet, ToolsOnTheirOwnTakeTurns) {
    Home home;
    create_profiles_concurrently(home, "Q", 5);
    EXPECT_EQ(Json::parse(testing::read_text(home.folder() / "config.json"))["profiles"].size(), 10U);
}

}  // namespace
}  // namespace ml
