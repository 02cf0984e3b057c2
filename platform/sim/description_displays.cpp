// The display sections of a machine description: adapters, their outputs and
// monitors (with EDID images), the driver's planned answers, and mode texts.
#include "platform/sim/description.hpp"

#include <charconv>

#include "platform/refresh_rate.hpp"
#include "platform/sim/description_fields.hpp"

namespace ml::sim {

using namespace fields;

namespace {

// Reads displays from the outside in and converts modes to and from text. fields::read_adapter
// reads its own strings first, then each output, which takes over those strings unless it gives
// its own; an output in turn hands its name to its monitor. fields::read_answer stands apart and
// knows nothing of the outputs, so matching an answer to a device is left to the caller. mode_text
// and parse_mode_text are the two directions of the same mode text.
constexpr FlagName kOutputFlags[] = {
    {"attached", 0x00000001},   {"multiDriver", 0x00000002},   {"primary", 0x00000004},
    {"mirroring", 0x00000008},  {"vgaCompatible", 0x00000010}, {"removable", 0x00000020},
    {"accDriver", 0x00000040},  {"modesPruned", 0x08000000},   {"remote", 0x04000000},
    {"disconnect", 0x02000000}, {"unsafeModesOn", 0x00080000}, {"tsCompatible", 0x00200000},
};
// Together the two bits make 3, the default of MonitorDescription::stateFlags.
constexpr FlagName kMonitorFlags[] = {{"active", 0x00000001}, {"attached", 0x00000002}};

MonitorDescription read_monitor(const Json& j, const std::string& where, const std::string& outputName) {
    Obj o(j, where);
    MonitorDescription m;
    // Set before the fields are read, so that a given deviceName replaces it. An output named A
    // gets A\Monitor0.
    m.deviceName = outputName + "\\Monitor0";
    if (const Json* v = o.get("deviceName")) m.deviceName = read_fixed(*v, o.at("deviceName"), 32);
    if (const Json* v = o.get("deviceString")) m.deviceString = read_fixed(*v, o.at("deviceString"), 128);
    if (const Json* v = o.get("deviceId")) m.deviceId = read_fixed(*v, o.at("deviceId"), 128);
    if (const Json* v = o.get("stateFlags")) m.stateFlags = read_flags(*v, o.at("stateFlags"), kMonitorFlags);
    if (const Json* v = o.get("edid")) m.edid = read_hex_field(*v, o.at("edid"));
    if (const Json* v = o.get("hdr"); v && !v->is_null()) {
        if (*v == "on" || *v == "off") {
            m.hdr = *v == "on";
        } else {
            fault(o.at("hdr"), "must be \"on\", \"off\" or null");
        }
    }
    if (const Json* v = o.get("hdrRefusal")) m.hdrRefusal = read_u32(*v, o.at("hdrRefusal"));
    o.finish();
    return m;
}

OutputDescription read_output(const Json& j, const std::string& where, const AdapterDescription& adapter) {
    Obj o(j, where);
    OutputDescription out;
    const Json* name = o.get("deviceName");
    if (!name) fault(o.at("deviceName"), "is missing");
    out.deviceName = read_fixed(*name, o.at("deviceName"), 32);
    // The adapter's texts go in first and are replaced only when the output has the field. An
    // empty string in the output counts as given, so it blanks the text.
    out.deviceString = adapter.deviceString;
    out.deviceId = adapter.deviceId;
    if (const Json* v = o.get("deviceString")) out.deviceString = read_fixed(*v, o.at("deviceString"), 128);
    if (const Json* v = o.get("deviceId")) out.deviceId = read_fixed(*v, o.at("deviceId"), 128);
    if (const Json* v = o.get("stateFlags")) out.stateFlags = read_flags(*v, o.at("stateFlags"), kOutputFlags);
    if (const Json* v = o.get("monitor"); v && !v->is_null()) {
        out.monitor = read_monitor(*v, o.at("monitor"), out.deviceName);
    }
    if (const Json* v = o.get("current"); v && !v->is_null()) out.current = read_mode(*v, o.at("current"));
    if (const Json* v = o.get("currentModeFails")) out.currentModeFails = read_bool(*v, o.at("currentModeFails"));
    if (const Json* v = o.get("modes")) {
        if (!v->is_array()) fault(o.at("modes"), "must be an array of modes");
        for (std::size_t i = 0; i < v->size(); ++i) out.modes.push_back(read_mode((*v)[i], index_at(o.at("modes"), i)));
    }
    o.finish();
    return out;
}

}  // namespace

AdapterDescription fields::read_adapter(const Json& j, const std::string& where) {
    Obj o(j, where);
    AdapterDescription a;
    if (const Json* v = o.get("deviceString")) a.deviceString = read_fixed(*v, o.at("deviceString"), 128);
    if (const Json* v = o.get("deviceId")) a.deviceId = read_fixed(*v, o.at("deviceId"), 128);
    if (const Json* v = o.get("outputs")) {
        if (!v->is_array()) fault(o.at("outputs"), "must be an array");
        for (std::size_t i = 0; i < v->size(); ++i) {
            // `a` is only partly filled here, but its two strings are already read, and
            // read_output uses nothing else of it. Reading the outputs earlier would hand them
            // empty defaults.
            a.outputs.push_back(read_output((*v)[i], index_at(o.at("outputs"), i), a));
        }
    }
    o.finish();
    return a;
}

// Device and result are required. The other fields stay unset when absent, which is not the same
// as a given 0.
DriverAnswer fields::read_answer(const Json& j, const std::string& where) {
    Obj o(j, where);
    DriverAnswer a;
    const Json* device = o.get("device");
    if (!device) fault(o.at("device"), "is missing");
    a.device = read_string(*device, o.at("device"));
    if (const Json* v = o.get("width")) a.width = read_u32(*v, o.at("width"));
    if (const Json* v = o.get("height")) a.height = read_u32(*v, o.at("height"));
    if (const Json* v = o.get("refresh")) a.refresh = read_u32(*v, o.at("refresh"));
    if (const Json* v = o.get("flags")) a.flags = read_u32(*v, o.at("flags"));
    const Json* result = o.get("result");
    if (!result) fault(o.at("result"), "is missing");
    a.result = read_i32(*result, o.at("result"));
    if (const Json* v = o.get("times")) a.times = read_u32(*v, o.at("times"));
    o.finish();
    return a;
}

// ---------------------------------------------------------------- modes

std::string mode_text(const Mode& m) {
    std::string rate = std::to_string(m.frequency);
    // 59940 leaves the remainder 940; adding 1000 makes 1940, whose last three digits keep any
    // leading zeros, and trimming gives "59.94". For 60000 the digits "000" shrink to "0", giving
    // "60.0".
    if (m.milli != 0) {
        // The exact rate with its decimals (at least one, so it reads back as exact).
        std::string decimals = std::to_string(1000u + m.milli % 1000u).substr(1);
        while (decimals.size() > 1 && decimals.back() == '0') decimals.pop_back();
        rate = std::to_string(m.milli / 1000u) + "." + decimals;
    }
    return std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + rate + "/" + std::to_string(m.bitsPerPel);
}

// Works from left to right: number and expect cut what they accept off the front of `rest`, and
// the || chain stops at the first part that does not fit. Signs and blanks are accepted nowhere.
std::optional<Mode> parse_mode_text(std::string_view text) {
    auto number = [&](std::string_view& rest, std::uint32_t& out) {
        const char* begin = rest.data();
        const char* end = rest.data() + rest.size();
        if (begin == end || *begin < '0' || *begin > '9') return false;
        const auto r = std::from_chars(begin, end, out);
        // A number too large for 32 bits, such as 4294967296, fails here instead of wrapping.
        if (r.ec != std::errc()) return false;
        rest.remove_prefix(static_cast<std::size_t>(r.ptr - begin));
        return true;
    };
    auto expect = [&](std::string_view& rest, char c) {
        if (rest.empty() || rest.front() != c) return false;
        rest.remove_prefix(1);
        return true;
    };
    Mode m;
    std::string_view rest = text;
    if (!number(rest, m.width) || !expect(rest, 'x') || !number(rest, m.height) || !expect(rest, '@') ||
        !number(rest, m.frequency)) {
        return std::nullopt;
    }
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        std::uint32_t fraction = 0;
        std::size_t digits = 0;
        // All digits are consumed before they are counted, so a long run may wrap `fraction`; that
        // does no harm, as more than three digits are refused below.
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            fraction = fraction * 10u + static_cast<std::uint32_t>(rest[digits] - '0');
            ++digits;
        }
        // The bound keeps the exact rate within 32 bits: 4000000 * 1000 + 999 is 4000000999, below
        // 4294967295.
        if (digits == 0 || digits > 3 || m.frequency > 4'000'000u) return std::nullopt;
        // Pads to thousandths: ".94" is read as 94 with two digits and becomes 940, so 59.94 gives
        // 59 * 1000 + 940 = 59940.
        for (std::size_t i = digits; i < 3; ++i) fraction *= 10u;
        rest.remove_prefix(digits);
        m.milli = m.frequency * 1000u + fraction;
        m.frequency = platform::whole_hertz(m.milli);
    }
    // Without a "/" part bitsPerPel keeps its default of 32.
    if (!rest.empty() && (!expect(rest, '/') || !number(rest, m.bitsPerPel))) return std::nullopt;
    if (!rest.empty()) return std::nullopt;
    return m;
}

}  // namespace ml::sim
