// The wlroots backend: one Wayland connection of its own, read only while a call
// of the seam waits for the compositor (no thread of its own). Every object the
// compositor announces is kept at a stable address (its listener's data).
#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "wlr-output-management-unstable-v1-client.h"

#include "base/lang.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/wlroots/monitor_info.hpp"
#include "platform/wlroots/wlr_backend.hpp"
#include "platform/x11/display_state.hpp"
#include "platform/x11/monitor_edid.hpp"
#include "platform/x11/monitor_registry.hpp"
#include "platform/x11/rates.hpp"

namespace ml::platform::wlroots {

using x11::DisplayStateData;
using x11::make_monitor_registry_of;
using x11::monitor_key_path_of;
using x11::override_image;
using x11::StoredMode;

namespace {

// The one adapter id reported for every head; restart_device accepts no other.
constexpr const char* kAdapterDeviceId = "WAYLAND\\COMPOSITOR0";
// The highest protocol version this code asks for. Make, model and serial number come with version
// 2, so under version 1 the monitor ids stay empty and no override matches. Raising it means
// adding handlers for the events that newer versions send.
constexpr std::uint32_t kManagerVersion = 2;
// These limits bound what a compositor can make the program keep: surplus heads and modes are
// destroyed as they are announced, and longer texts are cut.
constexpr std::size_t kMaxHeads = 64;
constexpr std::size_t kMaxModesPerHead = 1024;
constexpr std::size_t kMaxText = 512;

// Millihertz with three decimals: 59940 gives "59.940", and 5 gives "0.005" thanks to the zero
// padding.
std::string rate_text(std::uint32_t milli) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%u.%03u", milli / 1000u, milli % 1000u);
    return buffer;
}

// A rate of 0 means that none is known or asked for, so the text is then the size alone.
std::string mode_text(std::uint32_t w, std::uint32_t h, std::uint32_t milli) {
    return std::to_string(w) + "x" + std::to_string(h) +
           (milli != 0 ? " @ " + rate_text(milli) + tr(" Hz", " Гц") : "");
}

// strnlen stops at the limit, so a longer text is cut at 512 bytes, and a null one becomes empty.
std::string bounded(const char* s) {
    if (s == nullptr) return {};
    std::string text(s, ::strnlen(s, kMaxText));
    return text;
}

// "5 s", "0.3 s".
std::string seconds_text(int ms) {
    // The unit is added by the caller. Tenths are cut, not rounded: 5000 gives "5", 300 gives
    // "0.3" and 1250 gives "1.2".
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d.%d", ms / 1000, (ms % 1000) / 100);
    return buffer;
}

// The protocol sends signed numbers. A negative one becomes 0, which for a width or height makes
// the mode unusable.
std::uint32_t non_negative(std::int32_t v) { return v > 0 ? static_cast<std::uint32_t>(v) : 0u; }

// wl_output.transform: 90 and 270 degrees (flipped or not) turn the desktop sideways.
bool sideways(std::int32_t transform) { return (transform & 1) != 0; }

// ---------------------------------------------------------------- what the compositor has

struct Head;

// A mode object of the compositor. It is announced empty and filled by later events; its address
// is the data of its listener, so it must not move while `object` lives.
struct Mode {
    zwlr_output_mode_v1* object = nullptr;
    Head* head = nullptr;
    std::uint32_t width = 0, height = 0;
    std::uint32_t milli = 0;
    bool preferred = false;

    // False until the size event has come, and for good when the compositor sends a size of zero
    // or less.
    [[nodiscard]] bool usable() const { return width > 0 && height > 0; }
};

// A custom mode an override offers on a head (asked for as a custom mode).
struct Offered {
    // Size as the monitor scans it, before any rotation, like that of Mode.
    std::uint32_t width = 0, height = 0, milli = 0;
};

// An output of the compositor. `object` becomes null when the compositor finishes the head; the
// record then waits for the next refresh to be erased, and lookups skip it.
struct Head {
    zwlr_output_head_v1* object = nullptr;
    std::string name, description, make, model, serial;
    bool enabled = false;
    // Points into `modes`. It is cleared when that mode goes or the head is turned off.
    Mode* current = nullptr;
    std::int32_t x = 0, y = 0, transform = 0;
    std::vector<std::unique_ptr<Mode>> modes;
    // Rebuilt by offer_override_modes; modes the compositor lists at the same size and whole hertz
    // are left out.
    std::vector<Offered> offered;
    // The custom mode the compositor last accepted for it: what it shows when the
    // compositor names no current mode object (a custom mode has none; sway 1.7's
    // headless outputs report themselves off and without modes all along). It goes
    // when the compositor reports the head turned off.
    std::optional<Offered> applied;
    // set_mode compares this count before and after a change, to learn whether the compositor
    // named a current mode itself.
    std::uint64_t currentEvents = 0;  // current_mode events so far

    [[nodiscard]] HeadIdentity identity() const { return HeadIdentity{make, model, serial, name}; }
    [[nodiscard]] bool lists_usable_mode() const {
        for (const auto& m : modes) {
            if (m->usable()) return true;
        }
        return false;
    }
    // The mode shown now: the current mode object, else the custom mode applied.
    [[nodiscard]] std::optional<Offered> shown() const {
        // The applied custom mode comes first because `current` may still hold the mode from
        // before it. A new current_mode event clears `applied`, so a later report of the
        // compositor wins.
        if (applied) return applied;
        if (enabled && current != nullptr && current->usable()) {
            return Offered{current->width, current->height, current->milli};
        }
        return std::nullopt;
    }
    // Off as far as anyone can tell: reported off by a compositor that lists its modes.
    [[nodiscard]] bool known_off() const { return !enabled && !applied && lists_usable_mode(); }
    // Every mode offered, in order: the compositor's usable modes, then the
    // overrides' ones it does not list.
    [[nodiscard]] std::vector<Offered> all_modes() const {
        // The position in this list is the mode index of enum_display_settings, so the order must
        // stay the same from one call to the next.
        std::vector<Offered> all;
        for (const auto& m : modes) {
            if (m->usable()) all.push_back({m->width, m->height, m->milli});
        }
        all.insert(all.end(), offered.begin(), offered.end());
        return all;
    }
};

// Waiting is the state before an answer, and also what apply_once returns when none came.
enum class ApplyResult { Waiting, Succeeded, Failed, Cancelled };

struct DisplayCloser {
    void operator()(wl_display* d) const {
        if (d) wl_display_disconnect(d);
    }
};

}  // namespace

