// A structural scan of JSON text, for texts the strict reader refused.
#pragma once

#include <optional>
#include <string_view>

namespace ml {

// The text of the value of `key` in a top-level object, found by a structural scan
// (strings skipped escape by escape, brackets counted; nothing decoded, no depth
// limit, linear time, no recursion): how a message the strict reader refused can
// still be answered by its id. The key is matched as written, without unescaping;
// of a key given twice the later value counts; the scan ends at the first break of
// the object's structure with what it found before. The value's text is then read
// with parse_json_within like any other.
std::optional<std::string_view> find_top_level_member(std::string_view text, std::string_view key);

}  // namespace ml
