// What the window tests need beside the program on their X server and session bus:
//
//   window_tool watcher FILE       owns org.kde.StatusNotifierWatcher (a tray host of
//                                  its own) and writes each registered item's bus name
//                                  and object path to FILE; runs until killed
//   window_tool menu FILE          prints the item's id, status, icon name and menu
//                                  (one "id<TAB>label" line per entry, nested entries indented)
//   window_tool click FILE LABEL   sends "clicked" to the menu entry with that label
//   window_tool grab KEY MODS      grabs a key (an X key name: F6) on the root window as
//                                  another program would (MODS: X modifier mask), prints
//                                  "grabbed", runs until killed
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// GDBus checks incoming calls against this description before the callbacks run, so on_method can
// unpack its single string without testing the type. Changing a signature here means changing the
// matching format string there.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Shared by run_watcher and the two D-Bus callbacks. The callbacks are dispatched by the main loop
// on the same thread, so no lock is needed. g_items holds only the latest registration and is
// empty before the first one.
std::string g_file;
std::string g_items;

void on_method(GDBusConnection* connection, const gchar* sender, const gchar* /*path*/, const gchar* /*iface*/,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer /*data*/) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* given = nullptr;
        // The "&s" format borrows the string from parameters, so it must not be freed and is valid
        // only while parameters lives.
        g_variant_get(parameters, "(&s)", &given);
        // An item names itself by object path (its sender is the bus name) or by bus name.
        std::string service = sender;
        std::string path = "/StatusNotifierItem";
        // For a sender ":1.42", the argument "/org/x/Item" gives service ":1.42" with that path,
        // while "org.x.Item" gives that service with the default path.
        if (given != nullptr && given[0] == '/') {
            path = given;
        } else if (given != nullptr) {
            service = given;
        }
        // The temporary stream is closed at the end of this statement, so the file is written
        // before the signal goes out. Truncating means that the file describes the latest item
        // only; read_item expects these two lines in this order.
        std::ofstream(g_file, std::ios::trunc) << service << '\n' << path << '\n';
        g_items = service + path;
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", g_items.c_str()), nullptr);
    }
    // Reached for both methods: registering a host needs no work, but a call without a reply would
    // leave its sender waiting until it times out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection* /*c*/, const gchar* /*sender*/, const gchar* /*path*/, const gchar* /*iface*/,
                      const gchar* name, GError** /*error*/, gpointer /*data*/) {
    if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        // The array has one element, such as ":1.42/StatusNotifierItem", or none before the first
        // registration.
        if (!g_items.empty()) g_variant_builder_add(&b, "s", g_items.c_str());
        return g_variant_builder_end(&b);
    }
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    // GDBus turns away property names that the XML lacks, so only ProtocolVersion gets this far.
    return g_variant_new_int32(0);
}

int run_watcher(const std::string& file) {
    g_file = file;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::cerr << "window_tool: no session bus: " << error->message << '\n';
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    // The object is registered before the name is requested, so a program that sees the name
    // appear finds an object behind it. Calls arriving before the loop starts wait in the main
    // context.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::cerr << "window_tool: cannot own the watcher name: " << error->message << '\n';
        return 1;
    }
    g_variant_unref(reply);
    // The flush matters when stdout is a pipe: a script waiting for this line would otherwise not
    // see it while the loop runs.
    std::cout << "watching" << std::endl;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

// Returns false when the file is missing or has fewer than two lines, which the caller reports as
// no item registered yet.
bool read_item(const std::string& file, std::string& service, std::string& path) {
    std::ifstream in(file);
    return static_cast<bool>(std::getline(in, service)) && static_cast<bool>(std::getline(in, path));
}