// ---------------------------------------------------------------- the backend

struct WlrBackend::Impl {
    // Guards everything below. The public entry points take it; the methods of Impl expect it to
    // be held and do not lock it themselves, as it cannot be locked twice by one thread.
    mutable std::mutex mu;
    // Disconnects when the members are destroyed, which is after the body of ~Impl has destroyed
    // the protocol objects made on this connection.
    std::unique_ptr<wl_display, DisplayCloser> display;
    wl_registry* registry = nullptr;
    zwlr_output_manager_v1* manager = nullptr;
    // The registry's number for the output manager; 0 as long as none was announced.
    std::uint32_t managerName = 0;
    std::uint32_t managerVersion = 0;
    // From the latest `done` event. A configuration carries it, so the compositor can tell whether
    // the change was made against its present outputs.
    std::uint32_t serial = 0;
    bool done = false;      // a `done` came since the last look
    // Set by the manager's own event or by the removal of its global, and not reset: mode changes
    // and override offers fail from then on.
    bool finished = false;  // the manager is gone
    // Not reset either. Once it is set, wait_for gives up at once instead of using up its time.
    bool broken = false;    // the connection failed
    // The limit of one wait, not of one call. A mode change that is cancelled and tried again
    // waits up to five times, so with 5000 it can take about 25 seconds.
    int timeoutMs = 5000;
    std::string displayName;
    std::vector<std::unique_ptr<Head>> heads;
    ApplyResult applyResult = ApplyResult::Waiting;
    // Why the latest set_mode failed, for last_failure. Empty after a success and after a bad
    // parameter.
    std::string failure;

    // Borrowed from the options of open(), not owned: it must outlive the backend.
    Files* files = nullptr;
    std::string statePath;
    // Kept modes by head name, overrides by monitor id: a mode stays with the connector, an
    // override follows the monitor.
    DisplayStateData state;
    // Messages for the user, gathered until take_notes collects them.
    std::vector<std::string> notes;

    // The display service keeps a reference to this Impl, so the Impl must stay at its address;
    // the backend holds it by pointer.
    std::unique_ptr<DisplaySettings> displayService;
    std::unique_ptr<Registry> registryService;

    // From the inside out: modes and heads, then the manager, then the registry, all while the
    // connection is still open.
    ~Impl() {
        for (auto& h : heads) release(*h);
        heads.clear();
        if (manager) zwlr_output_manager_v1_destroy(manager);
        if (registry) wl_registry_destroy(registry);
    }

    // Destroys the protocol objects of a head and leaves its record without one. A second call
    // finds nothing left to destroy. `current` is not reset here, so check `object` before
    // following it.
    static void release(Head& h) {
        for (auto& m : h.modes) {
            if (m->object) zwlr_output_mode_v1_destroy(m->object);
        }
        h.modes.clear();
        if (h.object) zwlr_output_head_v1_destroy(h.object);
        h.object = nullptr;
    }

    wl_display* dpy() { return display.get(); }

    // ---- listeners

    static const wl_registry_listener kRegistryListener;
    static const zwlr_output_manager_v1_listener kManagerListener;
    static const zwlr_output_head_v1_listener kHeadListener;
    static const zwlr_output_mode_v1_listener kModeListener;
    static const zwlr_output_configuration_v1_listener kConfigurationListener;

    // `data` is the pointer given to add_listener: the Impl for the registry, the manager and a
    // configuration, the Head for a head, the Mode for a mode. The compiler cannot check the
    // pairing, as the pointer passes through void*.
    static Impl& of(void* data) { return *static_cast<Impl*>(data); }
    static Head& head_of(void* data) { return *static_cast<Head*>(data); }
    static Mode& mode_of(void* data) { return *static_cast<Mode*>(data); }

    // An exact match in any head goes before one that differs in case, hence the two passes. The
    // pointer holds until events are dispatched and refresh erases finished heads.
    Head* find_head(const std::string& name) {
        for (auto& h : heads) {
            if (h->object != nullptr && h->name == name) return h.get();
        }
        for (auto& h : heads) {
            if (h->object != nullptr && text::ascii_iequals(h->name, name)) return h.get();
        }
        return nullptr;
    }

    // Waits until `ready()` or the time is up, reading and dispatching the
    // compositor's events; false on time-out or a broken connection.
    template <class Ready>
    bool wait_for(Ready ready) {
        // The one place where events are read. Handlers run inside this call, on the caller's
        // thread and under its lock, so heads and modes can change or go during any wait.
        if (broken) return false;
        // One deadline on the steady clock for the whole wait: unrelated events do not extend it,
        // and a change of the system time does not matter.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ready()) {
            // libwayland refuses to prepare a read while events are still queued, so those are
            // dispatched first. After a successful prepare, each path must either read or cancel.
            while (wl_display_prepare_read(dpy()) != 0) {
                if (wl_display_dispatch_pending(dpy()) < 0) {
                    broken = true;
                    return false;
                }
            }
            // The events just dispatched may have brought the answer. Without this look, poll
            // would wait for data that has already arrived.
            if (ready()) {
                wl_display_cancel_read(dpy());
                break;
            }
            // EAGAIN means that the socket's buffer is full; what is left to send is tried again
            // on the next round.
            if (wl_display_flush(dpy()) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(dpy());
                broken = true;
                return false;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Whole milliseconds: with 0.8 ms left the count is 0 and the wait ends. This also
            // keeps a negative time from poll, which would take it as no limit.
            if (left.count() <= 0) {
                wl_display_cancel_read(dpy());
                return false;
            }
            pollfd p{wl_display_get_fd(dpy()), POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno != EINTR) {
                wl_display_cancel_read(dpy());
                broken = true;
                return false;
            }
            // Time-out or a signal: the loop goes round, and the condition and the deadline decide
            // there.
            if (n <= 0) {
                wl_display_cancel_read(dpy());
                continue;
            }
            // Reading uses up the prepared read, even when it fails, so nothing is cancelled here.
            // It only queues the events; dispatch_pending runs the handlers.
            if (wl_display_read_events(dpy()) < 0 || wl_display_dispatch_pending(dpy()) < 0) {
                broken = true;
                return false;
            }
        }
        return !broken;
    }

