// The Steam scan against a library built to stall or exhaust it: a pipe and a link to
// /dev/zero named like manifests, an oversized manifest, install folders that leave
// the library (by their name or through a link), a game folder of 100,000 files and
// one of more than 7,000 top-level entries, the scan's budget of entries and time, and
// a stop request (in the process and as a termination signal to the running program)
// while a scan runs.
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
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/record_json.hpp"
#include "games/steam.hpp"
#include "platform/files.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/sim/fake_clock.hpp"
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

// ---------------------------------------------------------------- the disk, watched

// The disk, with a hook on every folder listing (its path and what it lists, which the
// hook may change) and the listings kept.
class WatchedFiles final : public pf::Files {
public:
    using Hook = std::function<void(const std::string& path, std::vector<pf::DirectoryEntry>& entries)>;
    explicit WatchedFiles(Hook hook = {}) : hook_(std::move(hook)) {}
    std::vector<std::string> listed;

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
        listed.push_back(path);
        if (!hook_) return disk().list_directory(path, maxEntries, error);
        // The whole folder, as the hook leaves it, cut to what was asked for.
        std::optional<std::vector<pf::DirectoryEntry>> entries =
            disk().list_directory(path, std::numeric_limits<std::size_t>::max(), error);
        if (!entries) return entries;
        hook_(path, *entries);
        if (entries->size() > maxEntries) entries->resize(maxEntries);
        return entries;
    }
    pf::FileStatus file_status(const std::string& path) override { return disk().file_status(path); }
    std::optional<std::string> real_path(const std::string& path) override { return disk().real_path(path); }

private:
    Hook hook_;
};

// ---------------------------------------------------------------- links out of the library

TEST(SteamHostile, GameFoldersThatLinkOutOfTheLibraryAreListedButNotWalked) {
    TempDir t;
    const fs::path base = t.path();
    const fs::path root = base / "Steam";
    const fs::path apps = root / "steamapps";
    const fs::path common = apps / "common";
    make_file(common / "Star Harbor" / "bin" / "StarHarbor.exe", 1 << 20);
    make_file(base / "outside" / "System" / "System.exe", 1 << 20);
    make_file(base / "outside" / "Deep" / "Game" / "Game.exe", 1 << 20);
    const std::vector<std::pair<std::string, std::string>> games = {
        {"10", "Star Harbor"}, {"20", "System"}, {"30", "Alias"}, {"40", "Deep/Game"}, {"50", "Usr"}};
    for (const auto& [id, dir] : games) {
        ml::testing::write_text(apps / ("appmanifest_" + id + ".acf"), manifest(id, dir.substr(0, dir.find('/')), dir));
    }
    // Out of the library: a game folder linked to a folder elsewhere, a step of the
    // install folder linked elsewhere, and a game folder linked to /usr.
    fs::create_directory_symlink(base / "outside" / "System", common / "System");
    fs::create_directory_symlink(base / "outside" / "Deep", common / "Deep");
    fs::create_directory_symlink("/usr", common / "Usr");
    // Inside it: another name of a game folder of the library.
    fs::create_directory_symlink("Star Harbor", common / "Alias");
    // The library itself reached through a link.
    fs::create_directory_symlink(root, base / "Steam Link");

    WatchedFiles files;
    const fs::path linkedCommon = base / "Steam Link" / "steamapps" / "common";
    const auto found = ml::scan_steam_root(files, (base / "Steam Link").string(), PathStyle::Posix);
    std::map<std::uint32_t, std::optional<std::string>> exes;
    for (const ml::SteamGame& game : found) exes[game.appId] = game.exePath;
    EXPECT_EQ(exes, (std::map<std::uint32_t, std::optional<std::string>>{
                        {10, (linkedCommon / "Star Harbor" / "bin" / "StarHarbor.exe").string()},
                        {20, std::nullopt},
                        {30, (linkedCommon / "Alias" / "bin" / "StarHarbor.exe").string()},
                        {40, std::nullopt},
                        {50, std::nullopt}}));
    // Nothing below those links is even listed.
    for (const char* away : {"System", "Deep", "Usr"}) {
        const std::string below = (linkedCommon / away).string();
        EXPECT_EQ(std::count_if(files.listed.begin(), files.listed.end(),
                                [&](const std::string& path) { return path.starts_with(below); }),
                  0)
            << below;
    }
}

