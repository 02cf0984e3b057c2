#include "platform/posix/proc_processes.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace ml::platform::posix {

namespace {

namespace fs = std::filesystem;

// A command line's first word is a path (PATH_MAX is 4096); comm holds at most 16 bytes.
constexpr std::size_t kCommandLineRead = 4096;
constexpr std::size_t kCommRead = 64;

std::string_view file_name(std::string_view path, bool windowsSeparators) {
    const std::size_t cut = windowsSeparators ? path.find_last_of("\\/") : path.find_last_of('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool ends_with_exe(std::string_view name) {
    if (name.size() < 5) return false;
    const std::string_view tail = name.substr(name.size() - 4);
    return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'e' &&
           std::tolower(static_cast<unsigned char>(tail[2])) == 'x' &&
           std::tolower(static_cast<unsigned char>(tail[3])) == 'e';
}

std::string read_small(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string data(limit, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

}  // namespace

std::string process_display_name(std::string_view argv0, std::string_view exeTarget, std::string_view comm) {
    const std::string_view windowsName = file_name(argv0, true);
    if (ends_with_exe(windowsName)) return std::string(windowsName);
    constexpr std::string_view kDeleted = " (deleted)";
    if (exeTarget.size() > kDeleted.size() && exeTarget.substr(exeTarget.size() - kDeleted.size()) == kDeleted)
        exeTarget.remove_suffix(kDeleted.size());
    if (const std::string_view name = file_name(exeTarget, false); !name.empty()) return std::string(name);
    if (const std::string_view name = file_name(argv0, false); !name.empty()) return std::string(name);
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.remove_suffix(1);
    return std::string(comm);
}

std::optional<std::vector<std::string>> list_process_names(const std::string& procRoot) {
    std::error_code ec;
    fs::directory_iterator it(procRoot, ec);
    if (ec) return std::nullopt;
    std::vector<std::pair<std::uint64_t, fs::path>> folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.size() > 18 ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        folders.emplace_back(std::stoull(name), it->path());
    }
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> names;
    names.reserve(folders.size());
    for (const auto& [pid, folder] : folders) {
        const std::string cmdline = read_small(folder / "cmdline", kCommandLineRead);
        std::string exeTarget;
        if (fs::path target = fs::read_symlink(folder / "exe", ec); !ec) exeTarget = target.string();
        // Kernel threads have neither a command line nor an executable.
        if (cmdline.empty() && exeTarget.empty()) continue;
        const std::string_view argv0(cmdline.c_str());
        std::string name = process_display_name(argv0, exeTarget, {});
        if (name.empty()) name = process_display_name(argv0, exeTarget, read_small(folder / "comm", kCommRead));
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace ml::platform::posix
