#include "games/steam.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <limits>
#include <queue>
#include <unordered_set>
#include <utility>

#include "base/lang.hpp"
#include "base/text.hpp"
#include "games/vdf.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/registry.hpp"

namespace ml {

// ---------------------------------------------------------------- records

PathStyle native_path_style() {
    return platform::native_path_separator() == '\\' ? PathStyle::Windows : PathStyle::Posix;
}

char path_separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

namespace {

// ---------------------------------------------------------------- text and paths

constexpr std::array<std::string_view, 18> kSkippedFolders = {
    "docs",        "tools",        "redist",        "dotnet",        "support",       "directx",
    "vcredist",    "battleye",     "installer",     "anticheat",     "installers",    "steamworks",
    "crashreport", "commonredist", "_commonredist", "documentation", "easyanticheat", "crashreporter"};

constexpr std::array<std::string_view, 16> kDisqualifyingWords = {
    "unins",  "uninstall", "setup",  "install", "vc_redist",     "vcrun",    "dxsetup",    "dxwebsetup",
    "dotnet", "crash",     "report", "error",   "easyanticheat", "battleye", "activation", "register"};

constexpr std::array<std::string_view, 6> kFavouredFolders = {"bin", "x64", "game", "win64", "retail", "binaries"};
constexpr std::array<std::string_view, 3> kWeakStems = {"game", "start", "client"};

constexpr std::string_view kManifestPrefix = "appmanifest_";
constexpr std::string_view kManifestSuffix = ".acf";

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string join(std::string_view base, std::string_view name, PathStyle style) {
    std::string out;
    out.reserve(base.size() + 1 + name.size());
    out.append(base);
    out.push_back(path_separator(style));
    out.append(name);
    return out;
}

std::string with_style_separators(std::string s, PathStyle style) {
    if (style == PathStyle::Windows) std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// The last component of a path as this system splits it ("" after a trailing separator).
std::string last_component(std::string_view path) {
    const std::string_view separators = native_path_style() == PathStyle::Windows ? "\\/:" : "/";
    const std::size_t cut = path.find_last_of(separators);
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool is_directory(platform::Files& files, const std::string& path) {
    const platform::FileStatus status = files.file_status(path);
    return status.exists && status.kind == platform::FileKind::Directory;
}

bool is_regular_file(platform::Files& files, const std::string& path) {
    const platform::FileStatus status = files.file_status(path);
    return status.exists && status.kind == platform::FileKind::File;
}

// The whole of a regular file of at most kSteamTextMaxBytes as text; nothing when it
// cannot be read, is no regular file, is larger or is not valid UTF-8.
std::optional<std::string> read_utf8_file(platform::Files& files, const std::string& path) {
    platform::SysError error;
    std::optional<std::string> text = files.read_regular_file(path, kSteamTextMaxBytes, error);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// The file name without its extension (a leading dot starts no extension).
std::string_view stem_of(std::string_view fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fileName;
    return fileName.substr(0, dot);
}

}  // namespace

bool is_skipped_folder(std::string_view lowerName) { return in_list(kSkippedFolders, lowerName); }

bool installdir_stays_inside(std::string_view installdir, PathStyle style) {
    const bool windows = style == PathStyle::Windows;
    const std::string_view separators = windows ? "\\/" : "/";
    if (installdir.empty() || installdir.find('\0') != std::string_view::npos) return false;
    // A drive ("C:"), a drive-relative path ("C:x") or a stream ("x:y") names another place.
    if (windows && installdir.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = installdir.find_first_of(separators, start);
        const std::string_view part = installdir.substr(start, cut == std::string_view::npos ? cut : cut - start);
        // An empty part is a leading separator (an absolute path) or a doubled one.
        if (part.empty() || part == "." || part == "..") return false;
        // Windows drops trailing dots and spaces from a name: ". ." and "..." are "..".
        if (windows && part.find_first_not_of(". ") == std::string_view::npos) return false;
        if (cut == std::string_view::npos) return true;
        start = cut + 1;
    }
}

bool is_disqualified_exe(std::string_view lowerName) {
    return std::any_of(kDisqualifyingWords.begin(), kDisqualifyingWords.end(),
                       [&](std::string_view word) { return contains(lowerName, word); });
}

// ---------------------------------------------------------------- pure rules

std::string normalize_title(std::string_view s) {
    std::u32string kept;
    for (const char32_t c : text::utf8_to_utf32(s)) {
        if (text::is_alphanumeric(c)) kept.push_back(c);
    }
    return text::to_lower(text::utf32_to_utf8(kept));
}

std::int64_t score_executable(std::string_view gameName, std::string_view fileName, std::string_view parentFolder,
                              std::uint64_t size) {
    const std::string nameKey = normalize_title(gameName);
    const std::string stem = text::to_lower(stem_of(fileName));
    const std::string stemKey = normalize_title(stem);
    std::int64_t score = 0;
    if (!nameKey.empty()) {
        if (stemKey == nameKey) {
            score += 1200;
        } else if (!stemKey.empty() && (contains(stemKey, nameKey) || contains(nameKey, stemKey))) {
            score += 480;
        }
    }
    if (contains(stem, "launcher")) score -= 300;
    if (in_list(kWeakStems, stem)) score -= 60;
    if (in_list(kFavouredFolders, text::to_lower(parentFolder))) score += 100;
    score += 6 * static_cast<std::int64_t>(std::min(size / kExeSizeStep, kExeMaxSizeSteps));
    return score;
}

std::optional<std::uint32_t> parse_app_id(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool is_manifest_name(std::string_view fileName) {
    return fileName.size() > 11 && fileName.starts_with(kManifestPrefix) && fileName.ends_with(kManifestSuffix);
}

std::optional<std::uint32_t> manifest_file_id(std::string_view fileName) {
    while (fileName.starts_with(kManifestPrefix)) fileName.remove_prefix(kManifestPrefix.size());
    while (fileName.ends_with(kManifestSuffix)) fileName.remove_suffix(kManifestSuffix.size());
    return parse_app_id(fileName);
}

std::optional<std::vector<std::string>> library_paths_from_vdf(std::string_view text, PathStyle style) {
    const Result<VdfValue> parsed = read_vdf(text);
    if (!parsed) return std::nullopt;
    std::vector<std::string> paths;
    const VdfValue* folders = parsed->find("libraryfolders");
    if (folders == nullptr || !folders->is_list()) return paths;
    for (const VdfEntry& entry : *folders->list()) {
        const std::string* path = entry.value.is_list() ? entry.value.find_text("path") : entry.value.text();
        if (path == nullptr) continue;
        paths.push_back(with_style_separators(*path, style));
    }
    return paths;
}

std::string library_key(std::string_view path) {
    std::string key = text::to_lower(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

void sort_games(std::vector<SteamGame>& games) {
    std::vector<std::pair<std::string, SteamGame>> keyed;
    keyed.reserve(games.size());
    for (SteamGame& game : games) {
        std::string key = text::to_lower(game.name);
        keyed.emplace_back(std::move(key), std::move(game));
    }
    // std::string compares as unsigned bytes (char_traits<char>::lt), i.e. UTF-8 byte order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    games.clear();
    for (auto& [key, game] : keyed) games.push_back(std::move(game));
}

// ---------------------------------------------------------------- executable walk

namespace {

// A folder waiting to be read. Folders are read likeliest first: those whose every
// step from the game folder is a favoured name or the game's own name, then the
// rest; within each, nearer the game folder first, then in the order found. So a
// huge folder of data read late cannot spend the entry budget before the places
// where games keep their executables.
struct PendingFolder {
    bool likely = false;
    int depth = 0;
    std::size_t found = 0;           // order of discovery
    std::vector<std::size_t> where;  // entry positions from the game folder: depth-first order
    std::string path;
    std::string name;
};

struct LaterFolder {
    bool operator()(const PendingFolder& a, const PendingFolder& b) const {
        if (a.likely != b.likely) return b.likely;
        if (a.depth != b.depth) return a.depth > b.depth;
        return a.found > b.found;
    }
};

struct Found {
    std::vector<std::size_t> where;
    ExeCandidate candidate;
};

bool likely_folder(std::string_view name, std::string_view nameKey, std::string_view dirKey) {
    if (in_list(kFavouredFolders, text::to_lower(name))) return true;
    const std::string key = normalize_title(name);
    return !key.empty() && (key == nameKey || key == dirKey);
}

}  // namespace

std::vector<ExeCandidate> collect_executables(platform::Files& files, const std::string& gameFolder, PathStyle style,
                                              const WalkHints& hints) {
    const std::string nameKey = normalize_title(hints.gameName);
    const std::string dirKey = normalize_title(hints.installDir);
    std::priority_queue<PendingFolder, std::vector<PendingFolder>, LaterFolder> pending;
    std::size_t discovered = 0;
    pending.push(PendingFolder{true, 0, discovered++, {}, gameFolder, last_component(gameFolder)});
    std::size_t examined = 0;
    std::vector<Found> found;
    while (!pending.empty() && examined < kExeMaxEntries) {
        if (hints.stop != nullptr && hints.stop->load()) break;
        const PendingFolder folder = pending.top();
        pending.pop();
        platform::SysError error;
        // One entry past the budget is enough to know the walk stops here.
        const std::optional<std::vector<platform::DirectoryEntry>> entries =
            files.list_directory(folder.path, kExeMaxEntries - examined + 1, error);
        if (!entries) continue;
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const platform::DirectoryEntry& entry = (*entries)[i];
            if (examined + 1 > kExeMaxEntries) {
                examined = kExeMaxEntries;
                break;
            }
            ++examined;
            std::vector<std::size_t> where = folder.where;
            where.push_back(i);
            // Symbolic links are listed as "other" and never followed.
            if (entry.kind == platform::FileKind::Directory) {
                if (folder.depth + 1 > kExeMaxDepth || is_skipped_folder(text::to_lower(entry.name))) continue;
                const bool likely = folder.likely && likely_folder(entry.name, nameKey, dirKey);
                pending.push(PendingFolder{likely, folder.depth + 1, discovered++, std::move(where),
                                           join(folder.path, entry.name, style), entry.name});
            } else if (entry.kind == platform::FileKind::File) {
                const std::string lower = text::to_lower(entry.name);
                if (!lower.ends_with(".exe") || is_disqualified_exe(lower)) continue;
                if (entry.size < kExeMinSize) continue;
                found.push_back(Found{std::move(where), ExeCandidate{join(folder.path, entry.name, style), entry.name,
                                                                     folder.name, entry.size}});
            }
        }
    }
    // Candidates in depth-first order of the listings, whatever order the folders were read in.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.where < b.where; });
    std::vector<ExeCandidate> out;
    out.reserve(found.size());
    for (Found& f : found) out.push_back(std::move(f.candidate));
    return out;
}

std::optional<ExeCandidate> choose_executable(std::string_view gameName, const std::vector<ExeCandidate>& candidates) {
    std::optional<ExeCandidate> best;
    std::int64_t bestScore = 0;
    for (const ExeCandidate& candidate : candidates) {
        const std::int64_t score = score_executable(gameName, candidate.name, candidate.parentFolder, candidate.size);
        if (!best || score > bestScore) {
            best = candidate;
            bestScore = score;
        }
    }
    return best;
}

// ---------------------------------------------------------------- libraries and manifests

std::vector<std::string> library_folders(platform::Files& files, const std::string& root, PathStyle style) {
    std::vector<std::string> libraries{root};
    const std::string steamapps = join(root, "steamapps", style);
    const std::optional<std::string> text = read_utf8_file(files, join(steamapps, "libraryfolders.vdf", style));
    if (!text) return libraries;
    const std::optional<std::vector<std::string>> paths = library_paths_from_vdf(*text, style);
    if (!paths) return libraries;
    for (const std::string& path : *paths) {
        if (is_directory(files, join(path, "steamapps", style))) libraries.push_back(path);
    }
    return libraries;
}

namespace {

void scan_manifest(platform::Files& files, const std::string& library, const std::string& manifestPath,
                   std::uint32_t fileIdOr0, bool fileIdValid, PathStyle style, const std::atomic<bool>* stop,
                   std::unordered_set<std::uint32_t>& claimed, std::vector<SteamGame>& games) {
    const std::optional<std::string> text = read_utf8_file(files, manifestPath);
    if (!text) return;
    const Result<VdfValue> parsed = read_vdf(*text);
    if (!parsed) return;
    const VdfValue* app = parsed->find("AppState");
    if (app == nullptr) return;

    const std::string* rawName = app->find_text("name");
    const std::string* rawDir = app->find_text("installdir");
    const std::string* rawId = app->find_text("appid");
    const std::string name(rawName ? text::trim(*rawName) : std::string_view());
    const std::string installdir(rawDir ? text::trim(*rawDir) : std::string_view());
    std::optional<std::uint32_t> id = rawId ? parse_app_id(*rawId) : std::nullopt;
    if (!id && fileIdValid) id = fileIdOr0;

    if (name.empty() || !id) return;
    if (!claimed.insert(*id).second) return;  // claimed before, or claimed now whatever follows
    if (installdir.empty() || !installdir_stays_inside(installdir, style)) return;
    const std::string folder = join(join(join(library, "steamapps", style), "common", style), installdir, style);
    if (!is_directory(files, folder)) return;

    const std::optional<ExeCandidate> exe =
        choose_executable(name, collect_executables(files, folder, style, WalkHints{name, installdir, stop}));
    SteamGame game;
    game.appId = *id;
    game.name = name;
    game.installDir = folder;
    if (exe) {
        game.exePath = exe->path;
        game.exeName = exe->name;
    }
    game.library = library;
    games.push_back(std::move(game));
}

void scan_library(platform::Files& files, const std::string& library, PathStyle style, const std::atomic<bool>* stop,
                  std::unordered_set<std::uint32_t>& claimed, std::vector<SteamGame>& games) {
    const std::string steamapps = join(library, "steamapps", style);
    platform::SysError error;
    const std::optional<std::vector<platform::DirectoryEntry>> entries =
        files.list_directory(steamapps, kSteamappsMaxEntries, error);
    if (!entries) return;
    for (const platform::DirectoryEntry& entry : *entries) {
        if (stopped(stop)) return;
        // The read takes regular files alone (links followed), opened without waiting
        // and within kSteamTextMaxBytes: a pipe or a device named like a manifest is skipped.
        if (!is_manifest_name(entry.name)) continue;
        const std::optional<std::uint32_t> fileId = manifest_file_id(entry.name);
        scan_manifest(files, library, join(steamapps, entry.name, style), fileId.value_or(0), fileId.has_value(), style,
                      stop, claimed, games);
    }
}

}  // namespace

std::vector<SteamGame> scan_steam_root(platform::Files& files, const std::string& root, PathStyle style,
                                       const std::atomic<bool>* stop) {
    std::vector<SteamGame> games;
    std::unordered_set<std::uint32_t> claimed;
    std::unordered_set<std::string> visited;
    for (const std::string& library : library_folders(files, root, style)) {
        if (stopped(stop)) break;
        if (!visited.insert(library_key(library)).second) continue;
        scan_library(files, library, style, stop, claimed, games);
    }
    sort_games(games);
    return games;
}

// ---------------------------------------------------------------- the Steam root

namespace {

constexpr std::uint32_t kRegMultiSz = 7;

// A string value as the registry gives it (UTF-16LE); nothing when the key or the
// value is missing or the value is not a string.
std::optional<std::string> read_registry_string(platform::Registry& registry, platform::Hive hive,
                                                const std::string& path, bool wow64_32, const std::string& name) {
    std::uint32_t status = 0;
    const std::unique_ptr<platform::RegKey> key = registry.open_key(hive, path, platform::kKeyRead, wow64_32, status);
    if (!key || status != platform::kErrorSuccess) return std::nullopt;
    std::vector<std::uint8_t> buffer(512);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const platform::RegQueryAnswer answer = key->query_value(name, buffer);
        if (answer.status == platform::kErrorMoreData) {
            buffer.resize(std::max<std::size_t>(answer.size, buffer.size() * 2));
            continue;
        }
        if (answer.status != platform::kErrorSuccess) return std::nullopt;
        if (answer.type != platform::kRegSz && answer.type != platform::kRegExpandSz && answer.type != kRegMultiSz) {
            return std::nullopt;
        }
        const std::size_t size = std::min<std::size_t>(answer.size, buffer.size());
        std::u16string units;
        units.reserve(size / 2);
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            units.push_back(static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8)));
        }
        if (answer.type == kRegMultiSz) {
            // The strings of the list, one per line.
            while (!units.empty() && units.back() == u'\0') units.pop_back();
            std::replace(units.begin(), units.end(), u'\0', u'\n');
        } else {
            // A string ends at its first terminating zero.
            if (const std::size_t nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
        }
        return text::utf16_to_utf8(units);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> registry_steam_root_candidates(platform::Registry& registry) {
    std::vector<std::string> out;
    const auto add = [&](platform::Hive hive, const char* path, bool wow64_32, const char* value) {
        if (auto s = read_registry_string(registry, hive, path, wow64_32, value)) out.push_back(std::move(*s));
    };
    add(platform::Hive::CurrentUser, "Software\\Valve\\Steam", false, "SteamPath");
    add(platform::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", true, "InstallPath");
    add(platform::Hive::LocalMachine, "SOFTWARE\\Valve\\Steam", false, "InstallPath");
    return out;
}

std::vector<std::string> steam_root_candidates(platform::Platform& platform, PathStyle style) {
    std::vector<std::string> out;
    if (style == PathStyle::Windows) {
        if (platform.registry != nullptr) out = registry_steam_root_candidates(*platform.registry);
        out.emplace_back("C:\\Program Files (x86)\\Steam");
        out.emplace_back("C:\\Program Files\\Steam");
    }
    if (platform.steamRootCandidates) {
        for (std::string& candidate : platform.steamRootCandidates()) out.push_back(std::move(candidate));
    }
    for (std::string& candidate : out) candidate = with_style_separators(std::move(candidate), style);
    return out;
}

std::optional<std::string> first_steam_root(platform::Files& files, const std::vector<std::string>& candidates,
                                            PathStyle style) {
    for (const std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        if (is_directory(files, join(candidate, "steamapps", style)) ||
            is_regular_file(files, join(candidate, "steam.exe", style))) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_steam_root(platform::Platform& platform) {
    if (platform.files == nullptr) return std::nullopt;
    const PathStyle style = native_path_style();
    return first_steam_root(*platform.files, steam_root_candidates(platform, style), style);
}

std::vector<std::string> linux_steam_root_candidates(std::string_view home, std::string_view xdgDataHome) {
    std::vector<std::string> out;
    const auto add = [&](std::string path) {
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    };
    std::string base(home);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (!xdgDataHome.empty() && xdgDataHome.front() == '/') add(std::string(xdgDataHome) + "/Steam");
    if (base.empty() || base.front() != '/') return out;
    if (base == "/") base.clear();
    add(base + "/.local/share/Steam");
    add(base + "/.steam/steam");
    add(base + "/.steam/root");
    add(base + "/.var/app/com.valvesoftware.Steam/.local/share/Steam");
    add(base + "/.var/app/com.valvesoftware.Steam/data/Steam");
    add(base + "/snap/steam/common/.local/share/Steam");
    return out;
}

std::vector<SteamGame> list_steam_games(platform::Platform& platform, const std::atomic<bool>* stop) {
    const PathStyle style = native_path_style();
    const std::optional<std::string> root = find_steam_root(platform);
    if (!root) return {};
    return scan_steam_root(*platform.files, *root, style, stop);
}

}  // namespace ml