// A library of 600 game folders, each a link to /usr: every game is listed, none is
// walked, and the scan ends whole, far within its budget.
TEST(SteamHostile, SixHundredGameFoldersLinkedToUsrAreListedWithinTheBudget) {
    TempDir t;
    const fs::path root = t.path() / "Steam";
    const fs::path apps = root / "steamapps";
    fs::create_directories(apps / "common");
    for (int id = 1; id <= 600; ++id) {
        const std::string name = "Game " + std::to_string(id);
        ml::testing::write_text(apps / ("appmanifest_" + std::to_string(id) + ".acf"),
                                manifest(std::to_string(id), name, name));
        fs::create_directory_symlink("/usr", apps / "common" / name);
    }
    WatchedFiles files;
    ml::ScanBudget budget(
        ml::ScanLimits{}, [] { return std::chrono::steady_clock::now(); }, nullptr);
    const auto games = ml::scan_steam_root(files, root.string(), PathStyle::Posix, budget);
    EXPECT_EQ(budget.cut(), ml::ScanCut::None);
    ASSERT_EQ(games.size(), 600u);
    EXPECT_EQ(std::count_if(games.begin(), games.end(), [](const auto& g) { return g.exePath.has_value(); }), 0);
    EXPECT_EQ(std::count_if(files.listed.begin(), files.listed.end(),
                            [](const std::string& p) { return p.find("/common/") != std::string::npos; }),
              0);
}

TEST(SteamRules, PathIsBelowAFolder) {
    struct Case {
        const char* path;
        const char* folder;
        bool posix;
        bool windows;
    };
    const std::vector<Case> cases = {
        {"/lib/steamapps/common/Game", "/lib", true, true},
        {"/lib/Game", "/lib/", true, true},
        {"/lib", "/lib", false, false},
        {"/lib/", "/lib", false, false},
        {"/library/Game", "/lib", false, false},
        {"/usr/bin", "/lib", false, false},
        {"/usr", "/", true, true},
        {"/LIB/Game", "/lib", false, true},
        {"C:\\Steam\\steamapps\\common\\Game", "c:/steam", false, true},
        {"C:\\Steam2\\Game", "C:\\Steam", false, false},
        {"D:\\Game", "C:\\", false, false},
        {"C:\\Game", "C:\\", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " below " + c.folder);
        EXPECT_EQ(ml::path_is_below(c.path, c.folder, PathStyle::Posix), c.posix);
        EXPECT_EQ(ml::path_is_below(c.path, c.folder, PathStyle::Windows), c.windows);
    }
}

// ---------------------------------------------------------------- a huge top level

TEST(SteamHostile, AGameFolderOfMoreThan7000TopLevelEntriesStillReachesItsFavouredFolders) {
    TempDir t;
    const fs::path root = t.path() / "Steam";
    const fs::path game = root / "steamapps" / "common" / "Star Harbor";
    ml::testing::write_text(root / "steamapps" / "appmanifest_10.acf", manifest("10", "Star Harbor", "Star Harbor"));
    many_files(game, 7500, "asset");
    make_file(game / "bin" / "win64" / "StarHarbor.exe", 1 << 20);
    make_file(game / "starharbor" / "Launch.exe", 1 << 20);
    // Listings in name order: every "asset…" comes before "bin" and "starharbor".
    WatchedFiles files([](const std::string&, std::vector<pf::DirectoryEntry>& entries) {
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    });
    const auto found = ml::collect_executables(files, game.string(), PathStyle::Posix,
                                               ml::WalkHints{"Star Harbor", "Star Harbor", nullptr, nullptr});
    std::vector<std::string> names;
    for (const auto& c : found) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"StarHarbor.exe", "Launch.exe"}));

    const auto games = ml::scan_steam_root(files, root.string(), PathStyle::Posix);
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].exePath, (game / "bin" / "win64" / "StarHarbor.exe").string());
}

// ---------------------------------------------------------------- the budget of a scan

// A library of `count` games, each folder holding ten data files beside its executable.
fs::path library_of(const fs::path& base, int count) {
    const fs::path root = base / "Steam";
    for (int id = 1; id <= count; ++id) {
        const std::string name = "Game " + std::to_string(id);
        ml::testing::write_text(root / "steamapps" / ("appmanifest_" + std::to_string(id) + ".acf"),
                                manifest(std::to_string(id), name, name));
        const fs::path folder = root / "steamapps" / "common" / name;
        many_files(folder / "data", 10);
        make_file(folder / "game.exe", 1 << 20);
    }
    return root;
}