    // Every event the compositor sent before now.
    bool roundtrip() {
        // The compositor handles requests in order, so when the answer to the sync request
        // arrives, the events it sent earlier have been dispatched as well.
        if (broken) return false;
        bool synced = false;
        wl_callback* callback = wl_display_sync(dpy());
        static const wl_callback_listener listener{
            [](void* data, wl_callback* /*cb*/, std::uint32_t /*time*/) { *static_cast<bool*>(data) = true; }};
        wl_callback_add_listener(callback, &listener, &synced);
        const bool ok = wait_for([&] { return synced; });
        // The listener writes to `synced` on this stack frame. Destroying the callback, after a
        // time-out too, keeps a late answer from reaching it.
        wl_callback_destroy(callback);
        return ok;
    }

    // What the compositor has now; a connection that failed leaves the heads as last seen.
    void refresh() {
        (void)roundtrip();
        // The listeners have already brought heads and serial up to date during the roundtrip.
        // What follows frees finished heads, so callers must look up their Head pointers again
        // after a refresh.
        if (done) done = false;
        // Heads the compositor finished are dropped (their objects are gone already).
        std::erase_if(heads, [](const std::unique_ptr<Head>& h) { return h->object == nullptr; });
    }

    // Gives the interface and error code when the compositor ended the connection over a protocol
    // error, and a general text otherwise.
    std::string connection_lost_text() const {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        // The details exist only for EPROTO. `interface` can stay null even then, so the pointer,
        // not the code, decides which text is used.
        const std::uint32_t code = display && wl_display_get_error(display.get()) == EPROTO
                                       ? wl_display_get_protocol_error(display.get(), &interface, &id)
                                       : 0;
        if (interface != nullptr) {
            const std::string what = std::string(interface->name) + " error " + std::to_string(code);
            return tr(
                "the Wayland compositor \"" + displayName + "\" ended the connection over a protocol error (" + what +
                    ")",
                "Wayland-композитор \"" + displayName + "\" разорвал связь из-за ошибки протокола (" + what + ")");
        }
        return tr("the connection to the Wayland compositor \"" + displayName + "\" is lost",
                  "связь с Wayland-композитором \"" + displayName + "\" потеряна");
    }

    // A failed save does not stop the caller; the reason reaches the user through take_notes.
    void save_state_or_note() {
        if (auto saved = save_display_state(*files, statePath, state); !saved) notes.push_back(saved.error());
    }

    // ---- switching

    struct Choice {
        // Valid only until events are dispatched, as a mode can go at any time. After a wait it
        // may be compared with null but not followed.
        Mode* mode = nullptr;           // a mode the compositor lists
        std::optional<Offered> custom;  // else a custom mode
    };

    // Finds the mode for a request: one the compositor lists, else one from an override, else a
    // custom mode exactly as asked. It always gives a choice; whether the monitor can show it is
    // for the compositor to answer.
    static Choice pick(const Head& head, const DevModeRequest& request) {
        // Requests carry the size of the desktop, modes that of the panel. On a head turned by 90
        // degrees, a request for 1080 x 1920 looks for a mode of 1920 x 1080.
        const bool turned = sideways(head.transform);
        const std::uint32_t w = turned ? request.pelsHeight : request.pelsWidth;
        const std::uint32_t h = turned ? request.pelsWidth : request.pelsHeight;
        const bool wantRate = (request.fields & kDmDisplayFrequency) != 0 && request.displayFrequency != 0;
        // The exact rate when the request has one, else the whole hertz times 1000: 60 gives
        // 60000. 0 stands for no wish.
        const std::uint32_t wantMilli = !wantRate                            ? 0
                                        : request.displayFrequencyMilli != 0 ? request.displayFrequencyMilli
                                                                             : request.displayFrequency * 1000u;
        // With no exact rate in the request all modes are equally near, so the first match stays:
        // a later one is not below 0.
        auto distance = [&](std::uint32_t milli) {
            if (request.displayFrequencyMilli == 0) return 0u;
            return milli > wantMilli ? milli - wantMilli : wantMilli - milli;
        };
        Choice choice;
        std::uint32_t best = 0;
        for (const auto& m : head.modes) {
            if (!m->usable() || m->width != w || m->height != h) continue;
            // The whole hertz must match; the exact rate only chooses among the modes that do.
            if (wantRate && x11::whole_hertz(m->milli) != request.displayFrequency) continue;
            if (!wantRate) {
                // With no rate asked for, the preferred mode of this size wins at once, else the
                // first one listed.
                if (m->preferred) return Choice{m.get(), std::nullopt};
                if (choice.mode == nullptr) choice.mode = m.get();
                continue;
            }
            // The nearest rate wins and the earlier one on a tie. With 59940 wanted and both 60000
            // and 59950 matching the hertz, the distances are 60 and 10, so 59950 is taken.
            if (choice.mode == nullptr || distance(m->milli) < best) {
                choice.mode = m.get();
                best = distance(m->milli);
            }
        }
        if (choice.mode != nullptr) return choice;
        // `best` is still 0 here, since no listed mode matched, and the empty `custom` lets the
        // first match in.
        for (const Offered& o : head.offered) {
            if (o.width != w || o.height != h) continue;
            if (wantRate && x11::whole_hertz(o.milli) != request.displayFrequency) continue;
            if (!choice.custom || distance(o.milli) < best) {
                choice.custom = o;
                best = distance(o.milli);
            }
        }
        // With no rate asked for, the custom mode carries 0, which leaves the rate to the
        // compositor.
        if (!choice.custom) choice.custom = Offered{w, h, wantMilli};
        return choice;
    }

