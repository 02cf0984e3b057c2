// The Steam library scan: word lists, scoring, ids, the library list, the Steam
// root with its registry candidates, the executable walk and its limits, a whole
// synthetic installation on disk, the command (its budget, and calls sharing one
// scan while the other commands go on), and the command-line tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "base/guarded.hpp"
#include "base/lang.hpp"
#include "games/context.hpp"
#include "games/steam.hpp"
#include "games/steam_scanner.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/registry.hpp"
#include "support/sim_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = ml::platform;
using ml::PathStyle;
using ml::SteamGame;
using ml::testing::TempDir;

// Held in 64 bits so that products such as 4096 * MiB, which is 2^32, keep their value; in 32 bits
// that file size would wrap to 0 and the size bonus would vanish.
constexpr std::uint64_t MiB = 1024 * 1024;

std::string text_upper(std::string s) {
    // std::toupper is defined only for values of unsigned char (and EOF), so a negative char, such
    // as a byte of a UTF-8 name, has to be converted before the call.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The scan reads the real disk through the platform's files.
pf::Files& disk() {
    // A function-local static is built on first use and lives until the process ends, so the
    // reference and the pointers taken from it stay valid in every test that shares it.
    static pf::posix::PosixFiles files;
    return files;
}

// ---------------------------------------------------------------- word lists and scoring

TEST(SteamRules, SkippedFoldersAreWholeLowerCasedNames) {
    // Folders that hold redistributables, anti-cheat and documentation, not games.
    for (const std::string name : {"redist", "_commonredist", "directx", "easyanticheat", "docs"}) {
        // Callers must pass a lower-cased name. The upper-case form below has to be refused, which
        // fixes that the function does no case folding of its own.
        EXPECT_TRUE(ml::is_skipped_folder(name)) << name;
        // Only the whole name counts, compared as given (the walk lower-cases first).
        for (const std::string& near :
             {name + "2", "my " + name, name + " ", name.substr(0, name.size() - 1), text_upper(name)}) {
            // For "docs" the near misses are "docs2", "my docs", "docs ", "doc" and "DOCS". They
            // rule out a prefix, suffix or substring match as well as trimming; with any of these
            // a folder like "redistx" would be lost together with the programs in it.
            EXPECT_FALSE(ml::is_skipped_folder(near)) << near;
        }
    }
    // Folders games keep their programs in.
    for (const char* name : {"bin", "win64", "game", "binaries", ""}) EXPECT_FALSE(ml::is_skipped_folder(name)) << name;
}

// Here a substring is enough, unlike the folder rule, where the whole name must match. The inputs
// are lower case; names such as "Setup.exe" are covered by the walk tests, where the real file
// names go in.
TEST(SteamRules, DisqualifyingWordsMatchAnywhereInTheName) {
    const std::vector<std::string> words = {
        "unins",  "uninstall", "setup",  "install", "vc_redist",     "vcrun",    "dxsetup",    "dxwebsetup",
        "dotnet", "crash",     "report", "error",   "easyanticheat", "battleye", "activation", "register"};
    for (const auto& w : words) {
        EXPECT_TRUE(ml::is_disqualified_exe(w + ".exe")) << w;
        // A letter on both sides of the word makes sure the match isn't tied to the start of the
        // name or to the place just before the extension.
        EXPECT_TRUE(ml::is_disqualified_exe("x" + w + "y.exe")) << w;
    }
    EXPECT_TRUE(ml::is_disqualified_exe("unitycrashhandler64.exe"));
    EXPECT_TRUE(ml::is_disqualified_exe("errors.exe"));
    // Each of the last four stops short of a word or breaks it up: "uni" is not "unins", "set_up"
    // is not "setup", "reg" is not "register" and "dx" is not "dxsetup". Matching shorter
    // fragments would throw out real games.
    for (const char* name : {"game.exe", "starharbor.exe", "uni.exe", "set_up.exe", "reg.exe", "dx.exe"}) {
        EXPECT_FALSE(ml::is_disqualified_exe(name)) << name;
    }
}

// Titles and file stems are compared through this key, so punctuation, spaces and case can't keep
// "Star Harbor" and "star_harbor" apart. A name made only of punctuation gives an empty key, which
// the scoring must treat as no match.
TEST(SteamRules, NormalizeTitleKeepsLettersAndDigitsLowerCased) {
    // The rows reach past ASCII. "Ⅻ²" shows that number characters other than plain digits are
    // kept. "İ" lower-cases to two code points, i and a combining dot, and the dot must stay in
    // the key. The byte FF is not valid UTF-8 and is dropped. Its literal is split because B is a
    // hex digit and would otherwise be read as part of the escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Star Harbor", "starharbor"},
        {"Half-Life 2: Episode One", "halflife2episodeone"},
        {"  ", ""},
        {"!!! ---", ""},
        {"ÉCOLE Ωmega", "écoleωmega"},
        {"Ночной Экспресс", "ночнойэкспресс"},
        {"ゲーム 中文", "ゲーム中文"},
        {"Ⅻ²", "ⅻ²"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
        {"A\xFF"
         "B",
         "ab"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ml::normalize_title(in), out) << in;
}

// One row of the scoring table: a game title, a file with the folder directly above it, the file
// size in bytes, and the exact score expected. The score is signed because penalties can take it
// below zero.
struct ScoreCase {
    const char* game;
    const char* file;
    const char* folder;
    std::uint64_t size;
    std::int64_t score;
};

// The score is a sum of independent parts: 1200 for equal keys or 480 when one key contains the
// other, minus 300 for "launcher" anywhere in the stem, minus 60 for the stems game, start and
// client, plus 100 for a favoured folder, plus the size bonus. "StarHarborLauncher.exe" for "Star
// Harbor" gets 480 - 300 = 180.
TEST(SteamRules, ScoreExecutable) {
    // The size bonus is 6 for each whole 32 MiB, with the division rounding down: 639 MiB holds 19
    // steps and gives 114, 640 MiB holds 20 and gives 120, and 2^50 bytes still gives 120. The
    // extension is cut before the key is made, but ".exe" is all stem, so its key is "exe" and it
    // equals the title "Exe".
    const std::vector<ScoreCase> cases = {
        // The worked example: 1200 for the name, 6 × 3 for 100 MiB.
        {"Star Harbor", "star_harbor.exe", "Star Harbor", 100 * MiB, 1218},
        {"Star Harbor", "StarHarbor.EXE", "Star Harbor", 0, 1200},
        // Containment either way.
        {"Star Harbor", "StarHarborDX12.exe", "Star Harbor", 0, 480},
        {"Star Harbor Remastered", "starharbor.exe", "x", 0, 480},
        {"Star Harbor", "StarHarborLauncher.exe", "x", 0, 180},
        {"Star Harbor", "harbor.exe", "x", 0, 480},
        {"Star Harbor", "other.exe", "x", 0, 0},
        // An empty stem key matches nothing; an empty name key scores no name match.
        {"Star Harbor", "___.exe", "x", 0, 0},
        {"!!!", "!!!.exe", "x", 0, 0},
        {"", "game.exe", "x", 0, -60},
        // Launcher and the three weak stems.
        {"Other", "Launcher.exe", "x", 0, -300},
        {"Other", "MyLauncher64.exe", "x", 0, -300},
        {"Other", "GAME.exe", "x", 0, -60},
        {"Other", "start.exe", "x", 0, -60},
        {"Other", "Client.exe", "x", 0, -60},
        {"Other", "client2.exe", "x", 0, 0},
        {"Game", "game.exe", "x", 0, 1140},
        // Favoured folders, compared lower-cased.
        {"Other", "a.exe", "bin", 0, 100},
        {"Other", "a.exe", "BINARIES", 0, 100},
        {"Other", "a.exe", "Win64", 0, 100},
        {"Other", "a.exe", "x64", 0, 100},
        {"Other", "a.exe", "Retail", 0, 100},
        {"Other", "a.exe", "game", 0, 100},
        {"Other", "a.exe", "bin64", 0, 0},
        // Size steps of 32 MiB, at most 20.
        {"Other", "a.exe", "x", 32 * MiB - 1, 0},
        {"Other", "a.exe", "x", 32 * MiB, 6},
        {"Other", "a.exe", "x", 639 * MiB, 114},
        {"Other", "a.exe", "x", 640 * MiB, 120},
        {"Other", "a.exe", "x", std::uint64_t{1} << 50, 120},
        // Everything at once.
        {"Game", "Game.exe", "Bin", 700 * MiB, 1200 - 60 + 100 + 120},
        // Only the last extension goes; a leading dot starts no extension.
        {"Star Harbor", "star.harbor.exe", "x", 0, 1200},
        {"Other", ".exe", "x", 0, 0},
        {"Exe", ".exe", "x", 0, 1200},
        // Unicode names.
        {"Écho Valley", "ÉCHO VALLEY.EXE", "x", 0, 1200},
        {"Ночной экспресс", "ночной_экспресс.exe", "x", 0, 1200},
    };
    // Exact scores are compared, not just the ranking, so a change to one weight shows up in the
    // rows that use it, and the message names the row.
    for (const auto& c : cases) {
        EXPECT_EQ(ml::score_executable(c.game, c.file, c.folder, c.size), c.score)
            << c.game << " / " << c.file << " in " << c.folder << ", " << c.size;
    }
}

// The title matches neither file, so only penalties and size count. The launcher gets -300 plus
// the full bonus of 120, which is -180; the small game gets -60 and no bonus. Even a favoured
// folder would lift the launcher only to -80, so size and folder together can't put it ahead.
TEST(SteamRules, GameBeatsLauncherWhateverTheSizes) {
    std::vector<ml::ExeCandidate> candidates = {
        {"/g/Launcher.exe", "Launcher.exe", "g", 4096 * MiB},
        {"/g/Game.exe", "Game.exe", "g", 16384},
    };
    auto best = ml::choose_executable("Unrelated Title", candidates);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->name, "Game.exe");
    // Equal scores keep the first found.
    candidates = {{"/g/a.exe", "a.exe", "g", 16384}, {"/g/b.exe", "b.exe", "g", 16385}};
    // One byte more does not reach another 32 MiB step, so both files score 0. The choice must
    // replace its best only on a strictly higher score; with "higher or equal" the last file found
    // would win.
    EXPECT_EQ(ml::choose_executable("Zzz", candidates)->name, "a.exe");
    // With no candidates the result is empty, which is how a game can be listed without an
    // executable.
    EXPECT_FALSE(ml::choose_executable("Zzz", {}));
}

// An id is an optional single plus followed by ASCII decimal digits, and the value must fit 32
// bits. 4294967295 is the largest accepted; one more gives no value instead of wrapping to 0.
// "007" is decimal 7, not octal, and "-0" is refused for its sign although its value would fit.
TEST(SteamRules, AppIds) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"730", 730},
        {"+730", 730},
        {"0", 0},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"１２", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ml::parse_app_id(in), out) << "'" << in << "'";
}

