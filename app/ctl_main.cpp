// modeloomctl: runs the set-up without window, tray or watcher, calls one command
// with a JSON argument object, prints the JSON answer (or the message on stderr).
#include <iostream>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "app/shell_host.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return ml::run_ctl(args);
}
