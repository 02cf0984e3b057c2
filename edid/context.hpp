// What the custom modes work with: the machine (registry, processes, shell and
// clock for the override and the adapter restart), the blocking pool and the
// display subsystem.
#pragma once

#include "base/executors.hpp"
#include "display/context.hpp"
#include "platform/platform.hpp"

namespace ml {

struct EdidContext {
    platform::Platform& platform;
    Executors& executors;
    DisplayContext& displays;
};

}  // namespace ml
