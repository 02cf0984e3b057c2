// The registry section of a machine description, shared with the state file:
// key names, values in their JSON form and hexadecimal text.
#include "platform/sim/description.hpp"

#include "platform/sim/description_fields.hpp"

namespace ml::sim {

namespace pf = platform;
using namespace fields;

namespace {

// The cap counts decoded bytes, not digits: 1,048,576 bytes, written as 2,097,152 digits, still
// pass in parse_hex and the next full byte fails.
constexpr std::size_t kMaxHexBytes = 1024u * 1024u;

// Low byte first: 41 00 reads as 0x0041. There is no bounds check, so i + 1 must lie inside the
// data; well_formed_strings ensures that by refusing odd sizes.
std::uint16_t u16_at(const std::vector<std::uint8_t>& d, std::size_t i) {
    return static_cast<std::uint16_t>(d[i] | (d[i + 1] << 8));
}

// Appends to what is already there, so a list is built by one call for each string. "A" becomes 41
// 00 00 00, the last two bytes being its NUL.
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
    // Even an empty string needs its two NUL bytes, and half a code unit cannot be text.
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
        // A single string must end at the very last unit. Units after its NUL would be lost if the
        // value were written as text, so such data is refused.
        const bool last = i + 1 == units;
        // An empty string here is a NUL with nothing before it. For "A", NUL, NUL the first NUL
        // stores "A" and the second ends the list; a lone NUL gives an empty list.
        if (multi && current.empty()) {
            if (!last) return std::nullopt;  // an empty string inside the list
            return out;                      // the list's final NUL
        }
        const std::string utf8 = text::utf16_to_utf8(current);
        // Units that the conversion to UTF-8 changes would come back as other bytes. Refusing them
        // makes registry_value_to_json fall back to hexadecimal, which keeps the data exact.
        if (text::utf8_to_utf16(utf8) != current) return std::nullopt;
        out.push_back(utf8);
        current.clear();
        if (!multi) return last ? std::optional(out) : std::nullopt;
    }
    // Reached when the data runs out before its closing NUL: a string without one, or a list
    // without the extra one.
    return std::nullopt;
}

struct TypeName {
    const char* name;
    std::uint32_t type;
};
// Searched in both directions: by name, ignoring case, when reading and by number when writing. A
// type that is not listed is written as its plain number, which the reader accepts too.
constexpr TypeName kTypes[] = {
    {"REG_NONE", 0},   {"REG_SZ", 1},       {"REG_EXPAND_SZ", 2},
    {"REG_BINARY", 3}, {"REG_DWORD", 4},    {"REG_DWORD_BIG_ENDIAN", 5},
    {"REG_LINK", 6},   {"REG_MULTI_SZ", 7}, {"REG_QWORD", 11},
};

}  // namespace

// Reports bad input by throwing Fault; registry_key_from_json turns that into a failed Result for
// callers that do not use exceptions.
RegistryKeyDescription fields::read_registry_key(const Json& j, const std::string& where) {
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
            // The error text already carries its location, so the Fault gets an empty one;
            // otherwise the place would be printed twice.
            if (!value) throw Fault{"", value.error()};
            // Names are compared in lower case, so "Path" and "PATH" count as the same value and
            // the second one is a fault.
            if (!names.insert(text::to_lower(value->name)).second) {
                fault(at, "the value " + in_quotes(value->name) + " is listed twice");
            }
            k.values.push_back(std::move(value.value()));
        }
    }
    o.finish();
    return k;
}

// ---------------------------------------------------------------- hex, keys, values

Result<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // The first digit of a byte that still waits for its second, or -1 between bytes. For "3c" it
    // holds 3, then 3 * 16 + 12 = 60 is stored.
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // White space may separate bytes but not digits of one byte: "3c 78" gives two bytes,
            // "3 c" fails at position 1.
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
            // Only printable ASCII is quoted as it is; a control character or a byte of a UTF-8
            // sequence is shown by its number, so the message stays readable.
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
    // A digit left over has no partner. Empty text never gets here with one and gives an empty
    // vector.
    if (high >= 0) return fail("is not hexadecimal: an odd number of digits");
    return out;
}

// Writes two lower-case digits for each byte without separators, a form that parse_hex reads back.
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

