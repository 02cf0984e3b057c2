// Placeholder data: ASCII, Latin-1 and Cyrillic only. Replaced by generated tables.
#include "app/unicode_tables.hpp"

#include "app/text.hpp"

namespace ml::text::unicode {
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}
bool is_alphabetic(char32_t c) {
    // U+00D7 and U+00F7 are the multiplication and division signs, which sit among the Latin
    // letters and so are cut out of the range.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) ||
           (c >= 0x400 && c <= 0x4FF);
}
bool is_numeric(char32_t c) { return c >= '0' && c <= '9'; }
void append_lower(std::string& out, char32_t c) {
    // Each range is shifted by its own distance to lower case: U+0410 + 32 gives U+0430, but
    // U+0401 + 80 gives U+0451. Other code points pass through unchanged.
    if (c >= 'A' && c <= 'Z') c += 32;
    else if ((c >= 0xC0 && c <= 0xDE) && c != 0xD7) c += 32;
    else if (c >= 0x410 && c <= 0x42F) c += 32;
    else if (c >= 0x400 && c <= 0x40F) c += 80;
    append_utf8(out, c);
}
}  // namespace ml::text::unicode
