#include "platform/sim/description.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "base/text.hpp"
#include "platform/shortcut.hpp"

namespace ml::sim {

namespace pf = platform;

namespace {

constexpr std::size_t kMaxDescriptionBytes = 16u * 1024u * 1024u;
constexpr std::size_t kMaxHexBytes = 1024u * 1024u;
constexpr int kMaxDepth = 64;

// ---------------------------------------------------------------- faults

// A fault found while reading; caught once in parse_description and turned
// into the one message of its Result.
struct Fault {
    std::string where;
    std::string what;
};

[[noreturn]] void fault(const std::string& where, std::string what) { throw Fault{where, std::move(what)}; }

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::size_t utf16_length(std::string_view s) { return text::utf8_to_utf16(s).size(); }

// Reads the fields of one JSON object; fields never asked for are faults
// (names starting with "_" are comments and ignored).
class Obj {
public:
    Obj(const Json& j, std::string where) : j_(j), where_(std::move(where)) {
        if (!j.is_object()) fault(where_.empty() ? "the description" : where_, "must be an object");
    }
    const Json* get(const std::string& key) {
        seen_.insert(key);
        const auto it = j_.find(key);
        return it == j_.end() ? nullptr : &*it;
    }
    [[nodiscard]] std::string at(const std::string& key) const { return where_.empty() ? key : where_ + "." + key; }
    void finish() const {
        for (const auto& item : j_.items()) {
            if (!seen_.contains(item.key()) && !item.key().starts_with("_")) fault(at(item.key()), "unknown field");
        }
    }

private:
    const Json& j_;
    std::string where_;
    std::set<std::string> seen_;
};

std::string index_at(const std::string& where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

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
    if (utf16_length(s) >= units) {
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
            joined += ' ';
        }
    } else {
        fault(where, "must be hexadecimal text (a string or an array of strings)");
    }
    auto bytes = parse_hex(joined);
    if (!bytes) fault(where, bytes.error());
    return std::move(bytes.value());
}

// ---------------------------------------------------------------- modes and flags

Mode read_mode(const Json& j, const std::string& where) {
    if (j.is_string()) {
        const auto m = parse_mode_text(j.get<std::string>());
        if (!m)
            fault(where,
                  in_quotes(j.get<std::string>()) + " is not a mode (expected WIDTHxHEIGHT@HZ or WIDTHxHEIGHT@HZ/BPP)");
        return *m;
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
    o.finish();
    return m;
}

struct FlagName {
    const char* name;
    std::uint32_t bit;
};

constexpr FlagName kOutputFlags[] = {
    {"attached", 0x00000001},   {"multiDriver", 0x00000002},   {"primary", 0x00000004},
    {"mirroring", 0x00000008},  {"vgaCompatible", 0x00000010}, {"removable", 0x00000020},
    {"accDriver", 0x00000040},  {"modesPruned", 0x08000000},   {"remote", 0x04000000},
    {"disconnect", 0x02000000}, {"unsafeModesOn", 0x00080000}, {"tsCompatible", 0x00200000},
};
constexpr FlagName kMonitorFlags[] = {{"active", 0x00000001}, {"attached", 0x00000002}};

template <std::size_t N>
std::uint32_t read_flags(const Json& j, const std::string& where, const FlagName (&names)[N]) {
    if (j.is_number()) return read_u32(j, where);
    if (!j.is_array()) fault(where, "must be a number or an array of flag names");
    std::uint32_t flags = 0;
    for (std::size_t i = 0; i < j.size(); ++i) {
        const std::string& name = read_string(j[i], index_at(where, i));
        const auto it = std::find_if(std::begin(names), std::end(names),
                                     [&](const FlagName& f) { return text::ascii_iequals(f.name, name); });
        if (it == std::end(names)) {
            std::string known;
            for (const auto& f : names) known += (known.empty() ? "" : ", ") + std::string(f.name);
            fault(index_at(where, i), in_quotes(name) + " is not a flag name (known: " + known + ")");
        }
        flags |= it->bit;
    }
    return flags;
}

// ---------------------------------------------------------------- parts of the description

MonitorDescription read_monitor(const Json& j, const std::string& where, const std::string& outputName) {
    Obj o(j, where);
    MonitorDescription m;
    m.deviceName = outputName + "\\Monitor0";
    if (const Json* v = o.get("deviceName")) m.deviceName = read_fixed(*v, o.at("deviceName"), 32);
    if (const Json* v = o.get("deviceString")) m.deviceString = read_fixed(*v, o.at("deviceString"), 128);
    if (const Json* v = o.get("deviceId")) m.deviceId = read_fixed(*v, o.at("deviceId"), 128);
    if (const Json* v = o.get("stateFlags")) m.stateFlags = read_flags(*v, o.at("stateFlags"), kMonitorFlags);
    if (const Json* v = o.get("edid")) m.edid = read_hex_field(*v, o.at("edid"));
    o.finish();
    return m;
}

OutputDescription read_output(const Json& j, const std::string& where, const AdapterDescription& adapter) {
    Obj o(j, where);
    OutputDescription out;
    const Json* name = o.get("deviceName");
    if (!name) fault(o.at("deviceName"), "is missing");
    out.deviceName = read_fixed(*name, o.at("deviceName"), 32);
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

AdapterDescription read_adapter(const Json& j, const std::string& where) {
    Obj o(j, where);
    AdapterDescription a;
    if (const Json* v = o.get("deviceString")) a.deviceString = read_fixed(*v, o.at("deviceString"), 128);
    if (const Json* v = o.get("deviceId")) a.deviceId = read_fixed(*v, o.at("deviceId"), 128);
    if (const Json* v = o.get("outputs")) {
        if (!v->is_array()) fault(o.at("outputs"), "must be an array");
        for (std::size_t i = 0; i < v->size(); ++i) {
            a.outputs.push_back(read_output((*v)[i], index_at(o.at("outputs"), i), a));
        }
    }
    o.finish();
    return a;
}

DriverAnswer read_answer(const Json& j, const std::string& where) {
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

RegistryKeyDescription read_registry_key(const Json& j, const std::string& where) {
    Obj o(j, where);
    RegistryKeyDescription k;
    const Json* key = o.get("key");
    if (!key) fault(o.at("key"), "is missing");
    auto name = parse_key_name(read_string(*key, o.at("key")));
    if (!name) fault(o.at("key"), name.error());
    k.hive = name->first;
    k.path = name->second;
    if (const Json* v = o.get("readOnly")) k.readOnly = read_bool(*v, o.at("readOnly"));
    if (const Json* v = o.get("values")) {
        if (!v->is_array()) fault(o.at("values"), "must be an array");
        std::set<std::string> names;
        for (std::size_t i = 0; i < v->size(); ++i) {
            const std::string at = index_at(o.at("values"), i);
            auto value = registry_value_from_json((*v)[i], at);
            if (!value) throw Fault{"", value.error()};
            if (!names.insert(text::to_lower(value->name)).second) {
                fault(at, "the value " + in_quotes(value->name) + " is listed twice");
            }
            k.values.push_back(std::move(value.value()));
        }
    }
    o.finish();
    return k;
}

IconDescription read_icon(const Json& j, const std::string& where) {
    Obj o(j, where);
    IconDescription icon;
    const Json* path = o.get("path");
    if (!path) fault(o.at("path"), "is missing");
    icon.path = read_string(*path, o.at("path"));
    if (icon.path.empty()) fault(o.at("path"), "must not be empty");
    const Json* bgra = o.get("bgra");
    const Json* pattern = o.get("pattern");
    if ((bgra != nullptr) == (pattern != nullptr)) fault(where, "needs exactly one of \"pattern\" and \"bgra\"");
    if (pattern) {
        std::uint32_t rgb = 0x3C78D8;
        bool alpha = true;
        if (const Json* v = o.get("color")) {
            const std::string& c = read_string(*v, o.at("color"));
            const bool ok = c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), [](char ch) {
                                return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
                            });
            if (!ok) fault(o.at("color"), "must be a colour such as \"#3c78d8\"");
            rgb = static_cast<std::uint32_t>(std::stoul(c.substr(1), nullptr, 16));
        }
        if (const Json* v = o.get("alpha")) alpha = read_bool(*v, o.at("alpha"));
        const std::string& p = read_string(*pattern, o.at("pattern"));
        auto image = icon_pattern(p, rgb, alpha);
        if (!image) fault(o.at("pattern"), in_quotes(p) + " is not a pattern (known: checker, gradient, solid)");
        icon.image = std::move(*image);
    } else {
        icon.image.bgra = read_hex_field(*bgra, o.at("bgra"));
        if (icon.image.bgra.size() != 64u * 64u * 4u) fault(o.at("bgra"), "must hold 16384 bytes (64×64 BGRA)");
        if (const Json* v = o.get("mask")) {
            icon.image.maskBits = read_hex_field(*v, o.at("mask"));
            icon.image.maskWidth = 64;
            if (icon.image.maskBits.size() == 64u * 8u) {
                icon.image.maskHeight = 64;
            } else if (icon.image.maskBits.size() == 128u * 8u) {
                icon.image.maskHeight = 128;
            } else {
                fault(o.at("mask"), "must hold 512 bytes (64 rows) or 1024 bytes (128 rows) of 1-bit pixels");
            }
            icon.image.maskReadable = true;
        }
    }
    o.finish();
    return icon;
}

MachineDescription read_description(const Json& root) {
    Obj o(root, "");
    MachineDescription d;
    if (const Json* v = o.get("admin")) d.admin = read_bool(*v, "admin");
    if (const Json* v = o.get("adapters")) {
        if (!v->is_array()) fault("adapters", "must be an array");
        for (std::size_t i = 0; i < v->size(); ++i)
            d.adapters.push_back(read_adapter((*v)[i], index_at("adapters", i)));
    }
    // Device names are unique ignoring letter case, as the system compares them.
    std::set<std::string> names;
    std::set<std::string> monitorIds;
    for (std::size_t a = 0; a < d.adapters.size(); ++a) {
        for (std::size_t i = 0; i < d.adapters[a].outputs.size(); ++i) {
            const OutputDescription& out = d.adapters[a].outputs[i];
            const std::string at = index_at(index_at("adapters", a) + ".outputs", i);
            if (!out.deviceName.empty() && !names.insert(text::ascii_lower(out.deviceName)).second) {
                fault(at + ".deviceName", "the device name " + in_quotes(out.deviceName) + " is used twice");
            }
            if (out.monitor && !text::is_blank(out.monitor->deviceId) &&
                !monitorIds.insert(text::ascii_lower(out.monitor->deviceId)).second) {
                fault(at + ".monitor.deviceId",
                      "the monitor id " + in_quotes(out.monitor->deviceId) + " is used twice");
            }
        }
    }
    if (const Json* v = o.get("driverAnswers")) {
        if (!v->is_array()) fault("driverAnswers", "must be an array");
        for (std::size_t i = 0; i < v->size(); ++i) {
            DriverAnswer a = read_answer((*v)[i], index_at("driverAnswers", i));
            if (!names.contains(text::ascii_lower(a.device))) {
                fault(index_at("driverAnswers", i) + ".device", "no output is named " + in_quotes(a.device));
            }
            d.driverAnswers.push_back(std::move(a));
        }
    }
    if (const Json* v = o.get("registry")) {
        if (!v->is_array()) fault("registry", "must be an array of keys");
        for (std::size_t i = 0; i < v->size(); ++i)
            d.registry.push_back(read_registry_key((*v)[i], index_at("registry", i)));
    }
    if (const Json* v = o.get("processes")) {
        if (!v->is_array()) fault("processes", "must be an array of executable names");
        for (std::size_t i = 0; i < v->size(); ++i) {
            const std::string& name = read_fixed((*v)[i], index_at("processes", i), 260);
            if (name.empty()) fault(index_at("processes", i), "must not be empty");
            d.processes.push_back(name);
        }
    }
    if (const Json* v = o.get("hostProcesses")) d.hostProcesses = read_bool(*v, "hostProcesses");
    if (const Json* v = o.get("steam")) {
        Obj s(*v, "steam");
        auto add_value = [&](const char* field, pf::Hive hive, const char* path, const char* valueName) {
            if (const Json* p = s.get(field)) {
                const std::string& text = read_string(*p, s.at(field));
                const std::u16string units = text::utf8_to_utf16(text);
                RegistryKeyDescription key{hive, path, {}, false};
                RegistryValueDescription value{valueName, {pf::kRegSz, {}}};
                for (const char16_t u : units) {
                    value.value.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
                    value.value.data.push_back(static_cast<std::uint8_t>(u >> 8));
                }
                value.value.data.push_back(0);
                value.value.data.push_back(0);
                key.values.push_back(std::move(value));
                d.registry.push_back(std::move(key));
            }
        };
        add_value("steamPath", pf::Hive::CurrentUser, "Software\\Valve\\Steam", "SteamPath");
        add_value("installPath", pf::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath");
        if (const Json* r = s.get("roots")) {
            if (!r->is_array()) fault(s.at("roots"), "must be an array of folders");
            for (std::size_t i = 0; i < r->size(); ++i)
                d.steamRoots.push_back(read_string((*r)[i], index_at(s.at("roots"), i)));
        }
        if (const Json* l = s.get("linuxRoots")) d.steamLinuxRoots = read_bool(*l, s.at("linuxRoots"));
        s.finish();
    }
    if (const Json* v = o.get("fileDialog"); v && !v->is_null()) d.fileDialogAnswer = read_string(*v, "fileDialog");
    if (const Json* v = o.get("icons")) {
        if (!v->is_array()) fault("icons", "must be an array");
        std::set<std::string> paths;
        for (std::size_t i = 0; i < v->size(); ++i) {
            IconDescription icon = read_icon((*v)[i], index_at("icons", i));
            if (!paths.insert(text::to_lower(icon.path)).second) {
                fault(index_at("icons", i) + ".path", in_quotes(icon.path) + " is listed twice");
            }
            d.icons.push_back(std::move(icon));
        }
    }
    if (const Json* v = o.get("pnputil"); v && !v->is_null()) {
        Obj p(*v, "pnputil");
        PnputilAnswer a;
        const Json* code = p.get("exitCode");
        if (!code) fault(p.at("exitCode"), "is missing");
        a.exitCode = read_i32(*code, p.at("exitCode"));
        if (const Json* s = p.get("stdout")) a.standardOutput = read_string(*s, p.at("stdout"));
        if (const Json* s = p.get("stderr")) a.standardError = read_string(*s, p.at("stderr"));
        p.finish();
        d.pnputil = std::move(a);
    }
    if (const Json* v = o.get("hotkeysHeld")) {
        if (!v->is_array()) fault("hotkeysHeld", "must be an array of shortcuts");
        for (std::size_t i = 0; i < v->size(); ++i) {
            const std::string& s = read_string((*v)[i], index_at("hotkeysHeld", i));
            const auto chord = parse_chord(s);
            if (!chord) fault(index_at("hotkeysHeld", i), in_quotes(s) + " is not a shortcut such as \"Ctrl+Alt+F5\"");
            d.hotkeysHeld.push_back(*chord);
        }
    }
    if (const Json* v = o.get("tray")) {
        Obj t(*v, "tray");
        if (const Json* i = t.get("applicationIcon")) d.trayApplicationIcon = read_bool(*i, t.at("applicationIcon"));
        if (const Json* f = t.get("fails"); f && !f->is_null()) d.trayFailure = read_string(*f, t.at("fails"));
        t.finish();
    }
    if (const Json* v = o.get("autostart")) {
        Obj t(*v, "autostart");
        if (const Json* f = t.get("fails"); f && !f->is_null()) d.autostartFailure = read_string(*f, t.at("fails"));
        t.finish();
    }
    if (const Json* v = o.get("exePath"); v && !v->is_null()) d.exePath = read_string(*v, "exePath");
    o.finish();
    return d;
}

std::string strip_exception_prefix(std::string message) {
    // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
    if (message.starts_with("[json.exception.")) {
        const auto end = message.find("] ");
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
}

std::uint16_t u16_at(const std::vector<std::uint8_t>& d, std::size_t i) {
    return static_cast<std::uint16_t>(d[i] | (d[i + 1] << 8));
}

void append_utf16le(std::vector<std::uint8_t>& out, std::string_view s) {
    for (const char16_t u : text::utf8_to_utf16(s)) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// UTF-16LE strings each ending in NUL, exactly as a well-formed value holds them
// (the text must survive the round trip unchanged).
std::optional<std::vector<std::string>> well_formed_strings(const std::vector<std::uint8_t>& d, bool multi) {
    if (d.size() < 2 || d.size() % 2 != 0) return std::nullopt;
    std::vector<std::string> out;
    std::u16string current;
    const std::size_t units = d.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = static_cast<char16_t>(u16_at(d, i * 2));
        if (u != 0) {
            current.push_back(u);
            continue;
        }
        const bool last = i + 1 == units;
        if (multi && current.empty()) {
            if (!last) return std::nullopt;  // an empty string inside the list
            return out;                      // the list's final NUL
        }
        const std::string utf8 = text::utf16_to_utf8(current);
        if (text::utf8_to_utf16(utf8) != current) return std::nullopt;
        out.push_back(utf8);
        current.clear();
        if (!multi) return last ? std::optional(out) : std::nullopt;
    }
    return std::nullopt;
}

struct TypeName {
    const char* name;
    std::uint32_t type;
};
constexpr TypeName kTypes[] = {
    {"REG_NONE", 0},   {"REG_SZ", 1},       {"REG_EXPAND_SZ", 2},
    {"REG_BINARY", 3}, {"REG_DWORD", 4},    {"REG_DWORD_BIG_ENDIAN", 5},
    {"REG_LINK", 6},   {"REG_MULTI_SZ", 7}, {"REG_QWORD", 11},
};

}  // namespace

// ---------------------------------------------------------------- modes

std::string mode_text(const Mode& m) {
    return std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.frequency) + "/" +
           std::to_string(m.bitsPerPel);
}

std::optional<Mode> parse_mode_text(std::string_view text) {
    auto number = [&](std::string_view& rest, std::uint32_t& out) {
        const char* begin = rest.data();
        const char* end = rest.data() + rest.size();
        if (begin == end || *begin < '0' || *begin > '9') return false;
        const auto r = std::from_chars(begin, end, out);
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
    if (!rest.empty() && (!expect(rest, '/') || !number(rest, m.bitsPerPel))) return std::nullopt;
    if (!rest.empty()) return std::nullopt;
    return m;
}

// ---------------------------------------------------------------- hex, keys, values

Result<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (high >= 0)
                return fail("is not hexadecimal: a byte is split by white space at position " + std::to_string(i));
            continue;
        }
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) {
            const auto uc = static_cast<unsigned char>(c);
            std::string shown = uc >= 0x20 && uc < 0x7F ? std::string("'") + c + "'" : "byte " + std::to_string(uc);
            return fail("is not hexadecimal: " + shown + " at position " + std::to_string(i));
        }
        if (high < 0) {
            high = v;
        } else {
            if (out.size() >= kMaxHexBytes) return fail("is longer than 1 MiB");
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) return fail("is not hexadecimal: an odd number of digits");
    return out;
}

