// A monitor's EDID override in the registry and the restart of its graphics
// adapter. Windows reads an override from the subkey EDID_OVERRIDE of the
// monitor's Device Parameters key, one kRegBinary value per 128-byte block named
// "0", "1", …; the monitor's own EDID stays in the flat value EDID beside it.
// Every operation opens the key, does one thing and closes it. All of them block.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "edid/edid.hpp"
#include "platform/platform.hpp"
#include "platform/registry.hpp"

namespace ml {

inline constexpr const char* kEdidValueName = "EDID";
inline constexpr const char* kEdidOverrideName = "EDID_OVERRIDE";
// What restart_task waits after a successful restart before it reports.
inline constexpr std::chrono::milliseconds kRestartSettleTime{2500};

// "SYSTEM\CurrentControlSet\Enum\DISPLAY\{second part}\{rest}\Device Parameters"
// for a monitor id "MONITOR\{second part}\{rest}", or the registry-key message.
Result<std::string> monitor_key_path(std::string_view monitorId);

// The monitor's Device Parameters key, open for reading and writing.
Result<std::unique_ptr<platform::RegKey>> open_monitor_key(platform::Platform& platform, std::string_view monitorId);

// The validated bytes of the monitor's own EDID (the flat value EDID).
Result<EdidImage> read_base_edid(platform::Platform& platform, std::string_view monitorId);

// Validates the image, then stores it as the override: block i as the value "i"
// of the subkey EDID_OVERRIDE; values of an earlier override that the new one
// does not have are removed. A failure puts the earlier override back.
Status write_edid_override(platform::Platform& platform, std::string_view monitorId,
                           std::span<const std::uint8_t> image);

// Removes the override: the subkey EDID_OVERRIDE with its values, and a flat
// value of that name when one exists. An absent override is success.
Status delete_edid_override(platform::Platform& platform, std::string_view monitorId);

// Restarts the adapter (platform::GraphicsDevices) and waits for it; the trimmed
// standard output of the restart on success, else a message.
Result<std::string> restart_graphics_device(platform::Platform& platform, const std::string& adapterDeviceId);

// The unit of work handed to a background worker: the restart, then, only when
// it succeeded, a pause of 2.5 s on the platform clock.
Result<std::string> restart_task(platform::Platform& platform, const std::string& adapterDeviceId);

}  // namespace ml
