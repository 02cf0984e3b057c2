/*
 * UTF-8 input is read through decode_one, which moves an index forward by at least one byte per
 * call, so loops over it end even on malformed text. The converters build on it in one direction
 * and on append_utf8 in the other; both put U+FFFD in place of what they cannot represent.
 * Trimming and the code-point prefix return views into the caller's text, which must outlive them,
 * while the conversions return new strings.
 */
#include "base/text.hpp"

#include "base/unicode_tables.hpp"

namespace ml::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing it; invalid input yields U+FFFD and
// consumes the maximal subpart of a valid sequence (as the Unicode standard advises).
char32_t decode_one(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall to
    // the last branch, as do stray continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        // The second byte's range is narrowed: after E0 it must be at least A0, or the value would
        // fit in two bytes; after ED at most 9F, which shuts out the surrogates from U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        // F0 90 starts at U+10000, the first value that needs four bytes, and F4 8F ends at
        // U+10FFFF, the last code point.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return kReplacement;
    }
    std::size_t j = i + 1;
    for (int k = 1; k < len; ++k, ++j) {
        if (j >= s.size()) {
            i = j;
            return kReplacement;
        }
        const auto b = static_cast<unsigned char>(s[j]);
        const unsigned char low = (k == 1) ? lo : 0x80;
        const unsigned char high = (k == 1) ? hi : 0xBF;
        if (b < low || b > high) {
            // The offending byte is not consumed, since it may start a character of its own: E2 82
            // 41 gives one U+FFFD and then "A".
            i = j;
            return kReplacement;
        }
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    return cp;
}

}  // namespace

bool is_whitespace(char32_t c) { return unicode::is_white_space(c); }
bool is_alphanumeric(char32_t c) { return unicode::is_alphabetic(c) || unicode::is_numeric(c); }

std::string_view trim(std::string_view s) {
    // Walk code points from the front, then from the back.
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        const char32_t c = decode_one(s, next);
        if (!is_whitespace(c)) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        const char32_t c = decode_one(s, probe);
        // If decoding stops short of the end, the tail is malformed and is kept. For "a" followed
        // by a stray 80, the walk back reaches "a", probe is 1 but end is 2, so nothing is cut.
        if (probe != end || !is_whitespace(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
            ++i;
            continue;
        }
        const char32_t c = decode_one(s, i);
        // Appending lets one character become several in lower case, so the result can be longer
        // than the input.
        unicode::append_lower(out, c);
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folding ASCII case never changes a length, so different sizes settle the answer. Bytes
    // outside A to Z are compared as they are.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::u32string utf8_to_utf32(std::string_view s) {
    std::u32string out;
    // Every code point takes at least one byte, so this reserve is enough.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) out.push_back(decode_one(s, i));
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf32_to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char32_t c : s) append_utf8(out, c);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    // Valid text is copied in one go; only damaged text pays for the round trip through UTF-32.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return utf32_to_utf8(utf8_to_utf32(bytes));
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t before = i;
        const char32_t c = decode_one(s, i);
        // Length and first byte together are enough: a broken sequence starting with EF consumes
        // at most two bytes, and a broken one of three bytes starts with F0 to F4.
        if (c == kReplacement) {
            // A literal U+FFFD (EF BF BD) is valid; anything else that decoded to it is not.
            if (i - before != 3 || static_cast<unsigned char>(s[before]) != 0xEF) return false;
        }
    }
    return true;
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = decode_one(s, i);
        if (c >= 0x10000) {
            // The 20 bits left after subtracting 0x10000 are split in halves: U+1F600 gives v =
            // 0xF600, hence D83D and DE00.
            const char32_t v = c - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::size_t code_point_count(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) (void)decode_one(s, i);
    return count;
}

std::size_t utf16_length(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) units += decode_one(s, i) >= 0x10000 ? 2U : 1U;
    return units;
}

std::string_view first_code_points(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n) (void)decode_one(s, i);
    // The cut falls where decoding stopped, so it never splits a valid character; a count of 0
    // gives an empty view.
    return s.substr(0, i);
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                // The inverse of the split in utf8_to_utf16: D83D DE00 gives 0x10000 + 0xF400 +
                // 0x200 = 0x1F600.
                const char32_t c =
                    0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
                append_utf8(out, c);
                // Skips the low half, on top of the loop's own step. An unpaired high surrogate
                // does not skip, so the unit after it is still converted.
                ++i;
            } else {
                append_utf8(out, kReplacement);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace ml::text
