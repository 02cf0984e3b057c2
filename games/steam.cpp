/*
 * Finds the Steam folder, lists the games named by the manifests of its libraries and picks a
 * likely executable for each. list_steam_games takes the first usable root, scan_steam_root goes
 * through its libraries, a manifest adds at most one game, and ExeWalk gathers the candidates that
 * choose_executable scores. One ScanBudget passes through the whole scan: it counts the entries
 * the walks list, watches the clock and the stop signals, and remembers the first reason for a
 * cut. The claimed application ids are shared by all libraries of a scan, so an id is listed once.
 * An install folder must stay inside its library by name, and also after links are resolved before
 * it is searched for an executable.
 */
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

// These are matched anywhere in a lower-case file name, so a short word covers a family: "unins"
// also takes out "unins000.exe".
constexpr std::array<std::string_view, 16> kDisqualifyingWords = {
    "unins",  "uninstall", "setup",  "install", "vc_redist",     "vcrun",    "dxsetup",    "dxwebsetup",
    "dotnet", "crash",     "report", "error",   "easyanticheat", "battleye", "activation", "register"};

// Whole lower-case folder names. They serve twice: likely_child uses them to decide what the walk
// reads first, and score_executable adds 100 points for them.
constexpr std::array<std::string_view, 6> kFavouredFolders = {"bin", "x64", "game", "win64", "retail", "binaries"};
// Stems that say little about which game they belong to. Only an exact match costs points, so
// "game" is penalised and "mygame" is not.
constexpr std::array<std::string_view, 3> kWeakStems = {"game", "start", "client"};

constexpr std::string_view kManifestPrefix = "appmanifest_";
constexpr std::string_view kManifestSuffix = ".acf";

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// An empty needle is found in any text, so score_executable rules out empty keys before it calls
// this.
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
    // Posix paths are left alone because a backslash is an ordinary character in a file name
    // there.
    if (style == PathStyle::Windows) std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// The last component of a path as this system splits it ("" after a trailing separator).
std::string last_component(std::string_view path) {
    // The split follows the running system, not the style given to the walk. With Windows
    // separators "C:game" gives "game".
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

// A null flag means that this signal is not in use, so it never stops anything.
bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// The file name without its extension (a leading dot starts no extension).
std::string_view stem_of(std::string_view fileName) {
    // The last dot decides: "game.v2.exe" gives "game.v2".
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fileName;
    return fileName.substr(0, dot);
}

}  // namespace

bool is_skipped_folder(std::string_view lowerName) { return in_list(kSkippedFolders, lowerName); }

// Checks the text alone, without touching the disk; links are dealt with in scan_manifest, which
// compares resolved paths. One bad part refuses the whole name, since joining it to the library
// path could lead out of the library.
bool installdir_stays_inside(std::string_view installdir, PathStyle style) {
    const bool windows = style == PathStyle::Windows;
    const std::string_view separators = windows ? "\\/" : "/";
    if (installdir.empty() || installdir.find('\0') != std::string_view::npos) return false;
    // A drive ("C:"), a drive-relative path ("C:x") or a stream ("x:y") names another place.
    if (windows && installdir.find(':') != std::string_view::npos) return false;
    // "Game/Bin" is checked as "Game" and then "Bin". "Game/" ends with an empty part and is
    // refused as well.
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

// The name must already be in lower case, because the words are compared byte by byte.
bool is_disqualified_exe(std::string_view lowerName) {
    return std::any_of(kDisqualifyingWords.begin(), kDisqualifyingWords.end(),
                       [&](std::string_view word) { return contains(lowerName, word); });
}

// ---------------------------------------------------------------- pure rules

std::string normalize_title(std::string_view s) {
    // Filtering code points instead of bytes judges a multi-byte character as a whole. "Deep-Sea
    // 2: Return" becomes "deepsea2return"; a title made of punctuation alone gives an empty key,
    // which the callers must not treat as a match.
    std::u32string kept;
    for (const char32_t c : text::utf8_to_utf32(s)) {
        if (text::is_alphanumeric(c)) kept.push_back(c);
    }
    return text::to_lower(text::utf32_to_utf8(kept));
}

// Adds up independent hints; the total may be negative and has meaning only against other
// candidates of the same game. For "Star Port", "StarPort.exe" in "bin" gets 1200 + 100 plus its
// size points, while "StarPortLauncher.exe" elsewhere gets 480 - 300 = 180 plus its own.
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
            // Containment counts both ways, so a shortened file name and one with an added suffix
            // both earn this. The empty stem key is excluded because it would be contained in any
            // name.
            score += 480;
        }
    }
    if (contains(stem, "launcher")) score -= 300;
    if (in_list(kWeakStems, stem)) score -= 60;
    if (in_list(kFavouredFolders, text::to_lower(parentFolder))) score += 100;
    // Size counts in whole steps up to a ceiling, so beyond that a larger file gains nothing more.
    score += 6 * static_cast<std::int64_t>(std::min(size / kExeSizeStep, kExeMaxSizeSteps));
    return score;
}

