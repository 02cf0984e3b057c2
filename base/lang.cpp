/*
 * Holds one normalized language code behind a shared mutex, so concurrent readers do not block one
 * another.
 */
#include "base/lang.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/text.hpp"

namespace ml {
namespace {
std::shared_mutex g_languageLock;
std::string g_language;  // empty until set: English
}  // namespace

std::string normalize_language(std::string_view value) {
    const std::string_view trimmed = text::trim(value);
    // Only the bare two-letter code matches, in either case: " RU " gives "ru", while "ru-RU" and
    // empty text give "en".
    if (trimmed.size() == 2 && text::ascii_iequals(trimmed, "ru")) {
        return "ru";
    }
    return "en";
}

void set_language(std::string_view value) {
    std::string normalized = normalize_language(value);
    const std::unique_lock lock(g_languageLock);
    g_language = std::move(normalized);
}

bool is_russian() {
    const std::shared_lock lock(g_languageLock);
    return g_language == "ru";
}

void reset_language_for_tests() {
    const std::unique_lock lock(g_languageLock);
    g_language.clear();
}

}  // namespace ml
