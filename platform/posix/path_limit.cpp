// The longest path the system takes.
#include <climits>

#include "platform/files.hpp"

namespace ml::platform {

PathLimit path_limit() { return PathLimit{PATH_MAX, false}; }

}  // namespace ml::platform