    // One configuration: `target` enabled with the choice, every other head kept as
    // it is (enabled ones enabled as they are, disabled ones disabled; a head the
    // compositor reports off with no usable mode is left out, as it cannot be told
    // apart from one whose state the compositor does not report).
    ApplyResult apply_once(Head& target, const Choice& choice) {
        // The compositor cancels a configuration whose serial is out of date, so a refresh should
        // come shortly before.
        zwlr_output_configuration_v1* config = zwlr_output_manager_v1_create_configuration(manager, serial);
        // The field is shared by successive attempts; without this reset, the answer to an earlier
        // one would end the wait at once.
        applyResult = ApplyResult::Waiting;
        zwlr_output_configuration_v1_add_listener(config, &kConfigurationListener, this);
        std::vector<zwlr_output_configuration_head_v1*> configured;
        for (auto& h : heads) {
            if (h->object == nullptr) continue;
            if (h.get() == &target) {
                auto* ch = zwlr_output_configuration_v1_enable_head(config, h->object);
                if (choice.mode != nullptr) {
                    zwlr_output_configuration_head_v1_set_mode(ch, choice.mode->object);
                } else {
                    zwlr_output_configuration_head_v1_set_custom_mode(ch,
                                                                      static_cast<std::int32_t>(choice.custom->width),
                                                                      static_cast<std::int32_t>(choice.custom->height),
                                                                      static_cast<std::int32_t>(choice.custom->milli));
                }
                configured.push_back(ch);
            } else if (h->enabled) {
                // Heads that stay on have to be named too, as a configuration covers the whole
                // layout. Their current mode is repeated; position, transform and scale are not
                // set for any head.
                auto* ch = zwlr_output_configuration_v1_enable_head(config, h->object);
                if (h->current != nullptr && h->current->usable()) {
                    zwlr_output_configuration_head_v1_set_mode(ch, h->current->object);
                }
                configured.push_back(ch);
            } else if (h->lists_usable_mode()) {
                zwlr_output_configuration_v1_disable_head(config, h->object);
            }
        }
        // Requests are buffered by the library; the flush in wait_for makes sure that they go out.
        zwlr_output_configuration_v1_apply(config);
        const bool answered = wait_for([&] { return applyResult != ApplyResult::Waiting; });
        // Destroyed whether or not an answer came. After a time-out, a late answer then finds no
        // listener and cannot be taken for that of the next attempt.
        for (auto* ch : configured) zwlr_output_configuration_head_v1_destroy(ch);
        zwlr_output_configuration_v1_destroy(config);
        // Stands for a time-out as well as a lost connection; set_mode tells them apart by
        // `broken`.
        if (!answered) return ApplyResult::Waiting;
        return applyResult;
    }

    // Carries out one mode change: checks the request, refreshes, picks a mode, applies it, tries
    // once more if it was cancelled, then looks again at what the compositor has. With `keep` the
    // mode is also written to the state file, to be set again at the next start.
    std::int32_t set_mode(const std::string& device, const DevModeRequest& request, bool keep) {
        failure.clear();
        // Width and height must both be given and lie in 1 to 32767; anything else is turned down
        // before the compositor is asked.
        if ((request.fields & (kDmPelsWidth | kDmPelsHeight)) != (kDmPelsWidth | kDmPelsHeight) ||
            request.pelsWidth == 0 || request.pelsHeight == 0 || request.pelsWidth > 0x7FFF ||
            request.pelsHeight > 0x7FFF) {
            return kDispChangeBadParam;
        }
        // Brings the heads and the serial up to date, so that the change is not cancelled for
        // changes that happened earlier.
        refresh();
        if (broken || finished) {
            failure = connection_lost_text();
            return kDispChangeFailed;
        }
        Head* head = find_head(device);
        if (head == nullptr) return kDispChangeBadParam;
        // A copy, since the head's record can be erased by a later refresh; the head is found
        // again by this name.
        const std::string name = head->name;
        const bool turned = sideways(head->transform);
        const std::uint64_t eventsBefore = head->currentEvents;
        Choice choice = pick(*head, request);
        // Copied before applying: the wait dispatches events, and these can free the mode that
        // `choice` points to.
        const Offered chosen = choice.mode != nullptr
                                   ? Offered{choice.mode->width, choice.mode->height, choice.mode->milli}
                                   : *choice.custom;
        ApplyResult result = apply_once(*head, choice);
        if (result == ApplyResult::Cancelled) {
            // The outputs changed meanwhile: once more against what the compositor has now.
            refresh();
            // The refresh may have erased the record, so the old pointer is not used again.
            head = find_head(name);
            if (head == nullptr || broken || finished) return kDispChangeFailed;
            choice = pick(*head, request);
            result = apply_once(*head, choice);
        }
        const std::string what = mode_text(chosen.width, chosen.height, chosen.milli);
        switch (result) {
            case ApplyResult::Succeeded:
                break;
            case ApplyResult::Failed:
                failure = tr("The Wayland compositor refused the mode " + what + " on " + name,
                             "Wayland-композитор отклонил режим " + what + " для " + name);
                break;
            case ApplyResult::Cancelled:
                failure =
                    tr("The Wayland compositor cancelled the change of " + name + " twice: its outputs kept changing",
                       "Wayland-композитор дважды отменил изменение " + name + ": его выходы всё время менялись");
                break;
            case ApplyResult::Waiting:
                failure = broken ? connection_lost_text()
                                 : tr("The Wayland compositor did not answer the change of " + name + " within " +
                                          seconds_text(timeoutMs) + " s",
                                      "Wayland-композитор не ответил на изменение " + name + " за " +
                                          seconds_text(timeoutMs) + " с");
                break;
        }
        // A filled `failure` marks the change as failed here, so each case above other than
        // success has to set it.
        if (!failure.empty()) {
            log::warning("Modeloom: " + failure);
            refresh();
            return kDispChangeFailed;
        }
        // The events that follow a success can arrive after the answer; this roundtrip collects
        // them before the result is looked at.
        refresh();
        // A custom mode the compositor names no mode object for is what it shows now.
        if (Head* after = find_head(name); after != nullptr && choice.mode == nullptr) {
            // An unchanged count means that the compositor named no current mode, so the chosen
            // one is remembered as shown. When it did name one, its own report counts.
            if (after->currentEvents == eventsBefore) after->applied = chosen;
        }
        if (keep) {
            // Stored in desktop orientation, like a request: a mode of 1920 x 1080 on a turned
            // head is kept as 1080 x 1920. At the next start it goes through pick, which swaps it
            // back.
            state.modes[name] =
                StoredMode{turned ? chosen.height : chosen.width, turned ? chosen.width : chosen.height, chosen.milli};
            // The new mode is on the screen already and stays; the answer tells only that it was
            // not stored.
            if (auto saved = save_display_state(*files, statePath, state); !saved) {
                log::warning("Modeloom: " + saved.error());
                return kDispChangeNotUpdated;
            }
        }
        return kDispChangeSuccessful;
    }

