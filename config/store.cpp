#include "config/store.hpp"

#include <utility>

namespace ml {

ConfigStore::ConfigStore(platform::Platform& platform, std::string path, AppConfig cfg)
    : configPath(std::move(path)), config(std::move(cfg)), platform_(platform) {}

Status ConfigStore::save() {
    // The turn lock orders whole saves; it is not a field lock and is never
    // taken while one is held. The configuration lock is held only for the copy.
    const std::lock_guard turn(saveTurn_);
    const AppConfig copy = config.copy();
    return save_config(platform_, configPath, copy);
}

}  // namespace ml
