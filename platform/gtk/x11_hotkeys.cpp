/*
 * Grabs global key combinations on an X server and reports their presses and releases to one
 * handler. A chord's key name becomes a keysym, then a keycode, and is grabbed on the root window
 * once for each lock state. Events come in through a GLib watch on the connection's socket, or
 * through a task posted after each registration or release, and both end in the same pump, which
 * matches them against the stored grabs. One mutex guards the connection and the grabs, another
 * the handler. When no display opens, the factory returns an object that refuses every
 * registration.
 */
#include "platform/gtk/x11_hotkeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/lang.hpp"
#include "platform/gtk/glib_support.hpp"

namespace ml::gtk {

namespace {

using platform::HotkeyChord;

// The bits read from a chord's modifiers field; x_modifiers ignores bits outside these four.
constexpr std::uint32_t kCtrl = 1u << 0;
constexpr std::uint32_t kAlt = 1u << 1;
constexpr std::uint32_t kShift = 1u << 2;
constexpr std::uint32_t kSuper = 1u << 3;

struct NamedKey {
    std::string_view name;
    unsigned long keysym;
};

// The size must match the number of entries: with fewer, the leftover elements would have empty
// names, and keysym_of would match an empty key against them.
constexpr std::array<NamedKey, 27> kNamedKeys{{
    {"Space", XK_space},
    {"Up", XK_Up},
    {"Down", XK_Down},
    {"Left", XK_Left},
    {"Right", XK_Right},
    {"Enter", XK_Return},
    {"Tab", XK_Tab},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Page_Up},
    {"PageDown", XK_Page_Down},
    {"Insert", XK_Insert},
    {"Delete", XK_Delete},
    {"Backspace", XK_BackSpace},
    {"NumAdd", XK_KP_Add},
    {"NumSubtract", XK_KP_Subtract},
    {"NumMultiply", XK_KP_Multiply},
    {"NumDivide", XK_KP_Divide},
    {"NumDecimal", XK_KP_Decimal},
    {"NumEnter", XK_KP_Enter},
    {"Escape", XK_Escape},
    {"Pause", XK_Pause},
    {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock},
    {"CapsLock", XK_Caps_Lock},
    {"NumLock", XK_Num_Lock},
    {"Menu", XK_Menu},
}};

// The error the server gave for the last request on our connection (0 = none).
// Xlib keeps one error handler for the process: ours records errors of our own
// connection and hands every other to the handler that was there before (GDK's).
std::atomic<Display*> g_ownDisplay{nullptr};
// Holds only the latest error, so a caller clears it before its requests and reads it after an
// XSync.
std::atomic<int> g_lastError{0};
XErrorHandler g_previousHandler = nullptr;

// Returning 0 matters for our own connection: Xlib's default handler would end the process on a
// refused grab.
int on_x_error(Display* display, XErrorEvent* error) {
    if (display == g_ownDisplay.load()) {
        g_lastError.store(error->error_code);
        return 0;
    }
    return g_previousHandler != nullptr ? g_previousHandler(display, error) : 0;
}

// Stores the chord as the caller gave it, to hand back on a match, beside the keycode and the X
// modifier mask without lock bits that events are compared with.
struct Grab {
    HotkeyChord chord;
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
};

class X11Hotkeys final : public platform::Hotkeys {
public:
    explicit X11Hotkeys(Display* display) : display_(display) {
        root_ = DefaultRootWindow(display_);
        XkbSetDetectableAutoRepeat(display_, True, nullptr);  // a held key gives one release
        numLock_ = modifier_of(XK_Num_Lock);
        g_ownDisplay.store(display_);
        g_previousHandler = XSetErrorHandler(on_x_error);
        // The callback gets a raw pointer to this object, so the destructor removes the watch
        // before anything else.
        watch_ = g_unix_fd_add(ConnectionNumber(display_), G_IO_IN, on_readable, this);
    }

    ~X11Hotkeys() override {
        if (watch_ != 0) g_source_remove(watch_);
        {
            const std::lock_guard lock(mutex_);
            ungrab_all();
            XSync(display_, False);
        }
        // The handler is put back before the display pointer is cleared and the connection closed,
        // so on_x_error is no longer installed when its display goes away.
        XSetErrorHandler(g_previousHandler);
        g_ownDisplay.store(nullptr);
        XCloseDisplay(display_);
    }
    X11Hotkeys(const X11Hotkeys&) = delete;
    X11Hotkeys& operator=(const X11Hotkeys&) = delete;

