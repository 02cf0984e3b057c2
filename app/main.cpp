// The Modeloom program: set-up on the platform of this machine, then the shell's loop.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "app/shell_host.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return ml::run_program(args);
}
