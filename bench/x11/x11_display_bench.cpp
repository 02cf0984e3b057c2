// The X backend on a private Xorg with the dummy driver, each beside its baseline
// in the same run: enumerating the displays against `xrandr --current` (no probe)
// and `xrandr --query` (with probe) as processes, and switching a mode through the
// seam against `xrandr --output ... --mode ...`.
#include <benchmark/benchmark.h>

#include <memory>

#include "display/displays.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/x11/x11_backend.hpp"
#include "tests/support/scoped.hpp"
#include "tests/x11/xorg_server.hpp"

namespace {

namespace pf = ml::platform;
using ml::testing::x11::XorgServer;

// Members are destroyed in reverse order, so the backend goes before the Files object it was given
// as a raw pointer, and both go before the server and the temporary folder. Keep that order when
// adding a member that depends on another.
struct Bench {
    ml::testing::TempDir dir;
    std::unique_ptr<XorgServer> server;
    std::unique_ptr<pf::Files> files = pf::posix::make_files();
    std::unique_ptr<pf::x11::X11Backend> backend;
    std::string failure;

    // Setup stops at the first step that fails and leaves the reason in `failure`, with `backend`
    // still null. If only the open fails, the server stays up, so the benchmarks that need nothing
    // but xrandr can still run.
    Bench() {
        if (auto why = XorgServer::missing()) {
            failure = *why;
            return;
        }
        server = std::make_unique<XorgServer>(dir.path() / "xorg");
        if (!server->ok()) {
            failure = "Xorg did not start: " + server->log();
            return;
        }
        // Two active outputs, as on a desk with two monitors.
        (void)ml::testing::x11::xrandr(server->display(), "--addmode DUMMY1 1280x720_60.00");
        (void)ml::testing::x11::xrandr(server->display(), "--output DUMMY1 --mode 1280x720_60.00 --right-of DUMMY0");
        pf::x11::BackendOptions options;
        options.displayName = server->display();
        options.stateFolder = (dir.path() / "state").string();
        options.files = files.get();
        auto opened = pf::x11::X11Backend::open(options);
        if (!opened) {
            failure = opened.error();
            return;
        }
        backend = std::move(opened.value());
    }
};

// The server is built on the first call, which each benchmark makes before its timing loop, so
// starting Xorg is not part of a measured time.
Bench& bench() {
    static Bench b;  // one server for every benchmark, ended with the process
    return b;
}

void BM_X11EnumerateDisplays(benchmark::State& state) {
    Bench& b = bench();
    if (!b.backend) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    std::size_t modes = 0;
    for (auto _ : state) {
        const auto list = ml::enumerate_displays(b.backend->display());
        // Reset in each pass, so the counter reports the modes of one enumeration and not a sum
        // that grows with the iteration count.
        modes = 0;
        for (const auto& d : list) modes += d.modes.size();
        benchmark::DoNotOptimize(modes);
    }
    state.counters["modes"] = static_cast<double>(modes);
}
BENCHMARK(BM_X11EnumerateDisplays)->Unit(benchmark::kMillisecond);

void BM_BaselineXrandrCurrent(benchmark::State& state) {
    Bench& b = bench();
    // The xrandr baselines ask for a running server only. They do not need the backend and are not
    // skipped when opening it failed.
    if (!b.server || !b.server->ok()) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    for (auto _ : state) {
        const auto run = ml::testing::x11::xrandr(b.server->display(), "--current");
        if (run.status != 0) state.SkipWithError("xrandr failed");
    }
}
BENCHMARK(BM_BaselineXrandrCurrent)->Unit(benchmark::kMillisecond);

void BM_BaselineXrandrQuery(benchmark::State& state) {
    Bench& b = bench();
    if (!b.server || !b.server->ok()) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    for (auto _ : state) {
        const auto run = ml::testing::x11::xrandr(b.server->display(), "--query");
        if (run.status != 0) state.SkipWithError("xrandr failed");
    }
}
BENCHMARK(BM_BaselineXrandrQuery)->Unit(benchmark::kMillisecond);

// One switch per iteration, between 1280×720 and 1920×1080 at 60 Hz (the screen
// shrinks and grows with it).
void BM_X11SwitchMode(benchmark::State& state) {
    Bench& b = bench();
    if (!b.backend) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    bool small = true;
    for (auto _ : state) {
        // The first value marks width, height and frequency as the fields that count. The first
        // pass asks for 1280×720 at 60 Hz, the second for 1920×1080, and so on in turn.
        pf::DevModeRequest request{pf::kDmPelsWidth | pf::kDmPelsHeight | pf::kDmDisplayFrequency,
                                   small ? 1280u : 1920u, small ? 720u : 1080u, 60, 0};
        if (b.backend->display().change_display_settings_ex("DUMMY0", request, 0) != pf::kDispChangeSuccessful) {
            state.SkipWithError("the switch failed");
            break;
        }
        // Flipped only after a successful switch, so the next pass asks for the other mode.
        // Without the flip, later passes would request the mode already set and time no real
        // change.
        small = !small;
    }
}
BENCHMARK(BM_X11SwitchMode)->Unit(benchmark::kMillisecond);

void BM_BaselineXrandrSwitch(benchmark::State& state) {
    Bench& b = bench();
    if (!b.server || !b.server->ok()) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    bool small = true;
    for (auto _ : state) {
        // The modes are named with the same `_60.00` suffix that setup uses for DUMMY1, because
        // xrandr selects a mode by its name. Building the argument string is inside the timed
        // loop.
        const auto run =
            ml::testing::x11::xrandr(b.server->display(), std::string("--output DUMMY0 --mode ") +
                                                              (small ? "1280x720_60.00" : "1920x1080_60.00"));
        if (run.status != 0) {
            state.SkipWithError("xrandr failed");
            break;
        }
        small = !small;
    }
}
BENCHMARK(BM_BaselineXrandrSwitch)->Unit(benchmark::kMillisecond);

}  // namespace
