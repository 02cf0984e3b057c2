// Process entries of the program and the command-line tool.
#pragma once

#include <string>
#include <vector>

namespace ml {
// The program: set-up on this machine's platform, then the shell until it ends.
int run_program(const std::vector<std::string>& args);
// The command-line tool.
int run_ctl(const std::vector<std::string>& args);
}  // namespace ml
