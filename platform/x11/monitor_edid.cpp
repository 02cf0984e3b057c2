/*
 * Turns raw EDID bytes into a monitor's identity and a list of timings in X's form. The two entry
 * points check the header before they index anything, but only the timing path demands a good
 * checksum, so a monitor with a damaged block can still be named. Both walk the same four slots of
 * the base block, where two leading zero bytes tell a descriptor from a timing. No state is kept
 * between calls.
 */
#include "platform/x11/monitor_edid.hpp"

#include <algorithm>
#include <cstdio>

namespace ml::platform::x11 {

namespace {

constexpr std::size_t kBlock = 128;
constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t kSlots[4] = {54, 72, 90, 108};

// The size is tested first, so a true answer also promises that bytes 0 to 127 may be indexed.
bool header_ok(const std::vector<std::uint8_t>& image) {
    return image.size() >= kBlock && std::equal(kHeader, kHeader + 8, image.begin());
}

bool checksum_ok(const std::uint8_t* block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += block[i];
    return (sum & 0xFFu) == 0;
}

// A display descriptor's text (name 0xFC, serial 0xFF): up to the line feed, trimmed,
// printable ASCII only, never a backslash (it separates the parts of a device id).
std::optional<std::string> descriptor_text(const std::vector<std::uint8_t>& image, std::uint8_t tag) {
    for (const std::size_t at : kSlots) {
        const std::uint8_t* d = image.data() + at;
        // A timing has its pixel clock in the first two bytes, so both being zero marks a
        // descriptor.
        if (d[0] != 0 || d[1] != 0 || d[3] != tag) continue;
        std::string s;
        for (std::size_t i = 5; i < 18 && d[i] != 0x0A; ++i) {
            const auto c = static_cast<char>(d[i]);
            if (d[i] >= 0x20 && d[i] < 0x7F && c != '\\') s += c;
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        while (!s.empty() && s.front() == ' ') s.erase(s.begin());
        // A text that trims to nothing does not end the search; a later slot with the same tag may
        // still answer.
        if (!s.empty()) return s;
    }
    return std::nullopt;
}

std::string port_part(const std::string& connector) {
    std::string s = "port-";
    for (const char c : connector) s += c == '\\' ? '_' : c;
    return s;
}

std::optional<DetailedTiming> timing_of(const std::uint8_t* d) {
    // For example, bytes 0x02 0x3A give 0x3A02 = 14850, a dot clock of 148500000 Hz.
    const std::uint32_t clock10kHz = static_cast<std::uint32_t>(d[0] | (d[1] << 8));
    if (clock10kHz == 0) return std::nullopt;
    if ((d[17] & 0x80) != 0) return std::nullopt;  // interlaced
    const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
    // The high nibble of byte 4 supplies bits 8 to 11: d[2] = 0x80 with d[4] = 0x71 gives 0x780 =
    // 1920. The low nibble does the same for the blanking, so d[3] = 0x18 gives 0x118 = 280 and a
    // total of 2200.
    const std::uint32_t hActive = u(d[2] | ((d[4] & 0xF0) << 4));
    const std::uint32_t hBlank = u(d[3] | ((d[4] & 0x0F) << 8));
    const std::uint32_t vActive = u(d[5] | ((d[7] & 0xF0) << 4));
    const std::uint32_t vBlank = u(d[6] | ((d[7] & 0x0F) << 8));
    const std::uint32_t hOffset = u(d[8] | ((d[11] & 0xC0) << 2));
    const std::uint32_t hWidth = u(d[9] | ((d[11] & 0x30) << 4));
    const std::uint32_t vOffset = u((d[10] >> 4) | ((d[11] & 0x0C) << 2));
    const std::uint32_t vWidth = u((d[10] & 0x0F) | ((d[11] & 0x03) << 4));
    // With nonzero blanking the totals exceed the active size, so later rate arithmetic never
    // divides by zero.
    if (hActive == 0 || vActive == 0 || hBlank == 0 || vBlank == 0) return std::nullopt;
    DetailedTiming t;
    t.dotClockHz = static_cast<std::uint64_t>(clock10kHz) * 10000u;
    t.width = hActive;
    t.hSyncStart = hActive + hOffset;
    t.hSyncEnd = std::min(t.hSyncStart + hWidth, hActive + hBlank);
    t.hTotal = hActive + hBlank;
    t.height = vActive;
    t.vSyncStart = vActive + vOffset;
    t.vSyncEnd = std::min(t.vSyncStart + vWidth, vActive + vBlank);
    t.vTotal = vActive + vBlank;
    // Keeps active <= sync start <= sync end <= total. With 1920 active, 100 blank and an offset
    // of 150, the start of 2070 lies past 2020, so start and end both become 2020.
    if (t.hSyncStart > t.hTotal) t.hSyncStart = t.hSyncEnd = t.hTotal;
    if (t.vSyncStart > t.vTotal) t.vSyncStart = t.vSyncEnd = t.vTotal;
    if ((d[17] & 0x18) == 0x18) {  // digital separate sync: the polarities are given
        t.vSyncPositive = (d[17] & 0x04) != 0;
        t.hSyncPositive = (d[17] & 0x02) != 0;
    }
    return t;
}

void add(std::vector<DetailedTiming>& out, const std::optional<DetailedTiming>& t) {
    if (t && std::find(out.begin(), out.end(), *t) == out.end()) out.push_back(*t);
}

}  // namespace

std::optional<MonitorIdentity> identify_monitor(const std::vector<std::uint8_t>& edid, const std::string& connector) {
    if (edid.empty()) return std::nullopt;
    MonitorIdentity id;
    id.name = connector;
    if (!header_ok(edid)) {
        id.deviceId = "MONITOR\\UNKNOWN\\" + port_part(connector);
        return id;
    }
    // The maker is big-endian, the product little-endian. Bytes 0x04 0x43 make 0x0443, whose
    // five-bit fields 1, 2, 3 spell "ABC"; product bytes 0x34 0x12 append "1234".
    const unsigned maker = (static_cast<unsigned>(edid[8]) << 8) | edid[9];
    std::string pnp;
    for (const unsigned shift : {10u, 5u, 0u}) {
        const unsigned letter = (maker >> shift) & 0x1Fu;
        pnp += letter >= 1 && letter <= 26 ? static_cast<char>('A' + letter - 1) : '@';
    }
    const unsigned product = edid[10] | (static_cast<unsigned>(edid[11]) << 8);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", product);
    pnp += hex;

    std::string serial;
    if (auto text = descriptor_text(edid, 0xFF)) {
        serial = *text;
    } else {
        const std::uint32_t number = edid[12] | (static_cast<std::uint32_t>(edid[13]) << 8) |
                                     (static_cast<std::uint32_t>(edid[14]) << 16) |
                                     (static_cast<std::uint32_t>(edid[15]) << 24);
        if (number != 0) {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(number));
            serial = digits;
        } else {
            serial = port_part(connector);
        }
    }
    id.deviceId = "MONITOR\\" + pnp + "\\" + serial;
    if (auto name = descriptor_text(edid, 0xFC)) id.name = *name;
    return id;
}

std::vector<DetailedTiming> detailed_timings(const std::vector<std::uint8_t>& image) {
    std::vector<DetailedTiming> out;
    if (!header_ok(image) || !checksum_ok(image.data())) return out;
    for (const std::size_t at : kSlots) add(out, timing_of(image.data() + at));
    // Bounded by the bytes present and by the count in byte 126, so an overstated count cannot
    // read past the image.
    const std::size_t blocks = std::min<std::size_t>(image.size() / kBlock, 1u + image[126]);
    for (std::size_t b = 1; b < blocks; ++b) {
        const std::uint8_t* block = image.data() + b * kBlock;
        if (!checksum_ok(block) || block[0] != 0x02) continue;
        const std::size_t start = block[2];
        if (start < 4) continue;
        // Byte 127 is the checksum, so a timing must end before it: from offset 4 six fit, the
        // last at 94.
        for (std::size_t at = start; at + 18 <= kBlock - 1; at += 18) {
            if ((block[at] | block[at + 1]) == 0) break;
            add(out, timing_of(block + at));
        }
    }
    return out;
}

}  // namespace ml::platform::x11
