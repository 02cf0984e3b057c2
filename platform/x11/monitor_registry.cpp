/*
 * Presents monitors as registry keys: a path is resolved to a monitor id, the key for that id
 * answers the EDID the display server reports now, and its override subkey reads and writes values
 * in the shared display state. The key objects cache no values, only the id and a reference to the
 * store, so each access to shared data looks it up again under the store's mutex. A change to the
 * state is written to the file before the call returns. The registry object owns the store its
 * keys refer to, so it must outlive them.
 */
#include "platform/x11/monitor_registry.hpp"

#include <algorithm>
#include <utility>

#include "base/lang.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace ml::platform::x11 {

namespace {

constexpr const char* kOverrideKey = "EDID_OVERRIDE";
constexpr const char* kEdidValue = "EDID";
constexpr const char* kMonitorKeyPrefix = "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\";
constexpr const char* kMonitorKeySuffix = "\\Device Parameters";
constexpr std::uint32_t kErrorWriteFault = 29;
constexpr std::uint32_t kErrorKeyDeleted = 1018;

// Writes the display state (with the store's lock held): success, or a write fault
// with the reason in the log.
std::uint32_t save_state(const MonitorStore& m) {
    if (auto saved = save_display_state(*m.files, *m.statePath, *m.state); !saved) {
        log::warning("Modeloom: " + saved.error());
        return kErrorWriteFault;
    }
    return kErrorSuccess;
}

// EDID_OVERRIDE under a monitor's key: its values kept in the display state.
class OverrideKey final : public RegKey {
public:
    OverrideKey(const MonitorStore& store, std::string monitor) : m_(store), monitor_(std::move(monitor)) {}

    RegQueryAnswer query_value(const std::string& name, std::vector<std::uint8_t>& buffer) override {
        const std::lock_guard lock(*m_.mu);
        auto* values = find();
        // The override may have been deleted through the monitor's key while this object was still
        // open; the answer then is "deleted", and the entry is not created again.
        if (values == nullptr) return RegQueryAnswer{kErrorKeyDeleted, 0, 0};
        for (const auto& [n, v] : *values) {
            if (text::ascii_iequals(n, name)) return answer_value(v, buffer);
        }
        return RegQueryAnswer{kErrorFileNotFound, 0, 0};
    }

    std::uint32_t set_value(const std::string& name, std::uint32_t type,
                            const std::vector<std::uint8_t>& data) override {
        const std::lock_guard lock(*m_.mu);
        auto* values = find();
        if (values == nullptr) return kErrorKeyDeleted;
        // The map compares names exactly while the registry ignores letter case, so a value
        // already there under another spelling is overwritten under its stored name instead of
        // gaining a twin.
        std::string key = name;
        for (const auto& [n, v] : *values) {
            if (text::ascii_iequals(n, name)) key = n;
        }
        (*values)[key] = RegValue{type, data};
        return save_state(m_);
    }

    std::uint32_t delete_value(const std::string& name) override {
        const std::lock_guard lock(*m_.mu);
        auto* values = find();
        if (values == nullptr) return kErrorKeyDeleted;
        for (auto it = values->begin(); it != values->end(); ++it) {
            if (text::ascii_iequals(it->first, name)) {
                values->erase(it);
                // Returning at once matters: the iterator is no longer valid after the erase.
                return save_state(m_);
            }
        }
        return kErrorFileNotFound;
    }

    // An override key is a leaf: subkeys can be neither created, opened nor deleted below it.
    std::unique_ptr<RegKey> create_subkey(const std::string& /*name*/, std::uint32_t& status) override {
        status = kErrorAccessDenied;
        return nullptr;
    }
    std::unique_ptr<RegKey> open_subkey(const std::string& /*name*/, std::uint32_t /*access*/,
                                        std::uint32_t& status) override {
        status = kErrorFileNotFound;
        return nullptr;
    }
    std::uint32_t delete_subkey_tree(const std::string& /*name*/) override { return kErrorFileNotFound; }

