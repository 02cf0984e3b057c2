/*
 * Turns the few texts known of a monitor into a device id, a display name and a 128-byte EDID
 * block. The id and the EDID take the maker letters and the product code from the same two
 * helpers, so both name the same monitor. Nothing is kept between calls: equal texts give equal
 * results, which lets callers use the id as a lookup key.
 */
#include "platform/wlroots/monitor_info.hpp"

#include <array>
#include <cstdio>

namespace ml::platform::wlroots {

namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The maker's three capital letters: the make's first three letters, 'X' for the rest.
std::array<char, 3> maker_letters(const std::string& make) {
    // Characters that are not ASCII letters are skipped: "Acme" gives ACM, "A1" gives AXX and an
    // empty make XXX.
    std::array<char, 3> letters{'X', 'X', 'X'};
    std::size_t n = 0;
    for (const char c : make) {
        if (n == letters.size()) break;
        if (is_alpha(c)) letters[n++] = upper(c);
    }
    return letters;
}

// The product code: FNV-1a of the model folded to 16 bits.
std::uint16_t product_code(const std::string& model) {
    std::uint32_t h = 2166136261u;
    for (const char c : model) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return static_cast<std::uint16_t>((h >> 16) ^ (h & 0xFFFFu));
}

// Drops backslashes among others, as they separate the parts of the device id. The result can be
// empty even when the text was not.
std::string id_part(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (is_alnum(c) || c == '-' || c == '_' || c == '.') out.push_back(c);
    }
    return out.substr(0, 64);
}

// Fills the descriptor at `offset`; its text field is the 13 bytes from offset + 5, so the block
// must reach at least offset + 18.
void put_text_descriptor(std::vector<std::uint8_t>& edid, std::size_t offset, std::uint8_t tag,
                         const std::string& text) {
    edid[offset + 3] = tag;
    std::size_t n = 0;
    for (const char c : text) {
        if (n == 13) break;
        if (c >= 0x20 && c < 0x7F) edid[offset + 5 + n++] = static_cast<std::uint8_t>(c);
    }
    // A shorter text ends with a line feed and is padded with spaces; one of 13 characters fills
    // the field without an end mark.
    if (n < 13) edid[offset + 5 + n++] = 0x0A;
    while (n < 13) edid[offset + 5 + n++] = 0x20;
}

}  // namespace

std::string monitor_device_id(const HeadIdentity& head) {
    if (head.make.empty() && head.model.empty()) return {};
    const auto letters = maker_letters(head.make);
    char product[8];
    std::snprintf(product, sizeof product, "%04X", static_cast<unsigned>(product_code(head.model)));
    std::string serial = id_part(head.serial);
    // Without a serial, two equal monitors are told apart by connector ("port-DP-1"), so the id
    // changes with the port.
    if (serial.empty()) serial = "port-" + id_part(head.connector);
    return std::string("MONITOR\\") + letters[0] + letters[1] + letters[2] + product + "\\" + serial;
}

std::string monitor_name(const HeadIdentity& head, const std::string& description) {
    std::string name = head.make;
    if (!head.model.empty()) name += (name.empty() ? "" : " ") + head.model;
    if (name.empty()) name = description;
    if (name.empty()) name = head.connector;
    return name;
}

std::vector<std::uint8_t> stand_in_edid(const HeadIdentity& head) {
    std::vector<std::uint8_t> e(128, 0);
    const std::array<std::uint8_t, 8> header{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header.begin(), header.end(), e.begin());
    const auto letters = maker_letters(head.make);
    // Five bits a letter, with A as 1: ACM is 1 << 10 | 3 << 5 | 13 = 0x046D. It is stored high
    // byte first, the product code low byte first.
    const unsigned maker = (static_cast<unsigned>(letters[0] - 'A' + 1) << 10) |
                           (static_cast<unsigned>(letters[1] - 'A' + 1) << 5) |
                           static_cast<unsigned>(letters[2] - 'A' + 1);
    e[8] = static_cast<std::uint8_t>(maker >> 8);
    e[9] = static_cast<std::uint8_t>(maker & 0xFFu);
    const std::uint16_t product = product_code(head.model);
    e[10] = static_cast<std::uint8_t>(product & 0xFFu);
    e[11] = static_cast<std::uint8_t>(product >> 8);
    e[17] = 30;  // made in 2020
    e[18] = 1;   // EDID 1.3
    e[19] = 3;
    e[20] = 0x80;                                       // digital input
    e[23] = 0x78;                                       // gamma 2.2
    e[24] = 0x0A;                                       // RGB colour, preferred timing mode
    for (std::size_t i = 38; i < 54; ++i) e[i] = 0x01;  // no standard timings
    put_text_descriptor(e, 54, 0xFC, monitor_name(head, {}));
    const std::string serial = head.serial.empty() ? head.connector : head.serial;
    put_text_descriptor(e, 72, 0xFF, serial);
    e[90 + 3] = 0x10;  // dummy descriptors
    e[108 + 3] = 0x10;
    // The 128 bytes must add up to a multiple of 256. A sum of 1000 leaves 232, so the last byte
    // is 24; the outer remainder turns 256 into 0.
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum += e[i];
    e[127] = static_cast<std::uint8_t>((256u - sum % 256u) % 256u);
    return e;
}

}  // namespace ml::platform::wlroots
