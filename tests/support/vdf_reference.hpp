// The key/value parser as first written, one character at a time: the reference the
// parser's output is compared with on generated documents (the same trees, the same
// failures).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "games/vdf.hpp"

namespace ml::testing::vdf_reference {

namespace detail {

// Length of the valid UTF-8 sequence at `i` and its code point; 0 when the bytes
// there are not a valid sequence.
inline std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    // Reads s[i] with no bounds check, so `i` must be below s.size(). Both callers in the lexer
    // make sure of that first.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    // These limits apply to the second byte only, where the lead byte can narrow the usual
    // 0x80..0xBF. The third and fourth bytes are held to the full range.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 could only start an overlong form of an ASCII character, so they fall through
    // to the refusal along with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would encode a surrogate, U+D800 to U+DFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. `cp` already holds the lead byte's
    // bits here, so it means something only when the result is not 0.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        // Each continuation byte adds six bits. For E2 80 83, `cp` goes from 0x2 to 0x80 and then
        // to 0x2003.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return len;
}

enum class TokenKind { End, Open, Close, Text, Error };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;  // the text, or the error message
};

class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) {}

    // Each call consumes exactly one token, except at the end of the text, where every further
    // call gives End again.
    Token next() {
        skip_space_and_comments();
        if (i_ >= s_.size()) return {TokenKind::End, {}};
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            return {TokenKind::Open, {}};
        }
        if (c == '}') {
            ++i_;
            return {TokenKind::Close, {}};
        }
        if (c == '"') return quoted();
        return bare();
    }

private:
    // Width of the white-space character at `i`, or 0 when there is none.
    [[nodiscard]] std::size_t space_at(std::size_t i) const {
        char32_t cp = 0;
        const std::size_t len = decode_at(s_, i, cp);
        return (len != 0 && text::is_whitespace(cp)) ? len : 0;
    }

    void skip_space_and_comments() {
        while (i_ < s_.size()) {
            if (const std::size_t len = space_at(i_); len != 0) {
                i_ += len;
            } else if (s_[i_] == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
                // A comment is recognised only between tokens: bare() does not stop at slashes, so
                // a//b is one text. A comment on the last line may lack its newline.
                const std::size_t eol = s_.find('\n', i_ + 2);
                i_ = (eol == std::string_view::npos) ? s_.size() : eol + 1;
            } else {
                break;
            }
        }
    }

    Token quoted() {
        ++i_;  // the opening quote
        std::string out;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return {TokenKind::Text, std::move(out)};
            }
            // A backslash that is the very last byte has nothing to escape. It is stored as it is,
            // and the loop then ends with the unclosed-string error.
            if (c == '\\' && i_ + 1 < s_.size()) {
                const char e = s_[i_ + 1];
                // Zero stands for "not an escape"; none of the replacements is the zero character,
                // so the two cannot be confused.
                char replacement = 0;
                switch (e) {
                    case '"':
                        replacement = '"';
                        break;
                    case '\\':
                        replacement = '\\';
                        break;
                    case 'n':
                        replacement = '\n';
                        break;
                    case 'r':
                        replacement = '\r';
                        break;
                    case 't':
                        replacement = '\t';
                        break;
                    default:
                        break;
                }
                if (replacement != 0) {
                    out.push_back(replacement);
                    // Steps over both characters, so an escaped quote never reaches the closing
                    // test above: a\"b is read as a"b.
                    i_ += 2;
                    continue;
                }
                // Any other character keeps its backslash and is read as usual.
            }
            out.push_back(c);
            ++i_;
        }
        return {TokenKind::Error, std::string(kVdfUnclosedString)};
    }

    // next() has already ruled out white space, quotes and braces at this position, so at least
    // one byte is taken and a bare text is never empty.
    Token bare() {
        const std::size_t start = i_;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            // The stopping character is left for the next call, so key"value" gives two texts and
            // key{ gives a text and an opening brace.
            if (c == '"' || c == '{' || c == '}') break;
            char32_t cp = 0;
            const std::size_t len = decode_at(s_, i_, cp);
            if (len == 0) {
                ++i_;  // a stray byte is an ordinary character
                continue;
            }
            if (text::is_whitespace(cp)) break;
            i_ += len;
        }
        return {TokenKind::Text, std::string(s_.substr(start, i_ - start))};
    }

    // A view, not a copy: the text has to outlive the lexer. Tokens own their strings and may
    // outlive both.
    std::string_view s_;
    std::size_t i_ = 0;
};

inline constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace detail

// ---------------------------------------------------------------- parser

inline Result<VdfValue> read_vdf(std::string_view text) {
    using namespace detail;
    // Only one mark is dropped, and only at the very start. A text shorter than three bytes just
    // fails the comparison, since substr cuts the length to what is there.
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    Lexer lexer(text);

    // One frame per open list; frame 0 is the top level. Iterative, so nesting
    // depth is bounded by the input's size only, never by the call stack.
    struct Frame {
        std::string key;
        VdfValue::List entries;
    };
    std::vector<Frame> stack(1);

    while (true) {
        Token key = lexer.next();
        // The loop reads in pairs. This first token stands where a key is expected, so an opening
        // brace here has no key and is an error, while a closing brace ends the current list.
        switch (key.kind) {
            case TokenKind::Error:
                return fail(std::move(key.text));
            case TokenKind::Open:
                return fail(std::string(kVdfUnexpectedOpen));
            case TokenKind::End:
                if (stack.size() > 1) return fail(std::string(kVdfUnclosedObject));
                return VdfValue(std::move(stack.front().entries));
            case TokenKind::Close: {
                if (stack.size() == 1) return VdfValue(std::move(stack.front().entries));  // stray: the rest is ignored
                // The frame is moved out before pop_back destroys it; after the pop, back() is the
                // parent that receives the finished list. For a { b c }, the entry b lands in
                // frame 1, and the closing brace stores that list under a in frame 0.
                Frame done = std::move(stack.back());
                stack.pop_back();
                stack.back().entries.push_back(VdfEntry{std::move(done.key), VdfValue(std::move(done.entries))});
                continue;
            }
            case TokenKind::Text:
                break;
        }
        // The second token of the pair must be a text or an opening brace. Ending or closing here
        // would leave the key without a value.
        Token value = lexer.next();
        switch (value.kind) {
            case TokenKind::Error:
                return fail(std::move(value.text));
            case TokenKind::End:
                return fail(std::string(kVdfUnexpectedEnd));
            case TokenKind::Close:
                return fail(std::string(kVdfExpectedValue));
            case TokenKind::Open:
                // The key waits in the new frame until its closing brace. Later siblings can only
                // be read after that, so entries keep the order of the document.
                stack.push_back(Frame{std::move(key.text), {}});
                break;
            case TokenKind::Text:
                // Entries are appended without looking for an equal key, so duplicates stay as
                // separate entries in their order.
                stack.back().entries.push_back(VdfEntry{std::move(key.text), VdfValue(std::move(value.text))});
                break;
        }
    }
}

}  // namespace ml::testing::vdf_reference