    // Offers every override's detailed timings on the heads of its monitor (those
    // the head does not list already, within a custom mode's limits: the others are
    // told in `refused`); "" or the failure.
    std::string offer_override_modes(std::vector<std::string>& refused) {
        // Works on fresh heads, so a monitor plugged in since the last look gets its modes too.
        refresh();
        if (broken || finished) return connection_lost_text();
        for (auto& h : heads) {
            // Built anew on each call, also for heads without an override now: the modes of a
            // removed override disappear this way.
            h->offered.clear();
            const std::string id = monitor_device_id(h->identity());
            // Without make and model there is no id an override could be stored under.
            if (id.empty()) continue;
            const auto it = state.overrides.find(id);
            if (it == state.overrides.end()) continue;
            for (const x11::DetailedTiming& t : x11::detailed_timings(override_image(it->second))) {
                // A detailed timing carries no refresh rate; it is computed from the pixel clock
                // and the total line and frame sizes.
                const std::uint32_t milli = x11::exact_millihertz(t.dotClockHz, t.hTotal, t.vTotal, false, false);
                if (const auto fault = x11::override_timing_fault(t.width, t.height, milli)) {
                    refused.push_back(
                        tr("The override of " + id + " on " + h->name + " is not offered in part: " + *fault,
                           "Переопределение " + id + " для " + h->name + " предложено не полностью: " + *fault));
                    // Only this timing is left out; the others of the same override are still
                    // offered.
                    continue;
                }
                // Compared by whole hertz, as in pick: with the same size and hertz, pick would
                // take the listed mode anyway, so offering it again would only double the entry.
                const bool listed = std::any_of(h->modes.begin(), h->modes.end(), [&](const auto& m) {
                    return m->width == t.width && m->height == t.height &&
                           x11::whole_hertz(m->milli) == x11::whole_hertz(milli);
                });
                // Among the offered modes the exact rate counts, so two overrides that differ by a
                // few millihertz both stay.
                const bool twice = std::any_of(h->offered.begin(), h->offered.end(), [&](const Offered& o) {
                    return o.width == t.width && o.height == t.height && o.milli == milli;
                });
                if (!listed && !twice) h->offered.push_back(Offered{t.width, t.height, milli});
            }
        }
        return {};
    }

    // Sets the kept modes again at start, head by head. One that fails becomes a note, and the
    // rest still get their turn.
    void apply_stored_modes() {
        // A copy, so that the loop does not depend on what set_mode does with state.modes.
        const auto stored = state.modes;
        for (const auto& [name, mode] : stored) {
            Head* head = find_head(name);
            // A head that is off is skipped because setting a mode would turn it on: apply_once
            // enables its target.
            if (head == nullptr || head->known_off()) continue;
            DevModeRequest request;
            request.fields = kDmPelsWidth | kDmPelsHeight;
            request.pelsWidth = mode.width;
            request.pelsHeight = mode.height;
            // A mode kept without a rate is asked for without one. Otherwise the whole hertz
            // selects the candidates in pick and the exact rate the nearest of them.
            if (mode.refreshMilli != 0) {
                request.fields |= kDmDisplayFrequency;
                request.displayFrequency = x11::whole_hertz(mode.refreshMilli);
                request.displayFrequencyMilli = mode.refreshMilli;
            }
            // Not kept again: the mode comes from the stored state itself.
            const std::int32_t answer = set_mode(name, request, false);
            if (answer != kDispChangeSuccessful) {
                const std::string what = mode_text(mode.width, mode.height, mode.refreshMilli);
                notes.push_back(
                    tr("The stored mode " + what + " of " + name + " could not be set again: " + failure,
                       "Сохранённый режим " + what + " для " + name + " не удалось установить снова: " + failure));
            }
        }
    }