    std::vector<std::string> value_names() override {
        const std::lock_guard lock(*m_.mu);
        std::vector<std::string> names;
        // There is no status to report here, so a deleted key looks like one without values.
        if (auto* values = find()) {
            for (const auto& [n, v] : *values) names.push_back(n);
        }
        return names;
    }

private:
    // Called anew by each method with the lock held. A pointer kept between calls would dangle
    // once delete_subkey_tree erases the monitor's entry.
    std::map<std::string, RegValue>* find() {
        const auto it = m_.state->overrides.find(monitor_);
        return it == m_.state->overrides.end() ? nullptr : &it->second;
    }

    const MonitorStore& m_;
    std::string monitor_;
};

// A monitor's Device Parameters: EDID from the display server, EDID_OVERRIDE from the state.
class MonitorKey final : public RegKey {
public:
    MonitorKey(const MonitorStore& store, std::string monitor) : m_(store), monitor_(std::move(monitor)) {}

    RegQueryAnswer query_value(const std::string& name, std::vector<std::uint8_t>& buffer) override {
        const std::lock_guard lock(*m_.mu);
        if (!text::ascii_iequals(name, kEdidValue)) return RegQueryAnswer{kErrorFileNotFound, 0, 0};
        // A monitor that is unplugged but has an override kept can still have its key opened; its
        // EDID is then simply not found.
        const auto edid = m_.monitorEdid(monitor_);
        if (!edid) return RegQueryAnswer{kErrorFileNotFound, 0, 0};
        return answer_value(RegValue{kRegBinary, *edid}, buffer);
    }

    std::uint32_t set_value(const std::string& /*name*/, std::uint32_t /*type*/,
                            const std::vector<std::uint8_t>& /*data*/) override {
        return kErrorAccessDenied;  // the monitor's own values are the display server's
    }

    // EDID exists but may not be removed, while any other name is not there at all. No shared
    // state is touched, so no lock is taken.
    std::uint32_t delete_value(const std::string& name) override {
        return text::ascii_iequals(name, kEdidValue) ? kErrorAccessDenied : kErrorFileNotFound;
    }

    std::unique_ptr<RegKey> create_subkey(const std::string& name, std::uint32_t& status) override {
        if (!text::ascii_iequals(name, kOverrideKey)) {
            status = kErrorAccessDenied;
            return nullptr;
        }
        const std::lock_guard lock(*m_.mu);
        // Creating a key that exists just opens it, without writing the file.
        if (!m_.state->overrides.contains(monitor_)) {
            // The bare subscript inserts an empty value map, which is what makes the key exist. If
            // the file cannot be written the entry is taken out again, so a failed creation leaves
            // no key behind.
            m_.state->overrides[monitor_];
            if (status = save_state(m_); status != kErrorSuccess) {
                m_.state->overrides.erase(monitor_);
                return nullptr;
            }
        }
        status = kErrorSuccess;
        return std::make_unique<OverrideKey>(m_, monitor_);
    }

    std::unique_ptr<RegKey> open_subkey(const std::string& name, std::uint32_t /*access*/,
                                        std::uint32_t& status) override {
        const std::lock_guard lock(*m_.mu);
        // The entry's presence decides, not its contents: an override without values still opens.
        if (!text::ascii_iequals(name, kOverrideKey) || !m_.state->overrides.contains(monitor_)) {
            status = kErrorFileNotFound;
            return nullptr;
        }
        status = kErrorSuccess;
        return std::make_unique<OverrideKey>(m_, monitor_);
    }

    std::uint32_t delete_subkey_tree(const std::string& name) override {
        const std::lock_guard lock(*m_.mu);
        if (!text::ascii_iequals(name, kOverrideKey)) return kErrorFileNotFound;
        const auto it = m_.state->overrides.find(monitor_);
        if (it == m_.state->overrides.end()) return kErrorFileNotFound;
        // The values are moved out before the erase destroys them, so that a failed save can put
        // the whole override back and the key stays as it was.
        auto kept = std::move(it->second);
        m_.state->overrides.erase(it);
        const std::uint32_t saved = save_state(m_);
        if (saved != kErrorSuccess) m_.state->overrides[monitor_] = std::move(kept);
        return saved;
    }

