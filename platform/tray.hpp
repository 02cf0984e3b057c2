// The notification-area icon and its menu.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ml::platform {
struct TrayMenuEntry {
    enum class Kind { Item, CheckItem, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<TrayMenuEntry> children;

    bool operator==(const TrayMenuEntry&) const = default;
};

enum class TrayPointerEvent { LeftUp, LeftDown, RightUp, RightDown, MiddleUp, DoubleClick, Move };

class Tray {
public:
    virtual ~Tray() = default;
    virtual bool has_application_icon() = 0;
    // Create the icon with its tooltip and menu; an error text on failure.
    virtual std::optional<std::string> create(const std::string& id, const std::string& tooltip,
                                              const std::vector<TrayMenuEntry>& menu) = 0;
    // Replace the menu of the icon `id`; an error text on failure (no icon, refused).
    virtual std::optional<std::string> set_menu(const std::string& id, const std::vector<TrayMenuEntry>& menu) = 0;
    // Handlers, called on the main thread.
    virtual void on_menu(std::function<void(const std::string& entryId)> handler) = 0;
    virtual void on_pointer(std::function<void(TrayPointerEvent)> handler) = 0;
    // Called on the main thread when the taskbar announces itself (Windows: the
    // "TaskbarCreated" broadcast, also sent after Explorer restarts). By then the
    // service has added again every icon it had created, as the taskbar lost them.
    virtual void on_taskbar_created(std::function<void()> handler) = 0;
};

}  // namespace ml::platform
