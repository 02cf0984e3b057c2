// Writing a whole file in one atomic step: the old file stays in place until
// the new one is complete on the storage device, then a single replacement
// swaps them, so a crash at any moment leaves either file whole.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sys_error.hpp"

namespace ml {

// The file operations an atomic write needs. The platform's file service
// provides them; tests substitute their own.
class WritableFiles {
public:
    WritableFiles() = default;
    WritableFiles(const WritableFiles&) = delete;
    WritableFiles& operator=(const WritableFiles&) = delete;
    virtual ~WritableFiles() = default;

    // Create `path` as a new file (anything already there, a symbolic link included, is
    // an error, never written through), write `data`, flush it to the storage device, close.
    virtual std::optional<SysError> write_file_flushed(const std::string& path, const std::string& data) = 0;
    // Replace `target` by `source` in one step (rename over / MoveFileExW with
    // MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
    virtual std::optional<SysError> replace_file(const std::string& source, const std::string& target) = 0;
    // Delete a file (never a folder).
    virtual std::optional<SysError> remove_file(const std::string& path) = 0;
};

// The step of an atomic write that failed.
enum class AtomicWriteStep {
    Write,    // writing and flushing the temporary file
    Replace,  // replacing the target by the temporary file
};

// Builds the message of a failed step from the file the step concerns (the
// temporary file for Write, the target for Replace) and the system's error.
using AtomicWriteMessage =
    std::function<std::string(AtomicWriteStep step, const std::string& file, const SysError& error)>;

struct AtomicWriteOptions {
    // The temporary sibling to write first; empty for a new unique name
    // (see unique_temporary_name).
    std::string temporary;
    // How many times the replacement is tried: another program holding the
    // target open (a virus scanner, a backup tool) makes it fail for a moment.
    int replaceAttempts = 5;
    // The pause before the second attempt; it doubles before each further one.
    std::chrono::milliseconds retryDelay{10};
    // The message of a failure; when empty, "Failed to write <temporary>: ..." /
    // "Failed to save <path>: ..." in the current language.
    AtomicWriteMessage message;
};

// `path` + ".tmp-" + 32 random hexadecimal digits: a sibling of `path` (so the
// replacement stays on one file system) that no other writer picks.
std::string unique_temporary_name(const std::string& path);

// Whether `name` is the file name of a unique temporary sibling of a file named
// `fileName`: `fileName` + ".tmp-" + 32 lower-case hexadecimal digits.
bool is_unique_temporary_name(std::string_view name, std::string_view fileName);

// Writes `data` to `path` through a flushed temporary sibling and one
// replacement. On every failure the temporary file is removed again, and the
// target is left as it was.
Status write_file_atomically(WritableFiles& files, const std::string& path, const std::string& data,
                             const AtomicWriteOptions& options = {});

}  // namespace ml