    std::vector<std::string> value_names() override {
        const std::lock_guard lock(*m_.mu);
        if (m_.monitorEdid(monitor_)) return {kEdidValue};
        return {};
    }

private:
    const MonitorStore& m_;
    std::string monitor_;
};

// Opens monitor keys under the local machine's hive. The X backend's look-up compares whole key
// paths, so the override subkey is reached through the opened monitor key and not by a longer path
// here.
class MonitorRegistry final : public Registry {
public:
    explicit MonitorRegistry(MonitorStore store) : m_(std::move(store)) {}

    std::unique_ptr<RegKey> open_key(Hive hive, const std::string& path, std::uint32_t /*access*/, bool /*wow64_32*/,
                                     std::uint32_t& status) override {
        // Set before the checks so that both early returns carry it.
        status = kErrorFileNotFound;
        if (hive != Hive::LocalMachine) return nullptr;
        std::optional<std::string> monitor;
        {
            // The lock covers the look-up alone. The mutex is not recursive, and the key made
            // below takes it by itself in its own methods.
            const std::lock_guard lock(*m_.mu);
            monitor = m_.monitorAt(path);
        }
        if (!monitor) return nullptr;
        status = kErrorSuccess;
        return std::make_unique<MonitorKey>(m_, *monitor);
    }

    std::string error_text(std::uint32_t code) override {
        switch (code) {
            case kErrorFileNotFound:
                return tr("no such key or value", "нет такого ключа или значения");
            case kErrorAccessDenied:
                return tr("access denied", "доступ запрещён");
            case kErrorWriteFault:
                return tr("the display state file could not be written", "не удалось записать файл состояния дисплеев");
            case kErrorKeyDeleted:
                return tr("the key was deleted", "ключ удалён");
            default:
                return {};
        }
    }

private:
    // The keys hold references to this copy, not to the one the caller passed in.
    MonitorStore m_;
};

}  // namespace

std::unique_ptr<Registry> make_monitor_registry(MonitorStore store) {
    return std::make_unique<MonitorRegistry>(std::move(store));
}

// The part before the first backslash is replaced: "MONITOR\ABC1234\port-DP-1" becomes
// "SYSTEM\CurrentControlSet\Enum\DISPLAY\ABC1234\port-DP-1\Device Parameters". The look-ups
// compare against this text, so a change here changes which paths resolve.
std::string monitor_key_path_of(const std::string& deviceId) {
    const std::size_t first = deviceId.find('\\');
    if (first == std::string::npos) return {};
    return std::string(kMonitorKeyPrefix) + deviceId.substr(first + 1) + kMonitorKeySuffix;
}

std::vector<std::uint8_t> override_image(const std::map<std::string, RegValue>& values) {
    std::vector<std::uint8_t> image;
    // Counts up by name instead of walking the map, whose text order puts "10" before "2". The
    // first gap ends the image: with "0", "1" and "3" present, two values are joined.
    for (std::size_t i = 0;; ++i) {
        const auto it = values.find(std::to_string(i));
        if (it == values.end()) break;
        image.insert(image.end(), it->second.data.begin(), it->second.data.end());
    }
    return image;
}

RegQueryAnswer answer_value(const RegValue& value, std::vector<std::uint8_t>& buffer) {
    const auto size = static_cast<std::uint32_t>(value.data.size());
    // A buffer that is too small is left untouched. A 256-byte EDID asked for with an empty buffer
    // answers kErrorMoreData and 256, so the caller can resize and ask again; in a larger buffer
    // the bytes past the reported size keep their old contents.
    if (buffer.size() < value.data.size()) return RegQueryAnswer{kErrorMoreData, value.type, size};
    std::copy(value.data.begin(), value.data.end(), buffer.begin());
    return RegQueryAnswer{kErrorSuccess, value.type, size};
}

CapturedRun offered_run(const std::vector<std::string>& refused) {
    if (refused.empty()) return CapturedRun{0, "the modes of every override are offered", ""};
    // Refused timings still count as success with code 0, because the remaining modes were
    // offered; the text carries the exceptions.
    std::string text = "the modes of the overrides are offered, except:";
    for (const std::string& line : refused) text += "\n" + line;
    return CapturedRun{0, text, ""};
}

}  // namespace ml::platform::x11
