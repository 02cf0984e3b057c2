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

// Whether `path` is a folder fit for such a file: a folder itself (not a symbolic
// link to one), owned by this user, that no other user may enter, read or write.
// Always false on Windows, which keeps such files in the user's own folders.
bool is_private_folder(const std::string& path);

}  // namespace ml::platform
