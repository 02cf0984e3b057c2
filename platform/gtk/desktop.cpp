/*
 * Brings GTK up and builds the desktop's services around it. open() initialises GTK, records the
 * calling thread as the main one, then picks the services by the display in use: X11 gets real
 * hotkeys, other displays get the unavailable kind. The data folders it stores are read later by
 * make_window, which derives the window's own data folder from them.
 */
#include "platform/gtk/desktop.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "base/lang.hpp"
#include "platform/gtk/glib_support.hpp"
#include "platform/gtk/gtk_file_dialog.hpp"
#include "platform/gtk/indicator_tray.hpp"
#include "platform/gtk/x11_hotkeys.hpp"
#include "platform/gtk/xdg_autostart.hpp"

namespace ml::gtk {

namespace {

// The window "main" among the program's windows, or null.
void* main_window_of_process() {
    // The list belongs to the caller but the windows in it do not, so only the list is freed. The
    // role compared here is the one MainWindow sets from its description's label.
    GList* windows = gtk_window_list_toplevels();
    void* found = nullptr;
    for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
        const gchar* role = gtk_window_get_role(GTK_WINDOW(w->data));
        if (role != nullptr && std::string_view(role) == "main") found = w->data;
    }
    g_list_free(windows);
    return found;
}

}  // namespace

Result<std::unique_ptr<Desktop>> Desktop::open(platform::Files& files, const DesktopOptions& options) {
    // Set before GTK starts, because GDK identifies the program's windows to the desktop by this
    // name.
    g_set_prgname("modeloom");
    g_set_application_name("Modeloom");
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        return fail(tr("no desktop display can be opened", "не удаётся открыть дисплей рабочего стола"));
    }
    mark_main_thread();
    auto d = std::make_unique<Desktop>();
    d->dataHome_ = options.dataHome;
    d->home_ = options.home;
    // The tray's icon goes where only this user can read it.
    const std::string iconFolder =
        !options.runtimeDir.empty() ? options.runtimeDir + "/modeloom-icons"
                                    : user_data_folder("dev.modeloom.app", options.dataHome, options.home) + "/icons";
    d->tray_ = make_indicator_tray(iconFolder);
    bool x11 = false;
#ifdef GDK_WINDOWING_X11
    // Stays false when GTK was built without X11 support, which also selects the unavailable
    // hotkeys.
    x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default());
#endif
    // On Wayland an X server of the session (Xwayland) sees no keys of other programs' windows.
    d->hotkeys_ = x11 ? make_x11_hotkeys() : make_unavailable_hotkeys();
    d->autostart_ = make_xdg_autostart(files, options.configHome, options.home, options.executable);
    // The lookup is passed instead of a window, so each dialog finds whichever main window exists
    // when it opens, or none.
    d->fileDialog_ = make_gtk_file_dialog(main_window_of_process);
    d->description_ = tr(
        x11 ? "GTK window on X11, tray, X11 hotkeys" : "GTK window on Wayland, tray, no global hotkeys",
        x11 ? "окно GTK в X11, трей, горячие клавиши X11" : "окно GTK в Wayland, трей, без глобальных горячих клавиш");
    return d;
}

Desktop::~Desktop() = default;

std::unique_ptr<MainWindow> Desktop::make_window(platform::ShellClient& client,
                                                 const platform::WindowDescription& window, bool automation) {
    WindowOptions options;
    options.automation = automation;
    options.dataFolder = user_data_folder(window.applicationId, dataHome_, home_);
    return std::make_unique<MainWindow>(client, window, options);
}

}  // namespace ml::gtk
