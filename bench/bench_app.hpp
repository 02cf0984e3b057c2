// The application on the simulated demo machine for benchmarks: a temporary
// roaming folder, a fake clock, set-up without tray and hotkeys. The machine can be
// adjusted between construction and start().
#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/lib.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/sim/test_controls.hpp"

namespace ml::bench {

class BenchApp {
public:
    explicit BenchApp(bool startNow = true) {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("modeloom-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        sim::MachineOptions mo;
        mo.roamingFolder = dir_.string();
        mo.persistState = false;
        mo.clock = &clock;
        machine = sim::controlled(sim::demo_machine(mo));
        if (startNow) start();
    }
    ~BenchApp() {
        app.reset();
        machine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    BenchApp(const BenchApp&) = delete;
    BenchApp& operator=(const BenchApp&) = delete;

    void start() {
        app = std::make_unique<App>(machine->platform());
        app->exitHandler = [](int) {};
        ok = app->setup({}, SetupOptions{false, false, false}).ok();
    }

    sim::FakeClock clock;
    std::unique_ptr<sim::ControlledMachine> machine;
    std::unique_ptr<App> app;
    bool ok = false;

private:
    std::filesystem::path dir_;
};

}  // namespace ml::bench