    // The heads the compositor reports without any usable mode, told once at start.
    void note_heads_without_modes() {
        // Modes come from the compositor alone at this point; offered override modes do not count
        // as listed.
        for (const auto& h : heads) {
            if (h->lists_usable_mode()) continue;
            notes.push_back(tr("The Wayland compositor reports the output " + h->name + " " +
                                   (h->enabled ? "on" : "off") +
                                   " with no mode it can name; it is listed as reported, and a mode is asked "
                                   "for as a custom mode",
                               "Wayland-композитор сообщает о выходе " + h->name + " как о " +
                                   (h->enabled ? "включённом" : "выключенном") +
                                   " без режимов, которые он может назвать; выход показан как есть, а режим "
                                   "запрашивается как кастомный"));
        }
    }

    // Finds the monitor id that belongs to a registry key path, ignoring case as registry paths
    // do.
    std::optional<std::string> monitor_at(const std::string& path) {
        for (const auto& h : heads) {
            const std::string id = monitor_device_id(h->identity());
            if (!id.empty() && text::ascii_iequals(monitor_key_path_of(id), path)) return id;
        }
        // Monitors that are not connected are still found through their stored override, so it can
        // be read or removed without the monitor.
        for (const auto& [id, values] : state.overrides) {
            if (text::ascii_iequals(monitor_key_path_of(id), path)) return id;
        }
        return std::nullopt;
    }

    // The EDID is made from the head's texts on each call. Only connected monitors have one, so an
    // id known from an override alone gives nothing.
    std::optional<std::vector<std::uint8_t>> monitor_edid(const std::string& deviceId) {
        for (const auto& h : heads) {
            if (monitor_device_id(h->identity()) == deviceId) return stand_in_edid(h->identity());
        }
        return std::nullopt;
    }
};

// ---------------------------------------------------------------- listeners

const wl_registry_listener WlrBackend::Impl::kRegistryListener{
    [](void* data, wl_registry* /*registry*/, std::uint32_t name, const char* interface, std::uint32_t version) {
        // Only notes the first output manager. Binding is left to open(), once the roundtrip has
        // shown that one exists.
        Impl& m = of(data);
        if (interface != nullptr && std::strcmp(interface, zwlr_output_manager_v1_interface.name) == 0 &&
            m.managerName == 0) {
            m.managerName = name;
            // Binding a higher version than the compositor announced is a protocol error, and a
            // higher one than this code knows would bring events without a handler.
            m.managerVersion = std::min(version, kManagerVersion);
        }
    },
    [](void* data, wl_registry* /*registry*/, std::uint32_t name) {
        Impl& m = of(data);
        if (name == m.managerName && m.managerName != 0) m.finished = true;
    }};

const zwlr_output_manager_v1_listener WlrBackend::Impl::kManagerListener{
    [](void* data, zwlr_output_manager_v1* /*manager*/, zwlr_output_head_v1* object) {
        Impl& m = of(data);
        // Destroyed at once, so that the library drops any further events for it.
        if (m.heads.size() >= kMaxHeads) {
            zwlr_output_head_v1_destroy(object);
            return;
        }
        auto head = std::make_unique<Head>();
        head->object = object;
        // The address passed on is that of the Head itself, which stays put when the vector of
        // pointers grows. The listener is set here, before the events that describe the head are
        // dispatched.
        zwlr_output_head_v1_add_listener(object, &kHeadListener, head.get());
        m.heads.push_back(std::move(head));
    },
    [](void* data, zwlr_output_manager_v1* /*manager*/, std::uint32_t serial) {
        Impl& m = of(data);
        // Ends one batch of changes: the heads as described up to here belong to this serial.
        m.serial = serial;
        m.done = true;
    },
    [](void* data, zwlr_output_manager_v1* /*manager*/) { of(data).finished = true; }};

const zwlr_output_head_v1_listener WlrBackend::Impl::kHeadListener{
    // name
    [](void* data, zwlr_output_head_v1* /*h*/, const char* name) { head_of(data).name = bounded(name); },
    // description
    [](void* data, zwlr_output_head_v1* /*h*/, const char* text) { head_of(data).description = bounded(text); },
    // physical_size
    [](void* /*data*/, zwlr_output_head_v1* /*h*/, std::int32_t /*w*/, std::int32_t /*h*/) {},
    // mode
    [](void* data, zwlr_output_head_v1* /*h*/, zwlr_output_mode_v1* object) {
        Head& head = head_of(data);
        // A mode over the limit is not recorded, so a current_mode event that names it leaves the
        // head without a current mode.
        if (head.modes.size() >= kMaxModesPerHead) {
            zwlr_output_mode_v1_destroy(object);
            return;
        }
        auto mode = std::make_unique<Mode>();
        mode->object = object;
        mode->head = &head;
        zwlr_output_mode_v1_add_listener(object, &kModeListener, mode.get());
        head.modes.push_back(std::move(mode));
    },
    // enabled
    [](void* data, zwlr_output_head_v1* /*h*/, std::int32_t enabled) {
        Head& head = head_of(data);
        const bool was = head.enabled;
        head.enabled = enabled != 0;
        if (!head.enabled) head.current = nullptr;
        // Only a change from on to off drops the applied mode. A compositor that reports the head
        // off all along would otherwise erase it with each repeated report.
        if (was && !head.enabled) head.applied.reset();
    },
    // current_mode
    [](void* data, zwlr_output_head_v1* /*h*/, zwlr_output_mode_v1* object) {
        Head& head = head_of(data);
        head.current = nullptr;
        // The compositor names the mode itself now, so the remembered custom mode no longer
        // applies.
        head.applied.reset();
        // Counted even when the object is not among the known modes: set_mode asks whether the
        // event came, not what it named.
        ++head.currentEvents;
        for (auto& m : head.modes) {
            if (m->object == object) head.current = m.get();
        }
    },
    // position
    [](void* data, zwlr_output_head_v1* /*h*/, std::int32_t x, std::int32_t y) {
        // The primary head is chosen by this position; a head that reports none stays at 0, 0.
        head_of(data).x = x;
        head_of(data).y = y;
    },
    // transform
    [](void* data, zwlr_output_head_v1* /*h*/, std::int32_t transform) { head_of(data).transform = transform; },
    // scale
    [](void* /*data*/, zwlr_output_head_v1* /*h*/, wl_fixed_t /*scale*/) {},
    // finished: the head is gone
    [](void* data, zwlr_output_head_v1* /*h*/) {
        // The record is not erased here, because a caller that waits for events may still hold a
        // pointer to it.
        Head& head = head_of(data);
        // Its record goes at the backend's next look (refresh), without an object.
        Impl::release(head);
    },
    // make
    [](void* data, zwlr_output_head_v1* /*h*/, const char* make) { head_of(data).make = bounded(make); },
    // model
    [](void* data, zwlr_output_head_v1* /*h*/, const char* model) { head_of(data).model = bounded(model); },
    // serial_number
    [](void* data, zwlr_output_head_v1* /*h*/, const char* serial) { head_of(data).serial = bounded(serial); }};

