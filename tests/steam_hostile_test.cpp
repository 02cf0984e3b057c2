// The Steam scan against a library built to stall or exhaust it: a pipe and a link to
// /dev/zero named like manifests, an oversized manifest, install folders that leave
// the library, a game folder of 100,000 files, and a stop request (in the process
// and as a termination signal to the running program) while a scan runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/record_json.hpp"
#include "games/steam.hpp"
#include "platform/files.hpp"
#include "platform/posix/posix_files.hpp"
#include "support/child.hpp"
#include "support/scoped.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = ml::platform;
using ml::PathStyle;
using ml::testing::TempDir;
using namespace std::chrono_literals;

pf::Files& disk() {
    static pf::posix::PosixFiles files;
    return files;
}

std::string manifest(const std::string& id, const std::string& name, const std::string& installdir) {
    std::string body = "\"AppState\"\n{\n";
    if (!id.empty()) body += "\t\"appid\"\t\t\"" + id + "\"\n";
    body += "\t\"name\"\t\t\"" + name + "\"\n\t\"installdir\"\t\t\"" + installdir + "\"\n}\n";
    return body;
}

void make_file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    { std::ofstream out(p, std::ios::binary | std::ios::trunc); }
    fs::resize_file(p, size);
}

// Creates `count` empty files in `folder` quickly (names f0, f1, ...).
void many_files(const fs::path& folder, std::size_t count, const std::string& prefix = "f") {
    fs::create_directories(folder);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = (folder / (prefix + std::to_string(i))).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    }
}

// ---------------------------------------------------------------- install folders

TEST(SteamRules, InstallFoldersMustStayInsideTheLibrary) {
    struct Case {
        const char* installdir;
        bool posix;
        bool windows;
    };
    const std::vector<Case> cases = {
        {"Star Harbor", true, true},
        {"Star Harbor/Client", true, true},
        {"Star Harbor\\Client", true, true},  // a backslash is a plain character on POSIX
        {"...Three Dots", true, true},
        {"Game.", true, true},
        {"..", false, false},
        {".", false, false},
        {"../../..", false, false},
        {"Game/../..", false, false},
        {"Game/..", false, false},
        {"/etc", false, false},
        {"Game//Sub", false, false},
        {"Game/", false, false},
        {"..\\..\\..", true, false},
        {"Game\\..", true, false},
        {"\\Windows", true, false},
        {"\\\\server\\share", true, false},
        {"C:\\Windows", true, false},
        {"C:Windows", true, false},
        {"Game:stream", true, false},
        {"...", true, false},
        {". .", true, false},
        {".. ", true, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installdir);
        EXPECT_EQ(ml::installdir_stays_inside(c.installdir, PathStyle::Posix), c.posix);
        EXPECT_EQ(ml::installdir_stays_inside(c.installdir, PathStyle::Windows), c.windows);
    }
    EXPECT_FALSE(ml::installdir_stays_inside(std::string("Game\0/../..", 11), PathStyle::Posix));
}

// ---------------------------------------------------------------- a hostile library

