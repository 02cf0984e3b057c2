// The built-in demo machine: one adapter with a 27" 2560×1440 144 Hz primary
// monitor (EDID with a CTA-861 extension) and a 24" 1920×1080 60 Hz secondary
// (one EDID block), dozens of modes at 32, 16 and 8 bits per pixel each.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/refresh_rate.hpp"
#include "platform/sim/description.hpp"
#include "platform/sim/sim_machine.hpp"

namespace ml::sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// One video timing: pixels per line and lines per frame, each split into active, front porch, sync
// and back porch, then the frame rate in hertz and the picture size in millimetres. The values are
// initialised by position, so the field order matters.
struct Timing {
    std::uint32_t hActive, hFront, hSync, hBack;
    std::uint32_t vActive, vFront, vSync, vBack;
    std::uint32_t refresh;
    std::uint32_t widthMm, heightMm;
};

// Keeps the low byte only, so callers can store a wide value by passing it once as it is and once
// shifted right by 8.
std::uint8_t u8(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

// An 18-byte detailed timing descriptor; the pixel clock is chosen so that the
// frame rate rounds to the timing's refresh rate.
std::array<std::uint8_t, 18> dtd(const Timing& t) {
    const std::uint32_t hBlank = t.hFront + t.hSync + t.hBack;
    const std::uint32_t vBlank = t.vFront + t.vSync + t.vBack;
    // Widened to 64 bits because the product with the refresh rate is the pixel clock in hertz,
    // which can outgrow 32 bits for large timings.
    const std::uint64_t total = static_cast<std::uint64_t>(t.hActive + hBlank) * (t.vActive + vBlank);
    // Adding 5000 rounds to the nearest step. For kFhd60, 2200 × 1125 × 60 is 148500000, giving
    // 14850. The field has 16 bits, so the clock must stay at or below 65535; kQhd144 already
    // needs 58008.
    const auto clock = static_cast<std::uint32_t>((total * t.refresh + 5000) / 10000);  // 10 kHz units
    std::array<std::uint8_t, 18> d{};
    d[0] = u8(clock);
    d[1] = u8(clock >> 8);
    d[2] = u8(t.hActive);
    d[3] = u8(hBlank);
    // The upper four bits of both widths share this byte. An active width of 1920 (0x780) and a
    // blanking of 280 (0x118) give 0x80, 0x18 and 0x71 in bytes 2 to 4. Each value must stay below
    // 4096; the vertical pair below follows the same scheme.
    d[4] = u8(((t.hActive >> 8) << 4) | (hBlank >> 8));
    d[5] = u8(t.vActive);
    d[6] = u8(vBlank);
    d[7] = u8(((t.vActive >> 8) << 4) | (vBlank >> 8));
    d[8] = u8(t.hFront);
    d[9] = u8(t.hSync);
    d[10] = u8(((t.vFront & 0xF) << 4) | (t.vSync & 0xF));
    // Collects the high bits of the four porch and sync values, two bits each. The horizontal ones
    // therefore have 10 bits in all (up to 1023), but the vertical ones only 6 (up to 63), as byte
    // 10 holds just four low bits of each.
    d[11] = u8(((t.hFront >> 8) << 6) | ((t.hSync >> 8) << 4) | ((t.vFront >> 4) << 2) | (t.vSync >> 4));
    d[12] = u8(t.widthMm);
    d[13] = u8(t.heightMm);
    d[14] = u8(((t.widthMm >> 8) << 4) | (t.heightMm >> 8));
    d[17] = 0x1A;  // digital separate sync, H+ V-
    return d;
}

// Builds a text descriptor. Its first two bytes stay zero, where a timing has its pixel clock, and
// that is how a reader tells the two kinds apart. The text may have at most 13 bytes, the room
// from index 5 to the end.
std::array<std::uint8_t, 18> text_descriptor(std::uint8_t tag, const std::string& text) {
    std::array<std::uint8_t, 18> d{};
    d[3] = tag;
    std::size_t i = 5;
    for (const char c : text) d[i++] = static_cast<std::uint8_t>(c);
    // A shorter text is ended by a line feed and padded with spaces; one of exactly 13 bytes has
    // neither. "Generic QHD" fills indexes 5 to 15, so the line feed lands at 16 and one space at
    // 17.
    if (i < 18) d[i++] = 0x0A;
    while (i < 18) d[i++] = 0x20;
    return d;
}

// The vertical limits are in hertz, the horizontal ones in kilohertz and the clock in steps of 10
// MHz. They should cover the monitor's own timings: kQhd144 needs 1481 × 144 lines a second, about
// 213 kHz, within the 230 given for it.
std::array<std::uint8_t, 18> range_limits(std::uint8_t minV, std::uint8_t maxV, std::uint8_t minH, std::uint8_t maxH,
                                          std::uint8_t maxClock10MHz) {
    std::array<std::uint8_t, 18> d{};
    d[3] = 0xFD;
    d[5] = minV;
    d[6] = maxV;
    d[7] = minH;
    d[8] = maxH;
    d[9] = maxClock10MHz;
    d[10] = 0x01;  // range limits only
    d[11] = 0x0A;
    for (std::size_t i = 12; i < 18; ++i) d[i] = 0x20;
    return d;
}

// Overwrites 18 bytes in place without growing the block, so `at` + 18 must not exceed the block's
// size.
void put(Bytes& block, std::size_t at, const std::array<std::uint8_t, 18>& d) {
    std::copy(d.begin(), d.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
}

// Sets the last byte so that all 128 add up to 0 modulo 256. It must run after every other byte is
// final, as a later change would make the checksum wrong. A sum of 0x1F0 gives 0x10; a low byte of
// 0 gives 256, which u8 turns into 0.
void seal(Bytes& block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum += block[i];
    block[127] = u8(256 - (sum & 0xFF));
}

// What differs between the monitors' base blocks. `extensions` is the number of 128-byte blocks
// that follow the base block and has to agree with what the caller appends. The size in whole
// centimetres repeats, rounded, the millimetres in the detailed timings.
struct Monitor {
    std::uint16_t product;
    std::uint32_t serial;
    std::uint8_t widthCm, heightCm;
    std::array<std::array<std::uint8_t, 18>, 4> descriptors;
    std::array<std::uint8_t, 16> standardTimings;
    std::uint8_t extensions;
};

Bytes base_block(const Monitor& m) {
    Bytes b(128, 0);
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header, header + 8, b.begin());
    // Manufacturer "MLM": three 5-bit letters, big-endian.
    const std::uint16_t maker = static_cast<std::uint16_t>((('M' - '@') << 10) | (('L' - '@') << 5) | ('M' - '@'));
    // The three letters give 0x358D, stored as 0x35 and 0x8D. The product code and serial number
    // below go the other way round, low byte first.
    b[8] = u8(maker >> 8);
    b[9] = u8(maker);
    b[10] = u8(m.product);
    b[11] = u8(m.product >> 8);
    for (int i = 0; i < 4; ++i) b[12 + static_cast<std::size_t>(i)] = u8(m.serial >> (8 * i));
    b[16] = 12;           // week
    b[17] = 2023 - 1990;  // year
    b[18] = 1;
    b[19] = 4;     // EDID 1.4
    b[20] = 0xB5;  // digital, 10 bits per colour, DisplayPort
    b[21] = m.widthCm;
    b[22] = m.heightCm;
    // Stored as gamma × 100 − 100.
    b[23] = 120;   // gamma 2.2
    b[24] = 0x3E;  // active-off, RGB + YCbCr, sRGB, preferred timing is native
    // sRGB primaries and D65 white, 10-bit fractions of 1024.
    const std::uint32_t rx = 655, ry = 338, gx = 307, gy = 614, bx = 154, by = 61, wx = 320, wy = 337;
    // These two bytes hold the lowest two bits of each coordinate and the eight after them the
    // upper bits. Red x, 655, is 163 × 4 + 3: the 3 goes into the top of this byte and 163 into
    // byte 27.
    b[25] = u8(((rx & 3) << 6) | ((ry & 3) << 4) | ((gx & 3) << 2) | (gy & 3));
    b[26] = u8(((bx & 3) << 6) | ((by & 3) << 4) | ((wx & 3) << 2) | (wy & 3));
    b[27] = u8(rx >> 2);
    b[28] = u8(ry >> 2);
    b[29] = u8(gx >> 2);
    b[30] = u8(gy >> 2);
    b[31] = u8(bx >> 2);
    b[32] = u8(by >> 2);
    b[33] = u8(wx >> 2);
    b[34] = u8(wy >> 2);
    b[35] = 0x21;  // 640×480@60, 800×600@60
    b[36] = 0x08;  // 1024×768@60
    std::copy(m.standardTimings.begin(), m.standardTimings.end(), b.begin() + 38);
    // The four descriptors fill bytes 54 to 125, right after the 16 bytes of standard timings and
    // right before the extension count.
    for (std::size_t i = 0; i < 4; ++i) put(b, 54 + 18 * i, m.descriptors[i]);
    b[126] = m.extensions;
    seal(b);
    return b;
}

// Standard timing: (width / 8 − 31), aspect ratio bits and refresh − 60.
std::array<std::uint8_t, 2> std_timing(std::uint32_t width, std::uint8_t aspect, std::uint32_t refresh) {
    // For 1920 at 16:9 and 120 Hz this gives 209 and 0xFC. The rate has six bits, so it must lie
    // between 60 and 123 or it would disturb the aspect bits. The width must fit one byte after
    // the division, which 2560 does not (289), so that size appears only in detailed timings.
    const std::uint32_t aspectBits = static_cast<std::uint32_t>(aspect) << 6U;
    return {u8(width / 8 - 31), u8(aspectBits | (refresh - 60))};
}

std::array<std::uint8_t, 16> std_timings(std::initializer_list<std::array<std::uint8_t, 2>> list) {
    std::array<std::uint8_t, 16> out{};
    // A pair of 0x01 bytes marks an unused slot. There is room for eight timings; both monitors
    // give seven, so their last slot keeps this filler.
    out.fill(0x01);
    std::size_t i = 0;
    for (const auto& t : list) {
        out[i++] = t[0];
        out[i++] = t[1];
    }
    return out;
}

// These are the two-bit aspect codes of the EDID format, not free numbering.
constexpr std::uint8_t k16x10 = 0, k4x3 = 1, k5x4 = 2, k16x9 = 3;

// The three QHD timings share their blanking, so only the pixel clock sets the rate: 24170 steps
// for 60 Hz against 58008 for 144 Hz.
const Timing kQhd144{2560, 48, 32, 80, 1440, 3, 5, 33, 144, 597, 336};
const Timing kQhd60{2560, 48, 32, 80, 1440, 3, 5, 33, 60, 597, 336};
const Timing kQhd120{2560, 48, 32, 80, 1440, 3, 5, 33, 120, 597, 336};
const Timing kFhd144{1920, 48, 32, 80, 1080, 3, 5, 23, 144, 597, 336};
const Timing kFhd60{1920, 88, 44, 148, 1080, 4, 5, 36, 60, 531, 299};

Bytes qhd_edid() {
    // The first descriptor is the preferred timing, which byte 24 of the base block declares
    // native, so the 144 Hz timing has to stay in front. The closing 1 announces the extension
    // appended below.
    Monitor m{0x2701,
              0x01000101,
              60,
              34,
              {dtd(kQhd144), dtd(kQhd60), range_limits(48, 144, 30, 230, 60), text_descriptor(0xFC, "Generic QHD")},
              std_timings({std_timing(1920, k16x9, 60), std_timing(1920, k16x9, 120), std_timing(1680, k16x10, 60),
                           std_timing(1600, k16x9, 60), std_timing(1440, k16x10, 60), std_timing(1280, k5x4, 60),
                           std_timing(1280, k16x9, 60)}),
              1};
    Bytes edid = base_block(m);
    // CTA-861 extension: a video data block (1080p60, 720p60, 480p, 1080p120),
    // a video capability data block (selectable RGB and YCbCr range, IT and CE content
    // underscanned) and two more detailed timings.
    Bytes ext(128, 0);
    ext[0] = 0x02;
    ext[1] = 0x03;
    const std::uint8_t dataBlocks[] = {0x44, 0x10, 0x04, 0x03, 0x3F, 0xE2, 0x00, 0xCA};
    std::copy(std::begin(dataBlocks), std::end(dataBlocks), ext.begin() + 4);
    // Offset of the first detailed timing, here 4 + 8 = 12. Deriving it from the array lets data
    // blocks be added without moving the timings by hand, as long as these still end before the
    // checksum in byte 127.
    ext[2] = 4 + sizeof(dataBlocks);
    ext[3] = 0xB1;  // underscanned, YCbCr 4:4:4 and 4:2:2, one native timing
    put(ext, ext[2], dtd(kFhd144));
    put(ext, ext[2] + 18u, dtd(kQhd120));
    // The extension carries its own checksum; the base block was sealed earlier with its extension
    // count already set, so appending does not disturb it.
    seal(ext);
    edid.insert(edid.end(), ext.begin(), ext.end());
    return edid;
}

// Uses one detailed timing, which leaves a descriptor free for a serial text. The extension count
// is 0, so the base block is the whole EDID.
Bytes fhd_edid() {
    Monitor m{0x2401,
              0x02000202,
              53,
              30,
              {dtd(kFhd60), range_limits(50, 75, 30, 83, 17), text_descriptor(0xFC, "Generic FHD"),
               text_descriptor(0xFF, "SIM24010002")},
              std_timings({std_timing(1680, k16x10, 60), std_timing(1600, k16x9, 60), std_timing(1440, k16x10, 60),
                           std_timing(1280, k5x4, 60), std_timing(1280, k16x10, 60), std_timing(1280, k16x9, 60),
                           std_timing(1152, k4x3, 75)}),
              0};
    return base_block(m);
}

struct Size {
    std::uint32_t width, height;
    std::vector<std::uint32_t> rates;  // whole hertz, or millihertz for an exact rate (59940)
};

// The driver's list: ascending sizes, each at 8, 16 and 32 bits per pixel.
Json mode_list(const std::vector<Size>& sizes, const std::string& duplicate) {
    Json list = Json::array();
    for (const Size& s : sizes) {
        for (const std::uint32_t bpp : {8u, 16u, 32u}) {
            for (const std::uint32_t rate : s.rates) {
                Mode mode{s.width, s.height, rate, bpp};
                // No whole rate reaches 1000, so larger values are taken as millihertz. 59940 is
                // kept as the exact rate while the frequency becomes 59, which leaves it distinct
                // from the plain 60 beside it.
                if (rate >= 1000u) {
                    mode.milli = rate;
                    mode.frequency = platform::whole_hertz(rate);
                }
                const std::string text = mode_text(mode);
                list.push_back(text);
                // The comparison is on the whole text, so `duplicate` must be spelled exactly as
                // mode_text writes it, colour depth included; otherwise no mode is doubled.
                if (text == duplicate) list.push_back(text);  // the driver reports this one twice
            }
        }
    }
    return list;
}

}  // namespace

