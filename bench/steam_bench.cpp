// The Steam library scan over a synthetic 300-game library, against a plain
// directory walk of the same bounded tree by `find` (a child process) in the same
// run. BM_SteamScanVsFind reports the ratio of the two as the counter "ratio".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "games/steam.hpp"
#include "platform/posix/posix_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kGames = 300;

void make_file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    { std::ofstream out(p, std::ios::binary | std::ios::trunc); }
    fs::resize_file(p, size);  // sparse
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A Steam root with kGames installed games shaped like real ones: executables at
// the top and in bin/win64, data folders a few levels deep, redistributables, and
// every tenth game with a tree deeper than the walk's limit.
class Library {
public:
    Library() {
        std::random_device rd;
        base_ = fs::temp_directory_path() / ("modeloom-steam-bench-" + std::to_string(rd()));
        root_ = base_ / "Steam";
        std::mt19937 rng(12345);
        const fs::path apps = root_ / "steamapps";
        write(apps / "libraryfolders.vdf",
              "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root_.string() + "\"\n\t}\n}\n");
        for (int i = 0; i < kGames; ++i) {
            const std::string id = std::to_string(1000 + i);
            const std::string dir = "Game Title " + id;
            write(apps / ("appmanifest_" + id + ".acf"),
                  "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"name\"\t\t\"Game Title " + id +
                      "\"\n\t\"installdir\"\t\t\"" + dir + "\"\n\t\"StateFlags\"\t\t\"4\"\n}\n");
            const fs::path g = apps / "common" / dir;
            make_file(g / ("GameTitle" + id + ".exe"), 16384 + rng() % (300u << 20));
            make_file(g / "UnityCrashHandler64.exe", 1 << 20);
            make_file(g / "Launcher.exe", 4 << 20);
            make_file(g / "bin" / "win64" / "game.exe", 64 << 20);
            for (int d = 0; d < 4; ++d) {
                const fs::path data = g / "data" / ("pack" + std::to_string(d)) / "assets";
                for (int f = 0; f < 8; ++f) make_file(data / ("asset" + std::to_string(f) + ".bin"), 4096);
            }
            for (int f = 0; f < 6; ++f)
                make_file(g / "_CommonRedist" / "vcredist" / ("v" + std::to_string(f) + ".exe"), 1 << 20);
            if (i % 10 == 0) {
                fs::path deep = g / "deep";
                for (int d = 0; d < 10; ++d) {
                    deep /= "level" + std::to_string(d);
                    make_file(deep / "file.dat", 100);
                }
            }
        }
    }
    ~Library() {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    [[nodiscard]] const fs::path& root() const { return root_; }

private:
    fs::path base_;
    fs::path root_;
};

const Library& library() {
    static const Library lib;
    return lib;
}

// `find {root}/steamapps -maxdepth 10`: the manifests, and every entry the scan can
// examine (game folders at depth 2, folders read down to depth 7 below them).
void run_find(const fs::path& root) {
    const std::string steamapps = (root / "steamapps").string();
    std::vector<std::string> args = {"find", steamapps, "-maxdepth", "10"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_SteamScan300Games(benchmark::State& state) {
    const fs::path root = library().root();
    ml::platform::posix::PosixFiles files;
    std::size_t games = 0;
    for (auto _ : state) {
        auto list = ml::scan_steam_root(files, root.string(), ml::PathStyle::Posix);
        games = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["games"] = static_cast<double>(games);
}
BENCHMARK(BM_SteamScan300Games)->Unit(benchmark::kMillisecond);

void BM_FindWalkSameTree(benchmark::State& state) {
    const fs::path root = library().root();
    for (auto _ : state) run_find(root);
}
BENCHMARK(BM_FindWalkSameTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in turn in every iteration; "ratio" is scan time over find time (wall clock).
void BM_SteamScanVsFind(benchmark::State& state) {
    const fs::path root = library().root();
    ml::platform::posix::PosixFiles files;
    using clock = std::chrono::steady_clock;
    clock::duration scan{};
    clock::duration find{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        auto list = ml::scan_steam_root(files, root.string(), ml::PathStyle::Posix);
        benchmark::DoNotOptimize(list);
        const auto t1 = clock::now();
        run_find(root);
        const auto t2 = clock::now();
        scan += t1 - t0;
        find += t2 - t1;
    }
    const auto ms = [&](clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["scan_ms"] = ms(scan);
    state.counters["find_ms"] = ms(find);
    state.counters["ratio"] = ms(scan) / ms(find);
}
BENCHMARK(BM_SteamScanVsFind)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
