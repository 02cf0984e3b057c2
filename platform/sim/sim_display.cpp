// The display settings of the simulated machine: EnumDisplayDevicesW,
// EnumDisplaySettingsW and ChangeDisplaySettingsExW as Windows documents them.
#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "platform/sim/machine.hpp"

namespace ml::sim {

namespace pf = platform;

namespace {

// ChangeDisplaySettingsExW flags.
constexpr std::uint32_t CDS_TEST = 0x00000002;
// Checked together with CDS_NORESET: without kCdsUpdateRegistry either flag makes the built-in
// rules answer kDispChangeBadFlags.
constexpr std::uint32_t CDS_GLOBAL = 0x00000008;
constexpr std::uint32_t CDS_NORESET = 0x10000000;
// A bit outside this mask is answered with kDispChangeBadFlags unless a planned answer matches
// first. Passing the mask does not give a flag an effect: FULLSCREEN, for example, is accepted and
// then ignored by the built-in rules.
constexpr std::uint32_t kKnownFlags = 0x00000001 | CDS_TEST | 0x00000004 /*FULLSCREEN*/ | CDS_GLOBAL |
                                      0x00000010 /*SET_PRIMARY*/ | 0x00000020 /*VIDEOPARAMETERS*/ |
                                      0x00000100 /*ENABLE_UNSAFE_MODES*/ | 0x00000200 /*DISABLE_UNSAFE_MODES*/ |
                                      CDS_NORESET | 0x20000000 /*RESET_EX*/ | 0x40000000 /*RESET*/;

// The initialiser is positional, so its order has to follow the fields of pf::DevMode: here
// frequency comes before bitsPerPel.
pf::DevMode dev_mode(const Mode& m) { return pf::DevMode{m.width, m.height, m.frequency, m.bitsPerPel, m.milli}; }

// The optional fields of a planned answer are conditions, and one that is not set matches whatever
// was asked. The device has no such wildcard and is compared in each case, ignoring ASCII case.
bool answer_matches(const DriverAnswer& a, const std::string& device, const pf::DevModeRequest& r,
                    std::uint32_t flags) {
    if (!text::ascii_iequals(a.device, device)) return false;
    // A size condition needs the field flag as well as the number: a request that leaves the width
    // out does not match a plan for 1920, even when the output is 1920 wide at the moment.
    if (a.width && (!(r.fields & pf::kDmPelsWidth) || *a.width != r.pelsWidth)) return false;
    if (a.height && (!(r.fields & pf::kDmPelsHeight) || *a.height != r.pelsHeight)) return false;
    // A request without a frequency counts as 0 here, so a plan with refresh 0 catches the calls
    // that leave the frequency open.
    const std::uint32_t refresh = (r.fields & pf::kDmDisplayFrequency) ? r.displayFrequency : 0;
    if (a.refresh && *a.refresh != refresh) return false;
    // The flags are compared as a whole, not as a mask: a plan for flags 2 does not match a call
    // with flags 3.
    if (a.flags && *a.flags != flags) return false;
    return true;
}

class SimDisplay final : public pf::DisplaySettings {
public:
    explicit SimDisplay(Machine& m) : m_(m) {}

    // Enumerates on two levels: an empty device name walks the outputs by index, and an output's
    // name asks for the monitor attached to it.
    std::optional<pf::DisplayDevice> enum_display_devices(const std::string& device, std::uint32_t index) override {
        const std::lock_guard lock(m_.mu);
        if (device.empty()) {
            // Running past the end gives nullopt, which is how a caller counting up from 0 learns
            // that the list is finished.
            if (index >= m_.outputs.size()) return std::nullopt;
            const OutputDescription& d = m_.outputs[index].desc;
            return pf::DisplayDevice{d.deviceName, d.deviceString, d.deviceId, d.stateFlags};
        }
        for (const OutputState& out : m_.outputs) {
            if (out.desc.deviceName.empty() || !text::ascii_iequals(out.desc.deviceName, device)) continue;
            // An output has at most one monitor, so index 0 is the sole valid one. The name has
            // been found at this point, hence the return instead of a look at the next output.
            if (index != 0 || !out.desc.monitor) return std::nullopt;
            const MonitorDescription& mon = *out.desc.monitor;
            return pf::DisplayDevice{mon.deviceName, mon.deviceString, mon.deviceId, mon.stateFlags};
        }
        return std::nullopt;
    }

