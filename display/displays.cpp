/*
 * Turns the system's answers about outputs, monitors and modes into one sorted list of displays,
 * and fills in the configuration's desktop modes from it. refresh_displays is the full pass: it
 * enumerates, marks custom modes, replaces the cache, and only then saves desktop modes that are
 * missing. A desktop mode is stored under display_key, so a display with a monitor id keeps its
 * entry when its output name changes. read_current_mode and capture_desktop_mode bypass the cached
 * list and ask the system again.
 */
#include "display/displays.hpp"

#include <algorithm>

#include "base/lang.hpp"
#include "base/record_json.hpp"
#include "base/text.hpp"
#include "display/context.hpp"
#include "platform/display_settings.hpp"

namespace ml {

namespace pf = platform;

namespace {

struct Monitor {
    std::string name;
    std::optional<std::string> id;
};

// Asks only for index 0 below the output, so the first monitor stands for all that share it.
// Without a monitor the name stays empty and the id absent; enumerate_displays then shows the
// adapter's name, and display_key falls back to the output's id.
Monitor first_monitor(pf::DisplaySettings& display, const std::string& deviceName) {
    Monitor m;
    if (auto dev = display.enum_display_devices(deviceName, 0)) {
        m.name = dev->deviceString;
        if (!text::is_blank(dev->deviceId)) m.id = dev->deviceId;
    }
    return m;
}

}  // namespace

std::vector<DisplayInfo> enumerate_displays(pf::DisplaySettings& display, const pf::AdvancedColor* color) {
    std::vector<DisplayInfo> list;
    for (std::uint32_t index = 0;; ++index) {
        // An empty device name asks for the outputs themselves. The first index without an answer
        // ends the list, so outputs that are left out below must `continue`: a `break` would lose
        // those after them.
        const auto output = display.enum_display_devices("", index);
        if (!output) break;
        // Both bits are compared at once: an output that is attached and not mirroring passes,
        // while a mirroring driver is skipped even when it is attached.
        const std::uint32_t mask = pf::kDisplayDeviceAttachedToDesktop | pf::kDisplayDeviceMirroringDriver;
        if ((output->stateFlags & mask) != pf::kDisplayDeviceAttachedToDesktop) continue;
        if (output->deviceName.empty()) continue;

        // The current mode supplies the size, the rate and the isCurrent marks, so an output whose
        // current mode cannot be read is left out entirely.
        const auto current = display.enum_display_settings(output->deviceName, pf::kEnumCurrentSettings);
        if (!current) continue;

        const Monitor monitor = first_monitor(display, output->deviceName);

        DisplayInfo info;
        info.id = output->deviceName;
        info.adapterName = output->deviceString;
        info.name = text::is_blank(monitor.name) ? info.adapterName : monitor.name;
        info.adapterDeviceId = output->deviceId;
        info.monitorId = monitor.id;
        info.width = current->pelsWidth;
        info.height = current->pelsHeight;
        info.refresh = current->displayFrequency;
        // Zero means that the exact rate is not known; the key then stays absent instead of
        // claiming 0 mHz.
        if (current->displayFrequencyMilli != 0) info.refreshMilli.emplace(current->displayFrequencyMilli);
        info.isPrimary = (output->stateFlags & pf::kDisplayDevicePrimaryDevice) != 0;
        if (color != nullptr) {
            // A failed reading or missing support leaves both flags false, so `enabled` is never
            // true in the list without `supported`.
            if (const auto hdr = color->info(output->deviceName); hdr && hdr.value().supported) {
                info.hdr = HdrInfo{true, hdr.value().enabled};
            }
        }

        std::vector<ModeInfo> offered;
        for (std::uint32_t modeIndex = 0;; ++modeIndex) {
            const auto mode = display.enum_display_settings(output->deviceName, modeIndex);
            if (!mode) break;
            if (mode->pelsWidth == 0 || mode->pelsHeight == 0) continue;
            ModeInfo mi;
            mi.width = mode->pelsWidth;
            mi.height = mode->pelsHeight;
            mi.refresh = mode->displayFrequency;
            mi.bitsPerPixel = mode->bitsPerPel;
            if (mode->displayFrequencyMilli != 0) mi.refreshMilli.emplace(mode->displayFrequencyMilli);
            // Where both exact rates are known they tell 59.94 from 59.96.
            const bool sameExact = mode->displayFrequencyMilli == 0 || current->displayFrequencyMilli == 0 ||
                                   mode->displayFrequencyMilli == current->displayFrequencyMilli;
            // The colour depth is not compared: if the current size and rate are listed at 16 and
            // at 32 bits, both entries are marked.
            mi.isCurrent =
                mi.width == info.width && mi.height == info.height && mi.refresh == info.refresh && sameExact;
            offered.push_back(mi);
        }
        // Largest first by width, height and refresh, the driver's order kept among equals;
        // a mode the driver lists again at the same depth is left out (its first listing stays).
        std::stable_sort(offered.begin(), offered.end(), [](const ModeInfo& a, const ModeInfo& b) {
            if (a.width != b.width) return a.width > b.width;
            if (a.height != b.height) return a.height > b.height;
            if (a.refresh != b.refresh) return a.refresh > b.refresh;
            // An unknown exact rate counts as 0 and sorts behind the known ones. The full ordering
            // also puts modes of equal size and rates next to each other, which the search for
            // repeats below depends on.
            return a.refreshMilli.value_or(0) > b.refreshMilli.value_or(0);
        });
        info.modes.reserve(offered.size());
        for (const ModeInfo& m : offered) {
            bool repeated = false;
            // Walks back only through the run of kept modes with the same size and rates. For
            // depths 32, 16, 32 the third entry passes the 16, meets the first 32 and is dropped,
            // leaving 32, 16.
            for (auto kept = info.modes.rbegin(); kept != info.modes.rend(); ++kept) {
                if (kept->width != m.width || kept->height != m.height || kept->refresh != m.refresh ||
                    kept->refreshMilli != m.refreshMilli) {
                    break;
                }
                if (kept->bitsPerPixel == m.bitsPerPixel) {
                    repeated = true;
                    break;
                }
            }
            if (!repeated) info.modes.push_back(m);
        }
        list.push_back(std::move(info));
    }

    // Primary first, then by lower-cased name (byte-wise on UTF-8); keys computed once.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(list.size());
    // Keys are found by position in `list`, so the list must not be reordered while they are in
    // use; that is why the sort below arranges indices instead of displays.
    for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(text::to_lower(list[i].name), i);
    std::vector<std::size_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (list[a].isPrimary != list[b].isPrimary) return list[a].isPrimary;
        return keys[a].first < keys[b].first;
    });
    std::vector<DisplayInfo> sorted;
    sorted.reserve(list.size());
    // `order` holds each index exactly once, so no display is moved from twice.
    for (const std::size_t i : order) sorted.push_back(std::move(list[i]));
    return sorted;
}

