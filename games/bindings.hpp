// Game bindings, the executable picker and executable icons.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/config.hpp"

namespace ml {
struct GamesContext;

struct NewBinding {
    std::string name;
    std::optional<std::string> exePath;
    std::optional<std::string> exeName;
    std::string source;
    std::optional<std::uint32_t> steamAppId;
    std::string profileId;
};

Result<AppConfig> add_binding(GamesContext& ctx, const NewBinding& request);
Result<AppConfig> delete_binding(GamesContext& ctx, const std::string& bindingId);
Result<AppConfig> set_binding_enabled(GamesContext& ctx, const std::string& bindingId, bool enabled);
Result<AppConfig> set_binding_profile(GamesContext& ctx, const std::string& bindingId, const std::string& profileId);

// The file-name part of a path (after the last "\" or "/"); empty when none.
std::string file_name_part(std::string_view path);
// A file name without its extension (a leading dot does not count); empty when none.
std::string name_without_extension(std::string_view fileName);

// The icon of an executable as a data URL, from the cache or made on a blocking job.
Result<std::optional<std::string>> get_exe_icon(GamesContext& ctx, const std::string& exePath);
}  // namespace ml