std::string hex_text(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0xF]);
    }
    return s;
}

Result<std::pair<pf::Hive, std::string>> parse_key_name(std::string_view text) {
    const auto slash = text.find('\\');
    const std::string_view root = text.substr(0, slash);
    pf::Hive hive{};
    if (text::ascii_iequals(root, "HKLM") || text::ascii_iequals(root, "HKEY_LOCAL_MACHINE")) {
        hive = pf::Hive::LocalMachine;
    } else if (text::ascii_iequals(root, "HKCU") || text::ascii_iequals(root, "HKEY_CURRENT_USER")) {
        hive = pf::Hive::CurrentUser;
    } else {
        return fail(in_quotes(text) + " does not start with HKLM\\ or HKCU\\");
    }
    std::string path = slash == std::string_view::npos ? std::string() : std::string(text.substr(slash + 1));
    if (!path.empty()) {
        std::size_t start = 0;
        for (;;) {
            const auto next = path.find('\\', start);
            const std::size_t len = (next == std::string::npos ? path.size() : next) - start;
            if (len == 0) return fail(in_quotes(text) + " has an empty key name");
            if (len > 255) return fail(in_quotes(text) + " has a key name longer than 255 characters");
            if (next == std::string::npos) break;
            start = next + 1;
        }
    }
    return std::pair{hive, std::move(path)};
}

