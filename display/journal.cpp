/*
 * Keeps the way back from an unconfirmed display change on disk, and uses it when the program
 * ended before the change was settled. PendingJournal::write puts the change in place atomically
 * and remove deletes it, so a journal found by recover_pending_change stands for a change still
 * open. Recovery sweeps leftover temporaries, reads the file within a size limit, has read_entry
 * check it, then restores the modes and after them HDR. read_entry refuses a damaged journal as a
 * whole, so no mode is switched from a half-read one.
 */
#include "display/journal.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/lang.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "display/hdr.hpp"
#include "display/state.hpp"
#include "display/switching.hpp"
#include "platform/clock.hpp"
#include "platform/display_settings.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"

namespace ml {

namespace {

// The most entries a folder listing reads when temporaries are swept.
constexpr std::size_t kMaxFolderEntries = 4096;

// What the journal holds.
struct JournalEntry {
    std::uint64_t pendingId = 0;
    std::string label;
    // In the order the displays were switched, each display once; never empty in an entry that
    // read_entry returned.
    std::vector<DesktopMode> previous;
    // Empty when the change switched no HDR.
    std::vector<HdrWayBack> previousHdr;
};

// A missing key and a value of the wrong type both give null, so callers need a single check. The
// result points into `object` and must not outlive it.
const Json* member(const Json& object, const char* key, bool (Json::*is)() const) {
    const auto it = object.find(key);
    if (it == object.end() || !((*it).*is)()) return nullptr;
    return &*it;
}

std::optional<std::uint32_t> u32_of(const Json& object, const char* key) {
    const Json* v = member(object, key, &Json::is_number_unsigned);
    // The type test already refuses negative numbers and fractions. The range is checked before
    // narrowing, since 4294967296 would otherwise turn into 0.
    if (v == nullptr || v->get<std::uint64_t>() > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

// Whether one of `list` is for the display `displayId` (its letter case aside, as
// display ids are compared).
template <class WayBack>
bool named(const std::vector<WayBack>& list, const std::string& displayId) {
    return std::any_of(list.begin(), list.end(),
                       [&](const WayBack& w) { return text::ascii_iequals(w.displayId, displayId); });
}

std::string too_many_displays() {
    const std::string most = std::to_string(kMaxJournalDisplays);
    return tr("the journal names more than " + most + " displays", "журнал называет больше " + most + " дисплеев");
}

// What is at the journal's place when it cannot be read as a file.
std::string unreadable(platform::Files& files, const std::string& path, const platform::SysError& error) {
    const platform::FileStatus status = files.file_status(path);
    // Asked first, so that a link is reported as a link, whatever kind the status gives for it. An
    // ordinary file that could not be read, or one that has vanished meanwhile, falls through to
    // the system's own error.
    if (status.link) {
        return tr("it is a symbolic link, which is never followed",
                  "это символическая ссылка, а по ссылкам не переходят");
    }
    if (status.kind == platform::FileKind::Directory) return tr("it is a folder, not a file", "это папка, а не файл");
    if (status.exists && status.kind == platform::FileKind::Other) {
        return tr("it is no regular file but a pipe, a device or a socket",
                  "это не обычный файл, а канал, устройство или сокет");
    }
    return error.format();
}

// Removes what writes of the journal ended midway left beside it: regular files named
// as the atomic write names its temporaries, nothing else (a link is neither followed
// nor removed).
void remove_stale_temporaries_of(platform::Files& files, const std::string& path) {
    const std::string folder = parent_folder(path);
    // The part after the last separator of either kind: "a/b.json" has its separator at 1, so the
    // name starts at 2 and is "b.json". Without a folder the whole path is the name.
    const std::string name = path.substr(folder.empty() ? 0 : path.find_last_of("/\\") + 1);
    platform::SysError error;
    const auto entries = files.list_directory(folder.empty() ? std::string(".") : folder, kMaxFolderEntries, error);
    // The sweep is only tidying: a folder that cannot be listed keeps its temporaries, and
    // recovery goes on.
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.kind == platform::FileKind::File && is_unique_temporary_name(entry.name, name)) {
            (void)files.remove_file(join_path(folder, entry.name));
        }
    }
}

Result<JournalEntry> read_entry(const std::string& text) {
    auto parsed = parse_json_within(text, 8);
    if (!parsed) return parsed.failure();
    const Json& j = parsed.value();
    if (!j.is_object()) return fail("the journal is not a JSON object");
    JournalEntry entry;
    const Json* id = member(j, "pendingId", &Json::is_number_unsigned);
    const Json* label = member(j, "label", &Json::is_string);
    const Json* previous = member(j, "previous", &Json::is_array);
    if (id == nullptr || label == nullptr || previous == nullptr) {
        return fail("the journal lacks `pendingId`, `label` or `previous`");
    }
    entry.pendingId = id->get<std::uint64_t>();
    entry.label = label->get<std::string>();
    for (const Json& p : *previous) {
        if (!p.is_object()) return fail("an entry of `previous` is not an object");
        const Json* displayId = member(p, "displayId", &Json::is_string);
        const Json* monitorId = member(p, "monitorId", &Json::is_string);
        const auto width = u32_of(p, "width");
        const auto height = u32_of(p, "height");
        const auto refresh = u32_of(p, "refresh");
        if (displayId == nullptr || monitorId == nullptr || !width || !height || !refresh) {
            return fail("an entry of `previous` lacks a field or has one of the wrong type");
        }
        DesktopMode mode{displayId->get<std::string>(), monitorId->get<std::string>(), *width, *height, *refresh};
        // The exact rate is optional: when it is absent or malformed the entry is still accepted,
        // with the whole rate alone.
        if (const auto milli = u32_of(p, "refreshMilli")) mode.refreshMilli.emplace(*milli);
        // Each display once, with its earliest way back: the restore runs from the last
        // entry to the first, so the earliest is the mode that stays.
        if (named(entry.previous, mode.displayId)) continue;
        // Checked after repeats are skipped, so only different displays count towards the limit.
        // For entries A, B, A the list holds A's first mode and B's.
        if (entry.previous.size() == kMaxJournalDisplays) return fail(too_many_displays());
        entry.previous.push_back(std::move(mode));
    }
    if (entry.previous.empty()) return fail("the journal names no display");
    // A missing `hdr` is normal, since the key is written only when HDR was switched. One that is
    // present but malformed refuses the whole journal, and then the modes are not restored either.
    if (const auto hdr = j.find("hdr"); hdr != j.end()) {
        if (!hdr->is_array()) return fail("`hdr` is not an array");
        for (const Json& h : *hdr) {
            const Json* displayId = h.is_object() ? member(h, "displayId", &Json::is_string) : nullptr;
            const Json* enabled = h.is_object() ? member(h, "enabled", &Json::is_boolean) : nullptr;
            if (displayId == nullptr || enabled == nullptr) {
                return fail("an entry of `hdr` lacks a field or has one of the wrong type");
            }
            // As with the modes, the earliest state of a display wins: it is the one from before
            // the change began.
            if (named(entry.previousHdr, displayId->get<std::string>())) continue;
            if (entry.previousHdr.size() == kMaxJournalDisplays) return fail(too_many_displays());
            entry.previousHdr.push_back(HdrWayBack{displayId->get<std::string>(), enabled->get<bool>()});
        }
    }
    return entry;
}

}  // namespace

std::string pending_journal_path(const std::string& configPath) {
    // Follows from the configuration's path alone, so the journal can be found without reading the
    // configuration.
    return join_path(parent_folder(configPath), kPendingJournalName);
}

std::string pending_journal_text(const PendingChange& change) {
    Json j = Json::object();
    j["pendingId"] = change.pendingId;
    j["label"] = change.label;
    // read_entry does not look at `displayId` or `deadline`: recovery restores every display in
    // `previous`, whether or not the deadline has passed.
    j["displayId"] = change.displayId;
    j["deadline"] = change.deadlineUnixSeconds;
    j["previous"] = to_json(change.previous);
    if (!change.previousHdr.empty()) j["hdr"] = to_json(change.previousHdr);
    return dump_pretty(j);
}

Status PendingJournal::write(const PendingChange& change) {
    std::string text;
    // An exception while the text is built becomes a failed Status; nothing has been written by
    // then, so a journal already at the path stays as it was.
    try {
        text = pending_journal_text(change);
    } catch (const std::exception& e) {
        return fail(std::string("the pending change could not be written: ") + e.what());
    }
    return write_file_atomically(files_, path_, text);
}

void PendingJournal::remove() {
    if (auto err = files_.remove_file(path_)) {
        // A file that is already gone is the wanted result and passes silently. Any other failure
        // is logged, because a journal left behind would be taken for an unconfirmed change by the
        // next recovery.
        if (err->code != platform::kErrorFileNotFound && err->code != platform::kErrorPathNotFound) {
            log::warning("Modeloom: " + path_ + ": " + err->format());
        }
    }
}

// Returns nothing when there is no journal or when it cannot be read; otherwise a message that
// opens with the change's label. A returned text is therefore no sign of failure: a successful
// restore is reported too.
std::optional<std::string> recover_pending_change(platform::Files& files, platform::DisplaySettings& display,
                                                  platform::AdvancedColor* color, platform::Clock& clock,
                                                  const std::string& path) {
    // Comes before the journal is read, so temporaries are swept even when there is no journal.
    remove_stale_temporaries_of(files, path);
    platform::SysError error;
    const auto text = files.read_own_file(path, kMaxPendingJournalBytes, error);
    if (!text && platform::is_not_found(error)) return std::nullopt;
    // A file that cannot be read and a text that cannot be parsed end in the same failed `entry`,
    // so both are moved aside and logged in the same way.
    Result<JournalEntry> entry = text ? read_entry(*text) : Result<JournalEntry>(fail(unreadable(files, path, error)));
    if (!entry) {
        // Moved aside as it is (a file, a folder, a link: nothing read, nothing followed,
        // nothing deleted), so that the next change can write its journal again.
        const auto kept = platform::keep_damaged(files, path, clock.unix_seconds(), platform::KeepBy::Move);
        if (kept) {
            log::warning(tr("Modeloom: the journal of an unconfirmed display change could not be read (" +
                                entry.error() + "); nothing was restored. It was moved to " + kept.value(),
                            "Modeloom: не удалось прочитать журнал неподтверждённой смены режима (" + entry.error() +
                                "); ничего не восстановлено. Он перемещён в " + kept.value()));
        } else {
            log::warning(tr(
                "Modeloom: the journal of an unconfirmed display change could not be read (" + entry.error() +
                    "); nothing was restored, and it could not be moved aside (" + kept.error() +
                    "): no display change can be held for confirmation until " + path + " is moved or removed",
                "Modeloom: не удалось прочитать журнал неподтверждённой смены режима (" + entry.error() +
                    "); ничего не восстановлено, и убрать его в сторону не удалось (" + kept.error() +
                    "): смену режима нельзя поставить на подтверждение, пока " + path + " не перемещён или не удалён"));
        }
        // The caller gets the same answer as for no journal at all; the warning above is what
        // tells the two apart.
        return std::nullopt;
    }
    std::string failures;
    // The latest display first, the first one switched last: the reverse of the switches.
    for (auto it = entry->previous.rbegin(); it != entry->previous.rend(); ++it) {
        // A display that refuses its mode does not keep the others from being restored. With A
        // switched before B and both failing, the text reads "B: reason; A: reason".
        if (auto err = change_display_mode(display, it->displayId, it->mode(), true)) {
            failures += (failures.empty() ? "" : "; ") + it->displayId + ": " + err->reason;
        }
    }
    // Runs even when a mode failed. restore_hdr gives back only its first failure, so HDR adds at
    // most one reason, however many displays refused.
    if (auto err = restore_hdr(color, entry->previousHdr)) failures += (failures.empty() ? "" : "; ") + *err;
    (void)files.remove_file(path);
    // The journal's removal was asked for before this test, whether or not the restore worked, so
    // a refused mode is not tried again at every start. The returned message carries the reasons
    // on.
    if (!failures.empty()) {
        return entry->label +
               tr(": Modeloom ended before the new mode was confirmed, and the previous mode could not be restored: ",
                  ": Modeloom завершился до подтверждения нового режима, и прежний режим восстановить не удалось: ") +
               failures;
    }
    return entry->label + tr(": Modeloom ended before the new mode was confirmed; the previous mode was restored",
                             ": Modeloom завершился до подтверждения нового режима; прежний режим восстановлен");
}

}  // namespace ml
