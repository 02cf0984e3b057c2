// One tick of the process watcher on the simulated machine with 400 running
// processes and 50 bindings: the steady case where no bound game runs, and the
// case where the bound game already runs and its profile is in place.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/lib.hpp"
#include "games/watcher.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/sim_machine.hpp"

namespace {

constexpr int kProcesses = 400;
constexpr int kBindings = 50;

class WatchedMachine {
public:
    WatchedMachine() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("modeloom-watch-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        ml::sim::MachineOptions mo;
        mo.roamingFolder = dir_.string();
        mo.persistState = false;
        mo.clock = &clock;
        machine = ml::sim::demo_machine(mo);
        machine->set_host_processes(false);
        for (const std::string& p : machine->process_names()) (void)machine->stop_process(p);
        // Process names as a busy Windows desktop lists them, some outside ASCII.
        for (int i = 0; i < kProcesses; ++i) {
            switch (i % 4) {
                case 0:
                    machine->start_process("svchost.exe");
                    break;
                case 1:
                    machine->start_process("BackgroundService" + std::to_string(i) + ".exe");
                    break;
                case 2:
                    machine->start_process("Помощник" + std::to_string(i) + ".EXE");
                    break;
                default:
                    machine->start_process("RuntimeBroker.exe");
                    break;
            }
        }
        app = std::make_unique<ml::App>(machine->platform());
        app->exitHandler = [](int) {};
        ok = app->setup({}, ml::SetupOptions{false, false, false}).ok();
        auto profile = ml::call_and_wait(*app, "create_profile",
                                         ml::Json{{"name", "Game mode"},
                                                  {"displayId", "\\\\.\\DISPLAY1"},
                                                  {"width", 1920U},
                                                  {"height", 1080U},
                                                  {"refresh", 60U}});
        ok = ok && profile.ok();
        if (!ok) return;
        const std::string profileId = profile.value()["profiles"].back()["id"];
        for (int i = 0; i < kBindings; ++i) {
            auto added = ml::call_and_wait(*app, "add_binding",
                                           ml::Json{{"name", ""},
                                                    {"exePath", nullptr},
                                                    {"exeName", "Spiel" + std::to_string(i) + ".exe"},
                                                    {"source", "manual"},
                                                    {"steamAppId", nullptr},
                                                    {"profileId", profileId}});
            ok = ok && added.ok();
        }
    }
    ~WatchedMachine() {
        app.reset();
        machine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    WatchedMachine(const WatchedMachine&) = delete;
    WatchedMachine& operator=(const WatchedMachine&) = delete;

    ml::sim::FakeClock clock;
    std::unique_ptr<ml::sim::SimMachine> machine;
    std::unique_ptr<ml::App> app;
    bool ok = false;

private:
    std::filesystem::path dir_;
};

void BM_WatcherTickNoGame(benchmark::State& state) {
    WatchedMachine w;
    if (!w.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(ml::watcher_tick(*w.app));
    state.counters["processes"] = kProcesses;
    state.counters["bindings"] = kBindings;
}
BENCHMARK(BM_WatcherTickNoGame)->Unit(benchmark::kMicrosecond);

void BM_WatcherTickGameRunning(benchmark::State& state) {
    WatchedMachine w;
    if (!w.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    w.machine->start_process("SPIEL49.EXE");  // the last binding: every name is compared
    (void)ml::watcher_tick(*w.app);           // switches once; later ticks find it in place
    for (auto _ : state) benchmark::DoNotOptimize(ml::watcher_tick(*w.app));
    state.counters["processes"] = kProcesses + 1;
    state.counters["bindings"] = kBindings;
}
BENCHMARK(BM_WatcherTickGameRunning)->Unit(benchmark::kMicrosecond);

}  // namespace
