#include "platform/gtk/indicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <vector>

#include "base/lang.hpp"
#include "platform/gtk/app_icon.hpp"
#include "platform/gtk/glib_support.hpp"

namespace ml::gtk {

namespace {

using platform::TrayMenuEntry;

class IndicatorTray final : public platform::Tray {
public:
    explicit IndicatorTray(std::string iconFolder)
        : iconFolder_(std::move(iconFolder)), iconWritten_(write_application_icon(iconFolder_)) {}

    ~IndicatorTray() override {
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
    }
    IndicatorTray(const IndicatorTray&) = delete;
    IndicatorTray& operator=(const IndicatorTray&) = delete;

    bool has_application_icon() override { return iconWritten_; }

    std::optional<std::string> create(const std::string& id, const std::string& tooltip,
                                      const std::vector<TrayMenuEntry>& menu) override {
        if (indicator_) {
            return tr("A tray icon with the id \"" + id + "\" already exists",
                      "Значок в трее с идентификатором \"" + id + "\" уже есть");
        }
        list_icon_folder();
        indicator_.reset(app_indicator_new_with_path("modeloom", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                     iconFolder_.c_str()));
        if (!indicator_) return tr("The tray icon could not be made", "Не удалось создать значок в трее");
        id_ = id;
        app_indicator_set_title(indicator_.get(), tooltip.c_str());
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
        install(menu);
        return std::nullopt;
    }

    std::optional<std::string> set_menu(const std::string& id, const std::vector<TrayMenuEntry>& menu) override {
        if (!indicator_ || id != id_) {
            return tr("No tray icon with the id \"" + id + "\"", "Нет значка в трее с идентификатором \"" + id + "\"");
        }
        install(menu);
        return std::nullopt;
    }

    void on_menu(std::function<void(const std::string&)> handler) override { menuHandler_ = std::move(handler); }
    void on_pointer(std::function<void(platform::TrayPointerEvent)> handler) override {
        pointerHandler_ = std::move(handler);
    }
    // The indicator's host keeps the icon across its own restarts.
    void on_taskbar_created(std::function<void()> /*handler*/) override {}

private:
    // Per menu item: which entry it stands for.
    struct ItemData {
        IndicatorTray* tray;
        std::string id;
    };

    // Without a StatusNotifier host the indicator falls back to a status icon, and then looks
    // for its icon folder in the icon theme's search path with a loop that runs past the end
    // of that list when the folder is not in it (libayatana-appindicator 0.5.92) until it
    // meets a word that is not zero, or memory that is not mapped: a crash. With the folder
    // listed the loop stops at it.
    void list_icon_folder() const {
        if (gdk_screen_get_default() == nullptr) return;
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        if (theme == nullptr) return;
        gchar** path = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(theme, &path, &count);
        bool listed = false;
        for (gint i = 0; i < count && !listed; ++i) listed = iconFolder_ == path[i];
        g_strfreev(path);
        if (!listed) gtk_icon_theme_append_search_path(theme, iconFolder_.c_str());
    }

    static void on_activate(GtkMenuItem* item, gpointer data) {
        auto* d = static_cast<ItemData*>(data);
        // A check item changes its mark itself; the program rebuilds the menu with the stored value.
        if (GTK_IS_CHECK_MENU_ITEM(item) && d->tray->filling_) return;
        if (d->tray->menuHandler_) d->tray->menuHandler_(d->id);
    }

    static void free_data(gpointer data, GClosure* /*closure*/) {
        std::unique_ptr<ItemData> gone(static_cast<ItemData*>(data));
    }

    GtkWidget* build(const std::vector<TrayMenuEntry>& entries) {
        GtkWidget* menu = gtk_menu_new();
        for (const TrayMenuEntry& e : entries) {
            GtkWidget* item = nullptr;
            switch (e.kind) {
                case TrayMenuEntry::Kind::Separator:
                    item = gtk_separator_menu_item_new();
                    break;
                case TrayMenuEntry::Kind::CheckItem:
                    item = gtk_check_menu_item_new_with_label(e.text.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked ? TRUE : FALSE);
                    break;
                case TrayMenuEntry::Kind::Submenu:
                    item = gtk_menu_item_new_with_label(e.text.c_str());
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build(e.children));
                    break;
                case TrayMenuEntry::Kind::Item:
                    item = gtk_menu_item_new_with_label(e.text.c_str());
                    break;
            }
            gtk_widget_set_sensitive(item, e.enabled ? TRUE : FALSE);
            if (e.kind == TrayMenuEntry::Kind::Item || e.kind == TrayMenuEntry::Kind::CheckItem) {
                auto data = std::make_unique<ItemData>(ItemData{this, e.id});
                g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), data.release(), free_data,
                                      GConnectFlags{});
                if (e.id == "show") showItem_ = item;
            }
            gtk_widget_show(item);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        return menu;
    }

    void install(const std::vector<TrayMenuEntry>& entries) {
        filling_ = true;
        showItem_ = nullptr;
        GtkWidget* menu = build(entries);
        filling_ = false;
        app_indicator_set_menu(indicator_.get(), GTK_MENU(menu));
        // The middle button (the indicator's own "activate") opens the window, as the show entry does.
        if (showItem_ != nullptr) app_indicator_set_secondary_activate_target(indicator_.get(), showItem_);
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
        menu_ = menu;
    }

    std::string iconFolder_;
    bool iconWritten_ = false;
    ObjectPtr<AppIndicator> indicator_;
    std::string id_;
    GtkWidget* menu_ = nullptr;
    GtkWidget* showItem_ = nullptr;
    bool filling_ = false;
    std::function<void(const std::string&)> menuHandler_;
    std::function<void(platform::TrayPointerEvent)> pointerHandler_;
};

}  // namespace

std::unique_ptr<platform::Tray> make_indicator_tray(const std::string& iconFolder) {
    return std::make_unique<IndicatorTray>(iconFolder);
}

}  // namespace ml::gtk