// The name test and the id are separate questions. "appmanifest_x.acf" is a manifest that yields
// no id, and the scan then depends on the appid inside the file. The doubled prefix and suffix in
// the third row show that they are stripped repeatedly, not just once.
TEST(SteamRules, ManifestNames) {
    struct C {
        const char* name;
        bool manifest;
        std::optional<std::uint32_t> id;
    };
    const std::vector<C> cases = {
        {"appmanifest_730.acf", true, 730},
        {"appmanifest_+730.acf", true, 730},
        {"appmanifest_appmanifest_730.acf.acf", true, 730},
        {"appmanifest_.acf", true, std::nullopt},
        {"appmanifest_x.acf", true, std::nullopt},
        {"appmanifest_4294967296.acf", true, std::nullopt},
        {"AppManifest_730.acf", false, std::nullopt},
        {"appmanifest_730.ACF", false, 730},
        {"appmanifest_730.acf.bak", false, std::nullopt},
        {"appmanifest_730", false, std::nullopt},
        {"libraryfolders.vdf", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ml::is_manifest_name(c.name), c.manifest) << c.name;
        // The id is compared only for names that pass the manifest test; for other names the id
        // column plays no part.
        if (c.manifest) {
            EXPECT_EQ(ml::manifest_file_id(c.name), c.id) << c.name;
        }
    }
}

// ---------------------------------------------------------------- libraryfolders.vdf

TEST(SteamLibraries, NewAndOldFormsInOrder) {
    // This is a raw string, so the two backslashes in "D:\\SteamLibrary" reach the parser as two
    // characters and it turns them into one. The expected values below are ordinary literals,
    // where the compiler does the same.
    const std::string text = R"(
        "LibraryFolders"
        {
            "TimeNextStatsReport" "1570643718"
            "0" { "label" "" "path" "C:/Program Files (x86)/Steam" "PATH" "ignored" }
            "1" "D:\\SteamLibrary"
            "2" { "label" "no path here" }
            "3" { "path" { "nested" "x" } "path" "second path is never used" }
            "4" { "Path" "E:\\Игры\\Steam Library" }
        })";
    // A direct text value is taken as a path whatever its key, which is why the number under
    // "TimeNextStatsReport" comes first. In a block the first "path" key decides, in any letter
    // case. For "3" that first one is itself a block, so the entry gives nothing even though a
    // text "path" follows.
    const auto windows = ml::library_paths_from_vdf(text, PathStyle::Windows);
    ASSERT_TRUE(windows);
    EXPECT_EQ(*windows, (std::vector<std::string>{"1570643718", "C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary",
                                                  "E:\\Игры\\Steam Library"}));
    const auto posix = ml::library_paths_from_vdf(text, PathStyle::Posix);
    ASSERT_TRUE(posix);
    // Only the Windows style turns forward slashes into backslashes. In the POSIX style the path
    // stays as written, since there a backslash is an ordinary character of a name.
    EXPECT_EQ((*posix)[1], "C:/Program Files (x86)/Steam");

    // Text that can't be parsed gives no result at all, while text that parses but holds no
    // library list gives an empty list. The scan of a whole installation depends on having a
    // fallback for the first case.
    EXPECT_FALSE(ml::library_paths_from_vdf("\"libraryfolders\" {", PathStyle::Posix));
    EXPECT_EQ(ml::library_paths_from_vdf("\"libraryfolders\" \"text\"", PathStyle::Posix)->size(), 0u);
    EXPECT_EQ(ml::library_paths_from_vdf("\"other\" { \"0\" \"/x\" }", PathStyle::Posix)->size(), 0u);
    EXPECT_EQ(ml::library_paths_from_vdf("", PathStyle::Posix)->size(), 0u);
}

// MODELOOM_SOURCE_DIR comes from the build, so the fixtures are found whatever the working
// directory is. In the old form both leading numbers come back as paths: the parser doesn't judge
// whether a text looks like a folder, and it is the later look at the disk that drops them.
TEST(SteamLibraries, CheckedInFixtures) {
    const fs::path dir = fs::path(MODELOOM_SOURCE_DIR) / "tests" / "fixtures" / "vdf";
    const auto read = [&](const char* name) { return ml::testing::read_text(dir / name); };
    EXPECT_EQ(
        *ml::library_paths_from_vdf(read("libraryfolders_new.vdf"), PathStyle::Windows),
        (std::vector<std::string>{"C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary", "E:\\Игры\\Steam Library"}));
    EXPECT_EQ(*ml::library_paths_from_vdf(read("libraryfolders_old.vdf"), PathStyle::Windows),
              (std::vector<std::string>{"1570643718", "-4315712238145917230", "D:\\SteamLibrary", "F:\\Games\\Steam"}));
    EXPECT_EQ(*ml::library_paths_from_vdf(read("libraryfolders_linux.vdf"), PathStyle::Posix),
              (std::vector<std::string>{"/home/player/.local/share/Steam", "/mnt/fast ssd/SteamLibrary"}));
}

TEST(SteamLibraries, DuplicateKeysFoldCaseAndSeparators) {
    // SteamPath in lower case with forward slashes, and the same root in
    // libraryfolders.vdf with backslashes and capitals.
    EXPECT_EQ(ml::library_key("c:/program files (x86)/steam"), ml::library_key("C:\\Program Files (x86)\\Steam"));
    EXPECT_EQ(ml::library_key("D:\\ИГРЫ\\Ξ"), ml::library_key("d:\\игры\\ξ"));
    // A trailing separator is significant: the key doesn't strip it, so "/mnt/a" and "/mnt/a/"
    // would count as two libraries.
    EXPECT_NE(ml::library_key("/mnt/a"), ml::library_key("/mnt/a/"));
    EXPECT_NE(ml::library_key("/mnt/a"), ml::library_key("/mnt/b"));
}

// The comparison is by the bytes of the lower-cased name, not by the rules of a language. "ébène"
// and "écho" share the bytes of é and are decided by b before c, so 8 comes before 2. The three
// spellings of beta are equal and must stay in the order 1, 4, 7, which an unstable sort would not
// promise.
TEST(SteamLibraries, SortByLowerCasedNameStable) {
    std::vector<SteamGame> games;
    for (const auto& [id, name] : std::vector<std::pair<std::uint32_t, std::string>>{{1, "beta"},
                                                                                     {2, "Écho"},
                                                                                     {3, "Alpha"},
                                                                                     {4, "BETA"},
                                                                                     {5, "zeta"},
                                                                                     {6, "alpha"},
                                                                                     {7, "Beta"},
                                                                                     {8, "ébène"}}) {
        SteamGame g;
        g.appId = id;
        g.name = name;
        games.push_back(g);
    }
    ml::sort_games(games);
    std::vector<std::uint32_t> order;
    for (const auto& g : games) order.push_back(g.appId);
    // "é" (C3 A9) sorts after every ASCII letter; equal lower-cased names keep their order.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 6, 1, 4, 7, 5, 8, 2}));
}

// ---------------------------------------------------------------- the Steam root

