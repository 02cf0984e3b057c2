#include "platform/win32/win_devices.hpp"

namespace ml::win32 {

std::optional<platform::CapturedRun> WinGraphicsDevices::restart_adapter(const std::string& adapterDeviceId,
                                                                         platform::SysError& error) {
    // The program runs elevated: the tool is named by its full path in the system
    // folder, never looked up through the search path or the working folder.
    std::string program = shell_.system_directory();
    if (program.empty() || program.back() != '\\') program += '\\';
    program += "pnputil.exe";
    return processes_.run_captured(program, {"/restart-device", adapterDeviceId}, error);
}

}  // namespace ml::win32
