#include "config/store.hpp"

#include <utility>

namespace ml {

ConfigStore::ConfigStore(platform::Platform& platform, std::string path, AppConfig cfg)
    : configPath(std::move(path)), config(std::move(cfg)), platform_(platform) {}

Result<AppConfig> ConfigStore::edit(const std::function<Status(AppConfig&)>& change) {
    // The turn keeps every other change and save out until the copy is in place; the
    // configuration lock is held only to take the copy and to put it back.
    const std::lock_guard turn(saveTurn_);
    AppConfig next = config.copy();
    if (auto changed = change(next); !changed) return changed.failure();
    if (auto saved = save_config(platform_, configPath, next); !saved) return saved.failure();
    config.set(next);
    return next;
}

Status ConfigStore::save() {
    // The turn lock orders whole saves; it is not a field lock and is never
    // taken while one is held. The configuration lock is held only for the copy.
    const std::lock_guard turn(saveTurn_);
    const AppConfig copy = config.copy();
    return save_config(platform_, configPath, copy);
}

}  // namespace ml
