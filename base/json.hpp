// The JSON type of the program: keys keep the order in which they are written.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>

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

// Keys given twice in one object, as (JSON pointer of the object, key).
using JsonDuplicateKeys = std::set<std::pair<std::string, std::string>>;

// "/" + the key with '~' and '/' escaped: one step of a JSON pointer.
std::string json_pointer_token(std::string_view key);

// The rules of a strict read.
struct JsonRules {
    // Objects and arrays nest at most this many levels; deeper values are never built.
    int maxDepth = kMaxArgumentDepth;
    // A key given twice in one object breaks the rules ("the key "k" appears twice in one object").
    bool uniqueKeys = false;
    // When set, keys given twice are recorded here instead, so the reader of the value
    // can refuse them where its format forbids them; the later value is kept.
    JsonDuplicateKeys* duplicates = nullptr;
    // Refuse a NUL byte anywhere (the parser would take it for the end of the text)
    // and a leading UTF-8 byte-order mark (the parser would skip it).
    bool refuseNul = false;
    bool refuseByteOrderMark = false;
    // Messages for a file's reader: "parse error at line L, column C: ..." without
    // the library's prefix, and reading stops at "nesting deeper than N levels".
    // Otherwise the parser's own message, and "nested deeper than N levels" only
    // when the text is JSON.
    bool plainMessages = false;
};

// How a strict read failed.
enum class JsonFault {
    None,
    NotJson,     // the parser's message
    BrokenRule,  // too deep, a key twice, a NUL byte, a byte-order mark
};

// The one strict JSON reader: builds the value from the parser's events without
// recursion, in linear time even for objects with very many keys, never building
// a value nested deeper than allowed. `fault` (when given) tells the failures apart.
Result<Json> parse_json_within(std::string_view text, const JsonRules& rules, JsonFault* fault = nullptr);

// Parses JSON text whose objects and arrays nest at most `maxDepth` levels.
inline Result<Json> parse_json_within(std::string_view text, int maxDepth) {
    JsonRules rules;
    rules.maxDepth = maxDepth;
    return parse_json_within(text, rules);
}
}  // namespace ml
