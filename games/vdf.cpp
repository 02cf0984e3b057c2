/*
 * Turns VDF text into a tree of values, each either a text or an ordered list of keyed entries.
 * The parser pulls tokens from the lexer in pairs, a key and then its value; an opening brace as
 * the value starts a nested list, and a closing brace where a key is due ends it. The lexer hands
 * out views into the input where it can and builds a new string just for quoted text with a
 * backslash. Errors travel as a token kind whose text is the message, which the parser returns as
 * its failure. Neither parsing nor destroying a tree recurses with its depth.
 */
#include "games/vdf.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/text.hpp"

namespace ml {

// ---------------------------------------------------------------- VdfValue

VdfValue::VdfValue() = default;
// Alternative 0 holds a text and alternative 1 a list; the `std::get_if<1>` calls in the
// destructor rely on this order.
VdfValue::VdfValue(std::string text) : v_(std::in_place_index<0>, std::move(text)) {}
VdfValue::VdfValue(List list) : v_(std::in_place_index<1>, std::move(list)) {}
VdfValue::VdfValue(const VdfValue& other) = default;
VdfValue& VdfValue::operator=(const VdfValue& other) = default;
// The user-declared destructor suppresses implicit moves, so they must be declared here; without
// them, moving a value would copy its whole subtree.
VdfValue::VdfValue(VdfValue&& other) noexcept = default;
VdfValue& VdfValue::operator=(VdfValue&& other) noexcept = default;

VdfValue::~VdfValue() {
    // Detach every nested list onto a work stack before it is destroyed, so the
    // destructor never recurses as deep as the tree.
    List* own = std::get_if<1>(&v_);
    // Texts and empty lists have nothing nested, so they skip the work stack. A moved-from list
    // ends here too, which is what the loop below counts on.
    if (own == nullptr || own->empty()) return;
    std::vector<List> pending;
    pending.push_back(std::move(*own));
    while (!pending.empty()) {
        List current = std::move(pending.back());
        pending.pop_back();
        for (VdfEntry& entry : current) {
            if (List* sub = std::get_if<1>(&entry.value.v_); sub != nullptr && !sub->empty()) {
                // The entry keeps an empty list, so when `current` dies at the end of this round,
                // its entries' destructors return at once. For a{b{c{}}} the lists of a and b are
                // each emptied in their own round instead of inside one another.
                pending.push_back(std::move(*sub));
            }
        }
    }
}

// Searches in file order and ignores ASCII letter case, so of duplicate keys the first one wins. A
// value that has no list gives null, like a missing key.
const VdfValue* VdfValue::find(std::string_view key) const {
    const List* entries = list();
    if (entries == nullptr) return nullptr;
    for (const VdfEntry& entry : *entries) {
        if (text::ascii_iequals(entry.key, key)) return &entry.value;
    }
    return nullptr;
}

// Looks at the first entry with that key alone; a later duplicate is not tried, whatever the first
// one holds.
const std::string* VdfValue::find_text(std::string_view key) const {
    const VdfValue* value = find(key);
    return value == nullptr ? nullptr : value->text();
}

bool operator==(const VdfValue& a, const VdfValue& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------- tokens

namespace {

// Length of the valid UTF-8 sequence at `i` and its code point; 0 when the bytes
// there are not a valid sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // `lo` and `hi` bound the second byte, the one place where the permitted range depends on the
    // lead byte. Later bytes use the full 0x80 to 0xBF.
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
        // would encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as invalid. `cp` has already been written
    // by then, so callers must test the length before using it.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        // Each continuation byte adds six bits: E2 80 83 starts as 0x2, becomes 0x80, then 0x2003.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return len;
}

// What an ASCII byte is to the lexer; bytes from 0x80 on are looked at as UTF-8.
enum ByteClass : unsigned char { kPlain = 0, kSpace = 1, kSpecial = 2 };

// The slash is left plain on purpose: it opens a comment just where a token could start, so the
// bare word a//b stays one token.
struct ByteClasses {
    std::array<unsigned char, 128> of{};
    ByteClasses() {
        for (std::size_t b = 0; b < of.size(); ++b) {
            if (text::is_whitespace(static_cast<char32_t>(b))) of[b] = kSpace;
        }
        of['"'] = kSpecial;
        of['{'] = kSpecial;
        of['}'] = kSpecial;
    }
};

const ByteClasses& byte_classes() {
    // Built on first use and kept for the program's life, so a lexer can hold a reference to the
    // table.
    static const ByteClasses classes;
    return classes;
}

enum class TokenKind { End, Open, Close, Text, Error };

// A token's text is a view into the input, or into `own` when escapes were replaced.
struct Token {
    TokenKind kind = TokenKind::End;
    std::string_view text;  // the text, or the error message
    std::string own;

    // Meant for Text tokens: after an error `own` may hold a half-read string while `text` holds
    // the message. Text with escapes is moved out of `own`, other text is copied from the input.
    // Since `text` may point into `own`, it must not be read after this call.
    [[nodiscard]] std::string take() {
        if (!own.empty() || text.empty()) return std::move(own);
        return std::string(text);
    }
};

class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s), classes_(byte_classes().of) {}

