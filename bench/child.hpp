// Child processes for the benchmarks' baselines: run a program found on PATH, wait
// for it, and keep its standard output (or send it to /dev/null).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ml::bench {

// Runs `args[0]` (looked up on PATH) with `args`; its output when it exits with 0,
// nothing when it cannot start or fails. With `keepOutput` false the output goes to
// /dev/null and an empty text stands for success.
inline std::optional<std::string> run_child(std::vector<std::string> args, bool keepOutput = true) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (keepOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keepOutput) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (keepOutput) ::close(pipeFds[1]);
    std::string out;
    if (started == 0 && keepOutput) {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (keepOutput) ::close(pipeFds[0]);
    if (started != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// Idle `sleep` children that bring the machine's process count up to at least `total`
// for as long as the object lives (a quiet test machine runs far fewer processes than
// a desktop); they are killed and reaped when it goes.
class IdleChildren {
public:
    explicit IdleChildren(std::size_t total) {
        char seconds[] = "3600";
        char program[] = "sleep";
        char* argv[] = {program, seconds, nullptr};
        for (std::size_t n = count(); n < total; ++n) {
            pid_t pid = 0;
            if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) break;
            pids_.push_back(pid);
        }
    }
    ~IdleChildren() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    IdleChildren(const IdleChildren&) = delete;
    IdleChildren& operator=(const IdleChildren&) = delete;

    // The processes /proc lists now.
    static std::size_t count() {
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) return 0;
        std::size_t n = 0;
        while (const dirent* entry = ::readdir(dir))
            n += std::isdigit(static_cast<unsigned char>(entry->d_name[0])) ? 1 : 0;
        ::closedir(dir);
        return n;
    }

private:
    std::vector<pid_t> pids_;
};

}  // namespace ml::bench
