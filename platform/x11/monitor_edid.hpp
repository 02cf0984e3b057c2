// What the X backend reads from a monitor's EDID: who the monitor is, and the
// detailed timings an image carries (to offer them as modes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ml::platform::x11 {

struct MonitorIdentity {
    // "MONITOR\<maker and product>\<serial>", the form the registry paths are built
    // from; the output's connector stands in for a serial the EDID does not give.
    std::string deviceId;
    // The name the EDID gives the monitor, else the connector.
    std::string name;
};

// Nothing without an image; an image too damaged to name its maker still gives a
// monitor ("MONITOR\UNKNOWN\port-<connector>"), whose EDID the checks then refuse.
std::optional<MonitorIdentity> identify_monitor(const std::vector<std::uint8_t>& edid, const std::string& connector);

// One detailed timing as X takes it.
struct DetailedTiming {
    std::uint64_t dotClockHz = 0;
    std::uint32_t width = 0, hSyncStart = 0, hSyncEnd = 0, hTotal = 0;
    std::uint32_t height = 0, vSyncStart = 0, vSyncEnd = 0, vTotal = 0;
    bool hSyncPositive = false;
    bool vSyncPositive = false;

    friend bool operator==(const DetailedTiming&, const DetailedTiming&) = default;
};

// The detailed timings of the base block and of CTA-861 extensions, in image order,
// each once; interlaced timings and display descriptors are left out. Nothing from an
// image whose base block is damaged (header or checksum); a damaged extension is skipped.
std::vector<DetailedTiming> detailed_timings(const std::vector<std::uint8_t>& image);

}  // namespace ml::platform::x11
