// The field readers of a machine description.
#include "platform/sim/description_fields.hpp"

#include <limits>

#include "platform/display_settings.hpp"
#include "platform/mode_limits.hpp"

namespace ml::sim::fields {

// Turns single JSON values into checked C++ values. Each reader gets the value and its place as
// text, such as adapters[0].outputs; when the value does not fit, it calls fault, which throws and
// never returns, so the code after a check can count on it. The narrower readers build on the
// wider ones: read_u32 on read_u64, read_fixed on read_string, and read_mode on read_u32 and
// parse_mode_text.
void fault(const std::string& where, std::string what) { throw Fault{where, std::move(what)}; }

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string index_at(const std::string& where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

// The reference points into the JSON value itself, so it is good only while that value lives
// unchanged.
const std::string& read_string(const Json& j, const std::string& where) {
    if (!j.is_string()) fault(where, "must be a string");
    return j.get_ref<const std::string&>();
}

bool read_bool(const Json& j, const std::string& where) {
    if (!j.is_boolean()) fault(where, "must be true or false");
    return j.get<bool>();
}

std::uint64_t read_u64(const Json& j, const std::string& where) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    // The order of the checks matters: the parser stores whole numbers from 0 up as unsigned, so a
    // parsed integer that gets here is negative. 5.0 is a float and is refused below.
    if (j.is_number_integer()) fault(where, "must not be negative");
    if (j.is_number_float()) fault(where, "must be a whole number");
    fault(where, "must be a number");
}

std::uint32_t read_u32(const Json& j, const std::string& where) {
    const std::uint64_t v = read_u64(j, where);
    if (v > std::numeric_limits<std::uint32_t>::max()) fault(where, "is larger than 4294967295");
    return static_cast<std::uint32_t>(v);
}

std::int32_t read_i32(const Json& j, const std::string& where) {
    if (j.is_number_float()) fault(where, "must be a whole number");
    if (!j.is_number_integer()) fault(where, "must be a number");
    // Unsigned values are compared as unsigned: read as int64, 18446744073709551615 would turn
    // into -1 and pass the range check below.
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            fault(where, "is outside the 32-bit signed range");
        }
        return static_cast<std::int32_t>(v);
    }
    const auto v = j.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        fault(where, "is outside the 32-bit signed range");
    }
    return static_cast<std::int32_t>(v);
}

// A string that must fit a fixed UTF-16 array with its terminating NUL.
std::string read_fixed(const Json& j, const std::string& where, std::size_t units) {
    const std::string& s = read_string(j, where);
    // The comparison leaves room for the NUL: with 32 units, a text of 31 fits and one of 32 is
    // refused. A character outside the basic plane counts as two units.
    if (text::utf16_length(s) >= units) {
        fault(where, "is longer than " + std::to_string(units - 1) + " UTF-16 units (the system's limit)");
    }
    return s;
}

std::vector<std::uint8_t> read_hex_field(const Json& j, const std::string& where) {
    std::string joined;
    if (j.is_string()) {
        joined = j.get<std::string>();
    } else if (j.is_array()) {
        for (std::size_t i = 0; i < j.size(); ++i) {
            joined += read_string(j[i], index_at(where, i));
            // The blank keeps the pieces apart; parse_hex allows white space between digits.
            joined += ' ';
        }
    } else {
        fault(where, "must be hexadecimal text (a string or an array of strings)");
    }
    auto bytes = parse_hex(joined);
    // fault does not return, so the value below is taken only from a successful result.
    if (!bytes) fault(where, bytes.error());
    return std::move(bytes.value());
}

namespace {

// A mode a change may ask for, as `apply_mode` takes it.
Mode within_bounds(const Mode& m, const std::string& where) {
    if (!platform::mode_size_in_bounds(m.width, m.height)) {
        fault(where, std::to_string(m.width) + "x" + std::to_string(m.height) + " is not a display size (" +
                         std::to_string(platform::kMinModeWidth) + "…" + std::to_string(platform::kMaxModeSide) +
                         " × " + std::to_string(platform::kMinModeHeight) + "…" +
                         std::to_string(platform::kMaxModeSide) + ")");
    }
    if (!platform::mode_refresh_in_bounds(m.frequency, m.milli)) {
        fault(where, std::to_string(m.frequency) + " Hz is not a refresh rate (at most " +
                         std::to_string(platform::kMaxModeRefresh) + " Hz)");
    }
    return m;
}

}  // namespace

// Both forms end in within_bounds, so neither can bring in a mode outside the limits. The object
// form has no field for the exact rate: its milli stays 0.
Mode read_mode(const Json& j, const std::string& where) {
    if (j.is_string()) {
        const auto m = parse_mode_text(j.get<std::string>());
        if (!m)
            fault(where,
                  in_quotes(j.get<std::string>()) + " is not a mode (expected WIDTHxHEIGHT@HZ or WIDTHxHEIGHT@HZ/BPP)");
        return within_bounds(*m, where);
    }
    if (!j.is_object()) fault(where, "must be a mode text such as \"2560x1440@144/32\" or an object");
    Obj o(j, where);
    Mode m;
    const Json* w = o.get("width");
    const Json* h = o.get("height");
    const Json* f = o.get("frequency");
    const Json* b = o.get("bitsPerPel");
    if (!w) fault(o.at("width"), "is missing");
    if (!h) fault(o.at("height"), "is missing");
    if (!f) fault(o.at("frequency"), "is missing");
    m.width = read_u32(*w, o.at("width"));
    m.height = read_u32(*h, o.at("height"));
    m.frequency = read_u32(*f, o.at("frequency"));
    if (b) m.bitsPerPel = read_u32(*b, o.at("bitsPerPel"));
    // Unknown fields are reported before the limits are checked.
    o.finish();
    return within_bounds(m, where);
}

}  // namespace ml::sim::fields
