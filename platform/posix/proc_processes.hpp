// Running processes of a Linux host, read from /proc: the executable name of
// each process, as a tool-help snapshot would list it on Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ml::platform::posix {

// The name one process is listed under, from its command line's first word and
// the target of its exe link (either may be empty when unreadable):
// - a first word naming a Windows program ("…\Game.exe", "C:/Games/Game.exe"),
//   as a compatibility layer sets it, gives that program's file name;
// - otherwise the file name of the exe link, without the kernel's " (deleted)"
//   mark; failing that the first word's file name; failing that `comm`.
std::string process_display_name(std::string_view argv0, std::string_view exeTarget, std::string_view comm);

// Lists the processes under a /proc folder again and again, keeping each one's
// name between listings: a process's command line and exe link are read when it
// is first seen (a new id, or a new folder under an id that was used before) and
// again whenever its `comm` changed (an exec, or a program naming itself), until
// two reads in a row agree; otherwise a listing reads only the folder and each
// process's `comm`. Not safe for use from two threads at once.
class ProcessLister {
public:
    explicit ProcessLister(std::string procRoot = "/proc");

    // Every process (numeric folders), in ascending id order. Processes that end
    // while being read, kernel threads and unreadable entries are left out;
    // nothing when the folder itself cannot be read.
    std::optional<std::vector<std::string>> list();

private:
    struct Known {
        std::uint64_t pid = 0;
        std::uint64_t inode = 0;
        std::string comm;
        std::string name;  // empty: left out (a kernel thread, or nothing readable)
        bool settled = false;
    };

    std::string procRoot_;
    std::vector<Known> known_;  // by ascending pid
    std::vector<Known> next_;
    std::string buffer_;  // reused for every read
};

// One listing with nothing kept from earlier ones (see ProcessLister::list).
std::optional<std::vector<std::string>> list_process_names(const std::string& procRoot = "/proc");

}  // namespace ml::platform::posix
