// apply_mode followed by confirm_display_change on the simulated demo machine,
// through the dispatcher as the pages call them. Reports the median and the
// 99th percentile of each call in microseconds (counters), measured per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "bench/bench_app.hpp"

namespace {

using namespace std::chrono_literals;

using ml::bench::BenchApp;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(index, v.size() - 1)];
}

double micros(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_ApplyModeThenConfirm(benchmark::State& state) {
    BenchApp b;
    if (!b.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const ml::Json modes[2] = {
        ml::Json{{"displayId", "\\\\.\\DISPLAY1"}, {"width", 1920U}, {"height", 1080U}, {"refresh", 120U}},
        ml::Json{{"displayId", "\\\\.\\DISPLAY1"}, {"width", 2560U}, {"height", 1440U}, {"refresh", 144U}},
    };
    std::vector<double> applyUs;
    std::vector<double> confirmUs;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto applied = ml::call_and_wait(*b.app, "apply_mode", modes[n++ % 2]);
        const auto t1 = std::chrono::steady_clock::now();
        if (!applied) {
            state.SkipWithError(("apply_mode failed: " + applied.error()).c_str());
            return;
        }
        if (!(*applied)["pendingId"].is_number()) {
            state.SkipWithError("apply_mode did not switch");
            return;
        }
        auto confirmed =
            ml::call_and_wait(*b.app, "confirm_display_change", ml::Json{{"pendingId", (*applied)["pendingId"]}});
        const auto t2 = std::chrono::steady_clock::now();
        if (!confirmed) {
            state.SkipWithError("confirm_display_change failed");
            return;
        }
        applyUs.push_back(micros(t1 - t0));
        confirmUs.push_back(micros(t2 - t1));

        // Let the change's timer wake and end (outside the measured calls).
        state.PauseTiming();
        b.clock.wait_for_sleepers(1);
        b.clock.advance(10s);
        state.ResumeTiming();
    }
    state.counters["apply_p50_us"] = percentile(applyUs, 0.50);
    state.counters["apply_p99_us"] = percentile(applyUs, 0.99);
    state.counters["confirm_p50_us"] = percentile(confirmUs, 0.50);
    state.counters["confirm_p99_us"] = percentile(confirmUs, 0.99);
}

// Each run makes its own application; a few hundred changes per run keeps the
// number of (finished) timer threads it holds small.
BENCHMARK(BM_ApplyModeThenConfirm)->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(5);

}  // namespace
