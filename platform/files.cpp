#include "platform/files.hpp"

#include <string>

#include "base/lang.hpp"

namespace ml::platform {

namespace {

// `path` with the extension of its file name replaced (or added).
std::string with_extension(const std::string& path, const std::string& extension) {
    const auto sep = path.find_last_of("/\\");
    const std::size_t nameStart = sep == std::string::npos ? 0 : sep + 1;
    const auto dot = path.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && dot > nameStart;
    return (hasExtension ? path.substr(0, dot) : path) + "." + extension;
}

}  // namespace

Result<std::string> keep_damaged(Files& files, const std::string& path, std::int64_t unixSeconds, KeepBy how) {
    const std::string stamp = "corrupt-" + std::to_string(unixSeconds < 0 ? 0 : unixSeconds);
    for (int n = 1; n <= kMaxBackupsPerSecond; ++n) {
        std::string name = stamp;
        if (n > 1) name.append(1, '-').append(std::to_string(n));
        name.append(".json");
        const std::string backup = with_extension(path, name);
        const auto error = how == KeepBy::Copy ? files.copy_file(path, backup) : files.move_aside(path, backup);
        if (!error) return backup;
        // An earlier backup (or anything else) at the name stays as it is: the next name.
        if (!is_already_there(*error)) return fail(error->format());
    }
    return fail(tr("every backup name of this second is taken", "все имена резервных копий этой секунды заняты"));
}

}  // namespace ml::platform
