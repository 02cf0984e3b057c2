// The process watcher that switches profiles while bound games run.
#pragma once

namespace ml {
class App;

// Starts the watcher thread once (the `watcherStarted` flag guards it).
void start_watcher(App& app);
}  // namespace ml
