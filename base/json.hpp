// The JSON type of the program: keys keep the order in which they are written.
#pragma once

#include <cstddef>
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

// Parses JSON text whose objects and arrays nest at most `maxDepth` levels. Values nested deeper are
// never built (copying, printing or destroying one recurses once per level), and
// the text is refused with "nested deeper than N levels"; text that is not JSON is
// refused with the parser's message.
inline Result<Json> parse_json_within(std::string_view text, int maxDepth) {
    bool tooDeep = false;
    // `depth` counts the containers around the event: an object or array that
    // opens with `maxDepth` around it is one level too many.
    auto limit = [&tooDeep, maxDepth](int depth, Json::parse_event_t event, Json& /*parsed*/) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (!opens || depth < maxDepth) return true;
        tooDeep = true;
        return false;
    };
    Json value;
    try {
        value = Json::parse(text, limit);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    if (tooDeep) return fail("nested deeper than " + std::to_string(maxDepth) + " levels");
    return value;
}

// Keys given twice in one object, as (JSON pointer of the object, key).
using JsonDuplicateKeys = std::set<std::pair<std::string, std::string>>;

// "/" + the key with '~' and '/' escaped: one step of a JSON pointer.
std::string json_pointer_token(std::string_view key);

struct StrictJsonOptions {
    // Objects and arrays nested deeper are refused ("nesting deeper than N levels").
    std::size_t maxDepth = 128;
    // Refuse a NUL byte anywhere ("parse error at line L, column C: a NUL byte is
    // not allowed"); the parser would otherwise take it for the end of the text.
    bool refuseNul = false;
    // Refuse a leading UTF-8 byte-order mark, which the parser would skip.
    bool refuseByteOrderMark = false;
    // When set, keys given twice in one object are recorded here, so the reader
    // of the value can refuse them where its format forbids them; the later
    // value is kept either way.
    JsonDuplicateKeys* duplicates = nullptr;
};

// Parses JSON text strictly: without recursion (so any nesting is safe to
// refuse), in linear time even for objects with very many keys, and with
// messages free of the parser's "[json.exception...]" prefix.
Result<Json> parse_json_strict(std::string_view text, const StrictJsonOptions& options);
}  // namespace ml