    std::optional<pf::DevMode> enum_display_settings(const std::string& device, std::uint32_t modeIndex) override {
        // Machine::find_output and offered_at take no lock themselves, so the lock is taken here
        // and held until the mode has been copied into the result.
        const std::lock_guard lock(m_.mu);
        const OutputState* out = m_.find_output(device);
        if (!out) return std::nullopt;
        if (modeIndex == pf::kEnumCurrentSettings) {
            // The current mode is reported for an attached output with a known mode whose
            // description does not plan a failure. The stored mode below has none of these
            // conditions except that it must exist.
            const bool attached = (out->desc.stateFlags & pf::kDisplayDeviceAttachedToDesktop) != 0;
            if (out->currentFails || !attached || !out->current) return std::nullopt;
            return dev_mode(*out->current);
        }
        if (modeIndex == ENUM_REGISTRY_SETTINGS_INDEX) {
            if (!out->registryMode) return std::nullopt;
            return dev_mode(*out->registryMode);
        }
        // Other values are positions in the list of offered modes: the described modes first, then
        // the ones added from the EDID.
        const auto mode = out->offered_at(modeIndex);
        if (!mode) return std::nullopt;
        return dev_mode(*mode);
    }

    std::int32_t change_display_settings_ex(const std::string& device, const pf::DevModeRequest& mode,
                                            std::uint32_t flags) override {
        // Held across both the change and its record, so the order of changeCalls is the order in
        // which the changes took effect.
        const std::lock_guard lock(m_.mu);
        const std::int32_t answer = m_.change_display_settings(device, mode, flags);
        // Refused calls and CDS_TEST calls are recorded too, with the answer they got.
        m_.changeCalls.push_back(ChangeCall{device, mode, flags, answer});
        return answer;
    }

private:
    Machine& m_;
};

}  // namespace

// Lists the described modes unchanged, then each extra mode that is not in the list yet. The order
// matters: offered_at numbers the modes the same way, and the fallback in reread_monitors takes
// the first one.
std::vector<Mode> OutputState::offered() const {
    std::vector<Mode> all = desc.modes;
    for (const Mode& extra : extraModes) {
        if (std::find(all.begin(), all.end(), extra) == all.end()) all.push_back(extra);
    }
    return all;
}

// Gives the same mode as offered()[index] without building the list, so the two must skip the same
// duplicates. With 3 described modes and the extras A and B, where A equals a described mode,
// index 3 gives B and index 4 gives nullopt.
std::optional<Mode> OutputState::offered_at(std::size_t index) const {
    if (index < desc.modes.size()) return desc.modes[index];
    std::size_t position = desc.modes.size();
    for (auto extra = extraModes.begin(); extra != extraModes.end(); ++extra) {
        // The second search covers just the extras before this one and returns its end, which is
        // extra itself, when none of them is equal.
        const bool listed = std::find(desc.modes.begin(), desc.modes.end(), *extra) != desc.modes.end() ||
                            std::find(extraModes.begin(), extra, *extra) != extra;
        if (listed) continue;
        if (position == index) return *extra;
        ++position;
    }
    return std::nullopt;
}

// An empty name stands for the primary output, so callers that must have a real name check for
// that first. The pointer leads into outputs and stays valid as long as that vector is not
// resized.
OutputState* Machine::find_output(const std::string& device) {
    for (OutputState& out : outputs) {
        if (device.empty()) {
            if ((out.desc.stateFlags & pf::kDisplayDevicePrimaryDevice) != 0) return &out;
        } else if (!out.desc.deviceName.empty() && text::ascii_iequals(out.desc.deviceName, device)) {
            return &out;
        }
    }
    return nullptr;
}

std::int32_t Machine::change_display_settings(const std::string& device, const pf::DevModeRequest& r,
                                              std::uint32_t flags) {
    OutputState* out = find_output(device);

    // Answers planned by the description or a test come first.
    for (PlannedAnswer& planned : answers) {
        // A plan without times does not wear out. One with times 2 answers two matching calls and
        // is then passed over, so a later plan or the rules below get their turn.
        if (planned.answer.times && planned.used >= *planned.answer.times) continue;
        // The output's own name is compared when it was found, so a call for the primary output
        // with an empty name can match a plan that names it. For an unknown device the asked name
        // is used, which lets a plan answer for it too.
        if (!answer_matches(planned.answer, out ? out->desc.deviceName : device, r, flags)) continue;
        ++planned.used;
        if (planned.answer.result == pf::kDispChangeSuccessful && out && (flags & CDS_TEST) == 0) {
            // The driver accepted whatever was asked: take the request as it is.
            Mode m = out->current.value_or(Mode{});
            // The size is not checked against the offered modes, so a plan can put the output in a
            // mode it does not list. Fields not asked for keep their current value.
            if (r.fields & pf::kDmPelsWidth) m.width = r.pelsWidth;
            if (r.fields & pf::kDmPelsHeight) m.height = r.pelsHeight;
            // Both rates are replaced together; otherwise the exact rate of the old mode would
            // stay beside the new whole frequency.
            if (r.fields & pf::kDmDisplayFrequency) {
                m.frequency = r.displayFrequency;
                m.milli = r.displayFrequencyMilli;
            }
            // With CDS_NORESET the current mode stays and the new one is merely stored.
            if ((flags & CDS_NORESET) == 0) out->current = m;
            if (flags & pf::kCdsUpdateRegistry) {
                out->registryMode = m;
                // The state file holds the stored mode but not the current one, so a change
                // without kCdsUpdateRegistry needs no write.
                changed();
            }
        }
        return planned.answer.result;
    }

    if (!out) return pf::kDispChangeBadParam;
    if ((flags & ~kKnownFlags) != 0) return pf::kDispChangeBadFlags;
    // CDS_GLOBAL and CDS_NORESET are only valid together with kCdsUpdateRegistry.
    if ((flags & (CDS_GLOBAL | CDS_NORESET)) != 0 && (flags & pf::kCdsUpdateRegistry) == 0) {
        return pf::kDispChangeBadFlags;
    }
    if ((out->desc.stateFlags & pf::kDisplayDeviceAttachedToDesktop) == 0) return pf::kDispChangeFailed;

    // Fields not set keep the current value.
    const std::optional<Mode> current = out->current;
    // A missing width or height can only come from the current mode. Refusing here when there is
    // none is what makes the two uses of current-> below valid.
    if (!(r.fields & pf::kDmPelsWidth) || !(r.fields & pf::kDmPelsHeight)) {
        if (!current) return pf::kDispChangeBadMode;
    }
    const std::uint32_t width = (r.fields & pf::kDmPelsWidth) ? r.pelsWidth : current->width;
    const std::uint32_t height = (r.fields & pf::kDmPelsHeight) ? r.pelsHeight : current->height;
    const bool anyFrequency = (r.fields & pf::kDmDisplayFrequency) == 0;
    const std::uint32_t depth = current ? current->bitsPerPel : 32;

    // The offered mode of that size (and frequency when asked) at the current
    // depth, else at the deepest depth; the highest frequency when any will do.
    // Among modes of the asked whole frequency, one of the asked exact rate first.
    std::optional<Mode> chosen;
    const std::uint32_t exact = anyFrequency ? 0 : r.displayFrequencyMilli;
    // True when a should replace b. The exact rate decides first, then the depth, then the
    // frequency; a full tie is false, so the mode offered earlier stays. Asked for 60 with the
    // exact rate 59940, a mode 60/59940 beats 60/60000.
    auto better = [exact](const Mode& a, const Mode& b) {
        if (exact != 0 && (a.milli == exact) != (b.milli == exact)) return a.milli == exact;
        return a.bitsPerPel != b.bitsPerPel ? a.bitsPerPel > b.bitsPerPel : a.frequency > b.frequency;
    };
    // The second pass drops the depth condition and runs when the first found nothing. At a
    // current depth of 16, a size offered at 16 and 32 stays at 16; one offered at 24 and 32 gets
    // 32, unless an exact rate decides.
    for (const bool sameDepth : {true, false}) {
        for (const Mode& m : out->offered()) {
            if (m.width != width || m.height != height) continue;
            if (!anyFrequency && m.frequency != r.displayFrequency) continue;
            if (sameDepth && m.bitsPerPel != depth) continue;
            if (!chosen || better(m, *chosen)) chosen = m;
        }
        if (chosen) break;
    }
    if (!chosen) return pf::kDispChangeBadMode;
    // Tested after the choice, so a test call is refused for the same reasons as a real one but
    // changes nothing.
    if (flags & CDS_TEST) return pf::kDispChangeSuccessful;
    if ((flags & CDS_NORESET) == 0) out->current = *chosen;
    if (flags & pf::kCdsUpdateRegistry) {
        out->registryMode = *chosen;
        changed();
    }
    return pf::kDispChangeSuccessful;
}

// Reads the EDID from the simulated registry and not from the description, so an override written
// there counts at the next reread_monitors. Empty when the output has no monitor or its key is not
// found.
std::vector<std::uint8_t> Machine::monitor_image(const OutputState& out) {
    if (!out.desc.monitor) return {};
    const auto path = monitor_key_path(out.desc.monitor->deviceId);
    if (!path) return {};
    const auto key = find_key(pf::Hive::LocalMachine, *path);
    if (!key) return {};
    // The override is the subkey EDID_OVERRIDE with one binary value per
    // 128-byte block, named "0", "1", …; without block "0" the monitor's own
    // EDID counts. A flat EDID_OVERRIDE value is not read.
    std::vector<std::uint8_t> image;
    if (const auto blocks = key->child("EDID_OVERRIDE")) {
        // Stops at the first block that is missing, not binary or not 128 bytes long: with blocks
        // "0" and "2" the image is block "0" alone.
        for (std::size_t i = 0;; ++i) {
            const pf::RegValue* block = blocks->value(std::to_string(i));
            if (!block || block->type != pf::kRegBinary || block->data.size() != 128) break;
            image.insert(image.end(), block->data.begin(), block->data.end());
        }
    }
    if (image.empty()) {
        if (const pf::RegValue* edid = key->value("EDID")) image = edid->data;
    }
    return image;
}

// A null deviceId rereads all outputs. The result tells whether an output matched, not whether its
// modes changed.
bool Machine::reread_monitors(const std::string* deviceId) {
    bool found = false;
    for (OutputState& out : outputs) {
        if (deviceId && !text::ascii_iequals(out.desc.deviceId, *deviceId)) continue;
        found = true;
        const std::vector<Mode> before = out.offered();
        auto offered_in = [](const std::vector<Mode>& list, const std::optional<Mode>& m) {
            return m && std::find(list.begin(), list.end(), *m) != list.end();
        };
        // Taken before the extra modes are cleared. A current mode that was not offered even then,
        // such as one set by a planned answer, is left alone below.
        const bool currentWasOffered = offered_in(before, out.current);

        // Built anew each time, so modes that came from an earlier image do not linger.
        out.extraModes.clear();
        const std::vector<Mode> timings = edid_timing_modes(monitor_image(out));
        for (const Mode& m : timings) {
            const auto& base = out.desc.modes;
            if (std::find(base.begin(), base.end(), m) == base.end()) out.extraModes.push_back(m);
        }

        // A current mode that the driver stops offering falls back to the stored
        // one, else to the monitor's preferred timing (its first detailed timing),
        // else to the first offered mode.
        const std::vector<Mode> after = out.offered();
        if (currentWasOffered && !offered_in(after, out.current)) {
            const std::optional<Mode> preferred = timings.empty() ? std::nullopt : std::optional<Mode>(timings.front());
            // offered_in is false for an empty optional, so neither candidate needs a check of its
            // own. Only the current mode moves; the stored one is kept, and with an empty list the
            // current mode stays too.
            if (offered_in(after, out.registryMode)) {
                out.current = out.registryMode;
            } else if (offered_in(after, preferred)) {
                out.current = preferred;
            } else if (!after.empty()) {
                out.current = after.front();
            }
        }
    }
    return found;
}

namespace {

// ERROR_NOT_SUPPORTED: the monitor cannot show HDR.
constexpr std::uint32_t kErrorNotSupported = 50;

// HDR as the display configuration reports it: per output, from its monitor.
class SimColor final : public pf::AdvancedColor {
public:
    explicit SimColor(Machine& m) : m_(m) {}

