// Running processes of the Linux host, read from /proc, and the watcher acting
// on a real child process through the simulated machine's snapshot.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "games/watcher.hpp"
#include "platform/posix/proc_processes.hpp"
#include "support/sim_app.hpp"

extern char** environ;

namespace ml {
namespace {

namespace pp = platform::posix;

// A child process running `program` with the given arguments (the first is its
// first word; "30" follows when only that is given), killed and reaped when the test ends.
class Child {
public:
    Child(const std::string& program, const std::string& argv0) : Child(program, {argv0, "30"}) {}
    Child(const std::string& program, std::vector<std::string> args) : args_(std::move(args)) {
        std::vector<char*> argv;
        for (std::string& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    [[nodiscard]] bool running() const { return pid_ > 0; }

private:
    std::vector<std::string> args_;
    pid_t pid_ = -1;
};

bool listed(const std::string& name, pp::ProcessLister* lister = nullptr) {
    const auto names = lister != nullptr ? lister->list() : pp::list_process_names();
    return names && std::find(names->begin(), names->end(), name) != names->end();
}

// The exe link and the command line appear as soon as exec has happened.
bool eventually_listed(const std::string& name, pp::ProcessLister* lister = nullptr) {
    for (int i = 0; i < 200; ++i) {
        if (listed(name, lister)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A process folder as /proc shows it: command line, comm and (when given) the exe link.
void fake_process(const std::filesystem::path& folder, const std::string& cmdline, const std::string& comm,
                  const std::string& exe = "") {
    std::filesystem::create_directories(folder);
    testing::write_text(folder / "cmdline", cmdline);
    testing::write_text(folder / "comm", comm);
    std::filesystem::remove(folder / "exe");
    if (!exe.empty()) std::filesystem::create_symlink(exe, folder / "exe");
}

TEST(ProcessNames, FromCommandLineExeLinkAndComm) {
    struct Case {
        const char* argv0;
        const char* exe;
        const char* comm;
        const char* expected;
    };
    const Case cases[] = {
        {"/usr/bin/sleep", "/usr/bin/sleep", "sleep\n", "sleep"},
        {"C:\\Games\\Racer\\Racer.exe", "/usr/lib/wine/wine64-preloader", "Racer.exe\n", "Racer.exe"},
        {"C:/Games/Racer/RACER.EXE", "/usr/lib/wine/wine64-preloader", "", "RACER.EXE"},
        {"Z:\\home\\me\\Game One.exe", "", "", "Game One.exe"},
        {"-bash", "/usr/bin/bash", "bash\n", "bash"},
        {"python3", "/home/me/.pyenv/bin/python3.11 (deleted)", "", "python3.11"},
        {"./tool", "", "tool\n", "tool"},
        {"", "", "kworker/0:1\n", "kworker/0:1"},
        {"name.exe.txt", "/opt/x/run", "", "run"},
        {".exe", "/opt/x/run", "", "run"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pp::process_display_name(c.argv0, c.exe, c.comm), c.expected) << c.argv0 << " | " << c.exe;
}

TEST(ProcessNames, RealChildrenAreListedUnderTheirNames) {
    testing::TempDir dir;
    const std::filesystem::path game = dir.path() / "Racing Game.exe";
    std::filesystem::copy_file("/bin/sleep", game);
    {
        const Child native(game.string(), game.string());
        const Child underLayer("/bin/sleep", "C:\\Games\\Wine Game\\WineGame.exe");
        ASSERT_TRUE(native.running() && underLayer.running());
        EXPECT_TRUE(eventually_listed("Racing Game.exe"));
        EXPECT_TRUE(eventually_listed("WineGame.exe"));
    }
    EXPECT_FALSE(listed("WineGame.exe"));  // reaped
}

TEST(ProcessNames, MissingOrOddProcFolders) {
    testing::TempDir dir;
    EXPECT_FALSE(pp::list_process_names((dir.path() / "absent").string()).has_value());
    // Non-numeric folders, kernel threads (no command line, no exe) and a plain file.
    std::filesystem::create_directories(dir.path() / "self");
    std::filesystem::create_directories(dir.path() / "2");
    std::filesystem::create_directories(dir.path() / "10");
    std::filesystem::create_directories(dir.path() / "9");
    testing::write_text(dir.path() / "10" / "cmdline", std::string("C:\\G\\Ten.exe\0arg\0", 17));
    testing::write_text(dir.path() / "9" / "cmdline", std::string("/usr/bin/nine\0", 14));
    testing::write_text(dir.path() / "2" / "comm", "kthreadd\n");
    testing::write_text(dir.path() / "77", "not a folder");
    const auto names = pp::list_process_names(dir.str());
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"nine", "Ten.exe"}));
}

// A lister kept between listings reads a process's command line and exe link again
// only while it is new or after its comm or its folder changed.
TEST(ProcessNames, AListerKeepsNamesUntilCommOrFolderChanges) {
    testing::TempDir dir;
    const std::filesystem::path root = dir.path();
    fake_process(root / "100", std::string("-bash\0", 6), "bash\n", "/usr/bin/bash");
    fake_process(root / "200", std::string("C:\\G\\Old.exe\0", 13), "Old.exe\n", "/usr/bin/wine64-preloader");
    fake_process(root / "300", std::string("", 0), "kthreadd\n");
    pp::ProcessLister lister(root.string());
    using Names = std::vector<std::string>;
    const auto expect = [&](const Names& want, const char* step) {
        const auto names = lister.list();
        ASSERT_TRUE(names.has_value()) << step;
        EXPECT_EQ(*names, want) << step;
    };
    expect({"bash", "Old.exe"}, "first listing");
    // Not yet read twice alike: a command line rewritten since the first read is seen.
    fake_process(root / "200", std::string("C:\\G\\Game.exe\0", 14), "Old.exe\n", "/usr/bin/wine64-preloader");
    expect({"bash", "Game.exe"}, "second listing");
    expect({"bash", "Game.exe"}, "settled");
    // Settled: the same comm in the same folder keeps the name.
    fake_process(root / "200", std::string("C:\\G\\Other.exe\0", 15), "Game.exe\n", "/usr/bin/wine64-preloader");
    expect({"bash", "Other.exe"}, "comm changed");
    expect({"bash", "Other.exe"}, "settled again");
    fake_process(root / "200", std::string("C:\\G\\Third.exe\0", 15), "Game.exe\n", "/usr/bin/wine64-preloader");
    expect({"bash", "Other.exe"}, "kept");
    // The same id and comm in a new folder: another process.
    fake_process(root / "100.next", std::string("-bash\0", 6), "bash\n", "/usr/bin/zsh");
    std::filesystem::remove_all(root / "100");
    std::filesystem::rename(root / "100.next", root / "100");
    expect({"zsh", "Other.exe"}, "id used again");
    std::filesystem::remove_all(root / "200");
    expect({"zsh"}, "ended");
    std::filesystem::remove_all(root);
    EXPECT_FALSE(lister.list().has_value());
}

TEST(ProcessNames, AListerSeesARealProcessExecAnotherProgram) {
    pp::ProcessLister lister;
    ASSERT_TRUE(lister.list().has_value());
    // The shell is listed under its own name first, then under the first word exec gives.
    const Child child("/bin/bash", {"bash", "-c", "sleep 0.3; exec -a 'C:\\Late\\LateGame.exe' sleep 30"});
    ASSERT_TRUE(child.running());
    EXPECT_TRUE(eventually_listed("LateGame.exe", &lister));
}

TEST(ProcessNames, TheWatcherSwitchesForARealHostProcess) {
    testing::SimAppOptions options;
    options.hostProcesses = true;
    testing::SimApp sim(options);
    auto created = sim.call(
        "create_profile",
        Json{{"name", "Race"}, {"displayId", "\\\\.\\DISPLAY1"}, {"width", 1920}, {"height", 1080}, {"refresh", 60}});
    ASSERT_TRUE(created.ok()) << created.error();
    auto bound = sim.call("add_binding", Json{{"name", ""},
                                              {"exePath", nullptr},
                                              {"exeName", "ModeloomHostGame.exe"},
                                              {"source", "manual"},
                                              {"steamAppId", nullptr},
                                              {"profileId", created.value()["profiles"].back()["id"]}});
    ASSERT_TRUE(bound.ok()) << bound.error();
    testing::EventLog events(*sim.app);
    {
        const Child game("/bin/sleep", "C:\\Games\\ModeloomHostGame.exe");
        ASSERT_TRUE(eventually_listed("ModeloomHostGame.exe"));
        (void)watcher_tick(sim.app->games());
        EXPECT_EQ(sim::mode_text(*sim.machine->current_mode("\\\\.\\DISPLAY1")), "1920x1080@60/32");
        EXPECT_EQ(events.named("auto-switch").size(), 1U);
    }
    (void)watcher_tick(sim.app->games());
    EXPECT_EQ(sim::mode_text(*sim.machine->current_mode("\\\\.\\DISPLAY1")), "2560x1440@144/32");
    EXPECT_EQ(events.named("auto-restore").size(), 1U);
}

}  // namespace
}  // namespace ml