std::string key_name(pf::Hive hive, const std::string& path) {
    const std::string root = hive == pf::Hive::LocalMachine ? "HKLM" : "HKCU";
    return path.empty() ? root : root + "\\" + path;
}

Result<RegistryValueDescription> registry_value_from_json(const Json& j, const std::string& where) {
    try {
        Obj o(j, where);
        RegistryValueDescription v;
        const Json* name = o.get("name");
        if (!name) fault(o.at("name"), "is missing");
        v.name = read_string(*name, o.at("name"));
        const Json* type = o.get("type");
        if (!type) fault(o.at("type"), "is missing");
        if (type->is_string()) {
            const std::string& t = type->get_ref<const std::string&>();
            const auto it = std::find_if(std::begin(kTypes), std::end(kTypes),
                                         [&](const TypeName& n) { return text::ascii_iequals(n.name, t); });
            if (it == std::end(kTypes)) fault(o.at("type"), in_quotes(t) + " is not a registry value type");
            v.value.type = it->type;
        } else {
            v.value.type = read_u32(*type, o.at("type"));
        }
        const Json* data = o.get("data");
        const Json* hex = o.get("hex");
        if ((data != nullptr) == (hex != nullptr)) fault(where, "needs exactly one of \"data\" and \"hex\"");
        if (hex) {
            v.value.data = read_hex_field(*hex, o.at("hex"));
        } else {
            const std::string at = o.at("data");
            switch (v.value.type) {
                case pf::kRegSz:
                case pf::kRegExpandSz:
                case 6:  // REG_LINK
                    append_utf16le(v.value.data, read_string(*data, at));
                    break;
                case 7: {  // REG_MULTI_SZ
                    if (!data->is_array()) fault(at, "must be an array of strings");
                    for (std::size_t i = 0; i < data->size(); ++i) {
                        const std::string& s = read_string((*data)[i], index_at(at, i));
                        if (s.empty()) fault(index_at(at, i), "must not be empty (it would end the list)");
                        append_utf16le(v.value.data, s);
                    }
                    v.value.data.push_back(0);
                    v.value.data.push_back(0);
                    break;
                }
                case pf::kRegDword:
                case 5: {  // REG_DWORD_BIG_ENDIAN
                    const std::uint32_t n = read_u32(*data, at);
                    for (int i = 0; i < 4; ++i) {
                        const int shift = v.value.type == pf::kRegDword ? 8 * i : 8 * (3 - i);
                        v.value.data.push_back(static_cast<std::uint8_t>((n >> shift) & 0xFF));
                    }
                    break;
                }
                case 11: {  // REG_QWORD
                    const std::uint64_t n = read_u64(*data, at);
                    for (int i = 0; i < 8; ++i)
                        v.value.data.push_back(static_cast<std::uint8_t>((n >> (8 * i)) & 0xFF));
                    break;
                }
                default:
                    v.value.data = read_hex_field(*data, at);
                    break;
            }
        }
        o.finish();
        return v;
    } catch (const Fault& f) {
        return fail(f.where.empty() ? f.what : f.where + ": " + f.what);
    }
}