    std::optional<std::string> register_hotkey(const HotkeyChord& chord) override {
        const auto keysym = keysym_of(chord.key);
        if (!keysym) {
            return tr("the key \"" + chord.key + "\" has no X key", "у клавиши \"" + chord.key + "\" нет кода в X");
        }
        std::optional<std::string> failure;
        {
            const std::lock_guard lock(mutex_);
            failure = grab(chord, *keysym);
        }
        // Runs even after a failed grab, because the XSync inside it may already have moved key
        // events from the socket into Xlib's queue.
        pump_later();
        return failure;
    }

    std::optional<std::string> unregister_all() override {
        {
            const std::lock_guard lock(mutex_);
            ungrab_all();
            XSync(display_, False);
        }
        pump_later();
        return std::nullopt;
    }

    void on_hotkey(std::function<void(const HotkeyChord&, bool)> handler) override {
        const std::lock_guard lock(handlerMutex_);
        handler_ = std::move(handler);
    }

private:
    // Finds which of the eight X modifiers a key is bound to, or 0 if none. The map is a flat
    // table with max_keypermod slots per modifier: with 4 slots, a code found at index 17 belongs
    // to modifier 4 and gives the mask 1 << 4 = 16.
    unsigned int modifier_of(KeySym keysym) {
        const KeyCode code = XKeysymToKeycode(display_, keysym);
        if (code == 0) return 0;
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (map == nullptr) return 0;
        unsigned int mask = 0;
        for (int mod = 0; mod < 8 && mask == 0; ++mod) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (map->modifiermap[mod * map->max_keypermod + k] == code) {
                    mask = 1u << static_cast<unsigned>(mod);
                    break;
                }
            }
        }
        XFreeModifiermap(map);
        return mask;
    }

    [[nodiscard]] unsigned int x_modifiers(std::uint32_t bits) const {
        unsigned int mask = 0;
        if (bits & kCtrl) mask |= ControlMask;
        if (bits & kAlt) mask |= Mod1Mask;
        if (bits & kShift) mask |= ShiftMask;
        if (bits & kSuper) mask |= Mod4Mask;
        return mask;
    }

    // Every combination of the locks a press may carry beside the shortcut's own modifiers.
    [[nodiscard]] std::vector<unsigned int> lock_variants() const {
        // X matches a grab's modifiers exactly, so without these variants a shortcut would stop
        // working while CapsLock or NumLock is on. With NumLock on mask 16, Ctrl+Alt (4 | 8 = 12)
        // is grabbed as 12, 14, 28 and 30.
        std::vector<unsigned int> out{0, LockMask};
        if (numLock_ != 0) {
            out.push_back(numLock_);
            out.push_back(numLock_ | LockMask);
        }
        return out;
    }

    // The caller must hold mutex_. Either all lock variants are grabbed and one entry is stored,
    // or nothing is stored and the reason is returned.
    std::optional<std::string> grab(const HotkeyChord& chord, unsigned long keysym) {
        const KeyCode keycode = XKeysymToKeycode(display_, keysym);
        if (keycode == 0) {
            return tr("the key \"" + chord.key + "\" is not on this keyboard",
                      "клавиши \"" + chord.key + "\" нет на этой клавиатуре");
        }
        const unsigned int modifiers = x_modifiers(chord.modifiers);
        // Duplicates are looked for here because the server lets the same client grab a
        // combination again without an error. The comparison is by keycode, so two key names that
        // lie on one physical key also clash.
        for (const Grab& g : grabs_) {
            if (g.keycode == keycode && g.modifiers == modifiers) {
                return tr("the key combination is already registered", "сочетание уже зарегистрировано");
            }
        }
        g_lastError.store(0);
        for (const unsigned int locks : lock_variants()) {
            XGrabKey(display_, keycode, modifiers | locks, root_, False, GrabModeAsync, GrabModeAsync);
        }
        // Grab requests are only buffered and have no reply; XSync sends them and waits, so any
        // refusal has reached on_x_error before the error is read.
        XSync(display_, False);
        const int error = g_lastError.exchange(0);
        if (error != 0) {
            // Some variants may have been granted before one was refused, so all are released; the
            // second sync and reset keep errors from this cleanup out of the next registration.
            for (const unsigned int locks : lock_variants()) XUngrabKey(display_, keycode, modifiers | locks, root_);
            XSync(display_, False);
            g_lastError.store(0);
            if (error == BadAccess) {
                return tr("the key combination is already taken by another program",
                          "сочетание уже занято другой программой");
            }
            return tr("the X server refused the key combination (error " + std::to_string(error) + ")",
                      "X-сервер отказал в сочетании (ошибка " + std::to_string(error) + ")");
        }
        grabs_.push_back(Grab{chord, keycode, modifiers});
        return std::nullopt;
    }

    // The caller must hold mutex_ and sync afterwards, since the requests are only buffered here.
    void ungrab_all() {
        for (const Grab& g : grabs_) {
            for (const unsigned int locks : lock_variants())
                XUngrabKey(display_, g.keycode, g.modifiers | locks, root_);
        }
        grabs_.clear();
    }

    // Xlib may have read events while we waited for a reply: they are in its queue,
    // not on the socket, so the socket's watch would not see them.
    void pump_later() {
        // The weak pointer is checked before this is touched: once the object is destroyed, alive_
        // is gone and a task still in the queue does nothing.
        post_to_main([this, alive = std::weak_ptr<int>(alive_)] {
            if (alive.lock()) pump();
        });
    }

    static gboolean on_readable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
        static_cast<X11Hotkeys*>(data)->pump();
        return G_SOURCE_CONTINUE;
    }

    // Reads every waiting event and delivers the shortcuts' presses and releases (main thread).
    void pump() {
        std::vector<std::pair<HotkeyChord, bool>> delivered;
        {
            const std::lock_guard lock(mutex_);
            // XNextEvent blocks on an empty queue, so it is called only while XPending reports
            // events.
            while (XPending(display_) > 0) {
                XEvent event{};
                XNextEvent(display_, &event);
                if (event.type != KeyPress && event.type != KeyRelease) continue;
                const unsigned int relevant = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;
                // Drops the lock and mouse button bits, so one stored entry matches every grabbed
                // variant: Ctrl+Alt with NumLock on arrives as 28 and is compared as 12.
                const unsigned int state = event.xkey.state & relevant;
                for (const Grab& g : grabs_) {
                    if (g.keycode == event.xkey.keycode && g.modifiers == state) {
                        delivered.emplace_back(g.chord, event.type == KeyPress);
                        break;
                    }
                }
            }
        }
        std::function<void(const HotkeyChord&, bool)> handler;
        {
            const std::lock_guard lock(handlerMutex_);
            // The handler is copied and called with both mutexes released, so it may itself
            // register or release shortcuts or replace the handler without deadlock.
            handler = handler_;
        }
        if (!handler) return;
        for (const auto& [chord, pressed] : delivered) handler(chord, pressed);
    }

    Display* display_;
    Window root_ = 0;
    // Stays 0 when NumLock is bound to no modifier; lock_variants then yields two masks instead of
    // four.
    unsigned int numLock_ = 0;
    guint watch_ = 0;
    std::mutex mutex_;  // the connection and the grabs
    std::vector<Grab> grabs_;
    std::mutex handlerMutex_;
    std::function<void(const HotkeyChord&, bool)> handler_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Where no X server can be reached.
