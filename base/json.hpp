// The JSON type of the program: keys keep the order in which they are written.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ml {
using Json = nlohmann::ordered_json;

// Two-space pretty text, UTF-8 as is, invalid UTF-8 replaced by U+FFFD.
inline std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
inline std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// How deeply a command's arguments, as they come from a page or the command line, may nest.
inline constexpr int kMaxArgumentDepth = 32;

// The rules of a strict read: objects and arrays nest at most `maxDepth` levels and,
// when asked, no object names one key twice.
struct JsonRules {
    int maxDepth = kMaxArgumentDepth;
    bool uniqueKeys = false;
};

// How a strict read failed.
enum class JsonFault {
    None,
    NotJson,     // the parser's message
    BrokenRule,  // "nested deeper than N levels", "the key "k" appears twice in one object"
};

// Parses JSON text under `rules`. Values nested deeper than allowed are never built
// (copying, printing or destroying one recurses once per level); the first rule
// broken is the message. Text that is not JSON is refused with the parser's
// message, whatever rule it also breaks. `fault` (when given) tells the two apart.
Result<Json> parse_json_within(std::string_view text, const JsonRules& rules, JsonFault* fault = nullptr);

// Parses JSON text whose objects and arrays nest at most `maxDepth` levels.
inline Result<Json> parse_json_within(std::string_view text, int maxDepth) {
    return parse_json_within(text, JsonRules{maxDepth, false});
}
}  // namespace ml
