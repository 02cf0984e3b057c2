// Restarting a graphics adapter, so that the monitors on it are read again (an EDID
// override written for one of them takes effect).
#pragma once

#include <optional>
#include <string>

#include "platform/errors.hpp"
#include "platform/processes.hpp"

namespace ml::platform {

class GraphicsDevices {
public:
    virtual ~GraphicsDevices() = default;
    // Restarts the adapter with this device id and waits until it is back: the
    // restart's answer (exit code 0, or a failure with its text on either stream), or
    // nothing with `error` when the restart could not be started at all.
    virtual std::optional<CapturedRun> restart_adapter(const std::string& adapterDeviceId, SysError& error) = 0;
    // What a failure to start the restart names as the tool it started.
    [[nodiscard]] virtual std::string restart_tool() const = 0;
};

}  // namespace ml::platform
