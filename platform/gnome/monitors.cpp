/*
 * Translates between the compositor's D-Bus variants and plain monitor structures, without making
 * a call itself. parse_current_state() checks the type of the whole answer once, and the read
 * functions below it then take children by position without checking again. In the other
 * direction, apply_parameters() builds a complete layout from such a state with one monitor's mode
 * replaced, moving the monitors beyond it and reusing the state's serial. Lookups return pointers
 * into the state they search, so that state has to outlive them.
 */
#include "platform/gnome/monitors.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/x11/rates.hpp"

namespace ml::platform::gnome {

namespace {

// Bounds on how much of an answer is read. Too many monitors or modes fail the parse, while
// surplus scales, logical monitors and connectors are cut off.
constexpr gsize kMaxMonitors = 64;
constexpr gsize kMaxModes = 4096;
constexpr gsize kMaxScales = 64;

// g_variant_get_child_value returns a reference of the caller's own, so the handle adopts it
// without own(). A handle used inline lives until the full expression ends, long enough for the
// getter around it.
VariantPtr child(GVariant* v, gsize i) { return VariantPtr(g_variant_get_child_value(v, i)); }

std::string text(GVariant* v) {
    gsize n = 0;
    const gchar* s = g_variant_get_string(v, &n);
    return std::string(s, n);
}

std::string child_text(GVariant* v, gsize i) { return text(child(v, i).get()); }

// The lookup gives null for a missing key and for a value of another type; both read as false.
bool property_flag(GVariant* dict, const char* key) {
    const VariantPtr v(g_variant_lookup_value(dict, key, G_VARIANT_TYPE_BOOLEAN));
    return v && g_variant_get_boolean(v.get()) != 0;
}

std::string property_text(GVariant* dict, const char* key) {
    const VariantPtr v(g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING));
    return v ? text(v.get()) : std::string();
}

// 59.94 becomes 59940. Rates that are zero, negative or not finite become 0, and large ones stop
// at the maximum, because converting an out-of-range double to an integer is undefined.
std::uint32_t millihertz(double rate) {
    if (!std::isfinite(rate) || rate <= 0) return 0;
    const double milli = std::round(rate * 1000.0);
    if (milli >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(milli);
}

// Negative sizes become 0, which read_mode() rejects.
std::uint32_t dimension(GVariant* v) {
    const gint32 n = g_variant_get_int32(v);
    return n > 0 ? static_cast<std::uint32_t>(n) : 0u;
}

Result<MonitorMode> read_mode(GVariant* m) {
    MonitorMode mode;
    mode.id = child_text(m, 0);
    mode.width = dimension(child(m, 1).get());
    mode.height = dimension(child(m, 2).get());
    mode.rate = g_variant_get_double(child(m, 3).get());
    mode.milli = millihertz(mode.rate);
    // Derived from the rounded millihertz rather than from the rate, so the two integer rates of a
    // mode agree.
    mode.hertz = x11::whole_hertz(mode.milli);
    mode.preferredScale = g_variant_get_double(child(m, 4).get());
    const VariantPtr scales = child(m, 5);
    const gsize count = std::min(g_variant_n_children(scales.get()), kMaxScales);
    for (gsize i = 0; i < count; ++i) mode.scales.push_back(g_variant_get_double(child(scales.get(), i).get()));
    const VariantPtr properties = child(m, 6);
    mode.current = property_flag(properties.get(), "is-current");
    mode.preferred = property_flag(properties.get(), "is-preferred");
    mode.interlaced = property_flag(properties.get(), "is-interlaced");
    if (mode.id.empty() || mode.width == 0 || mode.height == 0) {
        return fail("a mode without a name or size (\"" + mode.id + "\")");
    }
    return mode;
}

// One unreadable mode fails the monitor, and with it the whole state; the connector is put before
// the reason so the message tells which monitor it was.
Result<Monitor> read_monitor(GVariant* m) {
    Monitor monitor;
    const VariantPtr identity = child(m, 0);
    monitor.connector = child_text(identity.get(), 0);
    monitor.vendor = child_text(identity.get(), 1);
    monitor.product = child_text(identity.get(), 2);
    monitor.serial = child_text(identity.get(), 3);
    if (monitor.connector.empty()) return fail(std::string("a monitor without a connector"));
    const VariantPtr modes = child(m, 1);
    const gsize count = g_variant_n_children(modes.get());
    if (count > kMaxModes) return fail(monitor.connector + " offers more than " + std::to_string(kMaxModes) + " modes");
    for (gsize i = 0; i < count; ++i) {
        auto mode = read_mode(child(modes.get(), i).get());
        if (!mode) return fail(monitor.connector + ": " + mode.error());
        monitor.modes.push_back(std::move(mode.value()));
    }
    const VariantPtr properties = child(m, 2);
    monitor.builtin = property_flag(properties.get(), "is-builtin");
    monitor.displayName = property_text(properties.get(), "display-name");
    if (monitor.displayName.empty()) {
        // Vendor "ABC" and product "X27" give "ABC X27"; with both empty, the connector serves as
        // the name below.
        monitor.displayName = monitor.vendor + (monitor.product.empty() ? "" : " " + monitor.product);
    }
    if (monitor.displayName.empty()) monitor.displayName = monitor.connector;
    return monitor;
}

LogicalMonitor read_logical(GVariant* l) {
    LogicalMonitor logical;
    logical.x = g_variant_get_int32(child(l, 0).get());
    logical.y = g_variant_get_int32(child(l, 1).get());
    logical.scale = g_variant_get_double(child(l, 2).get());
    logical.transform = g_variant_get_uint32(child(l, 3).get());
    logical.primary = g_variant_get_boolean(child(l, 4).get()) != 0;
    const VariantPtr monitors = child(l, 5);
    const gsize count = std::min(g_variant_n_children(monitors.get()), kMaxMonitors);
    for (gsize i = 0; i < count; ++i) logical.connectors.push_back(child_text(child(monitors.get(), i).get(), 0));
    return logical;
}

// Accepts "0x" followed by one to maxDigits hex digits, so "0x" alone fails. Callers rely on this
// before std::stoul, which would throw on text without digits or on a number too large.
bool is_hex_number(const std::string& s, std::size_t maxDigits) {
    if (s.size() < 3 || s.size() > 2 + maxDigits || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
    return std::all_of(s.begin() + 2, s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Needs a string that passed is_hex_number(). "0xa1b" with width 4 gives "0A1B", so differently
// padded spellings of a number end up the same.
std::string hex_digits(const std::string& s, int width) {
    const unsigned long value = std::stoul(s.substr(2), nullptr, 16);
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%0*lX", width, value);
    return buffer;
}

// Replaces backslashes among others, so a name from the monitor cannot add a part to the device
// id.
std::string path_safe(const std::string& s) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        out += (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_') ? c : '_';
    }
    return out;
}

// Size on the desktop, in the units of the logical monitors' positions. In the logical layout,
// 3840x2160 at scale 1.5 is 2560x1440, or 1440x2560 with a quarter turn; in another layout mode
// the scale is left out.
std::pair<std::int64_t, std::int64_t> logical_size(const MonitorMode& mode, double scale, std::uint32_t transform,
                                                   std::uint32_t layoutMode) {
    std::int64_t w = sideways(transform) ? mode.height : mode.width;
    std::int64_t h = sideways(transform) ? mode.width : mode.height;
    if (layoutMode == kLayoutLogical && scale > 0) {
        w = std::llround(static_cast<double>(w) / scale);
        h = std::llround(static_cast<double>(h) / scale);
    }
    return {w, h};
}

gint32 clamped(std::int64_t v) {
    return static_cast<gint32>(
        std::clamp<std::int64_t>(v, std::numeric_limits<gint32>::min(), std::numeric_limits<gint32>::max()));
}

// A builder cleared when it goes, whether ended or not.
struct Builder {
    explicit Builder(const char* type) { g_variant_builder_init(&b, G_VARIANT_TYPE(type)); }
    ~Builder() { g_variant_builder_clear(&b); }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    GVariantBuilder b;
};

}  // namespace

const MonitorMode* Monitor::current_mode() const {
    for (const auto& m : modes) {
        if (m.current) return &m;
    }
    return nullptr;
}

const MonitorMode* Monitor::mode(const std::string& id) const {
    for (const auto& m : modes) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

const Monitor* MonitorsState::monitor(const std::string& connector) const {
    for (const auto& m : monitors) {
        if (m.connector == connector) return &m;
    }
    return nullptr;
}

// Null means that no logical monitor shows the connector, which callers treat as off.
const LogicalMonitor* MonitorsState::logical_of(const std::string& connector) const {
    for (const auto& l : logical) {
        if (std::find(l.connectors.begin(), l.connectors.end(), connector) != l.connectors.end()) return &l;
    }
    return nullptr;
}

// Odd transforms are the quarter turns, plain or flipped, and these swap width and height; 0, 2, 4
// and 6 keep them.
bool sideways(std::uint32_t transform) { return (transform & 1u) != 0; }

Result<MonitorsState> parse_current_state(GVariant* answer) {
    // GLib's getters require the exact type, so this test is what lets the read functions go
    // without their own.
    if (answer == nullptr || !g_variant_is_of_type(answer, G_VARIANT_TYPE(kCurrentStateType))) {
        return fail(std::string("the display configuration's answer is not of the type ") + kCurrentStateType);
    }
    MonitorsState state;
    state.serial = g_variant_get_uint32(child(answer, 0).get());
    const VariantPtr monitors = child(answer, 1);
    const gsize count = g_variant_n_children(monitors.get());
    if (count > kMaxMonitors) return fail("more than " + std::to_string(kMaxMonitors) + " monitors");
    for (gsize i = 0; i < count; ++i) {
        auto monitor = read_monitor(child(monitors.get(), i).get());
        if (!monitor) return monitor.failure();
        state.monitors.push_back(std::move(monitor.value()));
    }
    const VariantPtr logical = child(answer, 2);
    const gsize logicalCount = std::min(g_variant_n_children(logical.get()), kMaxMonitors);
    for (gsize i = 0; i < logicalCount; ++i) state.logical.push_back(read_logical(child(logical.get(), i).get()));
    const VariantPtr properties = child(answer, 3);
    // The property may be absent; layoutMode then keeps its initial value.
    if (const VariantPtr layout(g_variant_lookup_value(properties.get(), "layout-mode", G_VARIANT_TYPE_UINT32));
        layout) {
        state.layoutMode = g_variant_get_uint32(layout.get());
    }
    return state;
}

// Vendor "ABC", product "0xa1b" and serial "0x1f" give MONITOR\ABC0A1B\0000001F. A product or
// serial that is not such a hex number is used as text.
std::string monitor_device_id(const Monitor& monitor) {
    std::string product = monitor.product;
    if (is_hex_number(product, 4)) product = hex_digits(product, 4);
    std::string serial = monitor.serial;
    if (is_hex_number(serial, 8)) serial = std::stoul(serial.substr(2), nullptr, 16) == 0 ? "" : hex_digits(serial, 8);
    // An empty or zero serial would give two monitors of the same model one id, so the connector
    // stands in, as in "port-DP-1".
    if (serial.empty()) serial = "port-" + monitor.connector;
    std::string maker = path_safe(monitor.vendor + product);
    if (maker.empty()) maker = "UNKNOWN";
    return "MONITOR\\" + maker + "\\" + path_safe(serial);
}

// The request describes the whole layout, so each logical monitor in the state is written out, not
// just the changed one. Fails when the connector is unknown or off, when the mode name cannot be
// used, or when another monitor in the layout shows no mode.
Result<VariantPtr> apply_parameters(const MonitorsState& state, const std::string& connector, const std::string& modeId,
                                    std::uint32_t method) {
    const Monitor* monitor = state.monitor(connector);
    if (monitor == nullptr) return fail("no monitor on " + connector);
    const LogicalMonitor* changed = state.logical_of(connector);
    const MonitorMode* before = monitor->current_mode();
    if (changed == nullptr || before == nullptr) return fail(connector + " is off");
    const MonitorMode* target = monitor->mode(modeId);
    MonitorMode named;
    if (target == nullptr) {
        // A mode the monitor does not list: its size from its name, the compositor judges it.
        unsigned w = 0, h = 0;
        if (std::sscanf(modeId.c_str(), "%ux%u@", &w, &h) != 2 || w == 0 || h == 0) {
            return fail(connector + " offers no mode " + modeId);
        }
        named.id = modeId;
        named.width = w;
        named.height = h;
        // Listing the present scale makes the test below keep it; this mode has no preferred scale
        // from the compositor to fall back on.
        named.scales = {changed->scale};
        target = &named;
    }

    // Scales are doubles, so they are compared with a tolerance. If the new mode does not offer
    // the present scale, its preferred one is used, which also changes the desktop size computed
    // below.
    const bool keepsScale = std::any_of(target->scales.begin(), target->scales.end(),
                                        [&](double s) { return std::fabs(s - changed->scale) < 1e-4; });
    const double scale = keepsScale ? changed->scale : target->preferredScale;
    const auto [oldW, oldH] = logical_size(*before, changed->scale, changed->transform, state.layoutMode);
    const auto [newW, newH] = logical_size(*target, scale, changed->transform, state.layoutMode);

    struct Placed {
        const LogicalMonitor* logical;
        std::int64_t x, y;
        double scale;
        std::vector<std::pair<std::string, std::string>> modes;  // connector, mode
    };
    std::vector<Placed> placed;
    for (const LogicalMonitor& l : state.logical) {
        Placed p{&l, l.x, l.y, l.scale, {}};
        if (&l == changed) {
            p.scale = scale;
        } else {
            // Monitors starting at or beyond the old right or bottom edge move by the change in
            // size. If one at x = 0 shrinks from 2560 to 1920 wide, a neighbour at 2560 moves to
            // 1920, while one at -1920 stays.
            if (l.x >= changed->x + oldW) p.x += newW - oldW;
            if (l.y >= changed->y + oldH) p.y += newH - oldH;
        }
        // A logical monitor can hold several connectors showing the same picture; only the named
        // one gets the new mode, the others repeat their current one.
        for (const std::string& c : l.connectors) {
            if (c == connector) {
                p.modes.emplace_back(c, modeId);
                continue;
            }
            const Monitor* other = state.monitor(c);
            const MonitorMode* shown = other != nullptr ? other->current_mode() : nullptr;
            if (shown == nullptr) return fail(c + " shows no mode");
            p.modes.emplace_back(c, shown->id);
        }
        placed.push_back(std::move(p));
    }

    Builder logical("a(iiduba(ssa{sv}))");
    for (const Placed& p : placed) {
        Builder monitors("a(ssa{sv})");
        for (const auto& [c, m] : p.modes) {
            // The empty property dictionary needs its type spelled out, since an empty array has
            // no element to take it from.
            g_variant_builder_add_value(&monitors.b,
                                        g_variant_new("(ss@a{sv})", c.c_str(), m.c_str(),
                                                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        }
        // g_variant_new ends the inner builder and takes its contents, so each logical monitor
        // needs a new one. Positions were computed in 64 bits and are limited here to the 32-bit
        // field.
        g_variant_builder_add_value(
            &logical.b, g_variant_new("(iiduba(ssa{sv}))", clamped(p.x), clamped(p.y), p.scale, p.logical->transform,
                                      p.logical->primary ? TRUE : FALSE, &monitors.b));
    }
    // The serial tells the compositor which state the layout was built from. g_variant_new returns
    // a floating reference, which own() sinks so that the result stays valid after it is passed to
    // a call.
    return own(g_variant_new("(uua(iiduba(ssa{sv}))@a{sv})", state.serial, method, &logical.b,
                             g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
}

}  // namespace ml::platform::gnome
