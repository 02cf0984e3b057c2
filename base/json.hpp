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
}  // namespace ml