// Accepts decimal digits with at most one leading "+"; blanks, signs such as "-" and empty text
// give nothing.
std::optional<std::uint32_t> parse_app_id(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the value within 32 bits before the next multiplication,
        // so the 64-bit sum cannot wrap however long the text is. 4294967295 passes and 4294967296
        // does not.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Upper and lower case are told apart. "appmanifest_.acf" passes although it carries no id;
// scan_manifest then depends on the id inside the text.
bool is_manifest_name(std::string_view fileName) {
    return fileName.size() > 11 && fileName.starts_with(kManifestPrefix) && fileName.ends_with(kManifestSuffix);
}

std::optional<std::uint32_t> manifest_file_id(std::string_view fileName) {
    while (fileName.starts_with(kManifestPrefix)) fileName.remove_prefix(kManifestPrefix.size());
    while (fileName.ends_with(kManifestSuffix)) fileName.remove_suffix(kManifestSuffix.size());
    // "appmanifest_1234.acf" has become "1234" by now. Anything but digits left between prefix and
    // suffix gives no id.
    return parse_app_id(fileName);
}

// Text that cannot be parsed gives nothing, while text without a usable "libraryfolders" list
// gives an empty vector. library_folders ends up with the root alone in both cases.
std::optional<std::vector<std::string>> library_paths_from_vdf(std::string_view text, PathStyle style) {
    const Result<VdfValue> parsed = read_vdf(text);
    if (!parsed) return std::nullopt;
    std::vector<std::string> paths;
    const VdfValue* folders = parsed->find("libraryfolders");
    if (folders == nullptr || !folders->is_list()) return paths;
    for (const VdfEntry& entry : *folders->list()) {
        // An entry is either a block with a "path" inside or a plain text. The plain text is taken
        // as a path whatever it says; library_folders later drops those without a steamapps
        // folder.
        const std::string* path = entry.value.is_list() ? entry.value.find_text("path") : entry.value.text();
        if (path == nullptr) continue;
        paths.push_back(with_style_separators(*path, style));
    }
    return paths;
}

// The key is for comparing paths, not for opening them: "D:\Games" and "d:/games" share the key
// "d:/games".
std::string library_key(std::string_view path) {
    std::string key = text::to_lower(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

// Sorts by the lower-case name, with each key built once instead of at every comparison. The
// stable sort leaves games with equal keys in the order the scan found them.
void sort_games(std::vector<SteamGame>& games) {
    std::vector<std::pair<std::string, SteamGame>> keyed;
    keyed.reserve(games.size());
    for (SteamGame& game : games) {
        // The key has to be built before the next statement moves the game, and its name with it,
        // away.
        std::string key = text::to_lower(game.name);
        keyed.emplace_back(std::move(key), std::move(game));
    }
    // std::string compares as unsigned bytes (char_traits<char>::lt), i.e. UTF-8 byte order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    games.clear();
    for (auto& [key, game] : keyed) games.push_back(std::move(game));
}

// ---------------------------------------------------------------- the budget of a scan

std::string_view scan_cut_name(ScanCut cut) {
    // These words become SteamScan::partialReason in list_steam_games, so a changed word is
    // visible to whoever reads that field.
    switch (cut) {
        case ScanCut::Entries:
            return "entries";
        case ScanCut::Time:
            return "time";
        case ScanCut::Stopped:
            return "stopped";
        case ScanCut::None:
            break;
    }
    return "";
}

// A budget with a stop flag alone: there is no clock, so go_on skips the deadline, and the entry
// count starts at the largest possible value.
ScanBudget::ScanBudget(const std::atomic<bool>* stop)
    : entriesLeft_(std::numeric_limits<std::size_t>::max()), stop_(stop) {}

ScanBudget::ScanBudget(const ScanLimits& limits, Now now, const std::atomic<bool>* stop, std::stop_token token)
    : now_(std::move(now)), entriesLeft_(limits.maxEntries), stop_(stop), token_(std::move(token)) {
    // The deadline is fixed when the budget is made, so time spent before the scan starts counts
    // too.
    if (now_) deadline_ = now_() + limits.maxTime;
    // A limit of zero is marked as a cut at once, because spend returns early at zero and would
    // never record it.
    if (entriesLeft_ == 0) cut_ = ScanCut::Entries;
}

// Asks whether the scan as a whole may continue. The answer is final: after one false it stays
// false, even if the stop flag is cleared again. A stop request is tested before the clock and
// wins when both apply. Running out of entries does not matter here; that is left to may_walk.
bool ScanBudget::go_on() {
    if (ended_) return false;
    ScanCut end = ScanCut::None;
    if (stopped(stop_) || token_.stop_requested()) {
        end = ScanCut::Stopped;
    } else if (now_ && now_() >= deadline_) {
        end = ScanCut::Time;
    }
    if (end == ScanCut::None) return true;
    ended_ = true;
    // The first reason is kept. If the entries ran out earlier and the time ends the scan later,
    // the cut remains Entries.
    if (cut_ == ScanCut::None) cut_ = end;
    return false;
}

// Stricter than go_on: with no entries left the walks end, yet scan_library still goes on reading
// manifests, so later games are listed without an executable.
bool ScanBudget::may_walk() { return entriesLeft_ > 0 && go_on(); }

void ScanBudget::spend(std::size_t entries) {
    if (entriesLeft_ == 0) return;
    // The count is unsigned, so the subtraction is limited to what is left: spending 8 of 5 gives
    // 0 instead of wrapping round.
    entriesLeft_ -= std::min(entries, entriesLeft_);
    // Reaching exactly zero already counts as a cut, even when the last listing happened to be the
    // last one needed.
    if (entriesLeft_ == 0 && cut_ == ScanCut::None) cut_ = ScanCut::Entries;
}

// ---------------------------------------------------------------- executable walk

namespace {

// What a walk does next, in this order: read a likely folder (one whose every step
// from the game folder is a favoured name or the game's own name) for the likely
// folders in it, nearer ones first; examine the other entries of a likely folder,
// smallest listing first; read and examine any other folder, nearer ones first; within
// each, in the order found. So neither a huge folder of data read late nor a game
// folder of thousands of entries can spend the entry budget before the places where
// games keep their executables.
enum class Step { ReadLikely = 0, ExamineLikely = 1, ReadOther = 2 };

// One item of the walk's heap. A folder gets its `found` number once, and its ExamineLikely step
// takes over the number of its ReadLikely step. Steps of one kind therefore never tie, and the
// same listings are walked in the same order each time.
struct PendingStep {
    Step step = Step::ReadOther;
    std::size_t listed = 0;  // ExamineLikely: the size of the folder's listing
    std::size_t likely = 0;  // ExamineLikely: the likely folders found in it
    int depth = 0;
    std::size_t found = 0;           // order of discovery
    std::vector<std::size_t> where;  // entry positions from the game folder: depth-first order
    std::string path;
    std::string name;
    // ExamineLikely: the folder's listing when it was kept (else it is read again).
    std::optional<std::vector<platform::DirectoryEntry>> listing{};
};

// The heap's order: true when `a` comes after `b`.
bool comes_later(const PendingStep& a, const PendingStep& b) {
    if (a.step != b.step) return a.step > b.step;
    // The listing size is compared for ExamineLikely alone; a folder waiting to be read has no
    // listing yet.
    if (a.step == Step::ExamineLikely && a.listed != b.listed) return a.listed > b.listed;
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.found > b.found;
}

// Keeps a candidate with its position, so that run can undo the reading order at the end.
struct Found {
    std::vector<std::size_t> where;
    ExeCandidate candidate;
};

// Entries of the likely folders' listings kept between their reading and their
// examination; a listing past it is read again.
constexpr std::size_t kKeptListingEntries = 4 * kExeMaxEntries;

// Walks one game folder from a heap of steps instead of by recursion, so that promising folders go
// first. Two limits apply: examined_ counts entries for this game up to kExeMaxEntries, and the
// optional budget counts listed entries for the whole scan. The hints are held by reference and
// must outlive the walk.
class ExeWalk {
public:
    ExeWalk(platform::Files& files, PathStyle style, const WalkHints& hints)
        : files_(files),
          style_(style),
          hints_(hints),
          nameKey_(normalize_title(hints.gameName)),
          dirKey_(normalize_title(hints.installDir)) {}

    std::vector<ExeCandidate> run(const std::string& gameFolder) {
        // The game folder starts as a likely folder at depth 0. Its last path component becomes
        // the parent folder name of the executables lying directly in it.
        push(PendingStep{Step::ReadLikely, 0, 0, 0, discovered_++, {}, gameFolder, last_component(gameFolder)});
        while (!pending_.empty() && examined_ < kExeMaxEntries) {
            // Checked between steps, so a listing under way is finished first. Leaving the loop
            // keeps the candidates found so far, and the best of them can still be chosen.
            if (stopped(hints_.stop) || (hints_.budget != nullptr && !hints_.budget->may_walk())) break;
            // The standard heap keeps its greatest element in front. As comes_later stands in for
            // "less than", the front is the step due first, and pop_heap moves it to the back.
            std::pop_heap(pending_.begin(), pending_.end(), comes_later);
            // The step is moved out because handling it pushes new steps, which may reallocate
            // pending_.
            PendingStep next = std::move(pending_.back());
            pending_.pop_back();
            switch (next.step) {
                case Step::ReadLikely:
                    read_likely(next);
                    break;
                case Step::ExamineLikely:
                    examine_likely(next);
                    break;
                case Step::ReadOther:
                    // One entry past the budget is enough to know the walk stops here.
                    if (auto entries = list(next.path, kExeMaxEntries - examined_ + 1)) examine(next, *entries, false);
                    break;
            }
        }
        // Candidates in depth-first order of the listings, whatever order the folders were read in.
        std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) { return a.where < b.where; });
        std::vector<ExeCandidate> out;
        out.reserve(found_.size());
        for (Found& f : found_) out.push_back(std::move(f.candidate));
        return out;
    }

private:
    // The only way into pending_: an element added without push_heap would break the order that
    // pop_heap relies on.
    void push(PendingStep step) {
        pending_.push_back(std::move(step));
        std::push_heap(pending_.begin(), pending_.end(), comes_later);
    }

    // Each listing goes through here so that the budget is charged for what was returned,
    // including a folder read a second time. The budget also caps the request; at zero the disk is
    // not touched. A failed listing costs nothing.
    std::optional<std::vector<platform::DirectoryEntry>> list(const std::string& path, std::size_t maxEntries) {
        if (hints_.budget != nullptr) maxEntries = std::min(maxEntries, hints_.budget->entries_left());
        if (maxEntries == 0) return std::nullopt;
        platform::SysError error;
        std::optional<std::vector<platform::DirectoryEntry>> entries = files_.list_directory(path, maxEntries, error);
        if (entries && hints_.budget != nullptr) hints_.budget->spend(entries->size());
        return entries;
    }

    // A folder entered at all (symbolic links are listed as "other" and never followed).
    [[nodiscard]] bool enterable(const platform::DirectoryEntry& entry, int parentDepth) const {
        // The game folder has depth 0, and a folder at exactly kExeMaxDepth is still entered.
        return entry.kind == platform::FileKind::Directory && parentDepth + 1 <= kExeMaxDepth &&
               !is_skipped_folder(text::to_lower(entry.name));
    }

    // A folder of a likely folder that is likely itself.
    [[nodiscard]] bool likely_child(const platform::DirectoryEntry& entry, int parentDepth) const {
        // Depth and the skipped names are tested first, so a favoured name cannot bring back a
        // folder that is ruled out.
        if (!enterable(entry, parentDepth)) return false;
        if (in_list(kFavouredFolders, text::to_lower(entry.name))) return true;
        const std::string key = normalize_title(entry.name);
        // Without the check for an empty key, a folder named with punctuation alone would match a
        // title that also normalises to nothing.
        return !key.empty() && (key == nameKey_ || key == dirKey_);
    }

    static std::vector<std::size_t> where_of(const PendingStep& folder, std::size_t index) {
        // Entry 0 of the folder at {2} gets {2, 0}. Vectors compare element by element, so it
        // sorts after everything below entry 1 and before entry 3.
        std::vector<std::size_t> where = folder.where;
        where.push_back(index);
        return where;
    }

    // Reads a likely folder as far as kExeListMaxEntries for the likely folders in it,
    // each counted as examined; its other entries wait for every likely folder's reading.
    void read_likely(const PendingStep& folder) {
        std::optional<std::vector<platform::DirectoryEntry>> entries = list(folder.path, kExeListMaxEntries);
        if (!entries) return;
        std::size_t likely = 0;
        for (std::size_t i = 0; i < entries->size() && examined_ < kExeMaxEntries; ++i) {
            const platform::DirectoryEntry& entry = (*entries)[i];
            if (!likely_child(entry, folder.depth)) continue;
            // Counted here and passed over in examine, so a likely folder is counted once.
            ++examined_;
            ++likely;
            push(PendingStep{Step::ReadLikely, 0, 0, folder.depth + 1, discovered_++, where_of(folder, i),
                             join(folder.path, entry.name, style_), entry.name});
        }
        // The listing's size and the likely count must be taken before the listing is moved away
        // below; examine_likely needs both if it has to read the folder again.
        PendingStep rest{Step::ExamineLikely, entries->size(), likely,      folder.depth,
                         folder.found,        folder.where,    folder.path, folder.name};
        // A listing longer than this could not be examined to its end anyway, and the sum in kept_
        // bounds the memory held by all waiting steps.
        if (entries->size() <= kExeMaxEntries + 1 && kept_ + entries->size() <= kKeptListingEntries) {
            kept_ += entries->size();
            rest.listing = std::move(*entries);
        }
        push(std::move(rest));
    }

    void examine_likely(PendingStep& folder) {
        if (folder.listing) {
            // Gives the room back so that listings read later can be kept.
            kept_ -= folder.listing->size();
            examine(folder, *folder.listing, true);
            return;
        }
        // Read again, as far as the budget left reaches past the likely folders.
        const std::size_t reach = std::min(folder.listed, kExeMaxEntries - examined_ + folder.likely + 1);
        if (auto entries = list(folder.path, reach)) examine(folder, *entries, true);
    }

    // Examines a folder's entries in order while the budget lasts: files become
    // candidates, folders wait for their reading. `likelyRead`: the folder's likely
    // folders were found when it was read and are left out.
    void examine(const PendingStep& folder, const std::vector<platform::DirectoryEntry>& entries, bool likelyRead) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const platform::DirectoryEntry& entry = entries[i];
            // A full count ends this folder, and the loop condition in run then ends the walk,
            // leaving the steps still in the heap undone.
            if (examined_ + 1 > kExeMaxEntries) {
                examined_ = kExeMaxEntries;
                break;
            }
            if (likelyRead && likely_child(entry, folder.depth)) continue;
            // Entries of no use, such as data files and skipped folders, count as well; that is
            // what bounds the work in a huge folder.
            ++examined_;
            if (entry.kind == platform::FileKind::Directory) {
                if (!enterable(entry, folder.depth)) continue;
                // A folder found here is always read as an ordinary one. A "bin" below an ordinary
                // folder therefore gets no priority in the walk, though its executables still earn
                // the folder points.
                push(PendingStep{Step::ReadOther, 0, 0, folder.depth + 1, discovered_++, where_of(folder, i),
                                 join(folder.path, entry.name, style_), entry.name});
            } else if (entry.kind == platform::FileKind::File) {
                const std::string lower = text::to_lower(entry.name);
                if (!lower.ends_with(".exe") || is_disqualified_exe(lower)) continue;
                // Files below kExeMinSize are dropped; one of exactly that size stays.
                if (entry.size < kExeMinSize) continue;
                found_.push_back(Found{where_of(folder, i), ExeCandidate{join(folder.path, entry.name, style_),
                                                                         entry.name, folder.name, entry.size}});
            }
        }
    }

    platform::Files& files_;
    PathStyle style_;
    const WalkHints& hints_;
    const std::string nameKey_;
    const std::string dirKey_;
    std::vector<PendingStep> pending_;  // a heap by comes_later
    std::size_t discovered_ = 0;
    std::size_t examined_ = 0;
    // Entries in the listings that waiting ExamineLikely steps hold; read_likely adds to it and
    // examine_likely subtracts.
    std::size_t kept_ = 0;
    std::vector<Found> found_;
};

}  // namespace