std::vector<std::uint8_t> utf16le(const std::u16string& s, bool terminate = true) {
    std::vector<std::uint8_t> out;
    for (const char16_t u : s) {
        // The low byte goes first, as in registry data on Windows. Each 16-bit unit is split on
        // its own, so a surrogate pair comes out right without special handling.
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    // The terminator is one zero unit, which is two bytes. A test turns it off to store a string
    // whose data ends without one.
    if (terminate) out.insert(out.end(), {0, 0});
    return out;
}

// A registry holding a few keys, answering like RegOpenKeyExW / RegQueryValueExW.
class FakeRegistry : public pf::Registry {
public:
    // One key as seen through one registry view. A key that should be visible in both the 32-bit
    // and the native view would need two entries.
    struct Key {
        pf::Hive hive;
        std::string path;
        bool wow64_32;
        std::map<std::string, pf::RegValue> values;
    };
    // A record of one attempt to open a key. The tests use it to check the order, the access asked
    // for and the view, none of which shows in the resulting paths.
    struct Open {
        pf::Hive hive;
        std::string path;
        std::uint32_t access;
        bool wow64_32;
    };

    std::vector<Key> keys;
    std::vector<Open> opened;
    std::size_t queries = 0;

    // The attempt is logged before the search, so failed opens are recorded too. Hive, path and
    // view must all be equal, and the path is compared with its letter case, so a caller that asks
    // for the right path in the wrong view is told the key doesn't exist.
    std::unique_ptr<pf::RegKey> open_key(pf::Hive hive, const std::string& path, std::uint32_t access, bool wow64_32,
                                         std::uint32_t& status) override {
        opened.push_back({hive, path, access, wow64_32});
        for (const Key& k : keys) {
            if (k.hive == hive && k.path == path && k.wow64_32 == wow64_32) {
                status = 0;
                // The opened key gets its own copy of the values but refers back to the registry
                // for the query counter, so it must not outlive the registry it came from.
                return std::make_unique<FakeKey>(*this, k.values);
            }
        }
        status = pf::kErrorFileNotFound;
        return nullptr;
    }

private:
    class FakeKey : public pf::RegKey {
    public:
        FakeKey(FakeRegistry& owner, std::map<std::string, pf::RegValue> values)
            : owner_(owner), values_(std::move(values)) {}
        // The buffer is never resized here; that is the caller's part. If the value doesn't fit,
        // the answer carries the needed size and leaves the buffer untouched, so the caller can
        // grow it and ask again. On success only the first `size` bytes belong to the value, and a
        // larger buffer keeps its old bytes after them.
        pf::RegQueryAnswer query_value(const std::string& name, std::vector<std::uint8_t>& buffer) override {
            ++owner_.queries;
            const auto it = values_.find(name);
            if (it == values_.end()) return {pf::kErrorFileNotFound, 0, 0};
            const auto size = static_cast<std::uint32_t>(it->second.data.size());
            if (buffer.size() < it->second.data.size()) return {pf::kErrorMoreData, it->second.type, size};
            std::copy(it->second.data.begin(), it->second.data.end(), buffer.begin());
            return {0, it->second.type, size};
        }
        // The calls that would change something, here and below, answer with access denied.
        // Looking for Steam needs only reading, so code that tried to write would see a failure
        // and the fake's keys would stay as the test set them.
        std::uint32_t set_value(const std::string&, std::uint32_t, const std::vector<std::uint8_t>&) override {
            return pf::kErrorAccessDenied;
        }
        std::uint32_t delete_value(const std::string&) override { return pf::kErrorAccessDenied; }
        std::unique_ptr<pf::RegKey> create_subkey(const std::string&, std::uint32_t& status) override {
            status = pf::kErrorAccessDenied;
            return nullptr;
        }
        std::unique_ptr<pf::RegKey> open_subkey(const std::string&, std::uint32_t, std::uint32_t& status) override {
            status = pf::kErrorFileNotFound;
            return nullptr;
        }
        std::uint32_t delete_subkey_tree(const std::string&) override { return pf::kErrorAccessDenied; }
        std::vector<std::string> value_names() override { return {}; }

    private:
        FakeRegistry& owner_;
        std::map<std::string, pf::RegValue> values_;
    };
};

// The three places are tried in this order: the user's key, the machine key in the 32-bit view,
// the machine key in the native view. The fake compares paths exactly, so these spellings must
// agree with the ones the search uses.
constexpr const char* kUserKey = "Software\\Valve\\Steam";
constexpr const char* kWowKey = "SOFTWARE\\WOW6432Node\\Valve\\Steam";
constexpr const char* kMachineKey = "SOFTWARE\\Valve\\Steam";

// The registry's answers come first, then two fixed default folders, then the platform's own list,
// and separators are replaced in all of them. %ProgramFiles% stays unexpanded. The third value
// holds two strings of 8 units, each followed by a zero, hence the explicit length of 18; without
// it the literal would end at its first zero. The strings are joined by a line feed.
TEST(SteamRoot, WindowsCandidatesInOrderWithSeparatorsReplaced) {
    FakeRegistry registry;
    registry.keys = {
        {pf::Hive::CurrentUser,
         kUserKey,
         false,
         {{"SteamPath", {pf::kRegSz, utf16le(u"c:/program files (x86)/steam")}}}},
        {pf::Hive::LocalMachine,
         kWowKey,
         true,
         {{"InstallPath", {pf::kRegExpandSz, utf16le(u"%ProgramFiles%/Steam")}}}},
        {pf::Hive::LocalMachine,
         kMachineKey,
         false,
         {{"InstallPath", {7, utf16le(std::u16string(u"D:\\Steam\0E:\\Other\0", 18))}}}},
    };
    pf::Platform platform;
    platform.registry = &registry;
    platform.steamRootCandidates = [] { return std::vector<std::string>{"/native/root"}; };
    EXPECT_EQ(
        ml::steam_root_candidates(platform, PathStyle::Windows),
        (std::vector<std::string>{"c:\\program files (x86)\\steam", "%ProgramFiles%\\Steam", "D:\\Steam\nE:\\Other",
                                  "C:\\Program Files (x86)\\Steam", "C:\\Program Files\\Steam", "\\native\\root"}));
    // Exactly three opens: each place is tried once even though the first already gave a path,
    // because the caller wants the whole list and picks later by looking at the disk.
    ASSERT_EQ(registry.opened.size(), 3u);
    EXPECT_EQ(registry.opened[0].hive, pf::Hive::CurrentUser);
    EXPECT_FALSE(registry.opened[0].wow64_32);
    EXPECT_EQ(registry.opened[1].path, kWowKey);
    EXPECT_TRUE(registry.opened[1].wow64_32);
    EXPECT_EQ(registry.opened[2].path, kMachineKey);
    EXPECT_FALSE(registry.opened[2].wow64_32);
    // Asking for more than read access could fail for an ordinary user on the machine keys, so the
    // access value is checked as well as the paths.
    for (const auto& o : registry.opened) EXPECT_EQ(o.access, pf::kKeyRead);

    // POSIX style: the registry is not consulted and paths keep their slashes.
    registry.opened.clear();
    EXPECT_EQ(ml::steam_root_candidates(platform, PathStyle::Posix), (std::vector<std::string>{"/native/root"}));
    EXPECT_TRUE(registry.opened.empty());
}

TEST(SteamRoot, RegistryValuesThatCountAsAbsent) {
    FakeRegistry registry;
    // The path has 3 + 40 × 22 = 883 units. That is 1766 bytes, and 1767 with the odd byte added
    // below. The first query therefore reports that more room is needed, and the reader has to
    // repeat it with a larger buffer.
    std::u16string longPath = u"C:\\";
    for (int i = 0; i < 40; ++i) longPath += u"very long folder name\\";
    registry.keys = {
        // A DWORD: another type.
        {pf::Hive::CurrentUser, kUserKey, false, {{"SteamPath", {pf::kRegDword, {1, 0, 0, 0}}}}},
        // The wrong view: the 32-bit key exists only in the native view here.
        {pf::Hive::LocalMachine, kWowKey, false, {{"InstallPath", {pf::kRegSz, utf16le(u"X:\\wrong view")}}}},
        // Longer than the first buffer; no terminating zero; an odd trailing byte.
        {pf::Hive::LocalMachine,
         kMachineKey,
         false,
         {{"InstallPath",
           {pf::kRegSz,
            [&] {
                auto v = utf16le(longPath, false);
                // Half a unit at the end can't be decoded and must be dropped, not read as a
                // character or allowed to spoil the whole value.
                v.push_back('!');
                return v;
            }()}}}},
    };
    // Only the third key counts, and the path must arrive whole. This function returns the
    // registry's part alone: the fixed default folders are added by steam_root_candidates, so they
    // don't appear here.
    EXPECT_EQ(ml::registry_steam_root_candidates(registry), (std::vector<std::string>{std::string("C:\\") + [] {
                  std::string s;
                  for (int i = 0; i < 40; ++i) s += "very long folder name\\";
                  return s;
              }()}));

    // Missing keys and values, and an embedded zero ending the string.
    FakeRegistry sparse;
    sparse.keys = {
        {pf::Hive::CurrentUser, kUserKey, false, {{"Other", {pf::kRegSz, utf16le(u"C:\\Nope")}}}},
        {pf::Hive::LocalMachine,
         kMachineKey,
         false,
         {{"InstallPath", {pf::kRegSz, utf16le(std::u16string(u"C:\\A\0B", 6))}}}},
    };
    // A value of the plain string type ends at its first zero, so "B" is lost. The multi-string
    // value in the previous test is treated differently: there a zero separates entries.
    EXPECT_EQ(ml::registry_steam_root_candidates(sparse), (std::vector<std::string>{"C:\\A"}));
    FakeRegistry empty;
    EXPECT_TRUE(ml::registry_steam_root_candidates(empty).empty());
}

// A candidate counts if it has a folder named steamapps or a file named steam.exe. The kind
// matters as well as the name, which is why d and e are refused.
TEST(SteamRoot, FirstCandidateWithSteamappsOrSteamExe) {
    TempDir t;
    const std::string a = (t.path() / "a").string();  // nothing
    const std::string b = (t.path() / "b").string();  // steam.exe only
    const std::string c = (t.path() / "c").string();  // steamapps
    const std::string d = (t.path() / "d").string();  // steamapps is a file
    const std::string e = (t.path() / "e").string();  // steam.exe is a folder
    fs::create_directories(a);
    ml::testing::write_text(fs::path(b) / "steam.exe", "MZ");
    fs::create_directories(fs::path(c) / "steamapps");
    ml::testing::write_text(fs::path(d) / "steamapps", "");
    fs::create_directories(fs::path(e) / "steam.exe");
    // The order of the list decides, not how good the evidence is: b, with only steam.exe, wins
    // over c when it comes first, and the next line shows the reverse. The empty candidate is
    // skipped and must not be taken for the current directory.
    EXPECT_EQ(ml::first_steam_root(disk(), {"", a, d, e, b, c}, PathStyle::Posix), b);
    EXPECT_EQ(ml::first_steam_root(disk(), {a, c, b}, PathStyle::Posix), c);
    EXPECT_EQ(ml::first_steam_root(disk(), {a, d, e}, PathStyle::Posix), std::nullopt);
    EXPECT_EQ(ml::first_steam_root(disk(), {}, PathStyle::Posix), std::nullopt);

    pf::Platform platform;
    platform.files = &disk();
    // No candidate function is set on this platform yet. That has to give no root instead of an
    // attempt to call an empty function.
    EXPECT_EQ(ml::find_steam_root(platform), std::nullopt);
    platform.steamRootCandidates = [&] { return std::vector<std::string>{a, c}; };
    EXPECT_EQ(ml::find_steam_root(platform), c);
    ml::ScanBudget budget;
    // The folder c is a valid root with no manifests in it, so the result is an empty list of
    // games, not an error.
    EXPECT_TRUE(ml::list_steam_games(platform, budget).games.empty());
}

// A data folder is used only if it is an absolute path; then it comes before the places under home
// without replacing them, so "/data/Steam" moves the usual first entry to index 1. A trailing
// slash on home must not be doubled, and "/" itself must give "/.local/share/Steam". An empty or
// relative home gives no candidates when no data folder is given.
TEST(SteamRoot, LinuxCandidates) {
    EXPECT_EQ(ml::linux_steam_root_candidates("/home/p", ""),
              (std::vector<std::string>{"/home/p/.local/share/Steam", "/home/p/.steam/steam", "/home/p/.steam/root",
                                        "/home/p/.var/app/com.valvesoftware.Steam/.local/share/Steam",
                                        "/home/p/.var/app/com.valvesoftware.Steam/data/Steam",
                                        "/home/p/snap/steam/common/.local/share/Steam"}));
    EXPECT_EQ(ml::linux_steam_root_candidates("/home/p/", "/data")[0], "/data/Steam");
    EXPECT_EQ(ml::linux_steam_root_candidates("/home/p/", "/data")[1], "/home/p/.local/share/Steam");
    EXPECT_EQ(ml::linux_steam_root_candidates("/home/p", "relative")[0], "/home/p/.local/share/Steam");
    EXPECT_EQ(ml::linux_steam_root_candidates("/", "")[0], "/.local/share/Steam");
    EXPECT_TRUE(ml::linux_steam_root_candidates("", "").empty());
    EXPECT_TRUE(ml::linux_steam_root_candidates("relative/home", "").empty());
}

// ---------------------------------------------------------------- files on disk

// A file of `size` bytes without using the disk for them (sparse).
void make_file(const fs::path& p, std::uint64_t size) {
    // The parent folders are made first because opening an output stream doesn't create them. The
    // stream has its own block so that the file is closed before it is resized by path.
    fs::create_directories(p.parent_path());
    { std::ofstream out(p, std::ios::binary | std::ios::trunc); }
    fs::resize_file(p, size);
}

// The order in which a directory is read is not fixed, so the names are sorted before they are
// compared. Each name ends with a semicolon, so no candidates give an empty string and two names
// can't run together.
std::string exe_names(const std::vector<ml::ExeCandidate>& found, const fs::path& base) {
    std::vector<std::string> names;
    for (const auto& c : found) names.push_back(fs::path(c.path).lexically_relative(base).generic_string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + ";";
    return out;
}

// To be a candidate an entry must be a regular file with the extension .exe in any letter case, at
// least 16384 bytes long, and free of the disqualifying words. The first two files sit on either
// side of the size limit, and "folder.exe" has the right name but is a directory.
TEST(SteamWalk, CandidatesSkipsAndSizes) {
    TempDir t;
    const fs::path g = t.path() / "Game Folder";
    make_file(g / "main.exe", 16384);
    make_file(g / "tiny.exe", 16383);
    make_file(g / "UPPER.EXE", 20000);
    make_file(g / "notes.txt", 1 * MiB);
    make_file(g / "game.exe.bak", 1 * MiB);
    make_file(g / "exe", 1 * MiB);
    make_file(g / "UnityCrashHandler64.exe", 1 * MiB);
    make_file(g / "unins000.exe", 1 * MiB);
    make_file(g / "Setup.exe", 1 * MiB);
    make_file(g / "bin" / "win64" / "core.exe", 1 * MiB);
    make_file(g / "redistx" / "kept.exe", 1 * MiB);
    fs::create_directories(g / "folder.exe");
    for (const char* skipped : {"docs", "Tools", "REDIST", "dotnet", "support", "DirectX", "vcredist", "BattlEye",
                                "installer", "anticheat", "installers", "Steamworks", "crashreport", "CommonRedist",
                                "_CommonRedist", "documentation", "EasyAntiCheat", "CrashReporter"}) {
        // These files pass the size and name rules, and the first has the name of its game folder,
        // so only the skipped folder keeps them out. The second sits one folder further down,
        // which shows that the whole subtree is cut off, not just the files directly inside.
        make_file(g / skipped / "Game Folder.exe", 1 * MiB);
        make_file(g / "bin" / skipped / "deeper" / "x.exe", 1 * MiB);
    }
    const auto found = ml::collect_executables(disk(), g.string(), PathStyle::Posix);
    EXPECT_EQ(exe_names(found, g), "UPPER.EXE;bin/win64/core.exe;main.exe;redistx/kept.exe;");
    for (const auto& c : found) {
        // The path is the given folder, a slash and the relative part, with nothing resolved or
        // rewritten. For a file directly in the game folder the parent is the game folder's own
        // name, so that name takes part in the favoured folder rule.
        EXPECT_EQ(c.path, g.string() + "/" + fs::path(c.path).lexically_relative(g).string());
        EXPECT_EQ(c.name, fs::path(c.path).filename().string());
        if (c.name == "core.exe") {
            EXPECT_EQ(c.parentFolder, "win64");
            EXPECT_EQ(c.size, 1 * MiB);
        }
        if (c.name == "main.exe") {
            EXPECT_EQ(c.parentFolder, "Game Folder");
        }
    }
    // A folder that doesn't exist, or a path that is a file, gives no candidates instead of an
    // error, so one broken installation can't end the scan of the others.
    EXPECT_TRUE(ml::collect_executables(disk(), (t.path() / "missing").string(), PathStyle::Posix).empty());
    EXPECT_TRUE(ml::collect_executables(disk(), (g / "main.exe").string(), PathStyle::Posix).empty());
}

TEST(SteamWalk, DepthLimitIsSevenBelowTheGameFolder) {
    TempDir t;
    const fs::path g = t.path() / "g";
    fs::path dir = g;
    make_file(dir / "d0.exe", 16384);
    // The game folder is depth 0, and each level holds one file named after its depth, so the
    // names found tell directly how far the walk went. Levels 8 to 10 are there to be missed.
    for (int depth = 1; depth <= 10; ++depth) {
        dir /= "d" + std::to_string(depth);
        make_file(dir / ("d" + std::to_string(depth) + ".exe"), 16384);
    }
    const auto found = ml::collect_executables(disk(), g.string(), PathStyle::Posix);
    std::vector<std::string> names;
    for (const auto& c : found) names.push_back(c.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d0.exe", "d1.exe", "d2.exe", "d3.exe", "d4.exe", "d5.exe", "d6.exe",
                                               "d7.exe"}));
}

