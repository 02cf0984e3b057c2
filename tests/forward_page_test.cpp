// How the program opens the page in the browser: the opener (a stand-in for xdg-open
// on PATH) is given a file only this user can read that forwards to the address, so
// the secret is on no command line; the file is in the runtime folder only when that
// folder is private, and goes when the program ends; an opener that does not end
// holds nothing up. The real program as a child process on the demo machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/private_file.hpp"
#include "support/child.hpp"
#include "support/scoped.hpp"

namespace ml {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

// Writes an opener that records its arguments, the mode of the file it is given and
// the file's content beside itself.
std::filesystem::path write_opener(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto opener = dir / "xdg-open";
    {
        std::ofstream script(opener);
        script << "#!/bin/sh\n"
                  "here=\"$(dirname \"$0\")\"\n"
                  "printf '%s\\n' \"$@\" > \"$here/args.tmp\"\n"
                  "stat -c %a \"$1\" > \"$here/mode\"\n"
                  "cat \"$1\" > \"$here/page\"\n"
                  "tr '\\0' '\\n' < /proc/$$/cmdline > \"$here/cmdline\"\n"
                  "mv \"$here/args.tmp\" \"$here/args\"\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    return opener;
}

bool wait_for(const std::filesystem::path& file, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (std::filesystem::exists(file)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ForwardPage, TheOpenerIsGivenAPrivateFileNotTheSecret) {
    for (const bool runtimeFolder : {true, false}) {
        TempDir home;
        const auto bin = home.path() / "bin";
        write_opener(bin);
        const auto runtime = home.path() / "run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        Child program({MODELOOM_EXE},
                      {"XDG_CONFIG_HOME=" + home.str(), "HOME=" + home.str(),
                       "XDG_RUNTIME_DIR=" + (runtimeFolder ? runtime.string() : std::string()), "MODELOOM_MACHINE=demo",
                       "MODELOOM_OPEN_BROWSER=", "MODELOOM_PORT=", "MODELOOM_SHELL=browser", "DISPLAY=:0",
                       "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                      home.path() / "out", home.path() / "err");
        ASSERT_TRUE(program.wait_for_output("Modeloom: open ", 30s)) << program.err();
        ASSERT_TRUE(wait_for(bin / "args", 30s)) << program.err();

        // The printed line still carries the whole address, for a user who copies it.
        std::smatch m;
        const std::string out = program.out();
        ASSERT_TRUE(std::regex_search(
            out, m, std::regex("Modeloom: open (http://127\\.0\\.0\\.1:[0-9]+/#secret=([0-9a-f]{64}))")));
        const std::string address = m[1];
        const std::string secret = m[2];

        const std::string args = testing::read_text(bin / "args");
        EXPECT_EQ(args.find(secret), std::string::npos) << args;
        EXPECT_EQ(testing::read_text(bin / "cmdline").find(secret), std::string::npos);
        const std::filesystem::path page = args.substr(0, args.find('\n'));
        EXPECT_EQ(page.parent_path(), runtimeFolder ? runtime : home.path() / "dev.modeloom.app") << page;
        EXPECT_EQ(testing::read_text(bin / "mode"), "600\n");
        // The page hands the secret over in the tab's name and goes to the address without it.
        const std::string forward = testing::read_text(bin / "page");
        EXPECT_NE(forward.find("window.name = \"modeloom-secret:" + secret + "\""), std::string::npos) << forward;
        EXPECT_NE(forward.find("location.replace(\"" + address.substr(0, address.find('#')) + "\")"), std::string::npos)
            << forward;
        EXPECT_EQ(forward.find("#secret="), std::string::npos) << forward;
        EXPECT_TRUE(std::filesystem::exists(page));

        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(), 0) << program.err();
        EXPECT_FALSE(std::filesystem::exists(page)) << page;
        std::cout << "[ figures  ] opener arguments: " << args.substr(0, args.size() - 1) << " (no secret)\n";
    }
}

// Starts the program on the demo machine with the opener of `bin` and `runtime` as its runtime folder.
std::unique_ptr<Child> start_program(const TempDir& home, const std::filesystem::path& bin,
                                     const std::string& runtime) {
    const char* path = std::getenv("PATH");
    return std::make_unique<Child>(
        std::vector<std::string>{MODELOOM_EXE},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + home.str(), "HOME=" + home.str(), "XDG_RUNTIME_DIR=" + runtime,
                                 "MODELOOM_MACHINE=demo",
                                 "MODELOOM_OPEN_BROWSER=", "MODELOOM_PORT=", "MODELOOM_SHELL=browser", "DISPLAY=:0",
                                 "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
        home.path() / "out", home.path() / "err");
}

// The folder the forward page may go in: the user's own, closed to every other user.
TEST(PrivateFolder, OnlyAFolderOfThisUserThatNoOtherMayEnter) {
    TempDir dir;
    const auto make = [&dir](const std::string& name, std::filesystem::perms mode) {
        const auto folder = dir.path() / name;
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, mode);
        return folder;
    };
    using P = std::filesystem::perms;
    const auto own = make("own", P::owner_all);
    const auto group = make("group", P::owner_all | P::group_read | P::group_exec);
    const auto everyone = make("everyone", P::all);
    std::filesystem::create_directory_symlink(own, dir.path() / "link");
    testing::write_text(dir.path() / "file", "");
    ::chmod((dir.path() / "file").c_str(), 0600);
    struct Case {
        std::filesystem::path path;
        bool isPrivate;
    };
    std::vector<Case> cases = {{own, true},
                               {group, false},
                               {everyone, false},
                               {dir.path() / "link", false},
                               {dir.path() / "file", false},
                               {dir.path() / "missing", false},
                               {"", false}};
    if (::geteuid() == 0) {
        // Another user's folder (the test runs as root, who may give it away).
        const auto theirs = make("theirs", P::owner_all);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        cases.push_back({theirs, false});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(platform::is_private_folder(c.path.string()), c.isPrivate) << c.path;
    }
}

// A runtime folder others could reach, or a link, is passed over for the configuration folder.
TEST(ForwardPage, ARuntimeFolderThatIsNotPrivateIsPassedOver) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"open to every user",
         [](const std::filesystem::path& home) {
             std::filesystem::create_directories(home / "run");
             std::filesystem::permissions(home / "run", std::filesystem::perms::all);
             return home / "run";
         }},
        {"a link to a private folder",
         [](const std::filesystem::path& home) {
             std::filesystem::create_directories(home / "private");
             std::filesystem::permissions(home / "private", std::filesystem::perms::owner_all);
             std::filesystem::create_directory_symlink(home / "private", home / "run");
             return home / "run";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const auto bin = home.path() / "bin";
        write_opener(bin);
        const auto runtime = c.make(home.path());
        auto program = start_program(home, bin, runtime.string());
        ASSERT_TRUE(wait_for(bin / "args", 30s)) << program->err();
        const std::string args = testing::read_text(bin / "args");
        const std::filesystem::path page = args.substr(0, args.find('\n'));
        EXPECT_EQ(page.parent_path(), home.path() / "dev.modeloom.app") << page;
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait(), 0) << program->err();
        EXPECT_FALSE(std::filesystem::exists(page)) << page;
    }
}

