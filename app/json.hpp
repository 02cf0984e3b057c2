// The JSON type of the program: keys keep the order in which they are written.
#pragma once

#include <nlohmann/json.hpp>

namespace ml {
using Json = nlohmann::ordered_json;

// Two-space pretty text, UTF-8 as is, invalid UTF-8 replaced by U+FFFD.
inline std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
inline std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace ml
