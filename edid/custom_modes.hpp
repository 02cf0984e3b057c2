// The custom-mode operations: add a custom resolution to a monitor, remove one,
// and return a monitor to its own EDID. Each rebuilds or removes the monitor's
// EDID override, updates the configuration, restarts the graphics adapter,
// refreshes the display list and emits `displays-changed`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "display/switching.hpp"

namespace ml {
struct EdidContext;

struct CreateCustomModeResult {
    CustomMode mode;
    bool driverRestarted = false;
    bool applied = false;
    std::optional<ApplyResult> apply;
    std::optional<std::string> warning;
    bool operator==(const CreateCustomModeResult&) const = default;
};
ML_FIELDS(CreateCustomModeResult, mode, driverRestarted, applied, apply, warning)

struct RestartResult {
    bool driverRestarted = false;
    std::optional<std::string> warning;
    bool operator==(const RestartResult&) const = default;
};
ML_FIELDS(RestartResult, driverRestarted, warning)

// Blocking; run on a worker. The adapter restart runs as a blocking job that they await.
Result<CreateCustomModeResult> create_custom_mode(EdidContext& ctx, const std::string& displayId, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t refresh);
Result<RestartResult> delete_custom_mode(EdidContext& ctx, const std::string& modeId);
Result<RestartResult> reset_display_edid(EdidContext& ctx, const std::string& displayId);

}  // namespace ml
