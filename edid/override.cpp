/*
 * Reads a monitor's own EDID, writes or removes its override in the registry, and restarts the
 * graphics adapter. The registry operations turn the monitor id into a key path, open that key and
 * work through the handle. An image has to pass validate_edid both when it is read from the
 * registry and before it is written. A write first copies the values already in the override
 * subkey, and restore_override uses that copy if a later step fails. Platform error codes become
 * messages through the small failure helpers, while the restart functions work without the monitor
 * key.
 */
#include "edid/override.hpp"

#include <algorithm>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/lang.hpp"
#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/graphics_devices.hpp"
#include "platform/registry.hpp"
#include "platform/shell.hpp"

namespace ml {

namespace pf = platform;

namespace {

// ERROR_INVALID_DATA: a value of a type the registry does not define.
constexpr std::uint32_t kInvalidDataCode = 13;
// Room for 16 blocks of 128 bytes, so an EDID of ordinary length needs one query.
constexpr std::size_t kFirstReadSize = 2048;

pf::SysError registry_error(pf::Platform& platform, std::uint32_t code) {
    return pf::SysError{code, platform.registry->error_text(code)};
}

// Codes that say the key or value is absent. Callers treat them as a normal state: a write goes on
// to create the subkey, and a delete counts as done.
bool is_not_found(std::uint32_t code) {
    return code == pf::kErrorFileNotFound || code == pf::kErrorPathNotFound || code == pf::kErrorInvalidDrive ||
           code == pf::kErrorBadNetpath || code == pf::kErrorBadNetName;
}

Failure key_failure() {
    return fail(tr("Could not determine the monitor registry key", "Не удалось определить ключ реестра монитора"));
}

Failure write_failure(pf::Platform& platform, std::uint32_t code) {
    const std::string e = registry_error(platform, code).format();
    return fail(tr("Failed to write EDID_OVERRIDE: " + e, "Не удалось записать EDID_OVERRIDE: " + e));
}

Failure delete_failure(pf::Platform& platform, std::uint32_t code) {
    const std::string e = registry_error(platform, code).format();
    return fail(tr("Failed to delete EDID_OVERRIDE: " + e, "Не удалось удалить EDID_OVERRIDE: " + e));
}

// RegQueryValueExW into a buffer that grows to the size the system asks for.
struct ReadValue {
    std::uint32_t status = 0;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

ReadValue read_value(pf::RegKey& key, const std::string& name) {
    std::vector<std::uint8_t> buffer(kFirstReadSize);
    for (;;) {
        const pf::RegQueryAnswer answer = key.query_value(name, buffer);
        if (answer.status == pf::kErrorMoreData) {
            // Takes the larger of the reported size and twice the buffer, so each retry makes
            // progress even if the reported size is no bigger than the buffer. From 2048 bytes, a
            // report of 3000 gives 4096 and a report of 10000 gives 10000.
            buffer.resize(std::max<std::size_t>(answer.size, buffer.size() * 2));
            continue;
        }
        if (answer.status != pf::kErrorSuccess) return {answer.status, answer.type, {}};
        // Cuts the buffer down to the bytes the value holds; otherwise a 256-byte EDID would come
        // back as 2048 bytes with a tail of zeros.
        buffer.resize(std::min<std::size_t>(answer.size, buffer.size()));
        return {answer.status, answer.type, std::move(buffer)};
    }
}

bool same_value_name(const std::string& a, const std::string& b) { return text::ascii_iequals(a, b); }

// One value as it stood before a write. The type is kept beside the data so that a value that was
// not binary goes back with its own type.
struct SavedValue {
    std::string name;
    pf::RegValue value;
};

// Puts an earlier set of override values back after a failed write (best effort).
void restore_override(pf::RegKey& monitorKey, pf::RegKey& blocks, bool existed, const std::vector<SavedValue>& saved,
                      std::size_t written) {
    // The subkey was created by the failed write, so removing it whole returns the monitor key to
    // its earlier state.
    if (!existed) {
        (void)monitorKey.delete_subkey_tree(kEdidOverrideName);
        return;
    }
    // Removes the new blocks that had no predecessor. With written = 2 and only "0" saved, "1" is
    // deleted here and "0" is left for the loop below to overwrite.
    for (std::size_t i = 0; i < written; ++i) {
        const std::string name = std::to_string(i);
        const bool wasThere =
            std::any_of(saved.begin(), saved.end(), [&](const SavedValue& s) { return same_value_name(s.name, name); });
        if (!wasThere) (void)blocks.delete_value(name);
    }
    // Writes back every saved value, which also recreates those that the cleanup at the end of a
    // write had already deleted.
    for (const SavedValue& s : saved) (void)blocks.set_value(s.name, s.value.type, s.value.data);
}

}  // namespace

Result<std::string> monitor_key_path(std::string_view monitorId) {
    // The first part must be MONITOR in any letter case. For "MONITOR\ABC1234\x\0001", first is 7
    // and second is 15, so the middle part is the 7 characters from index 8.
    const std::size_t first = monitorId.find('\\');
    if (first == std::string_view::npos || !text::ascii_iequals(monitorId.substr(0, first), "MONITOR")) {
        return key_failure();
    }
    const std::size_t second = monitorId.find('\\', first + 1);
    if (second == std::string_view::npos) return key_failure();
    const std::string_view pnpId = monitorId.substr(first + 1, second - first - 1);
    if (text::is_blank(pnpId)) return key_failure();
    // Everything after the second backslash is kept as it is, further backslashes included:
    // "x\0001" in the example above.
    const std::string_view rest = monitorId.substr(second + 1);
    return "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\" + std::string(pnpId) + "\\" + std::string(rest) +
           "\\Device Parameters";
}

Result<std::unique_ptr<pf::RegKey>> open_monitor_key(pf::Platform& platform, std::string_view monitorId) {
    auto path = monitor_key_path(monitorId);
    if (!path) return path.failure();
    std::uint32_t status = 0;
    auto key = platform.registry->open_key(pf::Hive::LocalMachine, *path, pf::kKeyReadWrite, false, status);
    if (!key || status != pf::kErrorSuccess) {
        // A missing handle with status 0 would otherwise be reported as success, so it is shown as
        // file not found.
        const std::string e = registry_error(platform, status == 0 ? pf::kErrorFileNotFound : status).format();
        return fail(tr("Cannot access monitor parameters in the registry: " + e,
                       "Нет доступа к параметрам монитора в реестре: " + e));
    }
    return key;
}

Result<EdidImage> read_base_edid(pf::Platform& platform, std::string_view monitorId) {
    auto key = open_monitor_key(platform, monitorId);
    if (!key) return key.failure();
    ReadValue value = read_value(**key, kEdidValueName);
    // 11 is REG_QWORD, the highest type number the registry defines. The check runs only after a
    // successful read, so it does not replace a real error code.
    if (value.status == pf::kErrorSuccess && value.type > 11) value.status = kInvalidDataCode;
    if (value.status != pf::kErrorSuccess) {
        const std::string e = registry_error(platform, value.status).format();
        return fail(
            tr("Base monitor EDID not found in the registry: " + e, "В реестре не найден базовый EDID монитора: " + e));
    }
    if (auto valid = validate_edid(value.data); !valid) return valid.failure();
    // A member of a local variable is not moved implicitly; without std::move the bytes would be
    // copied.
    return std::move(value.data);
}

Status write_edid_override(pf::Platform& platform, std::string_view monitorId, std::span<const std::uint8_t> image) {
    // Validation comes before the key is opened, so a rejected image leaves the registry
    // untouched. It also checks the length, on which the split into 128-byte blocks below relies.
    if (auto valid = validate_edid(image); !valid) return valid.failure();
    auto key = open_monitor_key(platform, monitorId);
    if (!key) return key.failure();
    pf::RegKey& monitorKey = **key;

    std::uint32_t status = 0;
    std::unique_ptr<pf::RegKey> blocks = monitorKey.open_subkey(kEdidOverrideName, pf::kKeyReadWrite, status);
    const bool existed = blocks != nullptr && status == pf::kErrorSuccess;
    if (!existed) {
        // Only a not-found code leads to creating the subkey. Any other, such as denied access,
        // ends the write before anything has changed.
        if (!is_not_found(status)) return write_failure(platform, status);
        blocks = monitorKey.create_subkey(kEdidOverrideName, status);
        if (!blocks || status != pf::kErrorSuccess) {
            return write_failure(platform, status == 0 ? pf::kErrorAccessDenied : status);
        }
    }

    // What was there before, to put back if the write fails part way.
    std::vector<SavedValue> saved;
    // The snapshot has to be taken before the first set_value, since the new blocks reuse the
    // names "0", "1" and so on. For a subkey just created it stays empty, and the cleanup loop
    // below then has nothing to do.
    if (existed) {
        for (const std::string& name : blocks->value_names()) {
            ReadValue v = read_value(*blocks, name);
            if (v.status == pf::kErrorSuccess) saved.push_back({name, pf::RegValue{v.type, std::move(v.data)}});
        }
    }

    // A 256-byte image gives 2 blocks, and block 1 starts at offset 128.
    const std::size_t count = image.size() / kEdidBlockSize;
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = image.begin() + static_cast<std::ptrdiff_t>(i * kEdidBlockSize);
        const std::vector<std::uint8_t> block(start, start + static_cast<std::ptrdiff_t>(kEdidBlockSize));
        if (const std::uint32_t code = blocks->set_value(std::to_string(i), pf::kRegBinary, block); code != 0) {
            // Passes i, the number of blocks stored so far; block i itself failed and is not
            // counted.
            restore_override(monitorKey, *blocks, existed, saved, i);
            return write_failure(platform, code);
        }
    }
    // No value of an earlier, longer override (or anything else) survives beside the new blocks.
    for (const SavedValue& s : saved) {
        // Stale values go only after all new blocks are stored. If "0", "1" and "2" were saved and
        // the new image has 2 blocks, "2" is deleted.
        bool isBlock = false;
        for (std::size_t i = 0; i < count && !isBlock; ++i) isBlock = same_value_name(s.name, std::to_string(i));
        if (isBlock) continue;
        if (const std::uint32_t code = blocks->delete_value(s.name); code != 0 && !is_not_found(code)) {
            // All the new blocks are in place by now, so the whole count is passed to be undone.
            restore_override(monitorKey, *blocks, existed, saved, count);
            return write_failure(platform, code);
        }
    }
    return ok_status();
}

Status delete_edid_override(pf::Platform& platform, std::string_view monitorId) {
    auto key = open_monitor_key(platform, monitorId);
    if (!key) return key.failure();
    // Subkey and flat value are removed separately, and either may be absent. Any other error on
    // the subkey returns at once, leaving the flat value alone.
    if (const std::uint32_t code = (*key)->delete_subkey_tree(kEdidOverrideName); code != 0 && !is_not_found(code)) {
        return delete_failure(platform, code);
    }
    if (const std::uint32_t code = (*key)->delete_value(kEdidOverrideName); code != 0 && !is_not_found(code)) {
        return delete_failure(platform, code);
    }
    return ok_status();
}

Result<std::string> restart_graphics_device(pf::Platform& platform, const std::string& adapterDeviceId) {
    if (text::is_blank(adapterDeviceId)) {
        return fail(tr("Could not determine the graphics device to restart",
                       "Не удалось определить устройство видеокарты для перезапуска"));
    }
    pf::SysError error;
    const auto run = platform.devices->restart_adapter(adapterDeviceId, error);
    // No result means the tool did not start, and the reason is in error. A tool that ran and
    // failed is handled below by its exit code.
    if (!run) {
        const std::string e = error.format();
        const std::string tool = platform.devices->restart_tool();
        return fail(tr("Failed to launch " + tool + ": " + e, "Не удалось запустить " + tool + ": " + e));
    }
    const std::string outText = text::utf8_lossy(run->standardOutput);
    const std::string errText = text::utf8_lossy(run->standardError);
    const std::string out(text::trim(outText));
    const std::string err(text::trim(errText));
    if (run->exitCode == 0) return out;
    const std::string code = std::to_string(run->exitCode);
    // The detail is the first that is not empty: error output, then standard output, then the exit
    // code, so the message always names some cause.
    const std::string detailEn = !err.empty() ? err : !out.empty() ? out : "code " + code;
    const std::string detailRu = !err.empty() ? err : !out.empty() ? out : "код " + code;
    return fail(tr("Failed to restart the display driver. Run the application as administrator. " + detailEn,
                   "Не удалось перезапустить видеодрайвер. Запустите приложение от имени администратора. " + detailRu));
}

Result<std::string> restart_task(pf::Platform& platform, const std::string& adapterDeviceId) {
    auto result = restart_graphics_device(platform, adapterDeviceId);
    // A default stop_token can never be signalled, so the pause cannot be cut short through it. A
    // failed restart is returned without waiting.
    if (result) (void)platform.clock->sleep_for(kRestartSettleTime, std::stop_token{});
    return result;
}

}  // namespace ml
