// Text rules shared by every part of the program: Unicode lower-casing, white
// space, letters and digits, and UTF-8/UTF-16 conversion with U+FFFD for bad data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ml::text {

// White space: general category Zs or bidirectional class WS, B or S (the
// White_Space property plus U+001C…U+001F).
bool is_whitespace(char32_t c);
// A letter (general category L*) or a number (Numeric_Type Decimal, Digit or Numeric).
bool is_alphanumeric(char32_t c);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);
// Empty or only white space.
bool is_blank(std::string_view s);

// Full Unicode lower-casing (SpecialCasing included), of UTF-8 text.
std::string to_lower(std::string_view s);
// ASCII letters only.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// UTF-8 decoding with every invalid sequence replaced by U+FFFD (maximal subparts).
std::u32string utf8_to_utf32(std::string_view s);
std::string utf32_to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
// Bytes → valid UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view s);

// UTF-16 ↔ UTF-8; unpaired surrogates become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

// The length of UTF-8 text in code points and in UTF-16 units (each invalid
// sequence counted as one U+FFFD), without converting it.
std::size_t code_point_count(std::string_view s);
std::size_t utf16_length(std::string_view s);
// The text's first `count` code points (all of it when it has fewer).
std::string_view first_code_points(std::string_view s, std::size_t count);

}  // namespace ml::text
