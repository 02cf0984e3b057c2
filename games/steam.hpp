// The Steam library scan: the Steam root, its libraries, the installed games of
// their manifests, and a best guess of each game's main executable.
//
// Paths stay native to the platform: Windows-style paths use "\" (every "/" read
// from the registry or libraryfolders.vdf is replaced), POSIX paths are kept as
// written. Nothing is cached: every scan reads the disk afresh, within a budget of
// entries and time (`ScanBudget`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/record_json.hpp"

namespace ml::platform {
struct Platform;
class Files;
class Registry;
}  // namespace ml::platform

namespace ml {

// One installed game.
struct SteamGame {
    std::uint32_t appId = 0;
    std::string name;
    std::string installDir;
    std::optional<std::string> exePath;
    std::optional<std::string> exeName;
    std::string library;
    friend bool operator==(const SteamGame&, const SteamGame&) = default;
};
ML_FIELDS(SteamGame, appId, name, installDir, exePath, exeName, library)

// What a whole scan found: the games, and whether the scan left something unread, with
// why: its entries spent ("entries": the games are listed, some without the executable
// they may have), its time up or the program ending ("time", "stopped": games may be
// missing).
struct SteamScan {
    std::vector<SteamGame> games;
    bool partial = false;
    OptionalKey<std::string> partialReason{};  // "entries", "time" or "stopped"; only when partial
    friend bool operator==(const SteamScan&, const SteamScan&) = default;
};
ML_FIELDS(SteamScan, games, partial, partialReason)

// How paths are written and joined.
enum class PathStyle { Windows, Posix };
// The style of this build's native paths.
PathStyle native_path_style();
// The separator of a style.
char path_separator(PathStyle style);

// ---------------------------------------------------------------- limits and words

inline constexpr int kExeMaxDepth = 7;
// Entries of one game folder examined, at most.
inline constexpr std::size_t kExeMaxEntries = 7000;
// Entries of a likely folder (the game folder, a favoured one) listed to find the likely
// folders in it, wherever they come in its listing.
inline constexpr std::size_t kExeListMaxEntries = 100000;
inline constexpr std::uint64_t kExeMinSize = 16384;
inline constexpr std::uint64_t kExeSizeStep = 33554432;  // 32 MiB
inline constexpr std::uint64_t kExeMaxSizeSteps = 20;
// Largest libraryfolders.vdf or manifest read (both are a few kilobytes); a larger
// one counts as unreadable.
inline constexpr std::uint64_t kSteamTextMaxBytes = 1024u * 1024u;
// Entries of one library's steamapps folder listed, at most.
inline constexpr std::size_t kSteamappsMaxEntries = 100000;

// ---------------------------------------------------------------- the budget of a scan

// What one whole scan may spend: the entries its walks of the game folders list, and
// its time. Both are far beyond what a real library needs (a few thousand entries a
// game, a few seconds).
struct ScanLimits {
    std::size_t maxEntries = 2000000;
    std::chrono::milliseconds maxTime{20000};
};

// Why a scan ended before it read everything.
enum class ScanCut { None, Entries, Time, Stopped };
// The cut's name in a scan's answer ("entries", "time", "stopped"; "" for None).
std::string_view scan_cut_name(ScanCut cut);

// The budget of one scan. Once its entries are spent, no game folder is walked any
// more (the games are still listed); once its time is up or a stop is requested, the
// scan ends with what it found so far. The first of those is the scan's cut.
class ScanBudget {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    // No limit: only a stop request ends the scan.
    explicit ScanBudget(const std::atomic<bool>* stop = nullptr);
    // Within `limits`, the time counted from now (`now`'s first call); `stop` and
    // `token` are stop requests.
    ScanBudget(const ScanLimits& limits, Now now, const std::atomic<bool>* stop, std::stop_token token = {});