class UnavailableHotkeys final : public platform::Hotkeys {
public:
    std::optional<std::string> register_hotkey(const HotkeyChord& /*chord*/) override {
        return tr("global shortcuts are not available on this desktop (a Wayland session without X)",
                  "глобальные сочетания недоступны на этом рабочем столе (сеанс Wayland без X)");
    }
    std::optional<std::string> unregister_all() override { return std::nullopt; }
    void on_hotkey(std::function<void(const HotkeyChord&, bool)> /*handler*/) override {}
};

}  // namespace

// Key names are matched exactly, including case. Letters map to the lowercase keysym, so "C" gives
// XK_a + 2, which is XK_c; Shift comes only from the chord's modifiers. "F12" gives XK_F1 + 11,
// and "Num7" gives XK_KP_0 + 7. A lowercase letter, "F25" or an unknown name gives nullopt.
std::optional<unsigned long> keysym_of(std::string_view key) {
    if (key.size() == 1) {
        const char c = key[0];
        if (c >= 'A' && c <= 'Z') return XK_a + static_cast<unsigned long>(c - 'A');
        if (c >= '0' && c <= '9') return XK_0 + static_cast<unsigned long>(c - '0');
        return std::nullopt;
    }
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
        unsigned long n = 0;
        for (const char c : key.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned long>(c - '0');
        }
        if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
        return std::nullopt;
    }
    if (key.size() == 4 && key.substr(0, 3) == "Num" && key[3] >= '0' && key[3] <= '9') {
        return XK_KP_0 + static_cast<unsigned long>(key[3] - '0');
    }
    for (const NamedKey& k : kNamedKeys) {
        if (k.name == key) return k.keysym;
    }
    return std::nullopt;
}

std::unique_ptr<platform::Hotkeys> make_unavailable_hotkeys() { return std::make_unique<UnavailableHotkeys>(); }

std::unique_ptr<platform::Hotkeys> make_x11_hotkeys(const std::string& display) {
    // A null name makes Xlib use the DISPLAY environment variable. The new connection is owned by
    // the X11Hotkeys object, which closes it in its destructor.
    Display* connection = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (connection == nullptr) return make_unavailable_hotkeys();
    return std::make_unique<X11Hotkeys>(connection);
}

}  // namespace ml::gtk
