/*
 * Finds one member's value in JSON text in a single forward walk, without building a value or
 * validating it. The main loop steps over key, colon, value and comma; the helpers return the
 * position just past a string or value, or npos when it does not end. The result is a view into
 * the caller's text and must not outlive it.
 */
#include "base/json_scan.hpp"

#include <cstddef>

namespace ml {

namespace {

constexpr bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string that opens at `at` (a '"'); npos when it does not end.
std::size_t skip_string(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Skips the escaped character, so \" does not end the string.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Past the value that begins at `at`; npos when it does not end.
std::size_t skip_value(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::string_view::npos;
    const char first = text[at];
    if (first == '"') return skip_string(text, at);
    if (first == '{' || first == '[') {
        std::size_t open = 0;
        for (std::size_t i = at; i < text.size();) {
            const char c = text[i];
            if (c == '"') {
                // Strings are passed over whole, so brackets inside them are not counted.
                i = skip_string(text, i);
                if (i == std::string_view::npos) return i;
                continue;
            }
            if (c == '{' || c == '[') ++open;
            // Both bracket kinds share one count: {"a":[1]} goes 1, 2, 1, 0 and ends at the last
            // brace.
            if ((c == '}' || c == ']') && --open == 0) return i + 1;
            ++i;
        }
        return std::string_view::npos;
    }
    std::size_t i = at;
    while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    // No characters before a delimiter means the value is missing, as in {"a":}, and the scan ends
    // there.
    return i == at ? std::string_view::npos : i;
}

}  // namespace

std::optional<std::string_view> find_top_level_member(std::string_view text, std::string_view key) {
    std::optional<std::string_view> found;
    std::size_t i = 0;
    const auto skip_space = [&] {
        while (i < text.size() && is_json_space(text[i])) ++i;
    };
    skip_space();
    if (i >= text.size() || text[i] != '{') return found;
    ++i;
    while (true) {
        skip_space();
        if (i >= text.size() || text[i] != '"') return found;
        const std::size_t keyEnd = skip_string(text, i);
        if (keyEnd == std::string_view::npos) return found;
        // Drops both quotes: in {"id":7} i is 1 and keyEnd is 5, so two characters from position 2
        // give id.
        const std::string_view name = text.substr(i + 1, keyEnd - i - 2);
        i = keyEnd;
        skip_space();
        if (i >= text.size() || text[i] != ':') return found;
        ++i;
        skip_space();
        const std::size_t valueEnd = skip_value(text, i);
        if (valueEnd == std::string_view::npos) return found;
        if (name == key) found = text.substr(i, valueEnd - i);
        i = valueEnd;
        skip_space();
        if (i >= text.size() || text[i] != ',') return found;
        ++i;
    }
}

}  // namespace ml