const zwlr_output_mode_v1_listener WlrBackend::Impl::kModeListener{
    // size
    [](void* data, zwlr_output_mode_v1* /*m*/, std::int32_t w, std::int32_t h) {
        mode_of(data).width = non_negative(w);
        mode_of(data).height = non_negative(h);
    },
    // refresh (mHz)
    [](void* data, zwlr_output_mode_v1* /*m*/, std::int32_t refresh) { mode_of(data).milli = non_negative(refresh); },
    // preferred
    [](void* data, zwlr_output_mode_v1* /*m*/) { mode_of(data).preferred = true; },
    // finished: the mode is gone; its record stays without an object until the head's next look
    [](void* data, zwlr_output_mode_v1* object) {
        // Erasing frees the Mode itself, so `current` is cleared before and neither `mode` nor
        // `data` may be used after. The loop breaks because the iterator is no longer valid.
        Mode& mode = mode_of(data);
        Head& head = *mode.head;
        if (head.current == &mode) head.current = nullptr;
        zwlr_output_mode_v1_destroy(object);
        for (auto it = head.modes.begin(); it != head.modes.end(); ++it) {
            if (it->get() == &mode) {
                head.modes.erase(it);
                break;
            }
        }
    }};

// The handlers only record the answer; apply_once, which waits for it, sees the change in its next
// check.
const zwlr_output_configuration_v1_listener WlrBackend::Impl::kConfigurationListener{
    [](void* data, zwlr_output_configuration_v1* /*c*/) { of(data).applyResult = ApplyResult::Succeeded; },
    [](void* data, zwlr_output_configuration_v1* /*c*/) { of(data).applyResult = ApplyResult::Failed; },
    [](void* data, zwlr_output_configuration_v1* /*c*/) { of(data).applyResult = ApplyResult::Cancelled; }};

namespace {

using Impl = WlrBackend::Impl;

// ---------------------------------------------------------------- display settings

class WlrDisplaySettings final : public DisplaySettings {
public:
    // Holds a reference only; the Impl owns this object and so outlives it.
    explicit WlrDisplaySettings(Impl& impl) : m_(impl) {}

    // With an empty device it lists the heads as adapters, one per index; with a head's name it
    // gives the single monitor on that head.
    std::optional<DisplayDevice> enum_display_devices(const std::string& device, std::uint32_t index) override {
        const std::lock_guard lock(m_.mu);
        if (device.empty()) {
            // Index 0 starts a new listing and takes a fresh look; later indexes use the same
            // heads, so the list does not shift halfway through.
            if (index == 0) m_.refresh();
            if (index >= m_.heads.size()) return std::nullopt;
            const Head& h = *m_.heads[index];
            DisplayDevice d;
            d.deviceName = h.name;
            d.deviceString = "Wayland compositor (" + m_.displayName + ")";
            d.deviceId = kAdapterDeviceId;
            // A custom mode that was accepted counts as on, even when the compositor reports the
            // head off.
            if (h.enabled || h.applied) d.stateFlags |= kDisplayDeviceAttachedToDesktop;
            if (primary() == &h) d.stateFlags |= kDisplayDevicePrimaryDevice;
            return d;
        }
        const Head* h = m_.find_head(device);
        // A head has exactly one monitor, so index 1 ends the list.
        if (h == nullptr || index != 0) return std::nullopt;
        DisplayDevice d;
        d.deviceName = h->name + "\\Monitor0";
        d.deviceString = monitor_name(h->identity(), h->description);
        // Empty when the compositor gives neither make nor model.
        d.deviceId = monitor_device_id(h->identity());
        d.stateFlags = kDisplayDeviceAttachedToDesktop;
        return d;
    }

    std::optional<DevMode> enum_display_settings(const std::string& device, std::uint32_t modeIndex) override {
        const std::lock_guard lock(m_.mu);
        // Only the question for the current mode asks the compositor; walking the list by index
        // uses the heads as last seen, which keeps the indexes steady and saves a roundtrip per
        // mode.
        if (modeIndex == kEnumCurrentSettings) m_.refresh();
        const Head* h = m_.find_head(device);
        if (h == nullptr) return std::nullopt;
        std::optional<Offered> mode;
        if (modeIndex == kEnumCurrentSettings) {
            mode = h->shown();
        } else {
            const auto all = h->all_modes();
            // An index past the end leaves `mode` empty, which ends the caller's walk.
            if (modeIndex < all.size()) mode = all[modeIndex];
        }
        if (!mode) return std::nullopt;
        const bool turned = sideways(h->transform);
        // The same swap as in pick: sizes go out in desktop orientation, so a mode read here can
        // be asked for unchanged.
        return DevMode{turned ? mode->height : mode->width, turned ? mode->width : mode->height,
                       x11::whole_hertz(mode->milli), 32, mode->milli};
    }

