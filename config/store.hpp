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

    // A change of the configuration, kept only once it is saved. Inside the save turn
    // `change` works on a copy and may refuse (its failure is the answer); the copy is
    // saved, and only a saved copy becomes the configuration in memory. A refused change
    // or save (a text beyond its limit, a file the program would not read back, a failed
    // write) leaves the configuration in memory and on disk as it was. Answers the
    // configuration saved. Every change of the configuration goes through here: one made
    // beside it could be overwritten by the copy.
    Result<AppConfig> edit(const std::function<Status(AppConfig&)>& change);

    // The shared save of the configuration in memory: saves run one at a time, and each
    // takes its copy inside that turn, so a later save never writes an older state.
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