// A library whose steamapps folder holds, beside one honest game, everything that
// once stalled or misled the scan.
struct HostileLibrary {
    explicit HostileLibrary(const fs::path& base) {
        root = base / "Steam";
        apps = root / "steamapps";
        common = apps / "common";
        fs::create_directories(common);
        ml::testing::write_text(apps / "appmanifest_10.acf", manifest("10", "Star Harbor", "Star Harbor"));
        make_file(common / "Star Harbor" / "bin" / "StarHarbor.exe", 1 << 20);
        // A pipe nobody writes to, and a link to an endless device.
        EXPECT_EQ(::mkfifo((apps / "appmanifest_20.acf").c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", apps / "appmanifest_30.acf");
        // A manifest of 2 MiB: a real one is a few kilobytes.
        std::string big = manifest("40", "Big Manifest", "Star Harbor");
        big += std::string((2u << 20) - big.size(), ' ');
        ml::testing::write_text(apps / "appmanifest_40.acf", big);
        // Install folders that lead out of the library, to a folder that has a game.
        make_file(base / "outside" / "Outside.exe", 1 << 20);
        ml::testing::write_text(apps / "appmanifest_50.acf", manifest("50", "Outside", "../../../outside"));
        ml::testing::write_text(apps / "appmanifest_60.acf", manifest("60", "Absolute", (base / "outside").string()));
        ml::testing::write_text(apps / "appmanifest_70.acf", manifest("70", "Dot", "."));
    }
    fs::path root;
    fs::path apps;
    fs::path common;
};

TEST(SteamHostile, ScanReadsOnlySmallRegularManifestsInsideTheLibrary) {
    TempDir t;
    const HostileLibrary library(t.path());
    auto scanning = std::async(std::launch::async,
                               [&] { return ml::scan_steam_root(disk(), library.root.string(), PathStyle::Posix); });
    if (scanning.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the scan waits on the pipe named like a manifest";
        std::ofstream unblock(library.apps / "appmanifest_20.acf");
    }
    const std::vector<ml::SteamGame> games = scanning.get();
    ASSERT_EQ(games.size(), 1u) << ml::to_json(games).dump();
    EXPECT_EQ(games[0].appId, 10u);
    EXPECT_EQ(games[0].exeName, "StarHarbor.exe");
    EXPECT_TRUE(fs::is_fifo(library.apps / "appmanifest_20.acf"));
}

// ---------------------------------------------------------------- a huge game folder

TEST(SteamHostile, AGameFolderOf100000FilesStillYieldsItsExecutable) {
    TempDir t;
    const fs::path root = t.path() / "Steam";
    const fs::path game = root / "steamapps" / "common" / "Star Harbor";
    ml::testing::write_text(root / "steamapps" / "appmanifest_10.acf", manifest("10", "Star Harbor", "Star Harbor"));
    // Twenty folders of 5,000 data files each beside the usual places of an executable:
    // read in the file system's order, the data would spend the entry budget first.
    for (int pack = 0; pack < 20; ++pack) many_files(game / ("pak" + std::to_string(pack)), 5000);
    make_file(game / "Binaries" / "Win64" / "StarHarbor-Win64-Shipping.exe", 1 << 20);
    make_file(game / "StarHarbor" / "Binaries" / "Win64" / "StarHarbor.exe", 1 << 20);
    make_file(game / "Engine" / "Binaries" / "Win64" / "CrashReportClient.exe", 1 << 20);

    const auto found = ml::collect_executables(disk(), game.string(), PathStyle::Posix,
                                               ml::WalkHints{"Star Harbor", "Star Harbor", nullptr});
    std::vector<std::string> names;
    for (const auto& c : found) names.push_back(c.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"StarHarbor-Win64-Shipping.exe", "StarHarbor.exe"}));

    const auto games = ml::scan_steam_root(disk(), root.string(), PathStyle::Posix);
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].exePath, (game / "StarHarbor" / "Binaries" / "Win64" / "StarHarbor.exe").string());
}

// ---------------------------------------------------------------- stop requests

// The disk, with a stop request made at the Nth folder read below the game folders.
class StoppingFiles final : public pf::Files {
public:
    StoppingFiles(std::atomic<bool>& stop, int stopAt) : stop_(stop), stopAt_(stopAt) {}
    int gameFolderReads = 0;

    std::optional<pf::SysError> write_file_flushed(const std::string& path, const std::string& data) override {
        return disk().write_file_flushed(path, data);
    }
    std::optional<pf::SysError> replace_file(const std::string& source, const std::string& target) override {
        return disk().replace_file(source, target);
    }
    std::optional<pf::SysError> remove_file(const std::string& path) override { return disk().remove_file(path); }
    std::optional<pf::SysError> create_directories(const std::string& path) override {
        return disk().create_directories(path);
    }
    std::optional<pf::SysError> create_private_directories(const std::string& path) override {
        return disk().create_private_directories(path);
    }
    std::optional<std::string> read_file(const std::string& path, bool& notFound, pf::SysError& error) override {
        return disk().read_file(path, notFound, error);
    }
    std::optional<pf::SysError> copy_file(const std::string& source, const std::string& target) override {
        return disk().copy_file(source, target);
    }
    std::optional<pf::SysError> move_aside(const std::string& source, const std::string& target) override {
        return disk().move_aside(source, target);
    }
    std::optional<std::string> read_regular_file(const std::string& path, std::uint64_t maxBytes,
                                                 pf::SysError& error) override {
        return disk().read_regular_file(path, maxBytes, error);
    }
    std::optional<std::string> read_own_file(const std::string& path, std::uint64_t maxBytes,
                                             pf::SysError& error) override {
        return disk().read_own_file(path, maxBytes, error);
    }
    std::optional<std::vector<pf::DirectoryEntry>> list_directory(const std::string& path, std::size_t maxEntries,
                                                                  pf::SysError& error) override {
        if (path.find("/common/") != std::string::npos && ++gameFolderReads == stopAt_) stop_.store(true);
        return disk().list_directory(path, maxEntries, error);
    }
    pf::FileStatus file_status(const std::string& path) override { return disk().file_status(path); }

private:
    std::atomic<bool>& stop_;
    int stopAt_;
};

