// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace ml {

// A new random version-4 UUID in the 36-character lower-case hyphenated form,
// e.g. "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d". Safe to call from any thread.
std::string new_uuid_v4();

}  // namespace ml
