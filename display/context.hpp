// What the display subsystem works with: the display settings and the clock of the
// machine, the configuration, its own state, the event bus, the threads it starts,
// the pending change's journal, and the way to bring the main window forward.
#pragma once

#include <functional>

#include "base/events.hpp"
#include "base/thread_group.hpp"
#include "config/store.hpp"
#include "display/journal.hpp"
#include "display/state.hpp"
#include "platform/advanced_color.hpp"
#include "platform/clock.hpp"
#include "platform/display_settings.hpp"

namespace ml {

struct DisplayContext {
    platform::DisplaySettings& display;
    platform::Clock& clock;
    ConfigStore& store;
    DisplayState& state;
    EventBus& events;
    ThreadGroup& threads;
    PendingJournal& journal;
    // Shows, un-minimises and focuses the window "main" (interactive switches).
    std::function<void()> showMainWindow;
    // Told (from any thread) whenever a pending change begins, grows or ends.
    std::function<void()> pendingChanged;
    // HDR switching; null where the system offers none.
    platform::AdvancedColor* color = nullptr;
};

}  // namespace ml
