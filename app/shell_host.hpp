// The program and the command-line tool, written once over a process host.
#pragma once

#include <string>
#include <vector>

#include "platform/process_host.hpp"

namespace ml {

// The program: set-up on the host's platform, then the browser shell until it ends.
int run_program(platform::ProcessHost& host, const std::vector<std::string>& args);
// The command-line tool: set-up without window, tray or watcher, one command, its answer.
int run_ctl(platform::ProcessHost& host, const std::vector<std::string>& args);

}  // namespace ml