    std::int32_t change_display_settings_ex(const std::string& device, const DevModeRequest& mode,
                                            std::uint32_t flags) override {
        const std::lock_guard lock(m_.mu);
        // The flag alone decides whether the mode is stored; without it the change lasts until
        // something else changes the mode.
        return m_.set_mode(device, mode, (flags & kCdsUpdateRegistry) != 0);
    }

private:
    // The head at the desktop's origin, else the first enabled one.
    const Head* primary() const {
        // Expects the lock to be held. When several heads lie at the origin, such as mirrored
        // ones, the first in the compositor's order is taken.
        for (const auto& h : m_.heads) {
            if ((h->enabled || h->applied) && h->x == 0 && h->y == 0) return h.get();
        }
        for (const auto& h : m_.heads) {
            if (h->enabled || h->applied) return h.get();
        }
        return nullptr;
    }

    Impl& m_;
};

}  // namespace

// ---------------------------------------------------------------- open

WlrBackend::WlrBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this file, and destroying the pointer to it needs
// the full type.
WlrBackend::~WlrBackend() = default;

// Connects, finds and binds the output manager, waits for the first description of the outputs,
// then loads the stored state and puts it into effect. Failures up to that description end the
// call, and the Impl cleans up after itself; later ones become notes, and the backend still opens.
Result<std::unique_ptr<WlrBackend>> WlrBackend::open(const BackendOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->timeoutMs = options.timeoutMilliseconds > 0 ? options.timeoutMilliseconds : 5000;
    const char* env = std::getenv("WAYLAND_DISPLAY");
    // The name in the options goes first, then the environment, then the usual default of Wayland.
    impl->displayName = !options.displayName.empty() ? options.displayName : env != nullptr ? env : "wayland-0";
    impl->display.reset(wl_display_connect(impl->displayName.c_str()));
    if (!impl->display) {
        return fail(tr("the Wayland compositor \"" + impl->displayName + "\" cannot be reached",
                       "не удаётся подключиться к Wayland-композитору \"" + impl->displayName + "\""));
    }
    impl->registry = wl_display_get_registry(impl->dpy());
    wl_registry_add_listener(impl->registry, &Impl::kRegistryListener, impl.get());
    // After this roundtrip all globals have been announced, so a manager still missing is one the
    // compositor does not offer.
    if (!impl->roundtrip()) {
        return fail(tr("the Wayland compositor \"" + impl->displayName + "\" did not answer",
                       "Wayland-композитор \"" + impl->displayName + "\" не ответил"));
    }
    if (impl->managerName == 0) {
        return fail(tr("the Wayland compositor \"" + impl->displayName +
                           "\" does not offer output management (zwlr_output_manager_v1)",
                       "Wayland-композитор \"" + impl->displayName +
                           "\" не поддерживает управление выходами (zwlr_output_manager_v1)"));
    }
    impl->manager = static_cast<zwlr_output_manager_v1*>(
        wl_registry_bind(impl->registry, impl->managerName, &zwlr_output_manager_v1_interface, impl->managerVersion));
    zwlr_output_manager_v1_add_listener(impl->manager, &Impl::kManagerListener, impl.get());
    // A roundtrip would not prove that the description is complete; the `done` event does, and it
    // brings the serial that a configuration needs.
    if (!impl->wait_for([&] { return impl->done; })) {
        return fail(tr("the Wayland compositor \"" + impl->displayName + "\" did not describe its outputs",
                       "Wayland-композитор \"" + impl->displayName + "\" не описал свои выходы"));
    }
    impl->done = false;

    impl->files = options.files;
    impl->statePath = options.stateFolder + "/" + kDisplayStateFileName;
    // Trouble with the state file goes into the notes.
    impl->state = x11::open_display_state(*impl->files, impl->statePath, impl->notes);

    // Both services are given the Impl itself, not the pointer variable, so moving that pointer
    // into the backend below leaves their reference valid.
    impl->displayService = std::make_unique<WlrDisplaySettings>(*impl);
    impl->registryService = make_monitor_registry_of(*impl);
    {
        // No other thread can know the Impl yet, but the methods called here expect the lock to be
        // held.
        const std::lock_guard lock(impl->mu);
        impl->note_heads_without_modes();
        // Before the stored modes, so that pick can match one of them to the exact rate an
        // override offers.
        if (std::string failed = impl->offer_override_modes(impl->notes); !failed.empty()) {
            impl->notes.push_back(failed);
        }
        impl->apply_stored_modes();
    }
    return std::unique_ptr<WlrBackend>(new WlrBackend(std::move(impl)));
}

// Both references last as long as the backend does.
DisplaySettings& WlrBackend::display() { return *impl_->displayService; }
Registry& WlrBackend::registry() { return *impl_->registryService; }

// Restarts nothing: it reads the heads again and rebuilds the modes that the overrides offer. The
// answer has the form of a program's run: 2 for an unknown adapter, 1 when the connection is lost.
CapturedRun WlrBackend::restart_device(const std::string& adapterDeviceId) {
    const std::lock_guard lock(impl_->mu);
    if (adapterDeviceId != kAdapterDeviceId) {
        return CapturedRun{2, "", "no display adapter \"" + adapterDeviceId + "\" on this Wayland compositor"};
    }
    // Refused timings go into this call's own result, not into the notes.
    std::vector<std::string> refused;
    if (std::string failed = impl_->offer_override_modes(refused); !failed.empty()) return CapturedRun{1, "", failed};
    return x11::offered_run(refused);
}

std::vector<std::string> WlrBackend::take_notes() {
    const std::lock_guard lock(impl_->mu);
    // Empties the list as it hands it out, so a note is delivered once.
    return std::exchange(impl_->notes, {});
}

// Needs no lock: the path is set in open() and not changed afterwards.
std::string WlrBackend::state_path() const { return impl_->statePath; }

std::string WlrBackend::last_failure() const {
    // The lock is held while the text is copied, since a mode change on another thread may be
    // rewriting it.
    const std::lock_guard lock(impl_->mu);
    return impl_->failure;
}

}  // namespace ml::platform::wlroots
