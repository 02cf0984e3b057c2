// The adapter restart on Windows: pnputil from the system folder.
#pragma once

#include <optional>
#include <string>

#include "platform/errors.hpp"
#include "platform/graphics_devices.hpp"
#include "platform/win32/win_processes.hpp"
#include "platform/win32/win_shell.hpp"

namespace ml::win32 {

class WinGraphicsDevices final : public platform::GraphicsDevices {
public:
    WinGraphicsDevices(WinProcesses& processes, WinShell& shell) : processes_(processes), shell_(shell) {}

    // "{system folder}\pnputil.exe /restart-device {id}", waited for.
    std::optional<platform::CapturedRun> restart_adapter(const std::string& adapterDeviceId,
                                                         platform::SysError& error) override;
    [[nodiscard]] std::string restart_tool() const override { return "pnputil"; }

private:
    WinProcesses& processes_;
    WinShell& shell_;
};

}  // namespace ml::win32