Json registry_value_to_json(const std::string& name, const pf::RegValue& value) {
    Json j = Json::object();
    j["name"] = name;
    const auto it =
        std::find_if(std::begin(kTypes), std::end(kTypes), [&](const TypeName& n) { return n.type == value.type; });
    j["type"] = it == std::end(kTypes) ? Json(value.type) : Json(it->name);
    const auto& d = value.data;
    switch (value.type) {
        case pf::kRegSz:
        case pf::kRegExpandSz:
        case 6:
            if (auto s = well_formed_strings(d, false)) {
                j["data"] = (*s)[0];
                return j;
            }
            break;
        case 7:
            if (auto s = well_formed_strings(d, true); s && !s->empty()) {
                j["data"] = *s;
                return j;
            }
            break;
        case pf::kRegDword:
            if (d.size() == 4) {
                j["data"] = static_cast<std::uint32_t>(d[0] | (d[1] << 8) | (d[2] << 16)) |
                            (static_cast<std::uint32_t>(d[3]) << 24);
                return j;
            }
            break;
        case 11:
            if (d.size() == 8) {
                std::uint64_t n = 0;
                for (int i = 7; i >= 0; --i) n = (n << 8) | d[static_cast<std::size_t>(i)];
                j["data"] = n;
                return j;
            }
            break;
        case pf::kRegBinary:
            j["data"] = hex_text(d);
            return j;
        default:
            break;
    }
    j["hex"] = hex_text(d);
    return j;
}

