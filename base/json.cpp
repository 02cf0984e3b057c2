#include "base/json.hpp"

#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

namespace ml {

std::string json_pointer_token(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 1);
    out.push_back('/');
    for (const char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// "line L, column C" of a byte offset, both counted from 1.
std::string position_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Builds the value from SAX events, without recursion. Each open object keeps
// an index of its keys, so a key is found (and a duplicate noticed) in constant
// time where the ordered object itself would search linearly.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // `build` false reads the text without building anything (only its faults count).
    StrictBuilder(Json& root, const JsonRules& rules, bool build) : root_(root), rules_(rules), build_(build) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t& /*text*/) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& /*value*/) {
        parseError_ = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t /*size*/) { return open(Json::object()); }
    bool start_array(std::size_t /*size*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        if (skipped_ > 0 || hollow()) return true;
        Open& object = stack_.back();
        if (object.keys.contains(k)) {
            if (rules_.duplicates != nullptr) {
                std::string where;
                for (std::size_t i = 1; i < stack_.size(); ++i) where += stack_[i].segment;
                rules_.duplicates->emplace(std::move(where), k);
            }
            if (rules_.uniqueKeys) broke("the key \"" + k + "\" appears twice in one object");
        }
        slotKey_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // A file's reader drops the library's "[json.exception.parse_error.101] " prefix.
        if (const auto end = what.find("] ");
            rules_.plainMessages && !what.empty() && what.front() == '[' && end != what.npos) {
            what.remove_prefix(end + 2);
        }
        parseError_ = std::string(what);
        return false;
    }

    [[nodiscard]] const std::string& parse_error_text() const { return parseError_; }
    [[nodiscard]] const std::string& broken_rule() const { return broken_; }

private:
    struct Open {
        Json* value;
        std::string segment;                                // this container's step of the JSON pointer
        std::unordered_map<std::string, std::size_t> keys;  // an object's keys and their places
    };

    void broke(std::string rule) {
        if (broken_.empty()) broken_ = std::move(rule);
    }

    // Nothing more is built once a rule is broken: the value is refused anyway.
    [[nodiscard]] bool hollow() const { return hollow_ > 0 || !build_ || !broken_.empty(); }

    bool put(Json value) {
        if (skipped_ > 0 || hollow()) return true;
        (void)place(std::move(value));
        return true;
    }

    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Open& parent = stack_.back();
        if (parent.value->is_array()) {
            parent.value->push_back(std::move(value));
            return &parent.value->back();
        }
        // The ordered object is a vector of members underneath; its own insertion
        // searches every key, so members are placed through the vector directly.
        Json::object_t::Container& members = parent.value->get_ref<Json::object_t&>();
        if (const auto it = parent.keys.find(slotKey_); it != parent.keys.end()) {
            Json& slot = members[it->second].second;
            slot = std::move(value);
            return &slot;
        }
        parent.keys.emplace(slotKey_, members.size());
        members.emplace_back(slotKey_, std::move(value));
        return &members.back().second;
    }

    bool open(Json empty) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        if (stack_.size() + hollow_ >= static_cast<std::size_t>(rules_.maxDepth)) {
            const std::string depth = std::to_string(rules_.maxDepth);
            if (rules_.plainMessages) {
                broke("nesting deeper than " + depth + " levels");
                return false;
            }
            // Not built; the rest of the text is still read, so text that is not
            // JSON is reported as such.
            broke("nested deeper than " + depth + " levels");
            skipped_ = 1;
            return true;
        }
        if (hollow()) {
            ++hollow_;
            return true;
        }
        std::string segment;
        if (!stack_.empty()) {
            const Json& parent = *stack_.back().value;
            if (parent.is_array()) {
                // Appended, not "/" + text: GCC 12's -Wrestrict misreads that form once inlined.
                segment.push_back('/');
                segment.append(std::to_string(parent.size()));
            } else {
                segment = json_pointer_token(slotKey_);
            }
        }
        Json* slot = place(std::move(empty));
        stack_.push_back(Open{slot, std::move(segment), {}});
        return true;
    }

    bool close() {
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        if (hollow_ > 0) {
            --hollow_;
            return true;
        }
        stack_.pop_back();
        return true;
    }

    Json& root_;
    const JsonRules& rules_;
    std::vector<Open> stack_;
    const bool build_;
    std::size_t hollow_ = 0;   // levels open within the depth limit, not built
    std::size_t skipped_ = 0;  // levels open below the depth limit, not built
    std::string slotKey_;
    std::string parseError_;
    std::string broken_;
};

// Whether the text's objects and arrays nest deeper than `limit` levels, counted
// without building anything (brackets inside strings do not count). For text that
// is no JSON the answer only decides whether the value is built.
bool nests_deeper_than(std::string_view text, int limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > static_cast<std::size_t>(limit)) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

Result<Json> parse_json_within(std::string_view text, const JsonRules& rules, JsonFault* fault) {
    const auto refuse = [fault](JsonFault kind, std::string message) -> Result<Json> {
        if (fault != nullptr) *fault = kind;
        return fail(std::move(message));
    };
    if (fault != nullptr) *fault = JsonFault::None;
    if (rules.refuseByteOrderMark && text.starts_with(kByteOrderMark)) {
        return refuse(JsonFault::BrokenRule,
                      "parse error at line 1, column 1: the text begins with a byte-order mark (U+FEFF)");
    }
    if (rules.refuseNul) {
        if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
            return refuse(JsonFault::BrokenRule,
                          "parse error at " + position_of(text, nul) + ": a NUL byte is not allowed");
        }
    }
    try {
        Json value;
        // Text nested too deeply is only read for its faults (is it JSON at all?),
        // never built: refusing it costs no memory, however much of it there is.
        const bool tooDeep = nests_deeper_than(text, rules.maxDepth);
        StrictBuilder builder(value, rules, !tooDeep);
        const bool read =
            Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
        if (!builder.parse_error_text().empty()) return refuse(JsonFault::NotJson, builder.parse_error_text());
        if (!builder.broken_rule().empty()) return refuse(JsonFault::BrokenRule, builder.broken_rule());
        if (tooDeep)
            return refuse(JsonFault::BrokenRule, "nested deeper than " + std::to_string(rules.maxDepth) + " levels");
        if (!read) return refuse(JsonFault::NotJson, "parse error");
        return value;
    } catch (const std::exception& e) {
        return refuse(JsonFault::NotJson, e.what());
    }
}

}  // namespace ml