// Returns a reference that the caller must release, or null when the call fails or takes longer
// than five seconds. The reply wraps the value in a variant, so the inner value is taken out
// before the reply is released.
GVariant* property(GDBusConnection* bus, const std::string& service, const std::string& path, const char* name) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// Walks a dbusmenu layout (ia{sv}av), printing or finding entries by label.
void walk(GVariant* node, int depth, const std::string& wanted, int& found, std::ostream* out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The "@" parts come back as new references, released at the end of the function. The label
    // and type strings below are borrowed from props and so are copied into text or compared
    // before that.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    std::string text;
    if (g_variant_lookup(props, "label", "&s", &label)) text = label;
    const gchar* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type) && std::strcmp(type, "separator") == 0) text = "---";
    // A lookup leaves its variable alone when the key is absent. The menu protocol lets an item
    // omit properties that have their default value, so a missing "enabled" has to mean enabled.
    gboolean enabled = TRUE;
    g_variant_lookup(props, "enabled", "b", &enabled);
    // Minus one stands for an entry without a toggle state, which prints neither checked nor
    // unchecked.
    gint32 toggle = -1;
    g_variant_lookup(props, "toggle-state", "i", &toggle);
    // Depth 0 is the invisible root that holds the menu. Its direct entries, at depth 1, get no
    // indent, and those at depth 2 get two spaces.
    if (depth > 0 && out != nullptr) {
        *out << std::string(static_cast<std::size_t>((depth - 1) * 2), ' ') << id << '\t' << text
             << (enabled ? "" : "\t(disabled)")
             << (toggle == 1   ? "\t(checked)"
                 : toggle == 0 ? "\t(unchecked)"
                               : "")
             << '\n';
    }
    // The first match in depth-first order wins, a parent before its children, provided the caller
    // starts found below zero. An empty wanted string turns the search off.
    if (depth > 0 && !wanted.empty() && text == wanted && found < 0) found = id;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
        // Each child in the "av" array is boxed in a variant and must be unwrapped before it fits
        // the format used above. Both references are released on every round.
        GVariant* inner = g_variant_get_variant(child);
        walk(inner, depth + 1, wanted, found, out);
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

int menu_or_click(const std::string& file, const std::string& label, bool click) {
    std::string service, path;
    if (!read_item(file, service, path)) {
        std::cerr << "window_tool: no item registered yet\n";
        return 1;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return 1;
    // The menu is a separate object with its own path on the same bus name; this property tells
    // where it is.
    GVariant* menu = property(bus, service, path, "Menu");
    if (menu == nullptr) {
        std::cerr << "window_tool: the item has no menu\n";
        return 1;
    }
    const std::string menuPath = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    // Asks for the tree from the root (id 0), at unlimited depth (-1), with an empty name list,
    // which means all properties.
    GVariant* layout =
        g_dbus_connection_call_sync(bus, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                    G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (layout == nullptr) {
        std::cerr << "window_tool: the menu cannot be read\n";
        return 1;
    }
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    int found = -1;
    if (!click) {
        for (const char* name : {"Id", "Status", "IconName", "Title"}) {
            // A property that the item does not offer is left out of the output and does not end
            // the run.
            if (GVariant* v = property(bus, service, path, name)) {
                std::cout << name << '\t' << g_variant_get_string(v, nullptr) << '\n';
                g_variant_unref(v);
            }
        }
    }
    // One walk serves both commands: a click passes no stream and only searches, while a listing
    // passes an empty label and only prints.
    walk(root, 0, label, found, click ? nullptr : &std::cout);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (!click) return 0;
    if (found < 0) {
        std::cerr << "window_tool: no menu entry \"" << label << "\"\n";
        return 1;
    }
    // The event carries the numeric id found by the walk, since the protocol addresses entries by
    // id and not by label. Waiting for the reply lets a failed delivery show in the exit status.
    GVariant* done =
        g_dbus_connection_call_sync(bus, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", found, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (done == nullptr) return 1;
    g_variant_unref(done);
    return 0;
}

int grab(const char* key, unsigned modifiers) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 1;
    // Grabs work on key codes, not key names. An unknown name, or a key missing from the keyboard
    // map, ends up as 0 and stops here.
    const KeyCode keycode = XKeysymToKeycode(display, XStringToKeysym(key));
    if (keycode == 0) return 1;
    XGrabKey(display, keycode, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    // Waits until the server has handled the grab, so "grabbed" is not printed too early. If
    // another client already holds the combination, Xlib's default error handler ends the program
    // here.
    XSync(display, False);
    std::cout << "grabbed" << std::endl;
    // The grab lasts as long as this connection, so the loop just drains key events and never
    // returns.
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "watcher" && argc == 3) return run_watcher(argv[2]);
    if (what == "menu" && argc == 3) return menu_or_click(argv[2], "", false);
    if (what == "click" && argc == 4) return menu_or_click(argv[2], argv[3], true);
    if (what == "grab" && argc == 4) {
        // Base 0 accepts decimal and 0x-prefixed masks: both 4 and 0x4 mean Control.
        return grab(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0)));
    }
    std::cerr << "usage: window_tool watcher FILE | menu FILE | click FILE LABEL | grab KEY MODS\n";
    // Status 2 marks wrong usage, apart from the 1 that the commands return when they fail.
    return 2;
}