// ---------------------------------------------------------------- chords and icons

std::optional<pf::HotkeyChord> parse_chord(std::string_view text) {
    // The same text form as the settings page's shortcuts.
    auto shortcut = Shortcut::parse(text);
    if (!shortcut) return std::nullopt;
    return shortcut.value().chord();
}

bool same_chord(const pf::HotkeyChord& a, const pf::HotkeyChord& b) {
    return a.modifiers == b.modifiers && text::ascii_iequals(a.key, b.key);
}

std::optional<pf::IconImage> icon_pattern(std::string_view pattern, std::uint32_t rgb, bool alpha) {
    const auto r = static_cast<std::uint8_t>((rgb >> 16) & 0xFF);
    const auto g = static_cast<std::uint8_t>((rgb >> 8) & 0xFF);
    const auto b = static_cast<std::uint8_t>(rgb & 0xFF);
    enum class Kind { Checker, Gradient, Solid };
    Kind kind{};
    if (pattern == "checker") {
        kind = Kind::Checker;
    } else if (pattern == "gradient") {
        kind = Kind::Gradient;
    } else if (pattern == "solid") {
        kind = Kind::Solid;
    } else {
        return std::nullopt;
    }
    pf::IconImage image;
    image.bgra.resize(64u * 64u * 4u);
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            std::uint8_t pb = b, pg = g, pr = r;
            if (kind == Kind::Checker && ((x / 8 + y / 8) % 2) == 1) pb = pg = pr = 0xFF;
            if (kind == Kind::Gradient) {
                const std::uint32_t scale = 64 + (x + y) * 191 / 126;
                pb = static_cast<std::uint8_t>(b * scale / 255);
                pg = static_cast<std::uint8_t>(g * scale / 255);
                pr = static_cast<std::uint8_t>(r * scale / 255);
            }
            const std::size_t i = (y * 64u + x) * 4u;
            image.bgra[i] = pb;
            image.bgra[i + 1] = pg;
            image.bgra[i + 2] = pr;
            image.bgra[i + 3] = alpha ? 0xFF : 0x00;
        }
    }
    // The mask: a disc; bits set (transparent) outside it. An icon without
    // alpha relies on it, as classic icons do.
    image.maskWidth = 64;
    image.maskHeight = 64;
    image.maskBits.assign(64u * 8u, 0);
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            const double dx = x - 31.5;
            const double dy = y - 31.5;
            if (dx * dx + dy * dy > 31.5 * 31.5) {
                image.maskBits[y * 8u + x / 8u] |= static_cast<std::uint8_t>(0x80u >> (x % 8u));
            }
        }
    }
    image.maskReadable = true;
    return image;
}