TEST(SteamHostile, AStopRequestEndsTheScanBeforeTheNextFolderIsRead) {
    TempDir t;
    const fs::path root = t.path() / "Steam";
    for (int id = 1; id <= 5; ++id) {
        const std::string name = "Game " + std::to_string(id);
        ml::testing::write_text(root / "steamapps" / ("appmanifest_" + std::to_string(id) + ".acf"),
                                manifest(std::to_string(id), name, name));
        make_file(root / "steamapps" / "common" / name / "a" / "b" / "c" / "game.exe", 1 << 20);
    }
    // Without a request every folder of the five games is read.
    std::atomic<bool> never{false};
    StoppingFiles whole(never, 0);
    EXPECT_EQ(ml::scan_steam_root(whole, root.string(), PathStyle::Posix, &never).size(), 5u);
    EXPECT_EQ(whole.gameFolderReads, 20);

    for (const int at : {1, 2, 6}) {
        SCOPED_TRACE(at);
        std::atomic<bool> stop{false};
        StoppingFiles files(stop, at);
        const auto games = ml::scan_steam_root(files, root.string(), PathStyle::Posix, &stop);
        EXPECT_EQ(files.gameFolderReads, at);
        EXPECT_LE(games.size(), static_cast<std::size_t>(at / 4 + 1));
    }
}

// A termination signal while a long scan runs ends the program without waiting for it.
TEST(SteamHostile, TerminationDuringAScanEndsTheProgram) {
    TempDir t;
    // Ten thousand manifests (links of one, each id taken from its file name) of one
    // game folder of 7,000 entries: the whole scan reads 70 million entries.
    const fs::path root = t.path() / "Steam";
    const fs::path apps = root / "steamapps";
    many_files(apps / "common" / "Big" / "data", 7000);
    ml::testing::write_text(t.path() / "one.acf", manifest("", "Big Game", "Big"));
    for (int id = 1; id <= 10000; ++id)
        fs::create_hard_link(t.path() / "one.acf", apps / ("appmanifest_" + std::to_string(id) + ".acf"));
    const fs::path description = t.path() / "machine.json";
    ml::testing::write_text(description,
                            ml::Json{{"steam", {{"roots", {root.string()}}, {"linuxRoots", false}}}}.dump());
    const fs::path run = t.path() / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + t.str(),      "HOME=" + t.str(),
                                          "XDG_RUNTIME_DIR=" + run.string(), "MODELOOM_MACHINE=" + description.string(),
                                          "MODELOOM_OPEN_BROWSER=0",         "MODELOOM_SHELL=browser"};

    ml::testing::Child program({MODELOOM_EXE}, env, t.path() / "program.out", t.path() / "program.err");
    ASSERT_TRUE(program.wait_for_output("Modeloom: open ", 30s)) << program.err();
    ml::testing::Child tool({MODELOOM_CTL, "call", "list_steam_games"}, env, t.path() / "ctl.out",
                            t.path() / "ctl.err");
    // The call reaches the program and its scan starts.
    std::this_thread::sleep_for(1s);
    program.signal(SIGTERM);
    const std::optional<int> status = program.wait_for(60s);
    if (!status) {
        ADD_FAILURE() << "the program still runs a minute after the termination signal";
        program.signal(SIGKILL);
    }
    EXPECT_EQ(program.wait(), 0) << program.err();
    tool.signal(SIGKILL);
    (void)tool.wait();
}

}  // namespace
