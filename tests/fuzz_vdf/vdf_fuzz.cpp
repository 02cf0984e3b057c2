// libFuzzer target for read_vdf: any bytes parse or fail with one of the five
// texts, never crash; a parsed tree written back in canonical form reads back to
// the same tree; lookups stay within the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "games/vdf.hpp"

namespace {

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// Canonical text of a list: every key and text quoted, lists in braces. Iterative,
// so trees as deep as the input stay off the call stack.
std::string canonical(const ml::VdfValue& top) {
    std::string out;
    struct Frame {
        const ml::VdfValue::List* list;
        std::size_t next;
    };
    std::vector<Frame> stack{{top.list(), 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.list->size()) {
            stack.pop_back();
            if (!stack.empty()) out += "}\n";
            continue;
        }
        const ml::VdfEntry& e = (*f.list)[f.next++];
        append_quoted(out, e.key);
        out += ' ';
        if (const std::string* t = e.value.text()) {
            append_quoted(out, *t);
            out += '\n';
        } else {
            out += "{\n";
            stack.push_back({e.value.list(), 0});
        }
    }
    return out;
}

bool known_error(std::string_view message) {
    return message == ml::kVdfUnclosedString || message == ml::kVdfUnexpectedOpen || message == ml::kVdfUnexpectedEnd ||
           message == ml::kVdfExpectedValue || message == ml::kVdfUnclosedObject;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto parsed = ml::read_vdf(input);
    if (!parsed.ok()) {
        if (!known_error(parsed.error())) std::abort();
        return 0;
    }
    const ml::VdfValue& tree = parsed.value();
    if (!tree.is_list()) std::abort();

    // Round trip through the canonical form.
    const std::string text = canonical(tree);
    auto again = ml::read_vdf(text);
    if (!again.ok() || canonical(again.value()) != text) std::abort();

    // Lookups: every key finds an entry with an equal key ignoring ASCII case.
    for (const ml::VdfEntry& e : *tree.list()) {
        const ml::VdfValue* found = tree.find(e.key);
        if (found == nullptr) std::abort();
        (void)tree.find_text(e.key);
    }

    // Moving and copying a shallow tree keep it equal.
    if (text.size() < 4096) {
        ml::VdfValue copy = tree;
        ml::VdfValue moved = std::move(copy);
        if (canonical(moved) != text) std::abort();
    }
    return 0;
}
