// The Linux desktop: GTK set up on the main thread, the desktop's services (tray,
// hotkeys, start at sign-in, file chooser) and the program's window.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/autostart.hpp"
#include "platform/file_dialog.hpp"
#include "platform/files.hpp"
#include "platform/gtk/main_window.hpp"
#include "platform/hotkeys.hpp"
#include "platform/tray.hpp"

namespace ml::gtk {

struct DesktopOptions {
    std::string configHome;  // $XDG_CONFIG_HOME
    std::string dataHome;    // $XDG_DATA_HOME
    std::string home;        // $HOME
    std::string runtimeDir;  // $XDG_RUNTIME_DIR
    std::string executable;  // the program's own executable, for start at sign-in
};

class Desktop {
public:
    // Sets up GTK on the calling thread (the main thread); fails when no display can be opened.
    static Result<std::unique_ptr<Desktop>> open(platform::Files& files, const DesktopOptions& options);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    platform::Tray& tray() { return *tray_; }
    platform::Hotkeys& hotkeys() { return *hotkeys_; }
    platform::Autostart& autostart() { return *autostart_; }
    platform::FileDialog& file_dialog() { return *fileDialog_; }
    // What the desktop services are, for the line that says what the program runs on.
    [[nodiscard]] const std::string& description() const { return description_; }

    // The window "main" (the file chooser's dialogs belong to it while it lives).
    std::unique_ptr<MainWindow> make_window(platform::ShellClient& client, const platform::WindowDescription& window,
                                            bool automation);

    Desktop() = default;  // made by open()

private:
    std::unique_ptr<platform::Tray> tray_;
    std::unique_ptr<platform::Hotkeys> hotkeys_;
    std::unique_ptr<platform::Autostart> autostart_;
    std::unique_ptr<platform::FileDialog> fileDialog_;
    std::string description_;
    std::string dataHome_;
    std::string home_;
};

}  // namespace ml::gtk
