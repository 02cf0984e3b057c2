// Processes: the running programs, captured runs and detached starts, thread names and priority.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace ml::platform {
struct CapturedRun {
    std::int32_t exitCode = 0;
    std::string standardOutput;  // raw bytes
    std::string standardError;   // raw bytes
};

class Processes {
public:
    virtual ~Processes() = default;
    // Tool-help snapshot: executable names of all running processes (szExeFile).
    // Nothing when the snapshot cannot be taken or its first entry cannot be read.
    virtual std::optional<std::vector<std::string>> snapshot_process_names() = 0;
    // Start a program by full path, no window, no input, both streams captured
    // while it runs; wait for it without a time limit.
    virtual std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                                    SysError& error) = 0;
    // Start a program by full path without waiting and without keeping handles.
    virtual std::optional<SysError> start_detached(const std::string& program,
                                                   const std::vector<std::string>& args) = 0;
    // SetThreadPriority(current, THREAD_PRIORITY_BELOW_NORMAL); failures ignored.
    virtual void lower_current_thread_priority() = 0;
    // Names the calling thread (shown by debuggers and process tools); failures ignored.
    virtual void set_current_thread_name(const std::string& name) = 0;
};

}  // namespace ml::platform
