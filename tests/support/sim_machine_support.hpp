// What the tests of the simulated machine share: machines from description texts,
// display requests, registry helpers, EDID timings and the demo machine's monitors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/autostart.hpp"
#include "platform/display_settings.hpp"
#include "platform/errors.hpp"
#include "platform/file_dialog.hpp"
#include "platform/files.hpp"
#include "platform/hotkeys.hpp"
#include "platform/icons.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/shell.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/sim/test_controls.hpp"
#include "platform/tray.hpp"
#include "tests/support/scoped.hpp"

namespace ml::sim::simtest {

using testing::TempDir;

namespace fs = std::filesystem;
namespace pf = platform;

// ---------------------------------------------------------------- helpers

inline std::string read_text(const fs::path& p) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
    // string, so a test cannot tell it from an empty file here.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent folders are made first because opening a stream does not create them. Opening for output
// without append drops the old content, so a shorter text leaves no tail of a longer one.
inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Returned by value, so a test can change its own copy before handing it to machine().
inline MachineOptions test_options() {
    MachineOptions o;
    o.persistState = false;
    return o;
}

// A description that is refused is recorded as a test failure and gives a null pointer. EXPECT
// does not end the test, so a caller that goes on must check the pointer first.
inline std::unique_ptr<ControlledMachine> machine(const std::string& json,
                                                  const MachineOptions& options = test_options()) {
    auto m = controlled(machine_from_description(json, "test.json", options));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
    if (!m.ok()) return nullptr;
    return std::move(m.value());
}

// Only members flagged in `fields` count as asked for: request(1280, 720) flags width and height,
// and request(1280, 720, 60) flags the frequency too.
inline pf::DevModeRequest request(std::uint32_t w, std::uint32_t h, std::uint32_t f = 0) {
    pf::DevModeRequest r;
    r.fields = pf::kDmPelsWidth | pf::kDmPelsHeight;
    r.pelsWidth = w;
    r.pelsHeight = h;
    if (f != 0) {
        r.fields |= pf::kDmDisplayFrequency;
        r.displayFrequency = f;
    }
    return r;
}

// Reads little-endian byte pairs up to the first zero unit or the end: 41 00 42 00 00 00 gives
// "AB". An odd last byte is ignored. Units are gathered before converting, so surrogate pairs stay
// together.
inline std::string utf16_value(const std::vector<std::uint8_t>& data) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (u == 0) break;
        units.push_back(u);
    }
    return text::utf16_to_utf8(units);
}

// The same id as the adapter in kTwoOutputs once the JSON escapes there are read; change both
// together.
inline const std::string kAdapterId = "PCI\\VEN_10DE&DEV_2786&SUBSYS_51411458&REV_A1";

// Two outputs on one adapter, the second with three modes at two depths.
inline const std::string kTwoOutputs = R"({
  "adapters": [{
    "deviceString": "Test Adapter",
    "deviceId": "PCI\\VEN_10DE&DEV_2786&SUBSYS_51411458&REV_A1",
    "outputs": [
      {"deviceName": "\\\\.\\DISPLAY1", "stateFlags": ["attached", "primary"],
       "monitor": {"deviceString": "Left", "deviceId": "MONITOR\\AAA0001\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001",
                   "edid": "00 01 02 03"},
       "current": "1920x1080@60/32",
       "modes": ["1920x1080@60/32", "1920x1080@144/32", "1920x1080@120/16", "1280x720@60/32"]},
      {"deviceName": "\\\\.\\DISPLAY2", "stateFlags": 1,
       "monitor": {"deviceString": "Right", "deviceId": "MONITOR\\BBB0002\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002"},
       "current": {"width": 1280, "height": 1024, "frequency": 60, "bitsPerPel": 16},
       "modes": ["1280x1024@60/16", "1280x1024@75/16", "1280x1024@85/32", "1024x768@60/16"]},
      {"deviceName": "\\\\.\\DISPLAY3", "stateFlags": 0}
    ]
  }]
})";

// ---------------------------------------------------------------- registry

inline std::unique_ptr<pf::RegKey> open(ControlledMachine& m, pf::Hive hive, const std::string& path,
                                        std::uint32_t access, bool wow64, std::uint32_t& status) {
    return m.platform().registry->open_key(hive, path, access, wow64, status);
}

// ---------------------------------------------------------------- EDID timings and the adapter restart

// A detailed timing descriptor whose refresh rounds to `refresh`.
inline std::array<std::uint8_t, 18> test_dtd(std::uint32_t w, std::uint32_t h, std::uint32_t refresh) {
    const std::uint32_t hBlank = 80, vBlank = 40;
    // Widened to 64 bits before multiplying, so the product with the refresh below does not wrap.
    const std::uint64_t total = static_cast<std::uint64_t>(w + hBlank) * (h + vBlank);
    // The pixel clock in units of 10 kHz, rounded to nearest. For 1920x1080 at 60: 2000 * 1120 *
    // 60 = 134400000, giving 13440, stored as 80 34. It must stay within 65535 to fit the two
    // bytes.
    const auto clock = static_cast<std::uint32_t>((total * refresh + 5000) / 10000);
    std::array<std::uint8_t, 18> d{};
    d[0] = static_cast<std::uint8_t>(clock & 0xFF);
    d[1] = static_cast<std::uint8_t>(clock >> 8);
    d[2] = static_cast<std::uint8_t>(w & 0xFF);
    d[3] = static_cast<std::uint8_t>(hBlank);
    // The upper four bits of the width go in the high half: 1920 is 0x780, so d[2] is 0x80 and
    // d[4] is 0x70. Width and height must therefore be below 4096. The low half, for the
    // blanking's upper bits, stays zero because both blankings are below 256.
    d[4] = static_cast<std::uint8_t>((w >> 8) << 4);
    d[5] = static_cast<std::uint8_t>(h & 0xFF);
    d[6] = static_cast<std::uint8_t>(vBlank);
    d[7] = static_cast<std::uint8_t>((h >> 8) << 4);
    d[8] = 48;
    d[9] = 32;
    d[10] = 0x35;
    d[17] = 0x1A;
    return d;
}

// Sets the last byte of a 128-byte block, counted from zero, so that the block sums to 0 modulo
// 256. Call it after the last edit to that block; the image must already hold the whole block.
inline void seal(std::vector<std::uint8_t>& image, std::size_t block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum += image[block * 128 + i];
    // A sum ending in 0xF3 gives 13; one ending in 0 gives 256, which the outer mask turns into 0.
    image[block * 128 + 127] = static_cast<std::uint8_t>((256 - (sum & 0xFF)) & 0xFF);
}

// The monitor id must yield a key path and have an EDID value, since both results are dereferenced
// directly. The vector is the caller's own: editing it does not change the machine's registry.
inline std::vector<std::uint8_t> demo_edid(ControlledMachine& m, const std::string& monitorId) {
    return m.registry_value(pf::Hive::LocalMachine, *monitor_key_path(monitorId), "EDID")->data;
}

inline const std::string kDemoQhd = "MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";
inline const std::string kDemoFhd = "MONITOR\\MLM2401\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002";

}  // namespace ml::sim::simtest
