// Unicode character data used by the text rules (generated tables).
#pragma once

#include <string>

namespace ml::text::unicode {
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
// Appends the full lower-case mapping of `c` (one or more code points) as UTF-8.
void append_lower(std::string& out, char32_t c);
}  // namespace ml::text::unicode