std::vector<ExeCandidate> collect_executables(platform::Files& files, const std::string& gameFolder, PathStyle style,
                                              const WalkHints& hints) {
    // A new walk per call starts the count of examined entries at zero for each game, while the
    // budget in the hints carries over from game to game.
    return ExeWalk(files, style, hints).run(gameFolder);
}

std::optional<ExeCandidate> choose_executable(std::string_view gameName, const std::vector<ExeCandidate>& candidates) {
    std::optional<ExeCandidate> best;
    std::int64_t bestScore = 0;
    for (const ExeCandidate& candidate : candidates) {
        const std::int64_t score = score_executable(gameName, candidate.name, candidate.parentFolder, candidate.size);
        // The first candidate is taken whatever its score, so a lone launcher with a negative
        // total is still chosen. On equal scores the earlier one stays; run returns candidates in
        // listing order, so the reading order does not decide ties.
        if (!best || score > bestScore) {
            best = candidate;
            bestScore = score;
        }
    }
    return best;
}

// ---------------------------------------------------------------- libraries and manifests

std::vector<std::string> library_folders(platform::Files& files, const std::string& root, PathStyle style) {
    // The root comes first and is included even when libraryfolders.vdf is absent or unreadable.
    // The file may name the root again; scan_steam_root drops such repeats.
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

// Strictly below: a folder is not below itself. Both paths should be resolved already, since ".."
// and links are not interpreted here.
bool path_is_below(std::string_view path, std::string_view folder, PathStyle style) {
    std::string p(path);
    std::string f(folder);
    if (style == PathStyle::Windows) {
        p = library_key(p);
        f = library_key(f);
    }
    for (std::string* each : {&p, &f}) {
        while (each->size() > 1 && each->back() == '/') each->pop_back();
    }
    if (f.empty() || p.size() <= f.size() || !p.starts_with(f)) return false;
    // The character after the prefix must be a separator, or "/games/lib2" would count as below
    // "/games/lib". A folder of "/" already ends in one.
    return f.back() == '/' || p[f.size()] == '/';
}

namespace {

// One scan: the disk, the path style, the budget, the application ids claimed so far
// and the games found.
struct ScanRun {
    platform::Files& files;
    PathStyle style;
    ScanBudget& budget;
    std::unordered_set<std::uint32_t> claimed{};
    std::vector<SteamGame> games{};
};

// `libraryPlace`: where the library is once links are resolved (nothing when unknown).
void scan_manifest(ScanRun& run, const std::string& library, const std::optional<std::string>& libraryPlace,
                   const std::string& manifestPath, std::optional<std::uint32_t> fileId) {
    platform::Files& files = run.files;
    const PathStyle style = run.style;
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
    // The id in the text wins over the one in the file name, which fills in when the text has none
    // or an invalid one.
    std::optional<std::uint32_t> id = rawId ? parse_app_id(*rawId) : std::nullopt;
    if (!id) id = fileId;

    // This comes before the claim, so a manifest without a name does not use up an id that a later
    // manifest could list properly.
    if (name.empty() || !id) return;
    if (!run.claimed.insert(*id).second) return;  // claimed before, or claimed now whatever follows
    if (installdir.empty() || !installdir_stays_inside(installdir, style)) return;
    // For the library "/lib" and the installdir "Game" this is "/lib/steamapps/common/Game".
    const std::string folder = join(join(join(library, "steamapps", style), "common", style), installdir, style);
    if (!is_directory(files, folder)) return;

    SteamGame game;
    game.appId = *id;
    game.name = name;
    game.installDir = folder;
    game.library = library;
    // The walk stays inside the library: a game folder that leads elsewhere through a
    // link (to /usr, a system folder, another disk) is listed without its executable.
    const std::optional<std::string> place = libraryPlace ? files.real_path(folder) : std::nullopt;
    // When either place cannot be resolved, the game is treated as if it led elsewhere: listed,
    // but not searched.
    if (place && path_is_below(*place, *libraryPlace, style)) {
        const std::optional<ExeCandidate> exe = choose_executable(
            name, collect_executables(files, folder, style, WalkHints{name, installdir, nullptr, &run.budget}));
        if (exe) {
            game.exePath = exe->path;
            game.exeName = exe->name;
        }
    }
    run.games.push_back(std::move(game));
}

void scan_library(ScanRun& run, const std::string& library) {
    const std::string steamapps = join(library, "steamapps", run.style);
    platform::SysError error;
    const std::optional<std::vector<platform::DirectoryEntry>> entries =
        run.files.list_directory(steamapps, kSteamappsMaxEntries, error);
    // A library that cannot be listed adds no games and does not end the scan. This listing is
    // limited by kSteamappsMaxEntries and is not charged to the budget.
    if (!entries) return;
    // Resolved once for all manifests of the library. If that fails, its games are still listed,
    // without executables.
    const std::optional<std::string> libraryPlace = run.files.real_path(library);
    for (const platform::DirectoryEntry& entry : *entries) {
        // go_on and not may_walk: the names of the remaining games are still wanted after the
        // entries for walking have run out.
        if (!run.budget.go_on()) return;
        // The read takes regular files alone (links followed), opened without waiting
        // and within kSteamTextMaxBytes: a pipe or a device named like a manifest is skipped.
        if (!is_manifest_name(entry.name)) continue;
        scan_manifest(run, library, libraryPlace, join(steamapps, entry.name, run.style), manifest_file_id(entry.name));
    }
}

}  // namespace

std::vector<SteamGame> scan_steam_root(platform::Files& files, const std::string& root, PathStyle style,
                                       ScanBudget& budget) {
    ScanRun run{files, style, budget};
    std::unordered_set<std::string> visited;
    for (const std::string& library : library_folders(files, root, style)) {
        if (!budget.go_on()) break;
        // The same library written with other case or slashes is scanned once.
        if (!visited.insert(library_key(library)).second) continue;
        scan_library(run, library);
    }
    // A scan that was cut short is sorted too, so a partial list has the same order as a full one.
    sort_games(run.games);
    // A member of a local object is not moved on return by itself; without std::move the whole
    // list would be copied.
    return std::move(run.games);
}

std::vector<SteamGame> scan_steam_root(platform::Files& files, const std::string& root, PathStyle style,
                                       const std::atomic<bool>* stop) {
    // This budget sets no limit on time or entries, so the flag alone can end the scan early; a
    // null flag lets it run to its end.
    ScanBudget budget(stop);
    return scan_steam_root(files, root, style, budget);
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
    // The value may grow between two queries, so a larger size is tried a few times and then given
    // up. If 600 bytes are asked for after the first 512, the buffer becomes 1024, the larger of
    // 600 and the doubled size.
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
        // The reported size is limited to the buffer, so the loop below cannot read past its end.
        const std::size_t size = std::min<std::size_t>(answer.size, buffer.size());
        std::u16string units;
        units.reserve(size / 2);
        // Two bytes make one unit, low byte first: 43 00 in hexadecimal is "C". An odd last byte
        // is ignored.
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            units.push_back(static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8)));
        }
        if (answer.type == kRegMultiSz) {
            // The strings of the list, one per line.
            while (!units.empty() && units.back() == u'\0') units.pop_back();
            // The closing zeros have to go first, or they would become empty lines: "a", 0, "b",
            // 0, 0 becomes "a" and "b" with one line break between them.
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

// The order is a ranking, since first_steam_root takes the first candidate that fits: the current
// user's value goes before those of the machine. Values that are missing or are not strings leave
// no gap in the list.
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
        // The registry's answers stand before the two usual folders, so an installation in a place
        // of the user's choice is found first.
        if (platform.registry != nullptr) out = registry_steam_root_candidates(*platform.registry);
        out.emplace_back("C:\\Program Files (x86)\\Steam");
        out.emplace_back("C:\\Program Files\\Steam");
    }
    if (platform.steamRootCandidates) {
        for (std::string& candidate : platform.steamRootCandidates()) out.push_back(std::move(candidate));
    }
    // Applied to the whole list at the end because a source may use forward slashes: "C:/Steam"
    // becomes "C:\Steam" in the Windows style.
    for (std::string& candidate : out) candidate = with_style_separators(std::move(candidate), style);
    return out;
}