// An opener that never ends (xdg-open running a browser in the foreground) holds
// nothing up: the program answers the command-line tool, gives the opener none of its
// connections, and ends on a stop request.
TEST(ForwardPage, AnOpenerThatDoesNotEndHoldsNothingUp) {
    TempDir home;
    const auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    testing::write_text(bin / "xdg-open",
                        "#!/bin/sh\n"
                        "here=\"$(dirname \"$0\")\"\n"
                        "echo $$ > \"$here/pid.tmp\" && mv \"$here/pid.tmp\" \"$here/pid\"\n"
                        "exec sleep 600\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const auto runtime = home.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto program = start_program(home, bin, runtime.string());
    ASSERT_TRUE(wait_for(bin / "pid", 30s)) << program->err();
    const std::string pidText = testing::read_text(bin / "pid");
    const pid_t opener = static_cast<pid_t>(std::stol(pidText));
    // The opener is ended by its id whatever happens below.
    struct EndOpener {
        pid_t pid;
        ~EndOpener() { ::kill(pid, SIGKILL); }
    } const endOpener{opener};

    // The program's listening socket and channel stay its own: the opener holds no socket.
    std::string sockets;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(opener) + "/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:", 0) == 0) sockets += target + " ";
    }
    EXPECT_EQ(sockets, "");

    const char* path = std::getenv("PATH");
    Child tool({MODELOOM_CTL, "call", "get_state"},
               {"XDG_CONFIG_HOME=" + home.str(), "HOME=" + home.str(), "XDG_RUNTIME_DIR=" + runtime.string(),
                "MODELOOM_MACHINE=demo", "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
               home.path() / "tool.out", home.path() / "tool.err");
    EXPECT_EQ(tool.wait(), 0) << tool.err();
    EXPECT_TRUE(parse_json_within(tool.out(), 64).ok()) << tool.out();

    program->signal(SIGTERM);
    const auto status = program->wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "the program did not end on SIGTERM: " << program->err();
    EXPECT_EQ(*status, 0) << program->err();
}

}  // namespace
}  // namespace ml
