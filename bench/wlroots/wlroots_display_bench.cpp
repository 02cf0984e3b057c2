// The wlroots backend on a private headless sway, each beside its baseline in the
// same run: reading the outputs (a fresh connection that reads every head, and a
// look through the open one) against `wlr-randr` as a process, and switching a mode
// through the seam against `swaymsg output … mode --custom`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "platform/posix/posix_files.hpp"
#include "platform/wlroots/wlr_backend.hpp"
#include "tests/support/scoped.hpp"
#include "tests/wlroots/sway_server.hpp"

namespace {

namespace pf = ml::platform;
using ml::testing::wlroots::SwayServer;

struct Bench {
    ml::testing::TempDir dir;
    std::unique_ptr<SwayServer> server;
    std::unique_ptr<pf::Files> files = pf::posix::make_files();
    std::unique_ptr<pf::wlroots::WlrBackend> backend;
    std::string failure;
    std::string output;

    Bench() {
        if (auto why = SwayServer::missing()) {
            failure = *why;
            return;
        }
        std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        server = std::make_unique<SwayServer>(dir.path() / "sway", 2);
        if (!server->ok()) {
            failure = "sway did not start: " + server->log();
            return;
        }
        backend = open();
        if (backend) output = server->outputs().front().name;
    }

    std::unique_ptr<pf::wlroots::WlrBackend> open() {
        pf::wlroots::BackendOptions options;
        options.displayName = server->wayland_display();
        options.stateFolder = (dir.path() / "state").string();
        options.files = files.get();
        auto opened = pf::wlroots::WlrBackend::open(options);
        if (!opened) {
            failure = opened.error();
            return nullptr;
        }
        return std::move(opened.value());
    }
};

Bench& bench() {
    static Bench b;  // one compositor for every benchmark, ended with the process
    return b;
}

// A fresh connection: connect, bind the output manager, read every head and mode.
void BM_WlrootsOpenAndReadOutputs(benchmark::State& state) {
    Bench& b = bench();
    if (!b.backend) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    for (auto _ : state) {
        auto backend = b.open();
        if (!backend) {
            state.SkipWithError(b.failure.c_str());
            break;
        }
        benchmark::DoNotOptimize(backend.get());
    }
}
BENCHMARK(BM_WlrootsOpenAndReadOutputs)->Unit(benchmark::kMillisecond);

// The open connection: the outputs, their monitors and current modes, as the
// display list reads them (the first look asks the compositor again).
void BM_WlrootsEnumerateOutputs(benchmark::State& state) {
    Bench& b = bench();
    if (!b.backend) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    std::size_t outputs = 0;
    for (auto _ : state) {
        outputs = 0;
        auto& display = b.backend->display();
        for (std::uint32_t i = 0;; ++i) {
            const auto d = display.enum_display_devices("", i);
            if (!d) break;
            ++outputs;
            benchmark::DoNotOptimize(display.enum_display_devices(d->deviceName, 0));
            benchmark::DoNotOptimize(display.enum_display_settings(d->deviceName, pf::kEnumCurrentSettings));
        }
    }
    state.counters["outputs"] = static_cast<double>(outputs);
}
BENCHMARK(BM_WlrootsEnumerateOutputs)->Unit(benchmark::kMillisecond);

void BM_BaselineWlrRandr(benchmark::State& state) {
    Bench& b = bench();
    if (!b.backend) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    const std::string command =
        "WAYLAND_DISPLAY='" + b.server->wayland_display() + "' /usr/bin/wlr-randr >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("wlr-randr failed");
            break;
        }
    }
}
BENCHMARK(BM_BaselineWlrRandr)->Unit(benchmark::kMillisecond);

// One switch per iteration, between 1024×768 and 1280×720 at 60 Hz (custom modes:
// headless outputs list none).
void BM_WlrootsSwitchMode(benchmark::State& state) {
    Bench& b = bench();
    if (!b.backend) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    bool small = true;
    for (auto _ : state) {
        pf::DevModeRequest request{pf::kDmPelsWidth | pf::kDmPelsHeight | pf::kDmDisplayFrequency,
                                   small ? 1024u : 1280u, small ? 768u : 720u, 60, 0};
        if (b.backend->display().change_display_settings_ex(b.output, request, 0) != pf::kDispChangeSuccessful) {
            state.SkipWithError("the switch failed");
            break;
        }
        small = !small;
    }
}
BENCHMARK(BM_WlrootsSwitchMode)->Unit(benchmark::kMillisecond);

void BM_BaselineSwaymsgSwitch(benchmark::State& state) {
    Bench& b = bench();
    if (!b.backend) {
        state.SkipWithError(b.failure.c_str());
        return;
    }
    bool small = true;
    for (auto _ : state) {
        const auto [status, said] = b.server->swaymsg("-- output " + b.output + " mode --custom " +
                                                      (small ? "1024x768@60Hz" : "1280x720@60Hz"));
        if (status != 0) {
            state.SkipWithError("swaymsg failed");
            break;
        }
        small = !small;
    }
}
BENCHMARK(BM_BaselineSwaymsgSwitch)->Unit(benchmark::kMillisecond);

}  // namespace
