/*
 * Keeps display modes per output and registry override values per monitor in one JSON text, and
 * turns that text back into data. Loading goes from file to text to checked data, and saving goes
 * the other way through an atomic write. Opening adds a layer for startup: a file that fails to
 * load yields empty data and a note, and stored modes outside the limits are dropped one by one.
 * The functions share no state beyond what is passed in, so a caller that changes the data must
 * save it itself.
 */
#include "platform/x11/display_state.hpp"

#include <cerrno>
#include <chrono>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/lang.hpp"
#include "platform/mode_limits.hpp"
#include "platform/x11/rates.hpp"

namespace ml::platform::x11 {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// High nibble first, two lowercase digits a byte: 0x4D becomes "4d". from_hex relies on this
// order.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 0x0F];
    }
    return s;
}

// Takes both letter cases and refuses the whole string on an odd length or one bad digit, never
// returning part of the bytes. An empty string is valid and gives an empty vector, so an empty
// registry value survives a save and a load.
std::optional<std::vector<std::uint8_t>> from_hex(const std::string& s) {
    if (s.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = digit(s[i]);
        const int lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Negative numbers, fractions and strings are refused by the unsigned test. The key is looked for
// first because reading an absent key of a const object is not allowed.
std::optional<std::uint32_t> u32_of(const Json& j, const char* key) {
    if (!j.contains(key) || !j[key].is_number_unsigned()) return std::nullopt;
    // Read as 64 bits so that the range test sees the real number: 4294967296 is refused here,
    // where a direct 32-bit read would wrap it to 0.
    const auto v = j[key].get<std::uint64_t>();
    if (v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string display_state_text(const DisplayStateData& data) {
    Json j = Json::object();
    j["version"] = 1;
    Json modes = Json::object();
    for (const auto& [output, m] : data.modes) {
        modes[output] = Json{{"width", m.width}, {"height", m.height}, {"refreshMilli", m.refreshMilli}};
    }
    j["modes"] = std::move(modes);
    Json overrides = Json::object();
    for (const auto& [monitor, values] : data.overrides) {
        Json v = Json::object();
        for (const auto& [name, value] : values) v[name] = Json{{"type", value.type}, {"data", to_hex(value.data)}};
        overrides[monitor] = std::move(v);
    }
    j["overrides"] = std::move(overrides);
    return dump_pretty(j) + "\n";
}

// Strict on what is there, lenient on what is not: "modes" and "overrides" may each be absent and
// then stay empty, but one malformed entry refuses the whole text. Ranges of sizes and rates are
// not judged here; open_display_state does that for modes.
Result<DisplayStateData> parse_display_state(std::string_view text) {
    JsonRules rules;
    rules.maxDepth = 8;
    rules.uniqueKeys = true;
    rules.refuseNul = true;
    rules.refuseByteOrderMark = true;
    auto parsed = parse_json_within(text, rules);
    if (!parsed) return parsed.failure();
    const Json& j = parsed.value();
    if (!j.is_object() || !j.contains("version") || j["version"] != 1) return fail("unknown version");
    DisplayStateData data;
    if (j.contains("modes")) {
        if (!j["modes"].is_object()) return fail("\"modes\" is not an object");
        for (const auto& item : j["modes"].items()) {
            const Json& m = item.value();
            const auto w = m.is_object() ? u32_of(m, "width") : std::nullopt;
            const auto h = m.is_object() ? u32_of(m, "height") : std::nullopt;
            const auto r = m.is_object() ? u32_of(m, "refreshMilli") : std::nullopt;
            if (!w || !h || !r) return fail("the mode of " + item.key() + " is not a mode");
            data.modes[item.key()] = StoredMode{*w, *h, *r};
        }
    }
    if (j.contains("overrides")) {
        if (!j["overrides"].is_object()) return fail("\"overrides\" is not an object");
        for (const auto& monitor : j["overrides"].items()) {
            if (!monitor.value().is_object()) return fail("the override of " + monitor.key() + " is not an object");
            // Made before the values are read, so a monitor with an empty object still gets an
            // entry with no values.
            auto& values = data.overrides[monitor.key()];
            for (const auto& value : monitor.value().items()) {
                const Json& v = value.value();
                const auto type = v.is_object() ? u32_of(v, "type") : std::nullopt;
                const auto bytes = v.is_object() && v.contains("data") && v["data"].is_string()
                                       ? from_hex(v["data"].get<std::string>())
                                       : std::nullopt;
                // Tests whether the bytes were decoded, not whether there are any: "data": ""
                // passes.
                if (!type || !bytes) return fail("the value " + value.key() + " of " + monitor.key() + " is malformed");
                values[value.key()] = RegValue{*type, *bytes};
            }
        }
    }
    return data;
}

// A missing file is a success with empty data, as on a first start; every other read error is a
// failure.
Result<DisplayStateData> load_display_state(Files& files, const std::string& path) {
    SysError error;
    const auto text = files.read_own_file(path, kMaxDisplayStateBytes, error);
    if (!text) {
        if (is_not_found(error)) return DisplayStateData{};
        // Looked at only after the read has failed, to choose a clearer message.
        if (files.file_status(path).link) {
            return fail("cannot read " + path + ": it is a symbolic link, which is never followed");
        }
        return fail("cannot read " + path + ": " + error.format());
    }
    auto data = parse_display_state(*text);
    if (!data) return fail(path + " is malformed: " + data.error());
    return data;
}

Status save_display_state(Files& files, const std::string& path, const DisplayStateData& data) {
    // The path must contain a slash: the folder is all that stands before the last one.
    const std::string folder = path.substr(0, path.find_last_of('/'));
    if (auto err = files.create_directories(folder)) return fail("cannot write " + path + ": " + err->format());
    AtomicWriteOptions how;
    how.message = [&path](AtomicWriteStep, const std::string&, const SysError& e) {
        return "cannot write " + path + ": " + e.format();
    };
    return write_file_atomically(files, path, display_state_text(data), how);
}

namespace {

// The rate to the nearest hertz: a limit of 24 Hz takes in 23.976 Hz film timings.
std::uint32_t nearest_hertz(std::uint32_t milli) { return static_cast<std::uint32_t>((milli + 500ULL) / 1000U); }

// "1920x1080 @ 59.940 Hz", in the message language; no rate for 0 (any rate).
std::string mode_text(std::uint32_t width, std::uint32_t height, std::uint32_t milli) {
    return std::to_string(width) + "x" + std::to_string(height) +
           (milli == 0 ? "" : " @ " + rate_text(milli) + tr(" Hz", " Гц"));
}

}  // namespace

// Returns nothing when the mode is acceptable, otherwise the message. A rate of 0 means any rate
// and skips the rate limits. The limits in both texts are written out by hand and must follow the
// constants.
std::optional<std::string> stored_mode_fault(const StoredMode& mode) {
    // Rounding decides at the edges: 23976 gives 24 and passes, 23499 gives 23 and is refused,
    // 480499 still counts as 480.
    const std::uint32_t hertz = nearest_hertz(mode.refreshMilli);
    if (mode_size_in_bounds(mode.width, mode.height) &&
        (mode.refreshMilli == 0 || (hertz >= kMinCustomRefresh && hertz <= kMaxCustomRefresh))) {
        return std::nullopt;
    }
    const std::string what = mode_text(mode.width, mode.height, mode.refreshMilli);
    return tr("the mode " + what + " is outside 320…32767 × 200…32767 at 24…480 Hz",
              "режим " + what + " вне пределов 320…32767 × 200…32767 при 24…480 Гц");
}

// Narrower than stored_mode_fault: sizes end at 4095, the most a 12-bit active size in an EDID
// detailed timing can hold, and a rate of 0 is refused because it rounds to 0 Hz.
std::optional<std::string> override_timing_fault(std::uint32_t width, std::uint32_t height, std::uint32_t milli) {
    const std::uint32_t hertz = nearest_hertz(milli);
    if (width >= kMinCustomWidth && width <= kMaxCustomWidth && height >= kMinCustomHeight &&
        height <= kMaxCustomHeight && hertz >= kMinCustomRefresh && hertz <= kMaxCustomRefresh) {
        return std::nullopt;
    }
    const std::string what = mode_text(width, height, milli);
    return tr("the timing " + what + " is outside 320…4095 × 200…4095 at 24…480 Hz",
              "тайминг " + what + " вне пределов 320…4095 × 200…4095 при 24…480 Гц");
}

// Always returns usable data and appends what went wrong to the notes. Overrides are handed over
// as loaded, without a timing check.
DisplayStateData open_display_state(Files& files, const std::string& path, std::vector<std::string>& notes) {
    auto loaded = load_display_state(files, path);
    // Reached for any load failure, an unreadable file as well as a malformed one, but not for a
    // missing file.
    if (!loaded) {
        // Kept aside as it is, never over anything: the next save starts from nothing.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        const auto kept = keep_damaged(files, path, seconds.count(), KeepBy::Move);
        notes.push_back(
            loaded.error() +
            (kept ? tr(" (moved to " + kept.value() + ")", " (перемещён в " + kept.value() + ")")
                  : tr(" (not moved aside: " + kept.error() + ")", " (не перемещён в сторону: " + kept.error() + ")")));
        return {};
    }
    DisplayStateData data = std::move(loaded.value());
    for (auto it = data.modes.begin(); it != data.modes.end();) {
        // The note is built before the erase, since it uses the entry's name. The mode goes from
        // memory only; the file keeps it until the next save.
        if (const auto fault = stored_mode_fault(it->second)) {
            notes.push_back(tr("The stored mode of " + it->first + " is not set again: " + *fault,
                               "Сохранённый режим " + it->first + " не устанавливается снова: " + *fault));
            // erase returns the entry after the removed one, so the iterator is advanced only in
            // the other branch; doing both would skip an entry.
            it = data.modes.erase(it);
        } else {
            ++it;
        }
    }
    return data;
}

}  // namespace ml::platform::x11
