// Steam's key/value text format: a tokenizer and parser giving ordered entries.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace ml {

struct VdfEntry;

// A parsed value: a text, or an ordered list of entries whose keys may repeat.
//
// Trees can be as deep as the input allows, so destruction flattens the tree
// without recursion; copying and comparing are recursive (tests and small trees).
class VdfValue {
public:
    using List = std::vector<VdfEntry>;

    VdfValue();  // an empty text
    explicit VdfValue(std::string text);
    explicit VdfValue(List list);
    ~VdfValue();
    VdfValue(const VdfValue& other);
    VdfValue& operator=(const VdfValue& other);
    VdfValue(VdfValue&& other) noexcept;
    VdfValue& operator=(VdfValue&& other) noexcept;

    [[nodiscard]] bool is_text() const { return v_.index() == 0; }
    [[nodiscard]] bool is_list() const { return v_.index() == 1; }
    // The text, or null for a list.
    [[nodiscard]] const std::string* text() const { return std::get_if<0>(&v_); }
    // The entries, or null for a text.
    [[nodiscard]] const List* list() const { return std::get_if<1>(&v_); }
    [[nodiscard]] List* list() { return std::get_if<1>(&v_); }

    // The value of the first entry whose key equals `key` ignoring ASCII letter
    // case; null when there is none or this value is a text.
    [[nodiscard]] const VdfValue* find(std::string_view key) const;
    // The first match of `key` when it is a text; null otherwise.
    [[nodiscard]] const std::string* find_text(std::string_view key) const;

    friend bool operator==(const VdfValue& a, const VdfValue& b);

private:
    std::variant<std::string, List> v_;
};

struct VdfEntry {
    std::string key;
    VdfValue value;
    friend bool operator==(const VdfEntry& a, const VdfEntry& b) = default;
};

// The parser's own error texts (never shown to a user).
inline constexpr std::string_view kVdfUnclosedString = "Незакрытая строка в VDF";
inline constexpr std::string_view kVdfUnexpectedOpen = "Неожиданная { в VDF";
inline constexpr std::string_view kVdfUnexpectedEnd = "Неожиданный конец VDF";
inline constexpr std::string_view kVdfExpectedValue = "Ожидалось значение в VDF";
inline constexpr std::string_view kVdfUnclosedObject = "Незакрытый объект в VDF";

// Parses UTF-8 text into the list of top-level entries (a list value).
// A leading byte-order mark is skipped. Bytes that are not valid UTF-8 are kept
// as ordinary characters of the token they stand in.
Result<VdfValue> read_vdf(std::string_view text);

}  // namespace ml
