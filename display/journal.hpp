// The pending change on disk: written beside the configuration before the first
// driver call of a change and removed when the change ends, so that a process that
// ends during a countdown (a crash, a kill, a power cut) leaves behind what the
// next start needs to put the displays back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/atomic_file.hpp"
#include "base/result.hpp"
#include "platform/advanced_color.hpp"

namespace ml::platform {
class Clock;
class DisplaySettings;
class Files;
}  // namespace ml::platform

namespace ml {
struct PendingChange;

// The journal's file name, beside "config.json".
inline constexpr const char* kPendingJournalName = "pending-change.json";
// Largest journal read back (a change over every display fits many times over).
inline constexpr std::uint64_t kMaxPendingJournalBytes = 256 * 1024;
// Most displays a journal may name (each once); one naming more is damaged.
inline constexpr std::size_t kMaxJournalDisplays = 64;

// The journal of the configuration at `configPath`.
std::string pending_journal_path(const std::string& configPath);

// The journal's text for `change`.
std::string pending_journal_text(const PendingChange& change);

class PendingJournal {
public:
    PendingJournal(WritableFiles& files, std::string path) : files_(files), path_(std::move(path)) {}
    [[nodiscard]] const std::string& path() const { return path_; }
    // Replaces the journal by `change` in one atomic step.
    Status write(const PendingChange& change);
    // Removes the journal; a missing one is fine, other failures are logged.
    void remove();

private:
    WritableFiles& files_;
    std::string path_;
};

// Start-up, before anything else touches the displays: removes the temporaries that
// writes of the journal ended midway left; when a journal was left behind, restores
// every display it names to its earliest way back (written to the registry) and HDR
// state, each display once, removes the journal and answers the message for the user
// (in the current language). A journal that cannot be read (damaged, or a folder or a
// link in its place, which is never followed) is moved aside to
// "pending-change.corrupt-<seconds>.json" and nothing is restored; the standard-error
// line says where it went. Nothing when there was no journal.
std::optional<std::string> recover_pending_change(platform::Files& files, platform::DisplaySettings& display,
                                                  platform::AdvancedColor* color, platform::Clock& clock,
                                                  const std::string& path);

}  // namespace ml