TEST(SteamWalk, SymbolicLinksAreIgnoredAndLoopsAreNotFollowed) {
    TempDir t;
    const fs::path g = t.path() / "Link Farm";
    const fs::path outside = t.path() / "outside";
    // If the link to this file were followed, it would score 1200 for its name and 120 for its
    // size and beat real.exe, so a mistake here would change which program is chosen.
    make_file(outside / "Link Farm.exe", 700 * MiB);
    make_file(g / "real.exe", 20000);
    fs::create_symlink(outside / "Link Farm.exe", g / "Link Farm.exe");
    fs::create_directory_symlink(outside, g / "bin");
    fs::create_directory_symlink(g, g / "loop");
    // The relative target is resolved from the folder that holds the link, so "up" leads to the
    // parent of the game folder, from which `outside` can be reached. Following it would take the
    // walk out of the game.
    fs::create_directory_symlink("..", g / "up");
    // A link whose target is missing must be passed over as well, without an error that would stop
    // the walk before it reaches real.exe.
    fs::create_symlink(g / "missing.exe", g / "dangling.exe");
    const auto found = ml::collect_executables(disk(), g.string(), PathStyle::Posix);
    EXPECT_EQ(exe_names(found, g), "real.exe;");
}

TEST(SteamWalk, EntryBudgetOf7000StopsTheWholeWalk) {
    TempDir t;
    // The game folder holds one folder; that folder holds N files: 1 + N entries.
    const auto walk_with = [&](const std::string& name, std::size_t files) {
        const fs::path g = t.path() / name;
        // The files are alike in size and all qualify, so the number found doesn't depend on the
        // order in which the directory is read; it tells only how many entries were examined.
        for (std::size_t i = 0; i < files; ++i) make_file(g / "many" / ("w" + std::to_string(i) + ".exe"), 16384);
        return ml::collect_executables(disk(), g.string(), PathStyle::Posix).size();
    };
    EXPECT_EQ(walk_with("exact", 6999), 6999u);  // 7000 entries: all examined
    EXPECT_EQ(walk_with("over", 7000), 6999u);   // 7001 entries: the last one is never examined

    // Once the budget is spent no further folder is read, at any depth.
    const fs::path g = t.path() / "deep";
    // These are text files and never candidates, yet they use up the budget: it counts entries
    // examined, not programs found. Otherwise a folder of many data files could make the walk very
    // long.
    for (std::size_t i = 0; i < 7000; ++i) make_file(g / "a" / ("f" + std::to_string(i) + ".txt"), 0);
    make_file(g / "b" / "late.exe", 16384);
    const auto found = ml::collect_executables(disk(), g.string(), PathStyle::Posix);
    // Either "b" came first (one candidate) or "a" spent the budget first (none).
    EXPECT_LE(found.size(), 1u);
}

