// The Modeloom program: set-up on the platform of this machine, then the shell's loop.
#include "app/shell_host.hpp"

int main(int argc, char** argv) {
    const auto host = ml::platform::make_process_host();
    return ml::run_program(*host, ml::platform::process_arguments(argc, argv));
}
