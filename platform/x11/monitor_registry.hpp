// The monitors' part of the registry that the Linux display backends give the core: a
// monitor's "Device Parameters" key with its EDID value (what the display server
// reports) and its EDID_OVERRIDE subkey, whose values the display state file keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/x11/display_state.hpp"

namespace ml::platform::x11 {

// What the keys read and change. The backend owns all of it and outlives the keys;
// every call below is made with `mu` held.
struct MonitorStore {
    std::mutex* mu = nullptr;
    DisplayStateData* state = nullptr;
    Files* files = nullptr;
    const std::string* statePath = nullptr;
    // The monitor whose key is at `path` (letter case ignored): a connected one, or one
    // with an override kept.
    std::function<std::optional<std::string>(const std::string& path)> monitorAt;
    // The EDID the display server has for a connected monitor.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::string& monitor)> monitorEdid;
};

std::unique_ptr<Registry> make_monitor_registry(MonitorStore store);

// The registry over a backend's own members of those names: its lock `mu`, `state`,
// `files` and `statePath`, and its `monitor_at` and `monitor_edid` look-ups.
template <class Backend>
std::unique_ptr<Registry> make_monitor_registry_of(Backend& backend) {
    MonitorStore store;
    store.mu = &backend.mu;
    store.state = &backend.state;
    store.files = backend.files;
    store.statePath = &backend.statePath;
    store.monitorAt = [&backend](const std::string& path) { return backend.monitor_at(path); };
    store.monitorEdid = [&backend](const std::string& monitor) { return backend.monitor_edid(monitor); };
    return make_monitor_registry(std::move(store));
}

// The path of a monitor's key under the local machine's hive, from its device id
// ("MONITOR\ABC1234\..."); empty for an id without a backslash.
std::string monitor_key_path_of(const std::string& deviceId);

// An override's EDID image: its values "0", "1", ... joined in order.
std::vector<std::uint8_t> override_image(const std::map<std::string, RegValue>& values);

// The adapter restart's answer once the overrides' modes are offered: every one, or
// every one but the timings `refused` names (one line each).
CapturedRun offered_run(const std::vector<std::string>& refused);

// A value copied into the caller's buffer, or the size the buffer needs.
RegQueryAnswer answer_value(const RegValue& value, std::vector<std::uint8_t>& buffer);

}  // namespace ml::platform::x11