// ---------------------------------------------------------------- a synthetic installation

std::string manifest(const std::string& body) { return "\"AppState\"\n{\n" + body + "}\n"; }
// The text goes in as given, with no escaping, so a value that holds a quote or a backslash would
// be read differently by the parser. The temporary paths used here are assumed to have neither.
std::string kv(const std::string& k, const std::string& v) { return "\t\"" + k + "\"\t\t\"" + v + "\"\n"; }

// A Steam installation under a home folder: the root, two more libraries, two
// shadow copies of libraries in other letter case, and games with every kind of
// manifest and folder the scan has to cope with.
struct SyntheticSteam {
    // `wide` adds a game with 7000 files, one entry more than a walk may examine. Tests that don't
    // check this limit pass false and avoid creating them.
    explicit SyntheticSteam(const fs::path& base, bool wide = true) {
        home = base / "home";
        root = home / ".local" / "share" / "Steam";
        libOne = base / "lib one";
        libTwo = base / "lib two";
        // The shadow folders differ from the real ones in letter case only, so the disk must treat
        // such names as different folders; otherwise their manifests would land in the libraries
        // they imitate.
        const fs::path shadowRoot = home / ".local" / "share" / "STEAM";
        const fs::path shadowOne = base / "LIB ONE";

        // The list repeats the root as "0" and mixes both forms of an entry with ones that give no
        // library: a number, a block without a path, a folder that doesn't exist and a path that
        // is itself a block. The scan must get past each of them and still reach the later
        // entries.
        write(root / "steamapps" / "libraryfolders.vdf",
              "\"libraryfolders\"\n{\n"
              "\t\"TimeNextStatsReport\"\t\t\"1570643718\"\n"
              "\t\"0\"\n\t{\n" +
                  kv("path", root.string()) + kv("label", "") +
                  "\t}\n"
                  "\t\"1\"\n\t{\n" +
                  kv("path", libOne.string()) +
                  "\t}\n"
                  "\t\"2\"\n\t{\n" +
                  kv("path", shadowOne.string()) +
                  "\t}\n"
                  "\t\"3\"\n\t{\n" +
                  kv("label", "no path") +
                  "\t}\n"
                  "\t\"4\"\n\t{\n" +
                  kv("path", (base / "missing").string()) +
                  "\t}\n"
                  "\t\"5\"\t\t\"" +
                  libTwo.string() +
                  "\"\n"
                  "\t\"6\"\n\t{\n\t\t\"path\"\n\t\t{\n" +
                  kv("nested", "x") +
                  "\t\t}\n\t}\n"
                  "\t\"7\"\n\t{\n" +
                  kv("path", shadowRoot.string()) +
                  "\t}\n"
                  "}\n");

        // The root.
        const fs::path rootApps = root / "steamapps";
        write(rootApps / "appmanifest_100.acf",
              manifest(kv("appid", "100") + kv("name", "Star Harbor") + kv("installdir", "Star Harbor")));
        make_file(rootApps / "common" / "Star Harbor" / "star_harbor.exe", 100 * MiB);
        // Twice as large as the game's program, but "crash" in its name takes it out before sizes
        // are compared.
        make_file(rootApps / "common" / "Star Harbor" / "CrashHandler64.exe", 200 * MiB);

        // This manifest has no appid, so the id 200 has to come from its file name.
        write(rootApps / "appmanifest_200.acf",
              manifest(kv("name", "Orbital Drift") + kv("installdir", "OrbitalDrift")));
        make_file(rootApps / "common" / "OrbitalDrift" / "Game.exe", 20000);
        make_file(rootApps / "common" / "OrbitalDrift" / "Launcher.exe", 700 * MiB);

        // No name: skipped without claiming its id.
        write(rootApps / "appmanifest_300.acf", manifest(kv("appid", "300") + kv("installdir", "NoName")));
        // The install folder and its program are in order, so the missing name is the only reason
        // for leaving this entry out. Library one has a complete manifest for the same id, which
        // must then be listed.
        make_file(rootApps / "common" / "NoName" / "noname.exe", 1 * MiB);
        // Install folder missing: not listed, but the id is claimed.
        write(rootApps / "appmanifest_400.acf",
              manifest(kv("appid", "400") + kv("name", "Lost Folder") + kv("installdir", "NotThere")));
        // Invalid appid: the file's id.
        write(rootApps / "appmanifest_500.acf",
              manifest(kv("appid", "abc") + kv("name", "Bad Appid") + kv("installdir", "BadAppid")));
        // Both files match the title and score 1200. The one in bin gets 100 more for its folder
        // and must win with 1300, although the other is closer to the top.
        make_file(rootApps / "common" / "BadAppid" / "bin" / "BadAppid.exe", 30000);
        make_file(rootApps / "common" / "BadAppid" / "BadAppid.exe", 30000);
        // No id at all.
        write(rootApps / "appmanifest_x.acf", manifest(kv("name", "No Id") + kv("installdir", "NoId")));
        make_file(rootApps / "common" / "NoId" / "noid.exe", 1 * MiB);
        // Not UTF-8, not parsable, not a manifest name, a folder.
        write(rootApps / "appmanifest_600.acf",
              manifest(kv("appid", "600") + kv("name", "Bad \xFF Bytes") + kv("installdir", "BadBytes")));
        make_file(rootApps / "common" / "BadBytes" / "badbytes.exe", 1 * MiB);
        // Written without the helper, which would add the closing brace that has to be missing
        // here.
        write(rootApps / "appmanifest_601.acf", "\"AppState\"\n{\n" + kv("appid", "601") + kv("name", "Unclosed"));
        // This manifest and the backup after it point to a folder that exists, so a mistake in the
        // file name test would add a game to the list instead of passing unnoticed.
        write(rootApps / "AppManifest_603.acf",
              manifest(kv("appid", "603") + kv("name", "Wrong Case") + kv("installdir", "Star Harbor")));
        write(rootApps / "appmanifest_604.acf.bak",
              manifest(kv("appid", "604") + kv("name", "Backup") + kv("installdir", "Star Harbor")));
        fs::create_directories(rootApps / "appmanifest_605.acf");
        write(rootApps / "appmanifest_606.acf", "\"Other\" { \"name\" \"x\" }");
        // A byte-order mark, other key cases, white space to trim; only small or
        // disqualified executables, and the game's own name inside redist/.
        write(rootApps / "appmanifest_602.acf", "\xEF\xBB\xBF\"appstate\"\n{\n" + kv("APPID", "602") +
                                                    kv("Name", " \t Tiny Tools \xE3\x80\x80") +
                                                    kv("InstallDir", "  TinyTools ") + "}\n");
        // Nothing here is left as a candidate: the first file is too small, the next two have
        // disqualifying names, and the rest are in skipped folders. The game must still be listed,
        // with no executable.
        const fs::path tiny = rootApps / "common" / "TinyTools";
        make_file(tiny / "TinyTools.exe", 1000);
        make_file(tiny / "unins000.exe", 1 * MiB);
        make_file(tiny / "Setup.exe", 1 * MiB);
        make_file(tiny / "redist" / "TinyTools.exe", 1 * MiB);
        make_file(tiny / "_CommonRedist" / "DirectX" / "DXSETUP.exe", 1 * MiB);
        // Symbolic links.
        write(rootApps / "appmanifest_700.acf",
              manifest(kv("appid", "700") + kv("name", "Link Farm") + kv("installdir", "LinkFarm")));
        const fs::path farm = rootApps / "common" / "LinkFarm";
        make_file(farm / "real.exe", 20000);
        make_file(base / "elsewhere" / "LinkFarm.exe", 700 * MiB);
        fs::create_symlink(base / "elsewhere" / "LinkFarm.exe", farm / "LinkFarm.exe");
        fs::create_directory_symlink(base / "elsewhere", farm / "bin");
        fs::create_directory_symlink(farm, farm / "loop");
        // A deep tree: the game's own name below depth 7 is never found.
        write(rootApps / "appmanifest_800.acf",
              manifest(kv("appid", "800") + kv("name", "Deep Dive") + kv("installdir", "DeepDive")));
        fs::path deep = rootApps / "common" / "DeepDive";
        for (int d = 1; d <= 8; ++d) deep /= "d" + std::to_string(d);
        make_file(deep / "DeepDive.exe", 100 * MiB);
        // The parent of `deep` is d7, the last level the walk reads. This file shares no whole key
        // with the title and scores 0, yet it is chosen because the better match lies one level
        // too far down.
        make_file(deep.parent_path() / "dive7.exe", 20000);
        // Unicode names.
        write(rootApps / "appmanifest_910.acf",
              manifest(kv("appid", "910") + kv("name", "Écho Valley") + kv("installdir", "Écho Valley")));
        make_file(rootApps / "common" / "Écho Valley" / "ÉCHO VALLEY.EXE", 40 * MiB);
        // The key "echo" is not part of "échovalley", since accents are kept. This file gets 100
        // for its folder and 6 for its size, 106 in all, against 1206 for the one above.
        make_file(rootApps / "common" / "Écho Valley" / "Retail" / "echo.exe", 40 * MiB);

        // Library one.
        const fs::path oneApps = libOne / "steamapps";
        // Id 100 is already taken by the root, which is read first, so this copy must not appear
        // even though its name is different.
        write(oneApps / "appmanifest_100.acf",
              manifest(kv("appid", "100") + kv("name", "Star Harbor Copy") + kv("installdir", "Star Harbor")));
        make_file(oneApps / "common" / "Star Harbor" / "star_harbor.exe", 100 * MiB);
        write(oneApps / "appmanifest_300.acf",
              manifest(kv("appid", "+300") + kv("name", "Named Later") + kv("installdir", "NamedLater")));
        make_file(oneApps / "common" / "NamedLater" / "namedlater.exe", 1 * MiB);
        // This installation is complete, but the root's manifest for 400 has claimed the id even
        // though its folder was missing. The game is therefore absent from the expected list.
        write(oneApps / "appmanifest_400.acf",
              manifest(kv("appid", "400") + kv("name", "Lost Folder Found") + kv("installdir", "Found")));
        make_file(oneApps / "common" / "Found" / "found.exe", 1 * MiB);
        // Together with "TWIN" in library two this makes two names that are equal in lower case.
        // Their order in the result is then the order of the libraries, which the stable sort has
        // to preserve.
        write(oneApps / "appmanifest_920.acf",
              manifest(kv("appid", "920") + kv("name", "Twin") + kv("installdir", "Twin")));
        make_file(oneApps / "common" / "Twin" / "twin.exe", 1 * MiB);
        write(oneApps / "appmanifest_911.acf",
              manifest(kv("appid", "911") + kv("name", "zeta") + kv("installdir", "Zeta")));
        // An empty install folder is enough for a game to be listed; it is the folder that must
        // exist, not a program in it.
        fs::create_directories(oneApps / "common" / "Zeta");
        if (wide) {
            write(oneApps / "appmanifest_900.acf",
                  manifest(kv("appid", "900") + kv("name", "Wide Load") + kv("installdir", "WideLoad")));
            // With the folder "many" this makes 7001 entries, so one file is left unexamined. None
            // of the names matches the title and the sizes are equal, so they all tie.
            for (int i = 0; i < 7000; ++i) {
                make_file(oneApps / "common" / "WideLoad" / "many" / ("w" + std::to_string(i) + ".exe"), 16384);
            }
        }

        // Library two (listed in the older form).
        const fs::path twoApps = libTwo / "steamapps";
        write(twoApps / "appmanifest_921.acf",
              manifest(kv("appid", "921") + kv("name", "TWIN") + kv("installdir", "Twin2")));
        make_file(twoApps / "common" / "Twin2" / "readme.txt", 10);
        write(twoApps / "appmanifest_200.acf",
              manifest(kv("appid", "200") + kv("name", "Orbital Drift") + kv("installdir", "OrbitalDrift")));
        // This program would match the title and score 1200, far above the root's -60. The earlier
        // library still keeps the id: libraries are not compared by how good their executable is.
        make_file(twoApps / "common" / "OrbitalDrift" / "orbitaldrift.exe", 1 * MiB);

        // Shadow copies, folded into the libraries they differ from in letter case only.
        write(shadowOne / "steamapps" / "appmanifest_990.acf",
              manifest(kv("appid", "990") + kv("name", "Shadow Copy") + kv("installdir", "Shadow")));
        // The shadow games are complete, so they would be listed if the libraries were compared
        // with their letter case. Their absence from the expected list is what checks the folding.
        make_file(shadowOne / "steamapps" / "common" / "Shadow" / "shadow.exe", 1 * MiB);
        write(shadowRoot / "steamapps" / "appmanifest_991.acf",
              manifest(kv("appid", "991") + kv("name", "Ghost") + kv("installdir", "Ghost")));
        make_file(shadowRoot / "steamapps" / "common" / "Ghost" / "ghost.exe", 1 * MiB);
    }