    // Reads the next token into `token` (its storage is reused).
    void next(Token& token) {
        token.own.clear();
        token.text = {};
        skip_space_and_comments();
        // The position stays at the end, so further calls keep giving End.
        if (i_ >= s_.size()) {
            token.kind = TokenKind::End;
            return;
        }
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            token.kind = TokenKind::Open;
        } else if (c == '}') {
            ++i_;
            token.kind = TokenKind::Close;
        } else if (c == '"') {
            quoted(token);
        } else {
            bare(token);
        }
    }

private:
    void skip_space_and_comments() {
        // Locals, so the loop keeps them in registers across the rare calls below.
        const char* const s = s_.data();
        const std::size_t size = s_.size();
        const unsigned char* const classes = classes_.data();
        std::size_t i = i_;
        while (i < size) {
            const auto b = static_cast<unsigned char>(s[i]);
            if (b < 0x80) {
                if (classes[b] == kSpace) {
                    ++i;
                    continue;
                }
                // A single slash falls through to the break and begins a bare word.
                if (b == '/' && i + 1 < size && s[i + 1] == '/') {
                    const void* eol = std::memchr(s + i + 2, '\n', size - i - 2);
                    // Continues just past the newline, or at the end of the input when the comment
                    // is the last line. For "//x" followed by a newline at index 3, reading
                    // resumes at 4.
                    i = eol == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(eol) - s) + 1;
                    continue;
                }
                break;
            }
            char32_t cp = 0;
            const std::size_t len = decode_at(s_, i, cp);
            // An invalid byte also ends the skipping; `bare()` then takes it as part of a word.
            if (len == 0 || !text::is_whitespace(cp)) break;
            i += len;
        }
        i_ = i;
    }

    void quoted(Token& token) {
        ++i_;  // the opening quote
        const char* const begin = s_.data();
        const std::size_t size = s_.size();
        // The common case: no backslash before the closing quote.
        const void* quote = std::memchr(begin + i_, '"', size - i_);
        // This may be an escaped quote, but then a backslash stands before it and the search below
        // sends the string to the slow path. With no quote at all, `close` is the input's end, so
        // the search covers the whole rest.
        const std::size_t close =
            quote == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(quote) - begin);
        if (std::memchr(begin + i_, '\\', close - i_) == nullptr) {
            if (quote == nullptr) return error(token, kVdfUnclosedString);
            token.kind = TokenKind::Text;
            token.text = s_.substr(i_, close - i_);
            i_ = close + 1;
            return;
        }
        // The slow path starts again from the first character after the opening quote. It always
        // leaves `own` non-empty, because at least one backslash is read and yields a character;
        // `take()` depends on that to tell the two paths apart.
        std::string& out = token.own;
        while (i_ < size) {
            // Copy the run up to the next quote or backslash at once.
            std::size_t stop = i_;
            while (stop < size && s_[stop] != '"' && s_[stop] != '\\') ++stop;
            out.append(begin + i_, stop - i_);
            i_ = stop;
            if (i_ >= size) break;
            if (s_[i_] == '"') {
                ++i_;
                token.kind = TokenKind::Text;
                // The view points into this same token, so the token must stay where it is while
                // its text is in use.
                token.text = out;
                return;
            }
            // A backslash.
            if (i_ + 1 < size) {
                // Zero stands for "no known escape", which works because none of the escapes
                // produces a NUL.
                char replacement = 0;
                switch (s_[i_ + 1]) {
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
                    i_ += 2;
                    continue;
                }
            }
            // Any other character keeps its backslash and is read as usual.
            out.push_back('\\');
            // Steps over the backslash alone. In \q the q is copied by the next run, giving both
            // characters; a backslash that ends the input leaves the loop and becomes the
            // unclosed-string error.
            ++i_;
        }
        error(token, kVdfUnclosedString);
    }

    // `next()` calls this with a character that is neither a space, a brace nor a quote, so at
    // least one byte is consumed and the lexer moves forward. Backslashes get no special treatment
    // here.
    void bare(Token& token) {
        const char* const s = s_.data();
        const std::size_t size = s_.size();
        const unsigned char* const classes = classes_.data();
        const std::size_t start = i_;
        std::size_t i = i_;
        while (i < size) {
            const auto b = static_cast<unsigned char>(s[i]);
            if (b < 0x80) {
                // A brace or quote ends the word without being consumed, so key{ gives a text and
                // then an opening brace, with no space needed.
                if (classes[b] != kPlain) break;
                ++i;
                continue;
            }
            char32_t cp = 0;
            const std::size_t len = decode_at(s_, i, cp);
            if (len == 0) {
                ++i;  // a stray byte is an ordinary character
                continue;
            }
            if (text::is_whitespace(cp)) break;
            i += len;
        }
        i_ = i;
        token.kind = TokenKind::Text;
        token.text = s_.substr(start, i - start);
    }

    void error(Token& token, std::string_view message) {
        // Jumps to the end so that a later `next()` gives End and does not resume in the middle of
        // a broken string.
        i_ = s_.size();
        token.kind = TokenKind::Error;
        token.text = message;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    const std::array<unsigned char, 128>& classes_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

// ---------------------------------------------------------------- parser

Result<VdfValue> read_vdf(std::string_view text) {
    // `substr` clamps to the text's length, so inputs shorter than the mark compare unequal and
    // stay whole.
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    Lexer lexer(text);

    // The entries of every open list, innermost last; each list is moved out at
    // its closing brace into a vector of its exact size. Iterative, so nesting
    // depth is bounded by the input's size only, never by the call stack.
    std::vector<VdfEntry> entries;
    struct Frame {
        std::string key;
        // An index and not an iterator, because `entries` may reallocate while the list is open.
        std::size_t first = 0;  // its first entry in `entries`
    };
    std::vector<Frame> open;  // below the top level
    // Moves everything from `first` to the end into a new list and cuts it off `entries`, which
    // leaves the enclosing list's own entries at the tail again.
    const auto take_list = [&entries](std::size_t first) {
        const auto from = entries.begin() + static_cast<std::ptrdiff_t>(first);
        VdfValue::List list(std::make_move_iterator(from), std::make_move_iterator(entries.end()));
        entries.erase(from, entries.end());
        return VdfValue(std::move(list));
    };

    Token key;
    Token value;
    while (true) {
        lexer.next(key);
        switch (key.kind) {
            case TokenKind::Error:
                return fail(std::string(key.text));
            case TokenKind::Open:
                return fail(std::string(kVdfUnexpectedOpen));
            case TokenKind::End:
                // The input may end just at the top level, where `take_list(0)` hands over all
                // that was gathered.
                if (!open.empty()) return fail(std::string(kVdfUnclosedObject));
                return take_list(0);
            case TokenKind::Close: {
                if (open.empty()) return take_list(0);  // stray: the rest is ignored
                Frame done = std::move(open.back());
                open.pop_back();
                // The children must be taken before the entry for their list is pushed, or that
                // entry would land among them. In a { b 1 } c 2, the brace removes b, then pushes
                // a with [b]; c follows, and the result is [a, c].
                VdfValue list = take_list(done.first);
                entries.push_back(VdfEntry{std::move(done.key), std::move(list)});
                // The closed list is already a complete entry, so the loop goes back for a key and
                // skips reading a value.
                continue;
            }
            case TokenKind::Text:
                break;
        }
        lexer.next(value);
        switch (value.kind) {
            case TokenKind::Error:
                return fail(std::string(value.text));
            case TokenKind::End:
                return fail(std::string(kVdfUnexpectedEnd));
            case TokenKind::Close:
                return fail(std::string(kVdfExpectedValue));
            case TokenKind::Open:
                // The key waits in the frame while its children collect in `entries` from the
                // current size on; its own entry is made when the list closes. An empty list thus
                // takes zero entries.
                open.push_back(Frame{key.take(), entries.size()});
                break;
            case TokenKind::Text:
                entries.push_back(VdfEntry{key.take(), VdfValue(value.take())});
                break;
        }
    }
}

}  // namespace ml
