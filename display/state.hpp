// What the display subsystem keeps while the program runs: the listed displays
// and the one unconfirmed change.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "config/config.hpp"
#include "display/display_types.hpp"

namespace ml {

// The one unconfirmed display change. It may span several displays: a switch
// during the countdown joins it (a display already in it keeps the mode it had
// before the change) and starts the countdown again under a new id.
struct PendingChange {
    std::string displayId;  // the display of the latest switch, as listed
    DisplayMode mode;       // the latest switch's request (refresh 0 = any)
    // The mode of every display the change touched, as it was before the change,
    // in the order they were first switched: confirm keeps them all, revert and the
    // timer restore them all.
    std::vector<DesktopMode> previous;
    // The HDR state of every display whose HDR the change switched, as it was before,
    // in the order they were first switched.
    std::vector<HdrWayBack> previousHdr;
    std::string label;
    std::uint64_t pendingId = 0;
    // The id the change took with its first switch (the ids from it to `pendingId`
    // all name this change).
    std::uint64_t firstId = 0;
    std::uint32_t seconds = 10;
    bool updateRegistry = true;
    std::chrono::steady_clock::time_point deadline;  // on the application's clock
    std::int64_t deadlineUnixSeconds = 0;            // the same, for the journal

    // The mode the latest switch's display goes back to.
    [[nodiscard]] const DesktopMode& previous_of_latest() const;
};

// The countdown's one timer thread, started with the first held switch: it sleeps
// until the pending change's deadline and is woken early when a new change is
// held (which moves the deadline), so a thousand switches use one thread.
struct RollbackTimer {
    std::mutex mutex;
    std::condition_variable_any armedChanged;
    bool armed = false;     // a change was held since the thread last looked
    bool running = false;   // the thread has been started
    std::stop_source wake;  // cuts the thread's current sleep short
};

// How a change held for confirmation ended: the ids it took and whether it was kept.
struct EndedChange {
    std::uint64_t firstId = 0;
    std::uint64_t lastId = 0;
    bool kept = false;
};

// How many ended changes are remembered.
inline constexpr std::size_t kEndedChangesKept = 32;

// A display list's compact JSON text with the list it was made from.
struct DisplayListText {
    std::vector<DisplayInfo> list;
    std::shared_ptr<const std::string> text;
};

struct DisplayState {
    explicit DisplayState(std::vector<DisplayInfo> displays = {}) : displayCache(std::move(displays)) {}

    Guarded<std::vector<DisplayInfo>> displayCache;
    // The text of the last list the pages were sent, made again only for a list
    // that differs from it.
    Guarded<DisplayListText> listText;
    Guarded<std::optional<PendingChange>> pending;
    // The latest changes that ended, the oldest first; a change is put here before
    // it leaves `pending`, so a reader who looks at `pending` first never misses it.
    Guarded<std::deque<EndedChange>> ended;
    std::atomic<std::uint64_t> pendingCounter{1};
    // Held by whoever changes the pending change and the displays it concerns
    // (a switch with its journal entry, confirm, revert, the timer), so that the
    // slot, the journal and the screens never disagree. Never held while saving the
    // configuration or emitting an event.
    std::mutex switching;
    RollbackTimer rollbackTimer;
};

}  // namespace ml
