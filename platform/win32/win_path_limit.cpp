// The longest path the system takes: a long path ("\\?\…") of 32767 UTF-16 units.
#include "platform/files.hpp"

namespace ml::platform {

namespace {
constexpr std::size_t kLongPathUnits = 32767;
}  // namespace

PathLimit path_limit() { return PathLimit{kLongPathUnits, true}; }

}  // namespace ml::platform
