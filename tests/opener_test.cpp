// The desktop's opener started for an address or a folder: the call returns while
// the opener still runs, the opener inherits none of the program's descriptors, and
// it is reaped (and a failure logged) once it ends. A stand-in opener on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/posix/open_address.hpp"
#include "platform/sim/sim_machine.hpp"
#include "support/scoped.hpp"

namespace ml {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Sets an environment variable for one test; the old value comes back afterwards.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// An opener that records its argument, its process id and its descriptors, then
// waits until the test lets it end (or two minutes passed) with status 3.
void write_waiting_opener(const std::filesystem::path& bin) {
    std::filesystem::create_directories(bin);
    testing::write_text(bin / "xdg-open",
                        "#!/bin/sh\n"
                        "here=\"$(dirname \"$0\")\"\n"
                        "printf '%s\\n' \"$1\" > \"$here/arg\"\n"
                        "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > \"$here/fds\"\n"
                        "echo $$ > \"$here/pid.tmp\" && mv \"$here/pid.tmp\" \"$here/pid\"\n"
                        "i=0\n"
                        "while [ ! -e \"$here/release\" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
                        "exit 3\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
}

TEST(Opener, ReturnsWhileTheOpenerRunsAndReapsItWhenItEnds) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> open;
    };
    sim::MachineOptions options;
    options.persistState = false;
    const auto machine = sim::demo_machine(options);
    const auto shell = platform::linux_desktop::make_linux_shell(*machine->platform().shell);
    const Case cases[] = {
        {"an address", [](const std::string& target) { return platform::posix::open_address(target); }},
        {"a folder", [&shell](const std::string& target) { return !shell->open_folder(target).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto bin = dir.path() / "bin";
        write_waiting_opener(bin);
        const char* path = std::getenv("PATH");
        const EnvGuard searched("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        const EnvGuard display("DISPLAY", ":0");
        const log::Capture captured;
        const std::string target = (dir.path() / "folder with spaces").string();

        // A descriptor of this process that is not closed on exec: the opener must not get it.
        int ends[2] = {-1, -1};
        ASSERT_EQ(::pipe(ends), 0);
        const std::string ours = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(ends[0])).string();

        // The call comes back though the opener waits for the test.
        const bool opened = c.open(target);
        ::close(ends[0]);
        ::close(ends[1]);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(bin / "pid"); }));
        EXPECT_EQ(testing::read_text(bin / "arg"), target + "\n");
        const std::string fds = testing::read_text(bin / "fds");
        EXPECT_EQ(fds.find(ours), std::string::npos) << fds;
        const std::string pid = testing::read_text(bin / "pid").substr(0, testing::read_text(bin / "pid").find('\n'));
        const std::filesystem::path proc = "/proc/" + pid;
        EXPECT_TRUE(std::filesystem::exists(proc));

        // Once it ends it is reaped (a zombie would keep its /proc entry) and its failure is told.
        testing::write_text(bin / "release", "");
        EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(proc); })) << pid;
        EXPECT_TRUE(wait_until([&] { return captured.text().find(target) != std::string::npos; }));
        EXPECT_NE(captured.text().find("(status 3)"), std::string::npos) << captured.text();
    }
}

TEST(Opener, NothingStartsWithoutADesktopSession) {
    TempDir dir;
    const auto bin = dir.path() / "bin";
    write_waiting_opener(bin);
    const EnvGuard searched("PATH", bin.string());
    const EnvGuard display("DISPLAY", "");
    const EnvGuard wayland("WAYLAND_DISPLAY", "");
    EXPECT_FALSE(platform::posix::open_address("/tmp"));
}

}  // namespace
}  // namespace ml