    static void write(const fs::path& p, const std::string& text) { ml::testing::write_text(p, text); }

    // `exe` is relative to the install folder and may hold subfolders; the executable's name is
    // its last part. Without it both fields stay unset and become null in the JSON.
    [[nodiscard]] SteamGame game(std::uint32_t id, const std::string& name, const fs::path& library,
                                 const std::string& dir, std::optional<std::string> exe) const {
        SteamGame g;
        g.appId = id;
        g.name = name;
        g.library = library.string();
        g.installDir = (library / "steamapps" / "common" / dir).string();
        if (exe) {
            g.exePath = g.installDir + "/" + *exe;
            g.exeName = fs::path(*exe).filename().string();
        }
        return g;
    }

    // Every game the scan should list, sorted; Wide Load's executable is any of its
    // candidates (they tie), so it is left out here and checked apart.
    [[nodiscard]] std::vector<SteamGame> expected(bool wide) const {
        std::vector<SteamGame> out = {
            game(500, "Bad Appid", root, "BadAppid", "bin/BadAppid.exe"),
            game(800, "Deep Dive", root, "DeepDive", "d1/d2/d3/d4/d5/d6/d7/dive7.exe"),
            game(700, "Link Farm", root, "LinkFarm", "real.exe"),
            game(300, "Named Later", libOne, "NamedLater", "namedlater.exe"),
            game(200, "Orbital Drift", root, "OrbitalDrift", "Game.exe"),
            game(100, "Star Harbor", root, "Star Harbor", "star_harbor.exe"),
            game(602, "Tiny Tools", root, "TinyTools", std::nullopt),
            game(920, "Twin", libOne, "Twin", "twin.exe"),
            game(921, "TWIN", libTwo, "Twin2", std::nullopt),
        };
        // "wide load" sorts between "twin" and "zeta", so the game is added here, before the last
        // two, and not at the end.
        if (wide) out.push_back(game(900, "Wide Load", libOne, "WideLoad", "placeholder"));
        out.push_back(game(911, "zeta", libOne, "Zeta", std::nullopt));
        out.push_back(game(910, "Écho Valley", root, "Écho Valley", "ÉCHO VALLEY.EXE"));
        return out;
    }

    fs::path home, root, libOne, libTwo;
};

// Wide Load: any of the 6999 examined files of many/, all scoring the same.
void check_wide_load(SteamGame& game) {
    // A failed ASSERT leaves only this function, not the test that called it. The game then keeps
    // its value and fails the comparison with the placeholder later.
    ASSERT_TRUE(game.exePath && game.exeName);
    EXPECT_EQ(*game.exePath, game.installDir + "/many/" + *game.exeName);
    EXPECT_EQ(game.exeName->front(), 'w');
    // The file chosen depends on the order in which the disk lists the folder. Once checked it is
    // replaced by the fixed text that expected() uses, so the whole list can be compared for
    // equality.
    game.exePath = game.installDir + "/placeholder";
    game.exeName = "placeholder";
}

TEST(SteamScan, SyntheticInstallation) {
    TempDir t;
    const SyntheticSteam steam(t.path());
    // The list of libraries still holds the root twice and both shadow folders: duplicates are not
    // removed at this stage but during the scan. The number and the missing folder are already
    // gone.
    EXPECT_EQ(ml::library_folders(disk(), steam.root.string(), PathStyle::Posix),
              (std::vector<std::string>{steam.root.string(), steam.root.string(), steam.libOne.string(),
                                        (t.path() / "LIB ONE").string(), steam.libTwo.string(),
                                        (steam.home / ".local/share/STEAM").string()}));

    std::vector<SteamGame> games = ml::scan_steam_root(disk(), steam.root.string(), PathStyle::Posix);
    for (SteamGame& g : games) {
        if (g.appId == 900) check_wide_load(g);
    }
    const std::vector<SteamGame> want = steam.expected(true);
    // The sizes must agree before the loop, which uses one index for both lists and would
    // otherwise read past the end of the shorter one.
    ASSERT_EQ(games.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(ml::to_json(games[i]), ml::to_json(want[i])) << i;
    }
    // A root without libraryfolders.vdf is its own only library.
    fs::remove(steam.root / "steamapps" / "libraryfolders.vdf");
    EXPECT_EQ(ml::library_folders(disk(), steam.root.string(), PathStyle::Posix),
              (std::vector<std::string>{steam.root.string()}));
    // The root alone has ids 100, 200, 500, 602, 700, 800 and 910. Id 400 has no folder and 300
    // has no name, and library one is no longer there to supply the latter.
    EXPECT_EQ(ml::scan_steam_root(disk(), steam.root.string(), PathStyle::Posix).size(), 7u);
    // An unreadable (here: unparsable) one too.
    SyntheticSteam::write(steam.root / "steamapps" / "libraryfolders.vdf", "\"libraryfolders\" { \"0\" {");
    EXPECT_EQ(ml::library_folders(disk(), steam.root.string(), PathStyle::Posix),
              (std::vector<std::string>{steam.root.string()}));
}

