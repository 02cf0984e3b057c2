// A running application on a simulated machine for tests: its own temporary
// configuration folder, a fake clock, and the ordered set-up already done.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "app/lib.hpp"
#include "base/lang.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/sim/test_controls.hpp"
#include "tests/support/scoped.hpp"

namespace ml::testing {

struct SimAppOptions {
    std::optional<std::string> description;  // machine description; nothing = the demo machine
    std::optional<std::string> configText;   // config.json written before set-up
    bool runSetup = true;
    SetupOptions setup{true, true, false};  // watcher off unless a test wants it
    std::vector<std::string> args;
    bool hostProcesses = false;  // the demo machine's snapshot lists only its own processes
};

class SimApp {
public:
    explicit SimApp(SimAppOptions options = {}) {
        reset_language_for_tests();
        sim::MachineOptions mo;
        mo.roamingFolder = dir.str();
        mo.persistState = false;
        mo.clock = &clock;
        if (options.description) {
            auto m = sim::controlled(sim::machine_from_description(*options.description, "test machine", mo));
            if (!m) ADD_FAILURE() << m.error();
            machine = std::move(m.value());
        } else {
            machine = sim::controlled(sim::demo_machine(mo));
            machine->set_host_processes(options.hostProcesses);
        }
        machine->set_exit_hook([this](int status) { exits.push_back(status); });
        if (options.configText) write_text(config_path(), *options.configText);
        app = std::make_unique<App>(machine->platform());
        app->exitHandler = [this](int status) { exits.push_back(status); };
        if (options.runSetup) {
            auto status = app->setup(options.args, options.setup);
            if (!status) ADD_FAILURE() << "set-up failed: " << status.error();
        }
    }
    ~SimApp() {
        app.reset();
        reset_language_for_tests();
    }
    SimApp(const SimApp&) = delete;
    SimApp& operator=(const SimApp&) = delete;

    [[nodiscard]] std::filesystem::path folder() const { return dir.path() / kAppFolder; }
    [[nodiscard]] std::filesystem::path config_path() const { return folder() / "config.json"; }
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        return call_and_wait(*app, name, args);
    }
    // The call answered as text (what the browser shell asks for), the main queue
    // driven meanwhile.
    Result<JsonText> call_text(const std::string& name, const Json& args = Json::object()) {
        auto answer = std::make_shared<Guarded<std::optional<Result<JsonText>>>>();
        MainQueue& mainQueue = app->executors.main;
        app->call_text(name, args, [answer, &mainQueue](Result<JsonText> r) {
            answer->set(std::move(r));
            mainQueue.post([] {});  // wakes the loop below
        });
        for (;;) {
            if (auto got = answer->copy()) return std::move(*got);
            mainQueue.run_one(std::chrono::milliseconds(50));
        }
    }
    // The configuration as it is on disk.
    [[nodiscard]] Json config_on_disk() const { return Json::parse(read_text(config_path())); }

    static constexpr const char* kAppFolder = "dev.modeloom.app";

    TempDir dir;
    sim::FakeClock clock;
    std::unique_ptr<sim::ControlledMachine> machine;
    std::unique_ptr<App> app;
    std::vector<int> exits;
};

// Records every event the application emits.
class EventLog {
public:
    explicit EventLog(App& app) : app_(app) {
        id_ = app.events.subscribe([this](const std::string& name, const Json& payload) {
            const std::lock_guard lock(m_);
            events_.emplace_back(name, payload);
        });
    }
    ~EventLog() { app_.events.unsubscribe(id_); }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    [[nodiscard]] std::vector<Json> named(const std::string& name) const {
        const std::lock_guard lock(m_);
        std::vector<Json> out;
        for (const auto& [n, p] : events_) {
            if (n == name) out.push_back(p);
        }
        return out;
    }
    [[nodiscard]] std::size_t size() const {
        const std::lock_guard lock(m_);
        return events_.size();
    }

private:
    App& app_;
    std::uint64_t id_ = 0;
    mutable std::mutex m_;
    std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace ml::testing
