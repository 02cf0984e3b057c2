/*
 * Adds, changes and removes the bindings between executables and profiles, and supplies executable
 * icons. Each change to a binding is a callback run by edit_config on the configuration held by
 * the store; it returns a failure to refuse the change or nullopt to accept it. Lookups and checks
 * are made inside the callback, against the same configuration that is being edited. Icons take a
 * separate path, through a cache in the games state and a blocking job.
 */
#include "games/bindings.hpp"

#include <algorithm>

#include "base/lang.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "games/context.hpp"
#include "games/icons.hpp"
#include "platform/file_dialog.hpp"

namespace ml {

namespace {

bool profile_exists(const AppConfig& c, const std::string& id) { return find_profile(c, id) != nullptr; }

Failure profile_not_found() { return fail(tr("Profile not found", "Профиль не найден")); }

// The change, kept once saved; then the tray rebuilt from the configuration saved.
template <typename Change>
Result<AppConfig> edit_config(GamesContext& ctx, Change change) {
    // Turns the callback's optional failure into the Status the store expects. The menu is rebuilt
    // only after a successful edit, so a refused change leaves the tray as it was.
    auto saved = ctx.displays.store.edit([&](AppConfig& c) -> Status {
        if (auto f = change(c)) return std::move(*f);
        return ok_status();
    });
    if (saved) ctx.displays.store.menu_changed(*saved);
    return saved;
}

}  // namespace

std::string file_name_part(std::string_view path) {
    // A path that ends in a separator, such as "C:\Games\", gives an empty name, which add_binding
    // rejects.
    const auto slash = path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string name_without_extension(std::string_view fileName) {
    const auto dot = fileName.rfind('.');
    // "a.b.exe" gives "a.b", while "game" and ".exe" both give an empty string.
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(fileName.substr(0, dot));
}

Result<AppConfig> add_binding(GamesContext& ctx, const NewBinding& r) {
    std::string exeName;
    // An explicit name wins over the path; a blank one counts as not given.
    if (r.exeName && !text::is_blank(*r.exeName)) {
        exeName = *r.exeName;
    } else if (r.exePath) {
        exeName = file_name_part(*r.exePath);
    }
    // A name of blank spaces (given, or the path's last part) names no executable.
    if (text::is_blank(exeName)) {
        return fail(tr("Could not determine the .exe name. Pick the file manually.",
                       "Не удалось определить имя .exe. Выберите файл вручную."));
    }
    std::string name(text::trim(r.name));
    // The display name falls back in two steps: "game.exe" becomes "game", while ".exe" has no
    // stem and is used whole.
    if (name.empty()) name = name_without_extension(exeName);
    if (name.empty()) name = exeName;
    const BindingSource source = text::ascii_iequals(r.source, "steam") ? BindingSource::Steam : BindingSource::Manual;

    return edit_config(ctx, [&](AppConfig& c) -> std::optional<Failure> {
        if (!profile_exists(c, r.profileId)) return profile_not_found();
        for (const auto& b : c.bindings) {
            // Bindings are unique by file name, ignoring ASCII case, and not by path: "Game.exe"
            // in one folder blocks "game.exe" in another.
            if (text::ascii_iequals(b.exeName, exeName)) {
                return fail(
                    tr("A binding for " + exeName + " already exists", "Для " + exeName + " уже есть привязка"));
            }
        }
        c.bindings.push_back(
            GameBinding{new_uuid_v4(), name, exeName, r.exePath, source, r.steamAppId, r.profileId, true});
        return std::nullopt;
    });
}

Result<AppConfig> delete_binding(GamesContext& ctx, const std::string& bindingId) {
    return edit_config(ctx, [&](AppConfig& c) -> std::optional<Failure> {
        // An unknown id removes nothing and still counts as success.
        std::erase_if(c.bindings, [&](const GameBinding& b) { return b.id == bindingId; });
        return std::nullopt;
    });
}

Result<AppConfig> set_binding_enabled(GamesContext& ctx, const std::string& bindingId, bool enabled) {
    return edit_config(ctx, [&](AppConfig& c) -> std::optional<Failure> {
        const auto it =
            std::find_if(c.bindings.begin(), c.bindings.end(), [&](const GameBinding& b) { return b.id == bindingId; });
        if (it != c.bindings.end()) it->enabled = enabled;
        return std::nullopt;
    });
}

Result<AppConfig> set_binding_profile(GamesContext& ctx, const std::string& bindingId, const std::string& profileId) {
    return edit_config(ctx, [&](AppConfig& c) -> std::optional<Failure> {
        // The profile is checked before the binding is looked up, so an unknown profile fails even
        // when the binding id is unknown too. An unknown binding alone is no error.
        if (!profile_exists(c, profileId)) return profile_not_found();
        const auto it =
            std::find_if(c.bindings.begin(), c.bindings.end(), [&](const GameBinding& b) { return b.id == bindingId; });
        if (it != c.bindings.end()) it->profileId = profileId;
        return std::nullopt;
    });
}

Result<std::optional<std::string>> get_exe_icon(GamesContext& ctx, const std::string& exePath) {
    // Lower case makes different spellings of one path share an entry; the icon is still made from
    // the path as given.
    const std::string key = text::to_lower(exePath);
    GamesState& state = ctx.state;
    auto cached =
        state.iconCache.with([&](const std::map<std::string, IconCacheEntry>& cache) -> std::optional<IconCacheEntry> {
            const auto it = cache.find(key);
            if (it == cache.end()) return std::nullopt;
            return it->second;
        });
    if (cached) return *cached;
    // Runs outside both cache callbacks, so overlapping requests for one path may each make the
    // icon, and the last one stored stays. A failure is not cached, so the next request tries
    // again.
    auto made = ctx.executors.run_blocking([&ctx, exePath] { return make_exe_icon(*ctx.icons, exePath); });
    if (!made) {
        return fail(tr("Icon extraction error: ", "Ошибка извлечения иконки: ") + made.error());
    }
    state.iconCache.with([&](std::map<std::string, IconCacheEntry>& cache) { cache[key] = made.value(); });
    return made.value();
}

}  // namespace ml