TEST(SteamScan, ChosenExecutablesAndTheirScores) {
    TempDir t;
    const SyntheticSteam steam(t.path(), false);
    const fs::path common = steam.root / "steamapps" / "common";
    // The lambda runs the walk and the choice as the scan does, then scores the winner again, so a
    // test sees why it won. It uses EXPECT because ASSERT needs a function that returns nothing,
    // and it returns an empty pair to avoid reading a missing choice.
    const auto best = [&](const std::string& game, const fs::path& folder) {
        const auto found = ml::collect_executables(disk(), folder.string(), PathStyle::Posix);
        auto chosen = ml::choose_executable(game, found);
        EXPECT_TRUE(chosen) << game;
        if (!chosen) return std::pair<std::string, std::int64_t>{};
        return std::pair{chosen->name, ml::score_executable(game, chosen->name, chosen->parentFolder, chosen->size)};
    };
    EXPECT_EQ(best("Star Harbor", common / "Star Harbor"),
              (std::pair<std::string, std::int64_t>{"star_harbor.exe", 1218}));
    // The winner can have a negative score: Launcher.exe has -180, so -60 is the best there is. A
    // choice that started from 0 would find nothing for this game.
    EXPECT_EQ(best("Orbital Drift", common / "OrbitalDrift"), (std::pair<std::string, std::int64_t>{"Game.exe", -60}));
    EXPECT_EQ(best("Bad Appid", common / "BadAppid"), (std::pair<std::string, std::int64_t>{"BadAppid.exe", 1300}));
    EXPECT_EQ(best("Deep Dive", common / "DeepDive"), (std::pair<std::string, std::int64_t>{"dive7.exe", 0}));
    EXPECT_EQ(best("Link Farm", common / "LinkFarm"), (std::pair<std::string, std::int64_t>{"real.exe", 0}));
    EXPECT_EQ(best("Écho Valley", common / "Écho Valley"),
              (std::pair<std::string, std::int64_t>{"ÉCHO VALLEY.EXE", 1206}));
    EXPECT_TRUE(ml::collect_executables(disk(), (common / "TinyTools").string(), PathStyle::Posix).empty());
}

// ---------------------------------------------------------------- the command

// Waits for a state, polling, with a deadline no busy machine reaches.
template <typename Pred>
bool eventually(Pred pred) {
    // The clock is the steady one, so a change of the system time can't shorten or stretch the
    // wait. The condition is tested without any lock held here; one that reads shared state has to
    // lock it itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

ml::testing::SimAppOptions with_description(const ml::Json& description) {
    ml::testing::SimAppOptions options;
    options.description = description.dump();
    return options;
}

TEST(SteamCommand, ListsTheGamesOfTheMachinesRoot) {
    TempDir t;
    const SyntheticSteam steam(t.path(), false);
    // The first root doesn't exist, so the search has to move on to the second. With linuxRoots
    // false the usual places under home are left out, and a Steam installed on the machine running
    // the test can't affect the answer.
    ml::Json description = {
        {"steam", {{"roots", {(t.path() / "nowhere").string(), steam.root.string()}}, {"linuxRoots", false}}}};
    ml::testing::SimApp sim(with_description(description));
    auto answer = sim.call("list_steam_games");
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The array of games.
    ml::Json want = ml::to_json(steam.expected(false));
    EXPECT_EQ(answer.value(), want);
    ASSERT_TRUE(answer->is_array());
    // The order of the keys is part of the answer, so it is checked separately: comparing two
    // values doesn't have to notice a different order.
    EXPECT_EQ(answer->at(0).begin().key(), "appId");
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer->at(0).items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"appId", "name", "installDir", "exePath", "exeName", "library"}));
    // A game without an executable keeps the key with a null value, so a reader can count on the
    // key being there.
    EXPECT_TRUE(answer->at(6).at("exePath").is_null());  // Tiny Tools
    // The browser shell's text answer is the same.
    auto text = sim.call_text("list_steam_games");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(ml::Json::parse(*text.value()), want);
    // Asked with its status: the same games, and a whole scan says it is whole.
    const ml::Json withStatus = {{"games", want}, {"partial", false}};
    for (const ml::Json& args : {ml::Json{{"withStatus", true}}}) {
        auto status = sim.call("list_steam_games", args);
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(status.value(), withStatus);
        auto statusText = sim.call_text("list_steam_games", args);
        ASSERT_TRUE(statusText.ok()) << statusText.error();
        EXPECT_EQ(ml::Json::parse(*statusText.value()), withStatus);
    }
    // False and null both mean the same as leaving the argument out: the answer is the bare array,
    // not an object.
    for (const ml::Json& args : {ml::Json{{"withStatus", false}}, ml::Json{{"withStatus", nullptr}}}) {
        auto plain = sim.call("list_steam_games", args);
        ASSERT_TRUE(plain.ok()) << plain.error();
        EXPECT_EQ(plain.value(), want) << args.dump();
    }
    // A value of another type fails the call with a message that names the argument and the
    // command. It is not converted to true.
    auto wrong = sim.call("list_steam_games", ml::Json{{"withStatus", "yes"}});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(),
              "invalid args `withStatus` for command `list_steam_games`: invalid type: string, expected a boolean or "
              "null");
}

// A machine without Steam is an ordinary result, not an error. With status the answer says partial
// is false: nothing was cut short, there was simply nothing to find.
TEST(SteamCommand, NoSteamGivesAnEmptyList) {
    ml::Json description = {{"steam", {{"roots", ml::Json::array()}, {"linuxRoots", false}}}};
    ml::testing::SimApp sim(with_description(description));
    auto answer = sim.call("list_steam_games");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), ml::Json::array());
    answer = sim.call("list_steam_games", ml::Json{{"withStatus", true}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), (ml::Json{{"games", ml::Json::array()}, {"partial", false}}));
}

TEST(SteamCommand, AScanWhoseBudgetRanOutAnswersWhatItFoundAndWhy) {
    TempDir t;
    // Three games, each folder holding its executable and a folder of ten data files.
    const fs::path root = t.path() / "Steam";
    for (const std::string id : {"1", "2", "3"}) {
        SyntheticSteam::write(root / "steamapps" / ("appmanifest_" + id + ".acf"),
                              manifest(kv("appid", id) + kv("name", "Game " + id) + kv("installdir", "Game " + id)));
        const fs::path folder = root / "steamapps" / "common" / ("Game " + id);
        make_file(folder / "game.exe", 1 * MiB);
        for (int i = 0; i < 10; ++i) make_file(folder / "data" / ("f" + std::to_string(i)), 0);
    }
    ml::Json description = {{"steam", {{"roots", {root.string()}}, {"linuxRoots", false}}}};
    ml::testing::SimApp sim(with_description(description));
    // This is the program's own scanner, so limits set through the reference apply to the commands
    // called after it.
    ml::SteamScanner& scanner = sim.app->games().steam;
    const auto exes = [](const ml::Json& answer) {
        std::vector<bool> found;
        for (const auto& game : answer.at("games")) found.push_back(!game.at("exePath").is_null());
        return found;
    };
    const ml::Json withStatus = {{"withStatus", true}};
    // The usual budget reads the whole library.
    auto answer = sim.call("list_steam_games", withStatus);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->at("partial"), false);
    EXPECT_FALSE(answer->contains("partialReason"));
    EXPECT_EQ(exes(answer.value()), (std::vector<bool>{true, true, true}));
    // Entries for one game folder and a bit: every game listed, not every executable found.
    scanner.set_limits(ml::ScanLimits{12 + 5, std::chrono::hours(1)});
    answer = sim.call("list_steam_games", withStatus);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->at("partial"), true);
    EXPECT_EQ(answer->at("partialReason"), "entries");
    const std::vector<bool> found = exes(answer.value());
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(std::count(found.begin(), found.end(), true), 2);
    // Asked without its status, the same scan answers its games alone.
    auto plain = sim.call("list_steam_games");
    ASSERT_TRUE(plain.ok()) << plain.error();
    // The plain form has no place to say that the scan was cut short; only a caller that asks for
    // the status can tell a partial list from a whole one.
    EXPECT_EQ(plain.value(), answer->at("games"));
    // No time at all: nothing is read.
    scanner.set_limits(ml::ScanLimits{ml::ScanLimits{}.maxEntries, std::chrono::milliseconds(0)});
    answer = sim.call("list_steam_games", withStatus);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value(), (ml::Json{{"games", ml::Json::array()}, {"partial", true}, {"partialReason", "time"}}));
    plain = sim.call("list_steam_games");
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain.value(), ml::Json::array());
}