std::string display_key(const std::string& id, const std::optional<std::string>& monitorId) {
    // A blank monitor id counts as absent; otherwise all displays with a blank one would share a
    // single key and a single desktop mode.
    if (monitorId && !text::is_blank(*monitorId)) return *monitorId;
    return id;
}

// The result points into `list` and is valid only while that list lives unchanged; null when no id
// matches.
const DisplayInfo* find_display(const std::vector<DisplayInfo>& list, std::string_view id) {
    for (const auto& d : list) {
        if (text::ascii_iequals(d.id, id)) return &d;
    }
    return nullptr;
}

bool ensure_desktop_modes(DesktopModes& desktopModes, const std::vector<DisplayInfo>& list) {
    bool added = false;
    for (const auto& d : list) {
        const std::string key = display_key(d);
        // An existing entry is kept even when the display now runs another mode; only
        // capture_desktop_mode replaces it. Of two listed displays with the same key, the first
        // one supplies the mode.
        if (desktopModes.contains(key)) continue;
        desktopModes.emplace(key, DesktopMode{d.id, d.monitorId, d.width, d.height, d.refresh});
        added = true;
    }
    return added;
}

void mark_custom_modes(std::vector<DisplayInfo>& list, const std::vector<CustomMode>& customModes) {
    for (auto& d : list) {
        const std::string monitor = d.monitorId.value_or("");
        std::vector<const CustomMode*> belonging;
        for (const auto& cm : customModes) {
            // A display with a monitor id is matched by that id alone, even if a custom mode names
            // its output; the output's id decides only when there is no monitor id.
            const bool belongs = monitor.empty() ? cm.displayId == d.id : cm.monitorId == monitor;
            if (belongs) belonging.push_back(&cm);
        }
        // Counts every custom mode of the display, including those the driver does not offer, so
        // it can exceed the number of modes marked below.
        d.customCount = static_cast<std::uint32_t>(belonging.size());
        for (auto& m : d.modes) {
            m.isCustom = std::any_of(belonging.begin(), belonging.end(), [&](const CustomMode* cm) {
                return cm->width == m.width && cm->height == m.height && cm->refresh == m.refresh;
            });
        }
    }
}

