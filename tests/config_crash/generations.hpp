// The configuration the crash helper writes in generation `g`: its size cycles
// from empty to a few hundred records, and `pollIntervalMs` carries `g` so the
// test can tell which generation a file holds and rebuild it exactly.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.hpp"

namespace ml::crash {

inline AppConfig generation_config(std::uint64_t g) {
    AppConfig c;
    c.settings.pollIntervalMs = g;
    const auto count = static_cast<std::uint32_t>(g % 300);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string id = "g" + std::to_string(g) + "-" + std::to_string(i);
        c.profiles.push_back(Profile{id,
                                     "Профиль " + id + std::string(i % 40, '*'),
                                     "\\\\.\\DISPLAY1",
                                     "MONITOR\\X\\" + std::to_string(i),
                                     1920 + i,
                                     1080,
                                     60 + i % 200,
                                     i % 3 == 0,
                                     static_cast<std::int64_t>(g),
                                     {}});
        if (i % 10 == 0) {
            c.bindings.push_back(GameBinding{"b" + id, "Game " + id, "game" + std::to_string(i) + ".exe", std::nullopt,
                                             BindingSource::Steam, i, id, true});
        }
    }
    if (count > 0) c.defaultProfileId = "g" + std::to_string(g) + "-0";
    return c;
}

}  // namespace ml::crash
