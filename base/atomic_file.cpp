/*
 * Replaces a whole file by writing the data to a temporary sibling and then swapping that over the
 * target, with retries. A guard object holds the temporary name during the call and asks for its
 * removal on each early return, until a successful swap disarms it. The name builder and the name
 * check rely on the same pattern, so they must change together.
 */
#include "base/atomic_file.hpp"

#include <thread>
#include <utility>

#include "base/lang.hpp"
#include "base/uuid.hpp"

namespace ml {
namespace {

std::string default_message(AtomicWriteStep step, const std::string& file, const SysError& error) {
    if (step == AtomicWriteStep::Write) {
        return tr("Failed to write ", "Не удалось записать ") + file + ": " + error.format();
    }
    return tr("Failed to save ", "Не удалось сохранить ") + file + ": " + error.format();
}

// Removes the temporary file when the write does not complete.
class TemporaryFile {
public:
    TemporaryFile(WritableFiles& files, std::string path) : files_(files), path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!committed_) (void)files_.remove_file(path_);  // best effort: the failure is already reported
    }
    [[nodiscard]] const std::string& path() const { return path_; }
    // The temporary file has become the target: nothing is left to remove.
    void commit() { committed_ = true; }

private:
    // Held by reference: the file service must outlive this guard, whose destructor may still call
    // it.
    WritableFiles& files_;
    std::string path_;
    bool committed_ = false;
};

}  // namespace

std::string unique_temporary_name(const std::string& path) {
    std::string hex;
    for (const char c : new_uuid_v4()) {
        // A UUID's text has 36 characters; dropping its four hyphens leaves the 32 digits the name
        // check expects.
        if (c != '-') hex.push_back(c);
    }
    return path + ".tmp-" + hex;
}

bool is_unique_temporary_name(std::string_view name, std::string_view fileName) {
    constexpr std::string_view kMark = ".tmp-";
    constexpr std::size_t kDigits = 32;
    // The length is tested first, which keeps the later substr calls in range. For "a.json" it
    // must be 6 + 5 + 32 = 43.
    if (name.size() != fileName.size() + kMark.size() + kDigits || !name.starts_with(fileName) ||
        name.substr(fileName.size(), kMark.size()) != kMark) {
        return false;
    }
    for (const char c : name.substr(fileName.size() + kMark.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Status write_file_atomically(WritableFiles& files, const std::string& path, const std::string& data,
                             const AtomicWriteOptions& options) {
    const auto message = [&options](AtomicWriteStep step, const std::string& file, const SysError& error) {
        return options.message ? options.message(step, file, error) : default_message(step, file, error);
    };

    TemporaryFile temporary(files, options.temporary.empty() ? unique_temporary_name(path) : options.temporary);
    if (auto err = files.write_file_flushed(temporary.path(), data)) {
        return fail(message(AtomicWriteStep::Write, temporary.path(), *err));
    }
    // A zero or negative setting still gives one attempt.
    const int attempts = options.replaceAttempts < 1 ? 1 : options.replaceAttempts;
    std::chrono::milliseconds delay = options.retryDelay;
    // With the defaults, five attempts are separated by pauses of 10, 20, 40 and 80 ms; the last
    // failure returns without sleeping.
    for (int attempt = 1;; ++attempt) {
        auto err = files.replace_file(temporary.path(), path);
        if (!err) break;
        if (attempt >= attempts) return fail(message(AtomicWriteStep::Replace, path, *err));
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        delay *= 2;
    }
    // Only after the swap: committing earlier would leave the temporary file behind when the last
    // attempt fails.
    temporary.commit();
    return ok_status();
}

}  // namespace ml
