// One tick of the process watcher on the simulated machine with 400 running
// processes and 50 bindings: the steady case where no bound game runs, and the
// case where the bound game already runs and its profile is in place.
#include <benchmark/benchmark.h>

#include <string>

#include "app/lib.hpp"
#include "bench/bench_app.hpp"
#include "games/watcher.hpp"

namespace {

constexpr int kProcesses = 400;
constexpr int kBindings = 50;

// The demo machine with kProcesses running processes and kBindings bindings to one profile.
class WatchedMachine : public ml::bench::BenchApp {
public:
    WatchedMachine() : BenchApp(false) {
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
        start();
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
};

void BM_WatcherTickNoGame(benchmark::State& state) {
    WatchedMachine w;
    if (!w.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(ml::watcher_tick(w.app->games()));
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
    (void)ml::watcher_tick(w.app->games());   // switches once; later ticks find it in place
    for (auto _ : state) benchmark::DoNotOptimize(ml::watcher_tick(w.app->games()));
    state.counters["processes"] = kProcesses + 1;
    state.counters["bindings"] = kBindings;
}
BENCHMARK(BM_WatcherTickGameRunning)->Unit(benchmark::kMicrosecond);

}  // namespace
