// The page set, compiled into the executable and served from memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace ml::assets {

struct Asset {
    std::string_view path;  // relative to the page set, e.g. "scripts/core.js"
    std::string_view mime;
    std::string_view bytes;
};

// The asset at exactly this relative path, or null.
const Asset* find(std::string_view path);
std::size_t count();

}  // namespace ml::assets