// Splits at the first backslash: "HKCU\Software\App" gives CurrentUser and "Software\App". Both
// the short and the long root names are accepted in either case.
Result<std::pair<pf::Hive, std::string>> parse_key_name(std::string_view text) {
    const auto slash = text.find('\\');
    // Without a backslash `slash` is npos, and substr then takes the whole text as the root.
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
    // An empty path means the hive itself, so "HKLM" and "HKLM\" are equal and skip the checks of
    // the components.
    if (!path.empty()) {
        std::size_t start = 0;
        for (;;) {
            const auto next = path.find('\\', start);
            const std::size_t len = (next == std::string::npos ? path.size() : next) - start;
            // Catches a leading, doubled or trailing backslash. For the path "A\" the second round
            // starts at 2, the end of the path, and finds length 0.
            if (len == 0) return fail(in_quotes(text) + " has an empty key name");
            if (len > 255) return fail(in_quotes(text) + " has a key name longer than 255 characters");
            if (next == std::string::npos) break;
            start = next + 1;
        }
    }
    return std::pair{hive, std::move(path)};
}

// The reverse of parse_key_name, always with the short root: a key read as HKEY_LOCAL_MACHINE\A is
// written as HKLM\A.
std::string key_name(pf::Hive hive, const std::string& path) {
    const std::string root = hive == pf::Hive::LocalMachine ? "HKLM" : "HKCU";
    return path.empty() ? root : root + "\\" + path;
}

// The type is settled before the data is read, because it decides which JSON form "data" must
// have. Faults thrown by the field readers end here as a failed Result.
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
        // The two tests are equal when both members are present and when both are absent, so one
        // comparison refuses either case.
        if ((data != nullptr) == (hex != nullptr)) fault(where, "needs exactly one of \"data\" and \"hex\"");
        if (hex) {
            // "hex" gives the raw bytes for whatever type was named, without checking that they
            // fit it. This is how a value with malformed data can be described.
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
                    // The list's own NUL follows the NUL of its last string: ["a"] becomes 61 00
                    // 00 00 00 00. An empty array leaves only 00 00.
                    v.value.data.push_back(0);
                    v.value.data.push_back(0);
                    break;
                }
                case pf::kRegDword:
                case 5: {  // REG_DWORD_BIG_ENDIAN
                    const std::uint32_t n = read_u32(*data, at);
                    for (int i = 0; i < 4; ++i) {
                        // For 0x12345678 the shifts 0, 8, 16, 24 store 78 56 34 12, while the
                        // big-endian type uses 24, 16, 8, 0 and stores 12 34 56 78.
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
                // REG_BINARY, REG_NONE and types without a form of their own take "data" as
                // hexadecimal text.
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

// Writes "data" only when the bytes have the exact form the reader would produce from it, and
// otherwise falls through to "hex", so that no byte is lost.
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
                // A successful single-string parse holds exactly one element, even for an empty
                // string.
                j["data"] = (*s)[0];
                return j;
            }
            break;
        case 7:
            // An empty list is left to the hexadecimal form, so the bytes 00 00 come out as "hex":
            // "0000".
            if (auto s = well_formed_strings(d, true); s && !s->empty()) {
                j["data"] = *s;
                return j;
            }
            break;
        case pf::kRegDword:
            if (d.size() == 4) {
                // The top byte is made unsigned before its shift; as an int, a value of 0x80 or
                // more would run into the sign bit.
                j["data"] = static_cast<std::uint32_t>(d[0] | (d[1] << 8) | (d[2] << 16)) |
                            (static_cast<std::uint32_t>(d[3]) << 24);
                return j;
            }
            break;
        case 11:
            if (d.size() == 8) {
                std::uint64_t n = 0;
                // Starts at the highest byte, so each step moves the earlier ones up and the first
                // byte ends lowest.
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
    // Also the way out for strings without a NUL, numbers of the wrong size and
    // REG_DWORD_BIG_ENDIAN, which has no case above.
    j["hex"] = hex_text(d);
    return j;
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
    // Written only when set, while "values" is written even when it is empty.
    if (key.readOnly) j["readOnly"] = true;
    Json values = Json::array();
    for (const auto& v : key.values) values.push_back(registry_value_to_json(v.name, v.value));
    j["values"] = std::move(values);
    return j;
}

}  // namespace ml::sim
