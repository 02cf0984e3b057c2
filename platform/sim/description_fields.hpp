// Reading the fields of a machine description: the one fault a reader throws,
// objects whose unknown fields are faults, numbers, strings, hex text, modes and
// flag lists, and the readers of the description's sections. For the files of
// the description reader only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/sim/description.hpp"

namespace ml::sim::fields {

// A fault found while reading; caught once in parse_description and turned
// into the one message of its Result.
struct Fault {
    std::string where;
    std::string what;
};

[[noreturn]] void fault(const std::string& where, std::string what);

std::string in_quotes(std::string_view s);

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

std::string index_at(const std::string& where, std::size_t i);

const std::string& read_string(const Json& j, const std::string& where);
bool read_bool(const Json& j, const std::string& where);
std::uint64_t read_u64(const Json& j, const std::string& where);
std::uint32_t read_u32(const Json& j, const std::string& where);
std::int32_t read_i32(const Json& j, const std::string& where);
// A string that must fit a fixed UTF-16 array with its terminating NUL.
std::string read_fixed(const Json& j, const std::string& where, std::size_t units);
// Hexadecimal text: a string, or an array of strings read as one.
std::vector<std::uint8_t> read_hex_field(const Json& j, const std::string& where);
// A mode text such as "2560x1440@144/32" or an object.
Mode read_mode(const Json& j, const std::string& where);

struct FlagName {
    const char* name;
    std::uint32_t bit;
};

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

// ---------------------------------------------------------------- the sections

// Displays (description_displays.cpp).
AdapterDescription read_adapter(const Json& j, const std::string& where);
DriverAnswer read_answer(const Json& j, const std::string& where);
// The registry (description_registry.cpp).
RegistryKeyDescription read_registry_key(const Json& j, const std::string& where);
// Icons (description_shell.cpp).
IconDescription read_icon(const Json& j, const std::string& where);

}  // namespace ml::sim::fields