    [[nodiscard]] Result<pf::AdvancedColorInfo> info(const std::string& deviceName) const override {
        const std::lock_guard lock(m_.mu);
        // find_output would take an empty name for the primary output, so it is turned into an
        // error here.
        const OutputState* out = deviceName.empty() ? nullptr : m_.find_output(deviceName);
        if (out == nullptr) return fail(system_error_text(ERROR_INVALID_PARAMETER_CODE));
        // An hdr without a value means that the monitor cannot show HDR; a value, even false,
        // means that it can.
        if (!out->hdr) return pf::AdvancedColorInfo{};
        return pf::AdvancedColorInfo{true, *out->hdr};
    }

    [[nodiscard]] Status set_enabled(const std::string& deviceName, bool enabled) override {
        const std::lock_guard lock(m_.mu);
        OutputState* out = deviceName.empty() ? nullptr : m_.find_output(deviceName);
        if (out == nullptr) return fail(system_error_text(ERROR_INVALID_PARAMETER_CODE));
        if (!out->hdr) return fail(system_error_text(kErrorNotSupported));
        // A planned refusal is reported as the system error with that number and leaves the state
        // as it was.
        if (out->desc.monitor && out->desc.monitor->hdrRefusal != 0) {
            return fail(system_error_text(out->desc.monitor->hdrRefusal));
        }
        out->hdr = enabled;
        m_.changed();
        return ok_status();
    }

private:
    Machine& m_;
};

}  // namespace

std::unique_ptr<pf::DisplaySettings> make_display_service(Machine& m) { return std::make_unique<SimDisplay>(m); }
std::unique_ptr<pf::AdvancedColor> make_color_service(Machine& m) { return std::make_unique<SimColor>(m); }

}  // namespace ml::sim
