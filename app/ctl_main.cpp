// modeloomctl: runs the set-up without window, tray or watcher, calls one command
// with a JSON argument object, prints the JSON answer (or the message on stderr).
#include "app/shell_host.hpp"

int main(int argc, char** argv) {
    const auto host = ml::platform::make_process_host();
    return ml::run_ctl(*host, ml::platform::process_arguments(argc, argv));
}