TEST(SteamHostile, OnceTheEntryBudgetIsSpentGamesAreListedWithoutBeingWalked) {
    TempDir t;
    const fs::path root = library_of(t.path(), 6);
    WatchedFiles files;
    // The games listed, those with an executable, the game folders read, and the cut.
    const auto scan = [&](std::size_t maxEntries) {
        ml::ScanBudget budget(
            ml::ScanLimits{maxEntries, std::chrono::hours(1)}, [] { return std::chrono::steady_clock::now(); },
            nullptr);
        files.listed.clear();
        const auto games = ml::scan_steam_root(files, root.string(), PathStyle::Posix, budget);
        const auto walked = std::count_if(files.listed.begin(), files.listed.end(),
                                          [](const std::string& p) { return p.find("/common/") != std::string::npos; });
        const auto withExe =
            std::count_if(games.begin(), games.end(), [](const auto& g) { return g.exePath.has_value(); });
        return std::tuple{games.size(), withExe, walked, budget.cut()};
    };
    EXPECT_EQ(scan(ml::ScanLimits{}.maxEntries), (std::tuple{std::size_t{6}, 6L, 12L, ml::ScanCut::None}));
    // Each game folder lists two entries, its data folder ten: the third game's data
    // folder spends the budget, and no later game folder is read.
    EXPECT_EQ(scan(2 * 12 + 5), (std::tuple{std::size_t{6}, 3L, 6L, ml::ScanCut::Entries}));
    EXPECT_EQ(scan(1), (std::tuple{std::size_t{6}, 0L, 1L, ml::ScanCut::Entries}));
}

TEST(SteamHostile, TheTimeBudgetEndsTheScanWithWhatItFoundAndSaysSo) {
    TempDir t;
    const fs::path root = library_of(t.path(), 6);
    ml::sim::FakeClock clock;
    // Every folder read below the game folders takes a virtual second.
    WatchedFiles files([&clock](const std::string& path, std::vector<pf::DirectoryEntry>&) {
        if (path.find("/common/") != std::string::npos) clock.advance(std::chrono::seconds(1));
    });
    ml::ScanBudget budget(
        ml::ScanLimits{ml::ScanLimits{}.maxEntries, std::chrono::milliseconds(4500)},
        [&clock] { return clock.steady_now(); }, nullptr);
    const auto games = ml::scan_steam_root(files, root.string(), PathStyle::Posix, budget);
    EXPECT_EQ(budget.cut(), ml::ScanCut::Time);
    // Two folder reads a game: the fifth, the third game's folder, ends the time, and
    // that game is listed without its executable.
    EXPECT_EQ(games.size(), 3u);
    EXPECT_EQ(std::count_if(files.listed.begin(), files.listed.end(),
                            [](const std::string& p) { return p.find("/common/") != std::string::npos; }),
              5);

    // A stop request ends it too, and says so.
    std::atomic<bool> stop{true};
    ml::ScanBudget stopped(
        ml::ScanLimits{}, [] { return std::chrono::steady_clock::now(); }, &stop);
    EXPECT_TRUE(ml::scan_steam_root(disk(), root.string(), PathStyle::Posix, stopped).empty());
    EXPECT_EQ(stopped.cut(), ml::ScanCut::Stopped);
}

// ---------------------------------------------------------------- stop requests

TEST(SteamHostile, AStopRequestEndsTheScanBeforeTheNextFolderIsRead) {
    TempDir t;
    const fs::path root = t.path() / "Steam";
    for (int id = 1; id <= 5; ++id) {
        const std::string name = "Game " + std::to_string(id);
        ml::testing::write_text(root / "steamapps" / ("appmanifest_" + std::to_string(id) + ".acf"),
                                manifest(std::to_string(id), name, name));
        make_file(root / "steamapps" / "common" / name / "a" / "b" / "c" / "game.exe", 1 << 20);
    }
    // The disk, with a stop request made at the Nth folder read below the game folders.
    struct Stopping {
        explicit Stopping(int stopAt)
            : files([this, stopAt](const std::string& path, std::vector<pf::DirectoryEntry>&) {
                  if (path.find("/common/") != std::string::npos && ++gameFolderReads == stopAt) stop.store(true);
              }) {}
        std::atomic<bool> stop{false};
        int gameFolderReads = 0;
        WatchedFiles files;
    };
    // Without a request every folder of the five games is read.
    Stopping whole(0);
    EXPECT_EQ(ml::scan_steam_root(whole.files, root.string(), PathStyle::Posix, &whole.stop).size(), 5u);
    EXPECT_EQ(whole.gameFolderReads, 20);

    for (const int at : {1, 2, 6}) {
        SCOPED_TRACE(at);
        Stopping s(at);
        const auto games = ml::scan_steam_root(s.files, root.string(), PathStyle::Posix, &s.stop);
        EXPECT_EQ(s.gameFolderReads, at);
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