// Four calls while a scan runs share it, and the other asynchronous commands (an icon,
// the file picker) are answered meanwhile.
TEST(SteamCommand, CallsDuringAScanShareItAndNoOtherCommandWaitsForIt) {
    TempDir t;
    const SyntheticSteam steam(t.path(), false);
    ml::Json description = {{"steam", {{"roots", ml::Json::array()}, {"linuxRoots", false}}}};
    ml::testing::SimApp sim(with_description(description));
    // The scan waits in its search for the Steam root until the test opens the gate.
    struct Gate {
        // Guards `open` and `scans`, which the scan's thread and the test's thread both use.
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        int scans = 0;
        // The flag is set under the lock so that a scan which has just found the gate closed, but
        // isn't waiting yet, can't miss the signal. The gate stays open from then on, so the later
        // scan in this test passes without waiting.
        void let_go() {
            {
                const std::lock_guard lock(m);
                open = true;
            }
            cv.notify_all();
        }
    };
    // Shared with the candidate function, which the machine keeps and the scan runs on another
    // thread, so the gate lives as long as either of them needs it.
    auto gate = std::make_shared<Gate>();
    sim.machine->platform().steamRootCandidates = [gate, root = steam.root.string()] {
        std::unique_lock lock(gate->m);
        ++gate->scans;
        gate->cv.wait(lock, [&] { return gate->open; });
        return std::vector<std::string>{root};
    };
    // Opened before the program goes, whatever the test found.
    const std::unique_ptr<Gate, void (*)(Gate*)> opener(gate.get(), [](Gate* g) { g->let_go(); });
    const auto scans = [&] {
        const std::lock_guard lock(gate->m);
        return gate->scans;
    };
    struct Answers {
        std::mutex m;
        std::vector<std::pair<bool, ml::Result<ml::Json>>> games;  // asked with its status, the answer
        std::vector<std::string> others;
    };
    // The callbacks keep this alive through their own copies of the pointer, and they may run on
    // other threads, hence the mutex inside.
    auto answers = std::make_shared<Answers>();
    const auto count = [&](bool games) {
        const std::lock_guard lock(answers->m);
        return games ? answers->games.size() : answers->others.size();
    };
    for (int i = 0; i < 4; ++i) {
        // Calls 1 and 3 ask for the status, 0 and 2 don't, so a single scan has to serve both
        // forms of the answer.
        const bool withStatus = i % 2 == 1;
        const ml::Json args = withStatus ? ml::Json{{"withStatus", true}} : ml::Json::object();
        sim.app->call("list_steam_games", args, [answers, withStatus](ml::Result<ml::Json> r) {
            const std::lock_guard lock(answers->m);
            answers->games.emplace_back(withStatus, std::move(r));
        });
    }
    // The other commands are sent only once the scan is held at the gate. Sent earlier, they could
    // be answered before it began and would prove nothing.
    ASSERT_TRUE(eventually([&] { return scans() >= 1; }));
    // The file picker has no user here, so its answer must be in place before pick_exe is called.
    sim.machine->set_file_dialog_answer("C:\\Games\\picked.exe");
    for (const char* name : {"get_exe_icon", "pick_exe", "get_exe_icon"}) {
        const ml::Json args = std::string(name) == "pick_exe" ? ml::Json::object() : ml::Json{{"exePath", "C:\\g.exe"}};
        sim.app->call(name, args, [answers, name](ml::Result<ml::Json> r) {
            const std::lock_guard lock(answers->m);
            answers->others.push_back(std::string(name) + (r.ok() ? "" : ": " + r.error()));
        });
    }
    EXPECT_TRUE(eventually([&] { return count(false) == 3; })) << "the other commands wait for the scan";
    // The gate is still closed, so no list can have been answered. Together with the counts below
    // this shows that four calls led to one search for the root.
    EXPECT_EQ(count(true), 0u);
    EXPECT_EQ(scans(), 1);
    EXPECT_EQ(sim.app->games().steam.scans_started(), 1u);

    gate->let_go();
    ASSERT_TRUE(eventually([&] { return count(true) == 4; }));
    EXPECT_EQ(scans(), 1);
    // One scan, each call answered in the form it asked for.
    const ml::Json want = ml::to_json(steam.expected(false));
    const ml::Json wantWithStatus = {{"games", want}, {"partial", false}};
    // The list is read without its lock because the four expected answers have arrived and no call
    // is left that could add another.
    for (const auto& [withStatus, answer] : answers->games) {
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer.value(), withStatus ? wantWithStatus : want);
    }
    // A call after the scan ended starts a new one: nothing is kept between scans.
    auto again = sim.call("list_steam_games");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), want);
    EXPECT_EQ(scans(), 2);
}

// The program's end stops a running scan: App::finish sets `quitting`, the scan ends at
// its next step, its callers are answered ("stopped") and its thread is joined before
// finish returns; a call made afterwards is answered at once, with no scan.
TEST(SteamCommand, TheProgramsEndStopsARunningScanAndAnswersItsCalls) {
    TempDir t;
    const SyntheticSteam steam(t.path(), false);
    ml::Json description = {{"steam", {{"roots", ml::Json::array()}, {"linuxRoots", false}}}};
    ml::testing::SimApp sim(with_description(description));
    // The scan holds in its search for the Steam root until the program is ending.
    auto entered = std::make_shared<std::atomic<int>>(0);
    // The flag belongs to the program's state, so the candidate function below may use this
    // reference only while `sim` exists.
    const std::atomic<bool>& quitting = sim.app->state().quitting;
    sim.machine->platform().steamRootCandidates = [entered, &quitting, root = steam.root.string()] {
        ++*entered;
        // The scan can't leave this function before the program is ending, so it is certain to be
        // running when finish is called. The wait has its own deadline and can't hold the shutdown
        // forever.
        EXPECT_TRUE(eventually([&] { return quitting.load(); }));
        // A real root is returned on purpose: the scan would have a whole library to read if it
        // ignored the flag.
        return std::vector<std::string>{root};
    };
    auto answers = std::make_shared<ml::Guarded<std::vector<ml::Result<ml::Json>>>>();
    const auto answered = [&] {
        return answers->with([](const std::vector<ml::Result<ml::Json>>& list) { return list.size(); });
    };
    sim.app->call("list_steam_games", ml::Json{{"withStatus", true}}, [answers](ml::Result<ml::Json> r) {
        answers->with([&](std::vector<ml::Result<ml::Json>>& list) { list.push_back(std::move(r)); });
    });
    ASSERT_TRUE(eventually([&] { return entered->load() == 1; }));
    EXPECT_EQ(answered(), 0u);

    sim.app->finish();
    // There is no polling here: finish returns only after the scan's thread has been joined, so
    // the answer must already have arrived. Waiting for it would hide a late one.
    ASSERT_EQ(answered(), 1u);
    const ml::Result<ml::Json> answer = answers->copy().at(0);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->at("partial"), true);
    EXPECT_EQ(answer->at("partialReason"), "stopped");

    // After the end: answered on the caller's thread, before call returns; no scan starts.
    sim.app->call("list_steam_games", ml::Json{{"withStatus", true}}, [answers](ml::Result<ml::Json> r) {
        answers->with([&](std::vector<ml::Result<ml::Json>>& list) { list.push_back(std::move(r)); });
    });
    // Again there is no wait. The callback has to run inside the call itself, since after the end
    // there is no thread left that would deliver an answer later.
    ASSERT_EQ(answered(), 2u);
    const ml::Result<ml::Json> late = answers->copy().at(1);
    ASSERT_TRUE(late.ok()) << late.error();
    EXPECT_EQ(late.value(), (ml::Json{{"games", ml::Json::array()}, {"partial", true}, {"partialReason", "stopped"}}));
    // Both counters are still at 1: the late call got its empty, stopped answer without looking
    // for the Steam root or starting a scan.
    EXPECT_EQ(entered->load(), 1);
    EXPECT_EQ(sim.app->games().steam.scans_started(), 1u);
}

TEST(SteamCommand, AFailedJobFailsWithTheMessageInBothLanguages) {
    ml::Json description = {{"steam", {{"roots", ml::Json::array()}, {"linuxRoots", false}}}};
    ml::testing::SimApp sim(with_description(description));
    // A candidate list that throws stands for a blocking job that ends abnormally.
    sim.machine->platform().steamRootCandidates = []() -> std::vector<std::string> {
        // The exception is thrown in the scan's own work and must be caught there and turned into
        // a failed answer; one that escaped from a thread would end the whole process.
        throw std::runtime_error("disk on fire");
    };
    auto answer = sim.call("list_steam_games");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Error reading Steam: disk on fire");
    // Only the leading phrase is translated, and the text of the exception is passed on unchanged.
    // The second call also shows that a failed scan doesn't block the next one.
    ml::set_language("ru");
    answer = sim.call("list_steam_games");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Ошибка чтения Steam: disk on fire");
}

// ---------------------------------------------------------------- the command-line tool

#ifdef MODELOOM_CTL
TEST(SteamCommand, CommandLineToolListsASteamInstallUnderHome) {
    TempDir t;
    const SyntheticSteam steam(t.path(), false);
    const fs::path config = t.path() / "config";
    fs::create_directories(config);
    const fs::path out = t.path() / "out.json";
    // XDG_DATA_HOME is removed so that the search starts from the home folder given here, not from
    // the data folder of the person running the test. The settings go to a temporary folder. The
    // quotes keep paths with spaces whole, and the error output is dropped so that only the JSON
    // reaches the file.
    const std::string command = "env -u XDG_DATA_HOME MODELOOM_MACHINE=demo HOME='" + steam.home.string() +
                                "' XDG_CONFIG_HOME='" + config.string() +
                                "' '" MODELOOM_CTL "' call list_steam_games >'" + out.string() + "' 2>/dev/null";
    // The exit status is checked before the output is read; after a failed run the file could be
    // empty, and parsing it would give a less useful message.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const ml::Json answer = ml::Json::parse(ml::testing::read_text(out));
    EXPECT_EQ(answer, ml::to_json(steam.expected(false)));
}
#endif

}  // namespace
