// The host's process listing (what the watcher's tick snapshots on Linux) against
// its two baselines in the same run: a bare scan of /proc/*/comm (every numeric
// folder's comm read into one buffer, nothing kept) and `ps -e -o comm=` (a child
// process). BM_ProcessListingVsBaselines reports "bare_ratio" (listing time over
// the bare scan's) and "ps_ratio" (over the ps run's), wall clock. Idle children bring
// the machine up to kProcesses processes first, as many as a desktop session runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/child.hpp"
#include "bench/spread.hpp"
#include "platform/posix/proc_processes.hpp"

namespace {

namespace pp = ml::platform::posix;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kProcesses = 480;

// Reads /proc/<id>/comm of every process as plainly as a program can; the bytes read.
std::size_t bare_comm_scan() {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) std::abort();
    const int dirFd = ::dirfd(dir);
    char path[sizeof(dirent::d_name) + 8];
    char buffer[64];
    std::size_t total = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "%s/comm", entry->d_name);
        const int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) total += static_cast<std::size_t>(n);
        ::close(fd);
    }
    ::closedir(dir);
    return total;
}

void run_ps() {
    if (!ml::bench::run_child({"ps", "-e", "-o", "comm="}, false)) std::abort();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The listing as the watcher uses it: one lister kept between ticks.
void BM_ProcessListing(benchmark::State& state) {
    pp::ProcessLister lister;
    (void)lister.list();
    (void)lister.list();  // every name read twice alike: the steady state
    std::size_t count = 0;
    for (auto _ : state) {
        auto names = lister.list();
        count = names ? names->size() : 0;
        benchmark::DoNotOptimize(names);
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcessListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// A listing with nothing kept: every command line and exe link read.
void BM_ProcessListingFirst(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(pp::list_process_names());
}
BENCHMARK(BM_ProcessListingFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareCommScan(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bare_comm_scan());
}
BENCHMARK(BM_BareCommScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PsComm(benchmark::State& state) {
    for (auto _ : state) run_ps();
}
BENCHMARK(BM_PsComm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration: ten listings and ten bare scans taking turns, then one ps run.
void BM_ProcessListingVsBaselines(benchmark::State& state) {
    constexpr int kRounds = 10;
    const ml::bench::IdleChildren children(kProcesses);
    pp::ProcessLister lister;
    (void)lister.list();
    (void)lister.list();
    Clock::duration listing{};
    Clock::duration bare{};
    Clock::duration ps{};
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i) {
            // Taking turns at going first.
            const bool listingFirst = i % 2 == 0;
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(listingFirst ? lister.list().has_value() : bare_comm_scan() > 0);
            const auto t1 = Clock::now();
            benchmark::DoNotOptimize(listingFirst ? bare_comm_scan() > 0 : lister.list().has_value());
            const auto t2 = Clock::now();
            listing += listingFirst ? t1 - t0 : t2 - t1;
            bare += listingFirst ? t2 - t1 : t1 - t0;
        }
        const auto t3 = Clock::now();
        run_ps();
        ps += Clock::now() - t3;
    }
    const double perListing = seconds(listing) / kRounds;
    state.counters["bare_ratio"] = seconds(listing) / seconds(bare);
    state.counters["ps_ratio"] = perListing / seconds(ps);
    const double n = static_cast<double>(state.iterations());
    state.counters["listing_ms"] = perListing * 1e3 / n;
    state.counters["bare_ms"] = seconds(bare) / kRounds * 1e3 / n;
    state.counters["ps_ms"] = seconds(ps) * 1e3 / n;
    state.counters["processes"] = static_cast<double>(ml::bench::IdleChildren::count());
}
BENCHMARK(BM_ProcessListingVsBaselines)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Apply(ml::bench::with_spread);

}  // namespace