std::vector<DisplayInfo> refresh_displays(DisplayContext& ctx) {
    std::vector<DisplayInfo> list = enumerate_displays(ctx.display, ctx.color);
    // Marking and the check for missing desktop modes share one reading of the configuration, and
    // `adds` spares a save when every display already has its entry.
    const bool adds = ctx.store.config.with([&](const AppConfig& c) {
        mark_custom_modes(list, c.customModes);
        return std::any_of(list.begin(), list.end(),
                           [&](const DisplayInfo& d) { return !c.desktopModes.contains(display_key(d)); });
    });
    ctx.state.displayCache.set(list);
    // A refused save leaves the seeds out; the next refresh tries again.
    if (adds) {
        (void)ctx.store.edit([&](AppConfig& c) {
            // Checks each key again on the configuration being edited, so an entry stored since
            // the reading above is not overwritten.
            ensure_desktop_modes(c.desktopModes, list);
            return ok_status();
        });
    }
    return list;
}

std::shared_ptr<const std::string> display_list_text(DisplayState& state, const std::vector<DisplayInfo>& list) {
    // The whole list is compared, so any changed field makes a new text. A kept text that is still
    // null counts as none and is built even when the lists are equal.
    if (auto kept = state.listText.with([&](const DisplayListText& t) { return t.list == list ? t.text : nullptr; }))
        return kept;
    auto text = std::make_shared<const std::string>(dump_compact(to_json(list)));
    state.listText.set(DisplayListText{list, text});
    return text;
}

std::optional<DesktopMode> read_current_mode(pf::DisplaySettings& display, const std::string& displayId) {
    const auto current = display.enum_display_settings(displayId, pf::kEnumCurrentSettings);
    if (!current) return std::nullopt;
    // The monitor id comes from the same lookup as in enumerate_displays, so the mode gets the
    // same key as the listed display.
    const Monitor monitor = first_monitor(display, displayId);
    DesktopMode mode{displayId, monitor.id, current->pelsWidth, current->pelsHeight, current->displayFrequency};
    if (current->displayFrequencyMilli != 0) mode.refreshMilli.emplace(current->displayFrequencyMilli);
    return mode;
}

Status capture_desktop_mode(DisplayContext& ctx, const std::string& displayId) {
    const auto mode = read_current_mode(ctx.display, displayId);
    if (!mode) return fail(tr("Failed to read the current display mode", "Не удалось прочитать текущий режим дисплея"));
    const std::string key = display_key(*mode);
    auto saved = ctx.store.edit([&](AppConfig& c) {
        // Overwrites the stored mode, unlike ensure_desktop_modes. The mode was read before the
        // edit began, so a failed reading leaves the configuration untouched.
        c.desktopModes[key] = *mode;
        return ok_status();
    });
    if (!saved) return saved.failure();
    return ok_status();
}

}  // namespace ml
