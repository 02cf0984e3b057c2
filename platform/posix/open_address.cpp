#include "platform/posix/open_address.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/lang.hpp"
#include "base/log.hpp"

extern char** environ;

namespace ml::platform::posix {

namespace {

// The reaper looks at running openers this soon after a start, then half as often
// each time, down to once a second.
constexpr std::chrono::milliseconds kFirstLook{20};
constexpr std::chrono::milliseconds kSlowestLook{1000};

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The openers still running and the thread that reaps them. It lives until the
// process ends: then it stops, and openers still running are left to the system.
class Reaper {
public:
    Reaper() = default;
    ~Reaper() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // Counts a start that is about to happen; false while the limit is reached.
    bool reserve() {
        const std::lock_guard lock(mutex_);
        if (running_.size() + reserved_ >= kMaxRunningOpeners) return false;
        ++reserved_;
        return true;
    }

    // The reserved start happened (`pid` runs, opening `target`) or did not (-1).
    void started(pid_t pid, std::string target) {
        {
            const std::lock_guard lock(mutex_);
            --reserved_;
            if (pid <= 0) return;
            running_.push_back(Opener{pid, std::move(target)});
            added_ = true;
            if (!thread_.joinable()) thread_ = std::thread([this] { reap(); });
        }
        wake_.notify_all();
    }

private:
    struct Opener {
        pid_t pid = -1;
        std::string target;
    };

    void reap() {
        std::chrono::milliseconds pause = kFirstLook;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (running_.empty()) {
                wake_.wait(lock, [this] { return stopping_ || added_; });
            } else {
                wake_.wait_for(lock, pause, [this] { return stopping_ || added_; });
            }
            if (stopping_) return;
            if (std::exchange(added_, false)) pause = kFirstLook;
            std::vector<std::pair<std::string, int>> failed;
            std::erase_if(running_, [&failed](const Opener& opener) {
                int status = 0;
                const pid_t got = ::waitpid(opener.pid, &status, WNOHANG);
                if (got == 0 || (got < 0 && errno == EINTR)) return false;
                if (got == opener.pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                    failed.emplace_back(opener.target,
                                        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                }
                return true;
            });
            pause = std::min(pause * 2, kSlowestLook);
            if (failed.empty()) continue;
            lock.unlock();
            for (const auto& [target, status] : failed) {
                log::warning(tr("The desktop's opener (xdg-open) could not open ",
                                "Программа открытия рабочего стола (xdg-open) не смогла открыть ") +
                             target + tr(" (status ", " (код ") + std::to_string(status) + ")");
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Opener> running_;
    std::size_t reserved_ = 0;
    bool added_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

Reaper& reaper() {
    static Reaper instance;
    return instance;
}

// What the opener's start changes: no input, no inherited descriptors past the
// standard streams.
class SpawnActions {
public:
    SpawnActions() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#endif
    }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

// How the opener starts: in a session of its own (a stop request typed on the
// terminal is this program's alone), with no blocked signals and the default
// handling of those this process may catch or ignore.
class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        sigset_t none;
        ::sigemptyset(&none);
        sigset_t defaults;
        ::sigemptyset(&defaults);
        for (const int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) ::sigaddset(&defaults, sig);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
        flags |= POSIX_SPAWN_SETSID;
#endif
        ::posix_spawnattr_setflags(&attributes_, flags);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    [[nodiscard]] const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

}  // namespace

bool open_address(const std::string& url) {
    if (!is_set("DISPLAY") && !is_set("WAYLAND_DISPLAY")) return false;
    Reaper& openers = reaper();
    if (!openers.reserve()) {
        log::warning(
            tr("Too many openers of the desktop still run; ", "Слишком много программ открытия ещё работает; ") + url +
            tr(" is not opened", " не открыт"));
        return false;
    }
    // The address is one argument of the opener; no shell is involved.
    std::string opener = "xdg-open";
    std::string target = url;
    char* argv[] = {opener.data(), target.data(), nullptr};
    const SpawnActions actions;
    const SpawnAttributes attributes;
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "xdg-open", actions.get(), attributes.get(), argv, environ) != 0) pid = -1;
    openers.started(pid, url);
    return pid > 0;
}

}  // namespace ml::platform::posix
