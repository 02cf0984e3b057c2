#include "base/json.hpp"

#include <optional>
#include <set>
#include <vector>

namespace ml {

Result<Json> parse_json_within(std::string_view text, const JsonRules& rules, JsonFault* fault) {
    if (fault != nullptr) *fault = JsonFault::None;
    std::optional<std::string> broken;
    // The keys met so far in each object being read, innermost last.
    std::vector<std::set<std::string>> keys;
    // `depth` counts the containers around the event: an object or array that
    // opens with `maxDepth` around it is one level too many, and is not built.
    auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= rules.maxDepth) {
            if (!broken) broken = "nested deeper than " + std::to_string(rules.maxDepth) + " levels";
            return false;
        }
        if (!rules.uniqueKeys || broken) return true;
        switch (event) {
            case Json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
                    broken = "the key \"" + parsed.get<std::string>() + "\" appears twice in one object";
                }
                break;
            default:
                break;
        }
        return true;
    };
    Json value;
    try {
        value = Json::parse(text, check);
    } catch (const Json::exception& e) {
        if (fault != nullptr) *fault = JsonFault::NotJson;
        return fail(e.what());
    }
    if (broken) {
        if (fault != nullptr) *fault = JsonFault::BrokenRule;
        return fail(*broken);
    }
    return value;
}

}  // namespace ml
