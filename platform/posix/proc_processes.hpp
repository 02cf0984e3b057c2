// Running processes of a Linux host, read from /proc: the executable name of
// each process, as a tool-help snapshot would list it on Windows.
#pragma once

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

// Every process under `procRoot` (numeric folders), in ascending id order.
// Processes that end while being read, kernel threads and unreadable entries are
// left out; nothing when the folder itself cannot be read.
std::optional<std::vector<std::string>> list_process_names(const std::string& procRoot = "/proc");

}  // namespace ml::platform::posix
