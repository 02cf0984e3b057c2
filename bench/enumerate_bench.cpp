// Enumerating the displays of a machine with 4 displays × 400 modes.
#include <benchmark/benchmark.h>

#include "display/displays.hpp"
#include "platform/display_settings.hpp"
#include "platform/sim/sim_machine.hpp"

namespace {

// Builds the JSON text that machine_from_description reads: one adapter with four outputs, each
// holding its own copy of the mode list. Only the first output is marked primary.
std::string four_displays() {
    ml::Json adapter = ml::Json::object();
    adapter["deviceString"] = "Bench Graphics";
    adapter["deviceId"] = "PCI\\VEN_10DE&DEV_2786";
    ml::Json outputs = ml::Json::array();
    for (int d = 1; d <= 4; ++d) {
        ml::Json modes = ml::Json::array();
        // 100 sizes × 2 rates × 2 depths = 400 modes, listed in driver order (ascending).
        for (int i = 0; i < 100; ++i) {
            // Both sides grow with i, from 640x480 at i = 0 to 3808x2064 at i = 99, so no size
            // repeats.
            const int w = 640 + 32 * i;
            const int h = 480 + 16 * i;
            for (const int rate : {60, 144}) {
                for (const int bpp : {16, 32}) {
                    modes.push_back(std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(rate) + "/" +
                                    std::to_string(bpp));
                }
            }
        }
        ml::Json output = ml::Json::object();
        output["deviceName"] = "\\\\.\\DISPLAY" + std::to_string(d);
        output["stateFlags"] = d == 1 ? ml::Json::array({"attached", "primary"}) : ml::Json::array({"attached"});
        // The monitor numbers run against the device numbers: DISPLAY1 carries Bench Monitor 4 and
        // DISPLAY4 carries Bench Monitor 1.
        output["monitor"] =
            ml::Json{{"deviceString", "Bench Monitor " + std::to_string(5 - d)},
                     {"deviceId", "MONITOR\\BEN000" + std::to_string(d) + "\\{x}\\000" + std::to_string(d)}};
        output["current"] = "1920x1080@60/32";
        // The loops above never yield the current mode, since width 1920 comes at i = 40 with
        // height 1120. Adding it makes the list 401 entries long, the last one out of ascending
        // order.
        modes.push_back("1920x1080@60/32");
        output["modes"] = modes;
        outputs.push_back(output);
    }
    adapter["outputs"] = outputs;
    ml::Json description = ml::Json::object();
    description["adapters"] = ml::Json::array({adapter});
    description["steam"] = ml::Json{{"linuxRoots", false}};
    return description.dump();
}

void BM_EnumerateDisplays(benchmark::State& state) {
    ml::sim::MachineOptions options;
    options.persistState = false;
    options.roamingFolder = "/tmp";
    auto machine = ml::sim::machine_from_description(four_displays(), "bench", options);
    if (!machine) {
        state.SkipWithError(machine.error().c_str());
        return;
    }
    ml::platform::DisplaySettings& display = *machine.value()->platform().display;
    std::size_t modes = 0;
    for (auto _ : state) {
        auto list = ml::enumerate_displays(display);
        // Reset in each iteration, so the counter gives the modes of one enumeration and not a sum
        // that grows with the iteration count.
        modes = 0;
        for (const auto& d : list) modes += d.modes.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["modes"] = static_cast<double>(modes);
}
BENCHMARK(BM_EnumerateDisplays)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
