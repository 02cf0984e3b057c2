/*
 * Keeps handlers in a map under one mutex and calls them, in order of subscription, from a copy
 * made under it.
 */
#include "base/events.hpp"

#include <vector>

namespace ml {

std::uint64_t EventBus::subscribe(Handler handler) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t id = next_++;
    handlers_.emplace(id, std::move(handler));
    return id;
}

void EventBus::unsubscribe(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    handlers_.erase(id);
}

void EventBus::emit(const std::string& name, const Json& payload) {
    std::vector<Handler> targets;
    {
        // Handlers run after this lock is released, so one may subscribe, unsubscribe or emit; one
        // removed meanwhile can still receive this event.
        const std::lock_guard lock(mutex_);
        targets.reserve(handlers_.size());
        for (const auto& [id, handler] : handlers_) targets.push_back(handler);
    }
    for (const auto& handler : targets) {
        try {
            handler(name, payload);
        } catch (...) {  // a failing listener never stops the emitter
        }
    }
}

}  // namespace ml
