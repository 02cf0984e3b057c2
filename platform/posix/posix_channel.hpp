// The per-user local channel on POSIX: a Unix domain socket (mode 0600, every
// peer's user id checked with SO_PEERCRED), and the owner's lock with flock(2).
#pragma once

#include <memory>

#include "platform/local_channel.hpp"

namespace ml::platform::posix {

std::unique_ptr<LocalChannel> make_local_channel();

}  // namespace ml::platform::posix
