// The key/value parser on a 5 MB document shaped like a large Steam configuration
// (nested blocks, quoted keys and values, paths with escaped backslashes, a few
// comments and texts outside ASCII), against the npm `vdf` parser on the same file
// in the same run (node, bench/node/vdf_parse.js; `npm ci` in bench/node first).
// BM_VdfParseVsNpm reports "npm_over_ours": the npm parser's time over ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/child.hpp"
#include "bench/spread.hpp"
#include "games/vdf.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A lower bound: the size is checked only before an app block is begun, so the document ends up
// larger by part of a block and the closing braces.
constexpr std::size_t kDocumentBytes = 5U << 20;

// Appends one block per app until the size is reached. The fixed seed and plain remainders of
// mt19937 output, whose sequence the standard fixes, give the same bytes in every run. Each
// statement draws at most once, so the order of draws is settled too; an added or moved draw
// changes all the values after it.
std::string make_document() {
    std::mt19937 rng(20240611);
    const char* const kStates[] = {"synchronized", "unknown", "conflict"};
    // The fourth option puts backslash-escaped quotes into the document, so a value there does not
    // end at the first quote character.
    const char* const kOptions[] = {"-novid -high", "-dx11 +fps_max 144", "-windowed -noborder",
                                    "-config \\\"cfg 1\\\" -console", ""};
    const char* const kNames[] = {"Game Title", "Игра", "Spiel – Édition", "ゲーム", "Racer"};
    std::string out =
        "\"UserLocalConfigStore\"\n{\n\t\"Software\"\n\t{\n\t\t\"Valve\"\n\t\t{\n\t\t\t\"Steam\"\n"
        "\t\t\t{\n\t\t\t\t\"apps\"\n\t\t\t\t{\n";
    // Five blocks are open at this point, hence five tabs for an app, six for its keys and seven
    // inside its nested blocks.
    const std::string t5(5, '\t');
    const std::string t6(6, '\t');
    const std::string t7(7, '\t');
    for (int app = 0; out.size() < kDocumentBytes; ++app) {
        // Ids are unique and ten apart: app 7 gets 10070 and the name "Spiel – Édition 7". A
        // comment line precedes every fiftieth app, at 10000, 10500 and so on.
        const std::string id = std::to_string(10000 + app * 10);
        if (app % 50 == 0) out += t5 + "// apps from " + id + "\n";
        const std::string name = std::string(kNames[app % 5]) + " " + std::to_string(app);
        out += t5 + "\"" + id + "\"\n" + t5 + "{\n";
        out += t6 + "\"LastPlayed\"\t\t\"" + std::to_string(1600000000 + rng() % 100000000) + "\"\n";
        out += t6 + "\"Playtime\"\t\t\"" + std::to_string(rng() % 100000) + "\"\n";
        out += t6 + "\"Playtime2wks\"\t\t\"" + std::to_string(rng() % 1000) + "\"\n";
        out += t6 + "\"LaunchOptions\"\t\t\"" + kOptions[rng() % 5] + "\"\n";
        out += t6 + "\"name\"\t\t\"" + name + "\"\n";
        // Four backslashes here become two in the document, which is one escaped backslash in the
        // path.
        out += t6 + "\"installdir\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\\\\steamapps\\\\common\\\\" + name + "\"\n";
        out += t6 + "\"cloud\"\n" + t6 + "{\n";
        out += t7 + "\"last_sync_state\"\t\t\"" + kStates[rng() % 3] + "\"\n";
        out += t7 + "\"quota_bytes\"\t\t\"" + std::to_string(rng() % 10000000) + "\"\n";
        out += t7 + "\"quota_files\"\t\t\"" + std::to_string(rng() % 1000) + "\"\n";
        out += t6 + "}\n";
        out += t6 + "\"autocloud\"\n" + t6 + "{\n";
        out += t7 + "\"lastlaunch\"\t\t\"" + std::to_string(1600000000 + rng() % 100000000) + "\"\n";
        out += t7 + "\"lastexit\"\t\t\"" + std::to_string(1600000000 + rng() % 100000000) + "\"\n";
        out += t6 + "}\n";
        out += t6 + "\"ViewedLaunchEULA\"\t\t\"1\"\n";
        out += t5 + "}\n";
    }
    // Closes the five blocks opened before the loop, innermost first.
    out += "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
    return out;
}

