// Named events with a JSON payload, broadcast to every subscriber (each shell subscribes once).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/json.hpp"

namespace ml {

class EventBus {
public:
    using Handler = std::function<void(const std::string& name, const Json& payload)>;

    std::uint64_t subscribe(Handler handler);
    void unsubscribe(std::uint64_t id);
    // Delivers to every subscriber on the calling thread; a throwing handler is ignored.
    void emit(const std::string& name, const Json& payload);

private:
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Handler> handlers_;
};

}  // namespace ml
