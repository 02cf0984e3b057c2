// Processes on Win32: the process snapshot, captured and detached runs, thread
// priority and names.
#pragma once

#include "platform/win32/win_api.hpp"

#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/processes.hpp"

namespace ml::win32 {

class WinProcesses final : public platform::Processes {
public:
    std::optional<std::vector<std::string>> snapshot_process_names() override;
    // Blocks until both output streams have ended and the child has exited. A child that reports
    // failure still gives a result, with its exitCode; nullopt means the run itself failed, and
    // error says why.
    std::optional<platform::CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                                      platform::SysError& error) override;
    // Returns once the child is created, so nullopt says nothing about how it ends.
    std::optional<platform::SysError> start_detached(const std::string& program,
                                                     const std::vector<std::string>& args) override;
    void lower_current_thread_priority() override;
    void set_current_thread_name(const std::string& name) override;
};

}  // namespace ml::win32
