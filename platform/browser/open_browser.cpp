/*
 * Hands a URL to the desktop's opener, ShellExecuteA on Windows or an xdg-open child process
 * elsewhere, and reports its success.
 */
#include "platform/browser/open_browser.hpp"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace ml::browser {

bool open_in_browser(const std::string& url) {
#if defined(_WIN32)
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteA signals success with a value above 32; a result of 2 gives false.
    return result > 32;
#else
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
    // The address is one argument of the opener; no shell is involved.
    std::string opener = "xdg-open";
    // A writable copy, since argv takes non-const pointers.
    std::string target = url;
    char* argv[] = {opener.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    // Blocks the caller until xdg-open exits, and reaps the child so no zombie stays.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

}  // namespace ml::browser
