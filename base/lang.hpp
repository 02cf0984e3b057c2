// The process-wide message language and the choice between a message's two texts.
#pragma once

#include <string>
#include <string_view>

namespace ml {

// "ru" when the text, trimmed of white space, is "ru" in any letter case; else "en".
std::string normalize_language(std::string_view value);

// Stores the normalised language.
void set_language(std::string_view value);

// True exactly when the stored language is "ru".
bool is_russian();

// The Russian text when the language is Russian, else the English one.
inline std::string tr(std::string_view english, std::string_view russian) {
    return std::string(is_russian() ? russian : english);
}

// The same choice for a language given by its name (read as normalize_language
// reads it), for a text written before the process's language is known.
inline std::string tr_in(std::string_view language, std::string_view english, std::string_view russian) {
    return std::string(normalize_language(language) == "ru" ? russian : english);
}

// Resets the language to "not set" (English). For tests of a fresh process.
void reset_language_for_tests();

}  // namespace ml