Result<RegistryKeyDescription> registry_key_from_json(const Json& j, const std::string& where) {
    try {
        return read_registry_key(j, where);
    } catch (const Fault& f) {
        return fail(f.where.empty() ? f.what : f.where + ": " + f.what);
    }
}

Json registry_key_to_json(const RegistryKeyDescription& key) {
    Json j = Json::object();
    j["key"] = key_name(key.hive, key.path);
    if (key.readOnly) j["readOnly"] = true;
    Json values = Json::array();
    for (const auto& v : key.values) values.push_back(registry_value_to_json(v.name, v.value));
    j["values"] = std::move(values);
    return j;
}

// ---------------------------------------------------------------- the whole description

Result<MachineDescription> parse_description(std::string_view json, const std::string& source) {
    const std::string prefix = "Machine description " + in_quotes(source);
    if (json.size() > kMaxDescriptionBytes) return fail(prefix + " is larger than 16 MiB");
    if (!text::is_valid_utf8(json)) return fail(prefix + " is not UTF-8 text");

    // Duplicate keys and excessive nesting are faults; the parser itself keeps the last key.
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> structureFault;
    const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (structureFault) return true;
        if (depth > kMaxDepth) {
            structureFault = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
            return true;
        }
        switch (event) {
            case Json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
                    structureFault = "the key " + in_quotes(parsed.get<std::string>()) + " appears twice in one object";
                }
                break;
            default:
                break;
        }
        return true;
    };
    Json root;
    try {
        root = Json::parse(json.begin(), json.end(), check, true, false);
    } catch (const Json::exception& e) {
        return fail(prefix + " is not valid JSON: " + strip_exception_prefix(e.what()));
    }
    if (structureFault) return fail(prefix + " is not valid: " + *structureFault);
    try {
        return read_description(root);
    } catch (const Fault& f) {
        return fail(prefix + ": " + (f.where.empty() ? f.what : f.where + ": " + f.what));
    } catch (const Json::exception& e) {
        return fail(prefix + ": " + strip_exception_prefix(e.what()));
    }
}

}  // namespace ml::sim
