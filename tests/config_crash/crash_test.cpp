// A save loop killed with SIGKILL at random moments never leaves config.json
// missing, torn or unreadable, and never older than the last finished save.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "tests/config_crash/generations.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace ml {
namespace {

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The saver as a child process whose standard output comes back through a pipe.
class Saver {
public:
    Saver(const std::string& path, std::uint64_t firstGeneration) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string first = std::to_string(firstGeneration);
        std::string program = CONFIG_CRASH_SAVER;
        std::string pathArg = path;
        std::string firstArg = first;
        char* argv[] = {program.data(), pathArg.data(), firstArg.data(), nullptr};
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
    }
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;
    ~Saver() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Blocks until the first finished save is reported (false if the child ended).
    bool wait_first_line() {
        while (buffer_.find('\n') == std::string::npos) {
            if (!read_some()) return false;
        }
        return true;
    }

    // Kills the child, collects everything it reported; the last finished generation.
    std::uint64_t kill_and_collect(int& waitStatus) {
        ::kill(pid_, SIGKILL);
        while (read_some()) {
        }
        ::waitpid(pid_, &waitStatus, 0);
        pid_ = -1;
        std::uint64_t last = 0;
        std::istringstream lines(buffer_);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty()) last = std::stoull(line);
        }
        return last;
    }

private:
    bool read_some() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

TEST(ConfigCrash, KillDuringSaveLoopNeverLeavesAMissingTornOrOlderFile) {
    std::string pattern = (fs::temp_directory_path() / "modeloom-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path config = dir / "config.json";

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayUs(0, 30000);

    constexpr int kRounds = 80;
    std::uint64_t next = 1;
    int killedMidway = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::uint64_t last = 0;
        {
            Saver saver(config.string(), next);
            ASSERT_TRUE(saver.wait_first_line()) << "the saver ended before its first save";
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
            int status = 0;
            last = saver.kill_and_collect(status);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the saver stopped by itself";
        }
        ASSERT_GE(last, next);

        // The file is there, parses, and is exactly one generation's configuration:
        // the last reported one, or the one whose rename had happened but not yet been reported.
        ASSERT_TRUE(fs::exists(config));
        const std::string text = read_bytes(config);
        auto parsed = parse_config(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error() << "\n" << text.substr(0, 200);
        const std::uint64_t onDisk = parsed->settings.pollIntervalMs;
        ASSERT_GE(onDisk, last);
        ASSERT_LE(onDisk, last + 1);
        ASSERT_EQ(parsed.value(), crash::generation_config(onDisk));
        ASSERT_EQ(text, serialize_config(crash::generation_config(onDisk)));
        if (fs::exists(dir / "config.json.tmp")) ++killedMidway;

        next = onDisk + 1;
    }
    // Most kills land inside a save (the flushes dominate its time).
    std::cout << "kills that left a temporary file behind: " << killedMidway << " of " << kRounds << "\n";
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ml