// Built on the first call and then shared, so the benchmarks parse identical text and call this
// before their timed loops.
const std::string& document() {
    static const std::string doc = make_document();
    return doc;
}

// Counts the values that are not lists, recursing into those that are; an empty list adds 0. One
// app block holds 12: six texts before "cloud", three in it, two in "autocloud" and one after. The
// sum serves as a cheap check that both parsers read the same tree.
std::size_t leaves(const ml::VdfValue& value) {
    const ml::VdfValue::List* list = value.list();
    if (list == nullptr) return 1;
    std::size_t n = 0;
    for (const ml::VdfEntry& e : *list) n += leaves(e.value);
    return n;
}

// The document written to a temporary file for node, removed at exit.
class DocumentFile {
public:
    DocumentFile() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("modeloom-vdf-bench-" + std::to_string(rd()) + ".vdf");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before node opens the file.
        std::ofstream(path_, std::ios::binary) << document();
    }
    ~DocumentFile() {
        // With an error code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove(path_, ec);
    }
    // A copy would remove the file while the other object still names it.
    DocumentFile(const DocumentFile&) = delete;
    DocumentFile& operator=(const DocumentFile&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A number after "key": in node's one-line JSON answer; negative when missing.
double field(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    // The 3 skips two quotes and the colon. In {"leaves":12} the match is at 1, and 1 + 6 + 3 = 10
    // is the index of the first digit; strtod stops at the brace.
    return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

void BM_VdfParse5MB(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto parsed = ml::read_vdf(doc);
        if (!parsed) state.SkipWithError("the document did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_VdfParse5MB)->Unit(benchmark::kMillisecond);

// Each iteration: ten parses of ours (the median counts), then node's ten (its
// median counts, after warming up). Parse times include freeing the tree.
void BM_VdfParseVsNpm(benchmark::State& state) {
    constexpr int kRuns = 10;
    const std::string& doc = document();
    const DocumentFile file;
    const std::string script = std::string(MODELOOM_BENCH_NODE_DIR) + "/vdf_parse.js";
    const auto expected = ml::read_vdf(doc);
    if (!expected) {
        state.SkipWithError("the document did not parse");
        return;
    }
    // Counted once, outside the timed loop; the int-sized count is exact as a double, so it can be
    // compared with node's number by equality.
    const auto expectedLeaves = static_cast<double>(leaves(expected.value()));
    double ours = 0;
    double npm = 0;
    for (auto _ : state) {
        std::vector<double> times;
        for (int i = 0; i < kRuns; ++i) {
            const auto t0 = Clock::now();
            // The parsed tree is a temporary that dies at the semicolon, so freeing it falls
            // before the second clock reading.
            benchmark::DoNotOptimize(ml::read_vdf(doc));
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::sort(times.begin(), times.end());
        // With ten sorted times this takes index 5, the upper of the two middle ones.
        ours += times[kRuns / 2];
        const auto answer = ml::bench::run_child({"node", script, file.path().string(), std::to_string(kRuns)});
        // A missing field reads as -1, which no leaf count equals, so an incomplete answer is
        // rejected here as well.
        if (!answer || field(*answer, "leaves") != expectedLeaves) {
            state.SkipWithError("node did not run bench/node/vdf_parse.js (npm ci in bench/node) or read another tree");
            return;
        }
        npm += field(*answer, "median_ms");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["npm_ms"] = npm / n;
    // Both sums cover the same iterations, so the ratio needs no division by n.
    state.counters["npm_over_ours"] = npm / ours;
}
BENCHMARK(BM_VdfParseVsNpm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Apply(ml::bench::with_spread);

}  // namespace
