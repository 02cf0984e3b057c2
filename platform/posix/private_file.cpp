/*
 * Creates a new file open to its owner alone, removing it if a later step fails, and tests whether
 * a folder is closed to everyone but its owner, the effective user.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_files.hpp"

namespace ml::platform {

std::optional<SysError> write_private_file(const std::string& path, const std::string& data) {
    int fd = -1;
    do {
        // An existing name fails with EEXIST, so the unlink below is reached only after this call
        // made the file.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return posix::errno_error(errno);
    int err = 0;
    // The mode is the file's from its creation on, whatever the process's mask.
    if (::fchmod(fd, 0600) < 0) err = errno;
    for (std::size_t done = 0; err == 0 && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return sets no errno, so EIO stands in and ends the loop.
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) < 0 && err == 0) err = errno;
    if (err == 0) return std::nullopt;
    ::unlink(path.c_str());
    return posix::errno_error(err);
}

bool is_private_folder(const std::string& path) {
    struct stat st {};
    // lstat makes a link to a folder fail; mode 0750 fails too, leaving 0050 under the mask.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0077) == 0;
}

}  // namespace ml::platform
