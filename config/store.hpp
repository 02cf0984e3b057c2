// The configuration in memory and its file: one value under its own lock, the
// shared save, and the reactions of the parts that show the configuration (the
// tray menu, the registered shortcuts) after a change they show.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

namespace ml::platform {
struct Platform;
}

namespace ml {

class ConfigStore {
public:
    ConfigStore(platform::Platform& platform, std::string configPath, AppConfig config);

    const std::string configPath;
    Guarded<AppConfig> config;

    // The shared save: saves run one at a time, and each takes its copy of the
    // configuration inside that turn, so a later save never writes an older state.
    Status save();

    // Set by the application: the menu shows profiles and settings; the shortcuts
    // are registered from the settings. Called with a copy taken after the change.
    std::function<void(const AppConfig&)> onMenuChanged;
    std::function<void(const AppConfig&)> onShortcutsChanged;
    void menu_changed(const AppConfig& copy) const {
        if (onMenuChanged) onMenuChanged(copy);
    }
    void shortcuts_changed(const AppConfig& copy) const {
        if (onShortcutsChanged) onShortcutsChanged(copy);
    }

private:
    platform::Platform& platform_;
    std::mutex saveTurn_;
};

}  // namespace ml
