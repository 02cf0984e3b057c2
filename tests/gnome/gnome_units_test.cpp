// The GNOME backend's pure parts on hand-made answers of the display configuration:
// monitors with several modes (59.94 beside 60 Hz, a rotated monitor, a scaled
// layout), which the compositor's virtual monitors cannot show.
#include <gtest/gtest.h>

#include <string>

#include "platform/gnome/gio_ptr.hpp"
#include "platform/gnome/monitors.hpp"
#include "tests/gnome/answers.hpp"

namespace ml::platform::gnome {
namespace {

// The type is given because the text alone is ambiguous: a bare 7 would be read as a signed number
// where the format wants an unsigned one. Text that does not parse records a failure and gives
// null.
VariantPtr parsed(const char* type, const std::string& text) {
    ErrorPtr error;
    VariantPtr v(g_variant_parse(G_VARIANT_TYPE(type), text.c_str(), nullptr, nullptr, ErrorOut(error)));
    if (!v) ADD_FAILURE() << (error ? error->message : "no value") << "\n" << text;
    return v;
}

// Used in failure messages. The printed text is owned by `text` and copied into the result before
// it is freed.
std::string printed(GVariant* v) {
    const CharsPtr text(g_variant_print(v, FALSE));
    return text.get();
}

// A failure is recorded and an empty state returned, so the caller goes on with no monitors. Null
// from parsed() is harmless here, as parse_current_state refuses it with an error.
MonitorsState state_of(const std::string& text) {
    const VariantPtr v = parsed(kCurrentStateType, text);
    auto state = parse_current_state(v.get());
    if (!state) {
        ADD_FAILURE() << state.error();
        return {};
    }
    return state.value();
}

TEST(GnomeMonitors, MonitorsModesExactRatesAndLogicalMonitors) {
    const MonitorsState s = state_of(testing::gnome::two_monitors(kLayoutPhysical, 1.0));
    EXPECT_EQ(s.serial, 7u);
    EXPECT_EQ(s.layoutMode, kLayoutPhysical);
    ASSERT_EQ(s.monitors.size(), 2u);
    const Monitor& dp = s.monitors[0];
    EXPECT_EQ(dp.connector, "DP-1");
    EXPECT_EQ(dp.displayName, "LG Electronics 27\"");
    struct Row {
        const char* id;
        std::uint32_t width, height, milli, hertz;
        bool current, preferred, interlaced;
    };
    // A rate within 0.05 % of a whole number counts as that number, others are cut down. 143.998
    // is about 0.0014 % below 144, so it gives 144; 59.940 is 0.1 % and 59.950 about 0.083 % below
    // 60, so both give 59.
    const Row rows[] = {
        {"2560x1440@143.998", 2560, 1440, 143'998, 144, true, true, false},  // within 0.05 % of 144
        {"1920x1080@60.000", 1920, 1080, 60'000, 60, false, false, false},
        {"1920x1080@59.940", 1920, 1080, 59'940, 59, false, false, false},  // 59.94 stays apart from 60
        {"1920x1080@59.950", 1920, 1080, 59'950, 59, false, false, false},  // 59.9497 rounds to 59.950
        {"1920x1080i@60.000", 1920, 1080, 60'000, 60, false, false, true},
    };
    // An ASSERT, since the loop indexes the modes by the rows.
    ASSERT_EQ(dp.modes.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const MonitorMode& m = dp.modes[i];
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(m.id, rows[i].id);
        EXPECT_EQ(m.width, rows[i].width);
        EXPECT_EQ(m.height, rows[i].height);
        EXPECT_EQ(m.milli, rows[i].milli);
        EXPECT_EQ(m.hertz, rows[i].hertz);
        EXPECT_EQ(m.current, rows[i].current);
        EXPECT_EQ(m.preferred, rows[i].preferred);
        EXPECT_EQ(m.interlaced, rows[i].interlaced);
    }
    EXPECT_EQ(dp.modes[0].scales, (std::vector<double>{1.0, 2.0}));
    ASSERT_NE(dp.current_mode(), nullptr);
    EXPECT_EQ(dp.current_mode()->id, "2560x1440@143.998");

    const Monitor& hdmi = s.monitors[1];
    // The serial keeps its backslash in the state; monitor_device_id is what replaces it when it
    // builds an id.
    EXPECT_EQ(hdmi.serial, "ABC\\123");
    EXPECT_EQ(hdmi.displayName, "DEL DELL U2415");  // no display name: maker and product
    EXPECT_EQ(hdmi.modes[0].milli, 59'950u);

    ASSERT_EQ(s.logical.size(), 2u);
    EXPECT_TRUE(s.logical[0].primary);
    EXPECT_EQ(s.logical[1].x, 2560);
    EXPECT_EQ(s.logical[1].transform, 1u);
    // Transform 1 is a quarter turn, so this monitor's width and height trade places in the
    // layout.
    EXPECT_TRUE(sideways(s.logical[1].transform));
    // logical_of gives a pointer into the state itself, hence the comparison of addresses; a
    // connector that no logical monitor has gives null.
    EXPECT_EQ(s.logical_of("HDMI-1"), &s.logical[1]);
    EXPECT_EQ(s.logical_of("DP-2"), nullptr);
}

// Null and a value of another type are refused before anything is read from them. The last answer
// has the right type, so it is refused for its content, a mode of 0 by 0, and the error names the
// monitor.
TEST(GnomeMonitors, AnswersOfAnotherShapeAreRefused) {
    EXPECT_FALSE(parse_current_state(nullptr).ok());
    const VariantPtr other = parsed("(u)", "(7,)");
    auto refused = parse_current_state(other.get());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("not of the type"), std::string::npos) << refused.error();
    // A mode without a size.
    const VariantPtr sizeless =
        parsed(kCurrentStateType,
               "(1, [(('DP-1', 'GSM', '0x1', '0x1'), [('0x0@60.000', 0, 0, 60.0, 1.0, [1.0], {})], {})], [], {})");
    auto damaged = parse_current_state(sizeless.get());
    ASSERT_FALSE(damaged.ok());
    EXPECT_NE(damaged.error().find("DP-1"), std::string::npos) << damaged.error();
}

TEST(GnomeMonitors, MonitorIdsFromVendorProductAndSerial) {
    struct Case {
        const char *vendor, *product, *serial, *connector, *id;
    };
    // Hexadecimal codes lose their 0x and become capitals, so GSM with 0x5b7f gives GSM5B7F.
    // Spaces and backslashes inside a part become underscores, because a backslash separates the
    // parts of the id. A serial that is empty or zero at any length is replaced by the port.
    const Case cases[] = {
        {"GSM", "0x5b7f", "0x0001e240", "DP-1", "MONITOR\\GSM5B7F\\0001E240"},  // codes as X reads them
        {"DEL", "DELL U2415", "ABC\\123", "HDMI-1", "MONITOR\\DELDELL_U2415\\ABC_123"},
        {"MetaVendor", "MetaVirtualMonitor", "0x00", "Meta-0", "MONITOR\\MetaVendorMetaVirtualMonitor\\port-Meta-0"},
        {"AUO", "0x243d", "0x00000000", "eDP-1", "MONITOR\\AUO243D\\port-eDP-1"},  // no serial: the port
        {"", "", "", "X-1", "MONITOR\\UNKNOWN\\port-X-1"},
    };
    for (const Case& c : cases) {
        Monitor m;
        m.vendor = c.vendor;
        m.product = c.product;
        m.serial = c.serial;
        m.connector = c.connector;
        EXPECT_EQ(monitor_device_id(m), c.id);
    }
}

// Builds the request for one changed monitor and compares it whole, so an unwanted change to the
// other monitor would show as well.
TEST(GnomeMonitors, AChangeKeepsTheOtherMonitorsWhereTheyAre) {
    constexpr const char* kApplyType = "(uua(iiduba(ssa{sv}))a{sv})";
    struct Case {
        const char* what;
        std::uint32_t layout;
        double scale;
        const char *connector, *mode;
        std::uint32_t method;
        std::string expected;
    };
    const Case cases[] = {
        {"smaller: the monitor on its right follows", kLayoutPhysical, 1.0, "DP-1", "1920x1080@59.940", 1,
         "(7, 1, [(0, 0, 1.0, 0, true, [('DP-1', '1920x1080@59.940', {})]),"
         " (1920, 0, 1.0, 1, false, [('HDMI-1', '1920x1200@59.950', {})])], {})"},
        {"the turned monitor: nothing on its right", kLayoutPhysical, 1.0, "HDMI-1", "1920x1080@60.000", 2,
         "(7, 2, [(0, 0, 1.0, 0, true, [('DP-1', '2560x1440@143.998', {})]),"
         " (2560, 0, 1.0, 1, false, [('HDMI-1', '1920x1080@60.000', {})])], {})"},
        {"scaled layout: sizes over the scale, the scale kept", kLayoutLogical, 2.0, "DP-1", "1920x1080@60.000", 1,
         "(7, 1, [(0, 0, 2.0, 0, true, [('DP-1', '1920x1080@60.000', {})]),"
         " (960, 0, 1.0, 1, false, [('HDMI-1', '1920x1200@59.950', {})])], {})"},
        {"a scale the mode lacks: its preferred one", kLayoutLogical, 2.0, "DP-1", "1920x1080@59.950", 1,
         "(7, 1, [(0, 0, 1.0, 0, true, [('DP-1', '1920x1080@59.950', {})]),"
         " (1920, 0, 1.0, 1, false, [('HDMI-1', '1920x1200@59.950', {})])], {})"},
        {"a mode not listed: sent as named", kLayoutPhysical, 1.0, "DP-1", "1280x720@60.000", 1,
         "(7, 1, [(0, 0, 1.0, 0, true, [('DP-1', '1280x720@60.000', {})]),"
         " (1280, 0, 1.0, 1, false, [('HDMI-1', '1920x1200@59.950', {})])], {})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MonitorsState s = state_of(testing::gnome::two_monitors(c.layout, c.scale));
        auto made = apply_parameters(s, c.connector, c.mode, c.method);
        ASSERT_TRUE(made.ok()) << made.error();
        const VariantPtr want = parsed(kApplyType, c.expected);
        ASSERT_TRUE(want);
        // Compares the values and not their text, so spacing in the expected strings does not
        // matter.
        EXPECT_TRUE(g_variant_equal(made.value().get(), want.get())) << printed(made.value().get()) << "\n"
                                                                     << printed(want.get());
    }
    const MonitorsState s = state_of(testing::gnome::two_monitors(kLayoutPhysical, 1.0));
    // An unlisted mode is accepted just when its name gives a size, which this one does not; the
    // next line names a connector the state lacks.
    EXPECT_FALSE(apply_parameters(s, "DP-1", "garbage", 1).ok());
    EXPECT_FALSE(apply_parameters(s, "DP-9", "1920x1080@60.000", 1).ok());
}

}  // namespace
}  // namespace ml::platform::gnome
