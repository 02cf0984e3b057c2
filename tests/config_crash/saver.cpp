// Saves configurations of growing size to one file, forever, printing the
// generation of every save that has finished. Used by the crash test, which
// kills it at random moments.
//
//   config_crash_saver <path of config.json> <first generation>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <string>

#include "platform/platform.hpp"
#include "platform/portable/real_clock.hpp"
#include "platform/posix/posix_files.hpp"
#include "tests/config_crash/generations.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: config_crash_saver <config path> <first generation>\n";
        return 2;
    }
    const std::string path = argv[1];
    std::uint64_t generation = std::stoull(argv[2]);

    ml::platform::posix::PosixFiles files;
    ml::platform::posix::RealClock clock;
    ml::platform::Platform platform;
    platform.files = &files;
    platform.clock = &clock;

    for (;; ++generation) {
        const auto saved = ml::save_config(platform, path, ml::crash::generation_config(generation));
        if (!saved) {
            std::cerr << saved.error() << '\n';
            return 1;
        }
        // One write per line, unbuffered, so what the test reads is what has finished.
        const std::string line = std::to_string(generation) + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
}