std::optional<std::string> first_steam_root(platform::Files& files, const std::vector<std::string>& candidates,
                                            PathStyle style) {
    for (const std::string& candidate : candidates) {
        // An empty candidate would be joined to "/steamapps" and so test a folder at the top of
        // the disk.
        if (candidate.empty()) continue;
        // Either sign is enough, so a root with steam.exe but no steamapps folder is accepted as
        // well.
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
        // Keeps the first of equal paths, which matters when xdgDataHome is the usual
        // ".local/share" below the home folder.
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    };
    std::string base(home);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // A relative data folder is ignored. This comes before the home check, so an absolute one
    // still counts when the home folder is empty or relative.
    if (!xdgDataHome.empty() && xdgDataHome.front() == '/') add(std::string(xdgDataHome) + "/Steam");
    if (base.empty() || base.front() != '/') return out;
    // With the home folder "/", the paths below would otherwise begin with two slashes.
    if (base == "/") base.clear();
    add(base + "/.local/share/Steam");
    add(base + "/.steam/steam");
    add(base + "/.steam/root");
    add(base + "/.var/app/com.valvesoftware.Steam/.local/share/Steam");
    add(base + "/.var/app/com.valvesoftware.Steam/data/Steam");
    add(base + "/snap/steam/common/.local/share/Steam");
    return out;
}

SteamScan list_steam_games(platform::Platform& platform, ScanBudget& budget) {
    SteamScan scan;
    // A budget that has already ended saves the search for the root; the result is then empty and
    // marked as partial.
    if (budget.go_on()) {
        if (const std::optional<std::string> root = find_steam_root(platform)) {
            // platform.files is not null here, because find_steam_root gives no root without it.
            scan.games = scan_steam_root(*platform.files, *root, native_path_style(), budget);
        }
    }
    // Read after the scan, when the budget holds the first reason for a cut. Games found up to
    // then stay in the list, so "partial" may also mean that only some executables are absent.
    if (budget.cut() != ScanCut::None) {
        scan.partial = true;
        scan.partialReason = std::string(scan_cut_name(budget.cut()));
    }
    return scan;
}

}  // namespace ml
