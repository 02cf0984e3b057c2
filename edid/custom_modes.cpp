/*
 * Adds custom resolutions to a monitor by overriding its EDID, and takes them away again. Each
 * operation works on a copy of the display list, changes the EDID override and the saved
 * configuration, restarts the adapter so that the override is read, then refreshes and announces
 * the displays. Creation saves its record before writing the override, while deletion and reset
 * change the override first and the records after. An override is rebuilt from the monitor's own
 * EDID and its full set of modes, not patched. Creation also switches to the new mode and leaves
 * the result waiting for confirmation.
 */
#include "edid/custom_modes.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "base/lang.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "display/displays.hpp"
#include "edid/context.hpp"
#include "edid/edid.hpp"
#include "edid/override.hpp"
#include "platform/clock.hpp"

namespace ml {

namespace {

Failure display_not_found() { return fail(tr("Display not found", "Дисплей не найден")); }

// A monitor id of blanks counts as missing, because the id is the key under which the override is
// written and the modes are matched.
bool has_monitor_id(const DisplayInfo& d) { return d.monitorId && !text::is_blank(*d.monitorId); }

// R1–R3: the adapter restart on a background worker, awaited.
Result<RestartResult> restart_adapter(EdidContext& ctx, const std::string& adapterDeviceId) {
    // The adapter id is captured by value and the platform by reference, so the platform has to
    // outlive the job.
    auto job = ctx.executors.run_blocking(
        [&platform = ctx.platform, adapterDeviceId] { return restart_task(platform, adapterDeviceId); });
    // Two failures are kept apart. If the job itself could not be completed, the whole command
    // fails; if it ran and the restart was refused, the command goes on with driverRestarted false
    // and the driver's text as a warning.
    if (!job) {
        return fail(tr("Driver restart error: " + job.error(), "Ошибка перезапуска драйвера: " + job.error()));
    }
    RestartResult result;
    result.driverRestarted = job->ok();
    if (!job->ok()) result.warning = job->error();
    return result;
}

// R5: a failure to deliver the event is ignored.
void announce_displays(EdidContext& ctx, const std::vector<DisplayInfo>& list) {
    try {
        ctx.displays.events.emit("displays-changed", to_json(list));
    } catch (...) {
    }
}

// R1–R5.
Result<RestartResult> restart_and_finish(EdidContext& ctx, const DisplayInfo& display) {
    // The list is refreshed only after the restart, since the restart can change what the adapter
    // reports. When the job fails, nothing is refreshed or announced.
    auto restarted = restart_adapter(ctx, display.adapterDeviceId);
    if (!restarted) return restarted.failure();
    announce_displays(ctx, refresh_displays(ctx.displays));
    return restarted;
}

// Copies the three values that shape a timing. The pointers refer into the configuration, so this
// has to run while its lock is still held; the copies may leave it.
std::vector<ModeSpec> specs_of(const std::vector<const CustomMode*>& modes) {
    std::vector<ModeSpec> out;
    out.reserve(modes.size());
    for (const CustomMode* m : modes) out.push_back({m->width, m->height, m->refresh});
    return out;
}

// The change, kept once saved; then the tray menu rebuilt from the configuration saved.
Status edit_and_rebuild(EdidContext& ctx, const std::function<Status(AppConfig&)>& change) {
    // The menu is told only after a successful save and gets the saved copy, so it cannot show a
    // change that was refused.
    auto saved = ctx.displays.store.edit(change);
    if (!saved) return saved.failure();
    ctx.displays.store.menu_changed(*saved);
    return ok_status();
}

}  // namespace

Result<CreateCustomModeResult> create_custom_mode(EdidContext& ctx, const std::string& displayId, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t refresh) {
    // 1. The size and refresh bounds; the pixel clock is checked with the image.
    if (auto s = check_mode_size(width, height); !s) return s.failure();
    if (auto s = check_mode_refresh(refresh); !s) return s.failure();

    // 2–3. The display and its monitor.
    const std::vector<DisplayInfo> displays = ctx.displays.state.displayCache.copy();
    const DisplayInfo* found = find_display(displays, displayId);
    if (!found) return display_not_found();
    // Copied out of the list so that the rest of the command works with the display as it was
    // before the adapter restart.
    const DisplayInfo display = *found;
    if (!has_monitor_id(display)) {
        return fail(tr("Windows does not report the monitor PnP-ID. A custom EDID is unavailable for this display.",
                       "Windows не сообщает PnP-ID монитора. Кастомный EDID для этого дисплея недоступен."));
    }
    const std::string monitorId = *display.monitorId;

    // 4–6. Under the configuration lock: the duplicate check, the monitor's modes, its own EDID.
    std::vector<ModeSpec> modes;
    auto base = ctx.displays.store.config.with([&](AppConfig& c) -> Result<EdidImage> {
        std::vector<const CustomMode*> mine;
        // Modes are matched by monitor, not by display, so the same size and rate may exist on
        // another monitor. A duplicate has equal width, height and refresh: with 2560×1440 @ 100
        // stored, 2560×1440 @ 120 is still accepted.
        for (const CustomMode& m : c.customModes) {
            if (m.monitorId != monitorId) continue;
            if (m.width == width && m.height == height && m.refresh == refresh) {
                return fail(tr("This custom resolution already exists", "Такое кастомное разрешение уже существует"));
            }
            mine.push_back(&m);
        }
        modes = specs_of(mine);
        return read_base_edid(ctx.platform, monitorId);
    });
    if (!base) return base.failure();

    // 7. The override's image from the monitor's own EDID and all of its modes, the new one last.
    modes.push_back({width, height, refresh});
    // The image is built completely in memory before anything is saved or written, so a mode whose
    // pixel clock is too high is refused with no trace left. The modes are placed in list order,
    // so with the new one last the older modes are given the free slots first.
    auto image = add_modes_to_edid(*base, modes);
    if (!image) return image.failure();

    // 8. The record, saved before the system is changed: a save refused here leaves
    //    nothing behind.
    CustomMode mode;
    mode.id = new_uuid_v4();
    // The id comes from the listed display, not from the argument.
    mode.displayId = display.id;
    mode.monitorId = monitorId;
    mode.width = width;
    mode.height = height;
    mode.refresh = refresh;
    // A clock set before 1970 would give a negative time, which is stored as 0.
    mode.createdAt = std::max<std::int64_t>(0, ctx.displays.clock.unix_seconds());
    if (auto recorded = edit_and_rebuild(ctx,
                                         [&](AppConfig& c) {
                                             c.customModes.push_back(mode);
                                             return ok_status();
                                         });
        !recorded) {
        return recorded.failure();
    }

    // 9–10. The override; the record goes again when it cannot be written.
    if (auto written = write_edid_override(ctx.platform, monitorId, *image); !written) {
        (void)edit_and_rebuild(ctx, [&](AppConfig& c) {
            // The record is found by its id, not taken off the end, because another edit may have
            // added a mode since it was saved. The outcome of this edit is discarded so that the
            // caller gets the error from the override.
            std::erase_if(c.customModes, [&](const CustomMode& m) { return m.id == mode.id; });
            return ok_status();
        });
        return written.failure();
    }

    // 11.
    auto restarted = restart_adapter(ctx, display.adapterDeviceId);
    // Only a job that could not be completed ends the command here. A refused restart has become a
    // warning, and the steps below still run.
    if (!restarted) return restarted.failure();
    CreateCustomModeResult result;
    result.mode = mode;
    result.driverRestarted = restarted->driverRestarted;
    result.warning = restarted->warning;

    // 12. The display again, by its monitor first.
    const std::vector<DisplayInfo> list = refresh_displays(ctx.displays);
    // The restart can give the display another id, so the monitor id is tried first and the old
    // display id is the fallback. The pointer refers into the local list, which has to stay
    // unchanged until the switch below is done.
    const DisplayInfo* again = nullptr;
    for (const DisplayInfo& d : list) {
        if (d.monitorId && *d.monitorId == monitorId) {
            again = &d;
            break;
        }
    }
    if (!again) again = find_display(list, display.id);

    // 13. Switch to the new mode; the page opens the countdown from the result.
    if (again) {
        const std::string w = std::to_string(width);
        const std::string h = std::to_string(height);
        const std::string r = std::to_string(refresh);
        // No exact rate is passed, so the whole refresh rate alone selects the mode. The
        // announcement is off because the caller receives the pending id in the result.
        auto applied = apply_display_mode(
            ctx.displays, again->id, {width, height, refresh}, false,
            tr("Custom mode " + w + "×" + h + " @ " + r + " Hz", "Кастомный режим " + w + "×" + h + " @ " + r + " Гц"));
        if (applied) {
            result.applied = applied->applied;
            result.apply = *applied;
        } else if (!result.warning) {
            // Set only when there is no warning yet, so a restart warning is not replaced by the
            // failed switch that may follow from it. The command still succeeds, as the record and
            // the override are in place.
            result.warning = tr("The EDID was written, but the mode did not apply yet: " + applied.error() +
                                    ". Reboot the PC if the mode does not appear.",
                                "EDID записан, но режим пока не применился: " + applied.error() +
                                    ". Перезагрузите ПК, если режим не появился.");
        }
    }

    // 14.
    announce_displays(ctx, list);
    return result;
}

Result<RestartResult> delete_custom_mode(EdidContext& ctx, const std::string& modeId) {
    // Copied before the configuration lock is taken, so the two locks are not held at the same
    // time.
    const std::vector<DisplayInfo> displays = ctx.displays.state.displayCache.copy();

    // 2–5. Under the configuration lock: the mode, its display, its siblings, the monitor's own EDID.
    struct Found {
        // Everything here is a copy, so it stays valid once the configuration lock is released and
        // the record is erased.
        CustomMode mode;
        DisplayInfo display;
        std::vector<ModeSpec> others;
        EdidImage base;
    };
    auto found = ctx.displays.store.config.with([&](AppConfig& c) -> Result<Found> {
        const auto it = std::find_if(c.customModes.begin(), c.customModes.end(),
                                     [&](const CustomMode& m) { return m.id == modeId; });
        if (it == c.customModes.end()) return fail(tr("Custom mode not found", "Кастомный режим не найден"));
        const CustomMode mode = *it;
        const DisplayInfo* display = find_display(displays, mode.displayId);
        // The stored display id may no longer be listed, for example after the monitor moved to
        // another output; the monitor id then finds it. If neither matches, the command stops
        // before the override or the record is touched.
        if (!display) {
            const auto byMonitor = std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) {
                return d.monitorId && *d.monitorId == mode.monitorId;
            });
            if (byMonitor != displays.end()) display = &*byMonitor;
        }
        if (!display) return display_not_found();
        std::vector<const CustomMode*> others;
        for (const CustomMode& m : c.customModes) {
            // The mode being deleted is left out by its id, so this list is exactly what the new
            // override has to contain.
            if (m.monitorId == mode.monitorId && m.id != mode.id) others.push_back(&m);
        }
        auto base = read_base_edid(ctx.platform, mode.monitorId);
        if (!base) return base.failure();
        return Found{mode, *display, specs_of(others), std::move(*base)};
    });
    if (!found) return found.failure();

    // 6. Rebuild the override without the mode, or remove it with the last one.
    if (!found->others.empty()) {
        // The image starts from the monitor's own EDID, so the deleted timing disappears without
        // being searched for. With three modes stored, deleting one writes an override with the
        // other two; deleting the last one removes the override.
        auto image = add_modes_to_edid(found->base, found->others);
        if (!image) return image.failure();
        if (auto written = write_edid_override(ctx.platform, found->mode.monitorId, *image); !written) {
            return written.failure();
        }
    } else if (auto deleted = delete_edid_override(ctx.platform, found->mode.monitorId); !deleted) {
        return deleted.failure();
    }

    // 7. Profiles made from the mode are kept. When the removal cannot be saved the
    //    record stays (deleting it again finishes the work).
    if (auto removed = edit_and_rebuild(ctx,
                                        [&](AppConfig& c) {
                                            std::erase_if(c.customModes,
                                                          [&](const CustomMode& m) { return m.id == modeId; });
                                            return ok_status();
                                        });
        !removed) {
        return removed.failure();
    }

    // 8.
    return restart_and_finish(ctx, found->display);
}

