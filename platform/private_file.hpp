// A file only this user may read: for a secret that must reach another program
// through the disk (the browser's forward page).
#pragma once

#include <optional>
#include <string>

#include "platform/errors.hpp"

namespace ml::platform {

// Creates `path` holding `data`, readable and writable by this user alone (mode 0600
// from its creation on; on Windows the rights of the user's own folder it is made in);
// fails when anything is already at `path` (a symbolic link is never followed).
std::optional<SysError> write_private_file(const std::string& path, const std::string& data);

}  // namespace ml::platform
