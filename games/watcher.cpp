#include "games/watcher.hpp"

#include "app/lib.hpp"

namespace ml {

void start_watcher(App& app) {
    if (app.state().watcherStarted.exchange(true)) return;
}

}  // namespace ml