Result<RestartResult> reset_display_edid(EdidContext& ctx, const std::string& displayId) {
    // 1–2.
    const std::vector<DisplayInfo> displays = ctx.displays.state.displayCache.copy();
    const DisplayInfo* found = find_display(displays, displayId);
    if (!found) return display_not_found();
    const DisplayInfo display = *found;
    if (!has_monitor_id(display)) {
        return fail(tr("Windows does not report the monitor PnP-ID", "Windows не сообщает PnP-ID монитора"));
    }
    const std::string monitorId = *display.monitorId;

    // 3. An absent override is not a failure.
    if (auto deleted = delete_edid_override(ctx.platform, monitorId); !deleted) return deleted.failure();

    // 4–5. The monitor's custom modes and everything made from them on this display;
    //      a refused save ends the command and changes nothing.
    auto saved = ctx.displays.store.edit([&](AppConfig& c) {
        // All of the following happens in one edit, so that a profile and the things that refer to
        // it by id leave the saved configuration together.
        std::erase_if(c.customModes, [&](const CustomMode& m) { return m.monitorId == monitorId; });
        std::set<std::string> removed;
        for (const Profile& p : c.profiles) {
            // Profiles not marked custom stay, even when they target this display.
            if (!p.custom) continue;
            const bool sameMonitor = p.monitorId && *p.monitorId == monitorId;
            // Either match is enough: the monitor id finds the profile after the display's id has
            // changed, and the display id finds one stored without a monitor. The display ids are
            // compared without regard to ASCII case.
            if (sameMonitor || text::ascii_iequals(p.displayId, display.id)) removed.insert(p.id);
        }
        const auto gone = [&](const std::string& id) { return removed.count(id) != 0; };
        // The ids were gathered first because bindings, hotkeys and the default profile hold only
        // an id; each would point at nothing if it outlived its profile.
        std::erase_if(c.profiles, [&](const Profile& p) { return gone(p.id); });
        std::erase_if(c.bindings, [&](const GameBinding& b) { return gone(b.profileId); });
        std::erase_if(c.settings.hotkeys, [&](const HotkeyBinding& h) { return gone(h.profileId); });
        if (c.defaultProfileId && gone(*c.defaultProfileId)) c.defaultProfileId.reset();
        return ok_status();
    });
    if (!saved) return saved.failure();

    // 6.
    ctx.displays.store.menu_changed(*saved);
    // Hotkeys may have been erased above, so the shortcuts are updated as well as the menu.
    // Creating or deleting a single mode leaves hotkeys alone and updates only the menu.
    ctx.displays.store.shortcuts_changed(*saved);

    // 7.
    return restart_and_finish(ctx, display);
}

}  // namespace ml