// Builds the description as JSON text, nested as adapter, outputs and monitor. Each EDID is
// generated and embedded as hexadecimal text, so a change to a timing table reaches the
// description by itself.
std::string demo_description() {
    const std::string adapterId = "PCI\\VEN_10DE&DEV_2786&SUBSYS_51411458&REV_A1";
    Json d = Json::object();
    d["_comment"] = "The built-in demo machine of Modeloom.";
    d["admin"] = true;

    Json primary = Json::object();
    primary["deviceName"] = "\\\\.\\DISPLAY1";
    primary["stateFlags"] = Json::array({"attached", "primary"});
    // "MLM2701" repeats the EDID's maker letters and product code 0x2701, so the two have to be
    // changed together.
    primary["monitor"] = Json{{"deviceString", "Generic 27\" QHD"},
                              {"deviceId", "MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001"},
                              {"edid", hex_text(qhd_edid())},
                              {"hdr", "off"}};
    // The current mode should also be in the mode list: here 2560×1440 includes 144 Hz, and every
    // size gets 32 bits per pixel.
    primary["current"] = "2560x1440@144/32";
    primary["modes"] = mode_list({{640, 480, {60}},
                                  {800, 600, {56, 60}},
                                  {1024, 768, {60, 75}},
                                  {1280, 720, {50, 60}},
                                  {1280, 1024, {60, 75}},
                                  {1440, 900, {60}},
                                  {1600, 900, {60}},
                                  {1680, 1050, {60}},
                                  {1920, 1080, {50, 59940, 60, 100, 120, 144}},
                                  {2560, 1440, {60, 100, 120, 144}}},
                                 "1920x1080@60/32");

    Json secondary = Json::object();
    secondary["deviceName"] = "\\\\.\\DISPLAY2";
    secondary["stateFlags"] = Json::array({"attached"});
    secondary["monitor"] = Json{{"deviceString", "Generic 24\" FHD"},
                                {"deviceId", "MONITOR\\MLM2401\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002"},
                                {"edid", hex_text(fhd_edid())}};
    secondary["current"] = "1920x1080@60/32";
    // Its 23 pairs of size and rate at three depths make 69 entries. The 59 is a plain whole rate
    // with no exact one behind it, unlike the 59940 of the primary monitor.
    secondary["modes"] = mode_list({{640, 480, {60, 75}},
                                    {720, 480, {60}},
                                    {720, 576, {50}},
                                    {800, 600, {56, 60, 75}},
                                    {1024, 768, {60, 70, 75}},
                                    {1152, 864, {75}},
                                    {1280, 720, {50, 60}},
                                    {1280, 800, {60}},
                                    {1280, 1024, {60, 75}},
                                    {1366, 768, {60}},
                                    {1440, 900, {60}},
                                    {1600, 900, {60}},
                                    {1680, 1050, {60}},
                                    {1920, 1080, {50, 59, 60}}},
                                   "");

    // Two more outputs of the card with nothing plugged in.
    Json idle3 = Json{{"deviceName", "\\\\.\\DISPLAY3"}, {"stateFlags", 0}};
    // An idle output has neither monitor nor modes, and its flags are the number 0 instead of a
    // list of names.
    Json idle4 = Json{{"deviceName", "\\\\.\\DISPLAY4"}, {"stateFlags", 0}};

    d["adapters"] = Json::array({Json{{"deviceString", "NVIDIA GeForce RTX 4070 (simulated)"},
                                      {"deviceId", adapterId},
                                      {"outputs", Json::array({primary, secondary, idle3, idle4})}}});
    // One entry per process, not per program, which is why svchost.exe appears twice.
    d["processes"] = Json::array({"[System Process]", "System", "Registry", "smss.exe", "csrss.exe", "wininit.exe",
                                  "services.exe", "lsass.exe", "svchost.exe", "svchost.exe", "dwm.exe", "explorer.exe",
                                  "RuntimeBroker.exe", "SearchHost.exe"});
    d["hostProcesses"] = true;
    d["steam"] = Json{{"roots", Json::array()}, {"linuxRoots", true}};
    d["fileDialog"] = nullptr;
    return dump_pretty(d);
}

}  // namespace ml::sim