    // Whether the scan may read on (asked before every manifest and folder).
    bool go_on();
    // Whether a walk may read on (asked before every folder of a game folder).
    bool may_walk();
    // How many entries a walk's next listing may hold.
    [[nodiscard]] std::size_t entries_left() const { return entriesLeft_; }
    // Counts a walk's listing.
    void spend(std::size_t entries);
    [[nodiscard]] ScanCut cut() const { return cut_; }

private:
    Now now_;
    std::chrono::steady_clock::time_point deadline_{};
    std::size_t entriesLeft_;
    const std::atomic<bool>* stop_;
    std::stop_token token_;
    ScanCut cut_ = ScanCut::None;
    bool ended_ = false;  // time up or stopped
};

// Folder names never entered (lower case, whole name).
bool is_skipped_folder(std::string_view lowerName);
// A lower-cased file name containing one of the disqualifying words.
bool is_disqualified_exe(std::string_view lowerName);
// Whether a manifest's installdir names a folder inside the library's common folder:
// not empty, not absolute, no "." or ".." step, no NUL; in the Windows style no ":"
// (a drive or a stream) and no step of dots and spaces alone, with "\" and "/" both
// separators.
bool installdir_stays_inside(std::string_view installdir, PathStyle style);

// ---------------------------------------------------------------- pure rules

// The letters and digits (Unicode alphabetic or numeric) of `s`, lower-cased.
std::string normalize_title(std::string_view s);

// The score of an executable for the game `gameName`: `fileName` is its name as
// on disk, `parentFolder` the name of the folder directly holding it.
std::int64_t score_executable(std::string_view gameName, std::string_view fileName, std::string_view parentFolder,
                              std::uint64_t size);

// An application id: unsigned 32-bit decimal, an optional leading "+".
std::optional<std::uint32_t> parse_app_id(std::string_view s);
// A manifest file name: "appmanifest_" … ".acf", longer than 11 characters (case significant).
bool is_manifest_name(std::string_view fileName);
// The id in a manifest file name (every leading "appmanifest_" and trailing ".acf" removed).
std::optional<std::uint32_t> manifest_file_id(std::string_view fileName);

// The library paths listed by a parsed libraryfolders.vdf text (new and old forms), in
// order, before any disk check; "/" replaced by "\" in the Windows style. Nothing
// when the text does not parse.
std::optional<std::vector<std::string>> library_paths_from_vdf(std::string_view text, PathStyle style);

// Duplicate test key of a library path: full Unicode lower-casing, "/" and "\" taken
// as one separator. Used for comparison only; the path itself stays as written.
std::string library_key(std::string_view path);

// Sorts games by their lower-cased names, byte-wise, keeping the found order of equals.
void sort_games(std::vector<SteamGame>& games);

// ---------------------------------------------------------------- disk
//
// Every read of the disk goes through the platform's files: folder listings,
// existence checks and reads of regular files no larger than kSteamTextMaxBytes.

struct ExeCandidate {
    std::string path;          // full path, native
    std::string name;          // file name as on disk
    std::string parentFolder;  // name of the folder directly holding it
    std::uint64_t size = 0;
};

// What guides a walk: the game's name and install folder (folders named like them are
// read early), a stop request and the scan's budget, both asked before each folder is
// read.
struct WalkHints {
    std::string_view gameName;
    std::string_view installDir;
    const std::atomic<bool>* stop = nullptr;
    ScanBudget* budget = nullptr;
};

// The executable candidates of a game folder, in depth-first order of the file
// system's listings. The likely folders (every step a favoured folder name or one named
// like the game) are read first, found wherever they come in their parent's listing;
// then their entries are examined, smallest listing first; then the other folders, nearer
// ones first. So when the entry budget runs out it has been spent on the likeliest
// places, however large the game folder itself is.
std::vector<ExeCandidate> collect_executables(platform::Files& files, const std::string& gameFolder, PathStyle style,
                                              const WalkHints& hints = {});

// The candidate with the highest score (the first found among equals), or nothing.
std::optional<ExeCandidate> choose_executable(std::string_view gameName, const std::vector<ExeCandidate>& candidates);

// The libraries of a Steam root: the root, then libraryfolders.vdf's entries whose
// steamapps folder exists; duplicates (by `library_key`) not removed.
std::vector<std::string> library_folders(platform::Files& files, const std::string& root, PathStyle style);

// Whether `path` lies strictly below `folder` (both as the file system resolved them):
// in the Windows style letter case and "/" or "\" do not matter.
bool path_is_below(std::string_view path, std::string_view folder, PathStyle style);

// The whole scan below a known root, sorted, within `budget` (see ScanBudget). A game
// folder is walked for its executable only when it resolves (links followed) to a
// place inside its library.
std::vector<SteamGame> scan_steam_root(platform::Files& files, const std::string& root, PathStyle style,
                                       ScanBudget& budget);
// The same without a budget: a stop request ends it early.
std::vector<SteamGame> scan_steam_root(platform::Files& files, const std::string& root, PathStyle style,
                                       const std::atomic<bool>* stop = nullptr);

// ---------------------------------------------------------------- the Steam root

// Candidates in order. Windows style: the registry values, then the two Program Files
// folders. Then, for every style, the platform's own candidates (on POSIX systems the
// usual roots of a Linux install). "/" becomes "\" in the Windows style only.
std::vector<std::string> steam_root_candidates(platform::Platform& platform, PathStyle style);
// The registry candidates alone (HKCU SteamPath, HKLM 32-bit view and native InstallPath).
std::vector<std::string> registry_steam_root_candidates(platform::Registry& registry);
// The first candidate holding a steamapps folder or a steam.exe file.
std::optional<std::string> first_steam_root(platform::Files& files, const std::vector<std::string>& candidates,
                                            PathStyle style);
// The Steam installation folder, or nothing when none is found (or the platform has no files).
std::optional<std::string> find_steam_root(platform::Platform& platform);

// The usual roots of a Linux Steam install below a home folder (for platform
// implementations): native, ~/.steam links, Flatpak and Snap locations.
std::vector<std::string> linux_steam_root_candidates(std::string_view home, std::string_view xdgDataHome);

// Every installed game of the Steam installation, sorted (none without Steam), within
// `budget`; partial when the budget ran out first.
SteamScan list_steam_games(platform::Platform& platform, ScanBudget& budget);

}  // namespace ml
