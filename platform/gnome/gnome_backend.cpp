/*
 * Reads and changes the monitors of a GNOME session over D-Bus and answers in the device, mode and
 * result-code terms of the display settings interface. open() connects, checks that the display
 * configuration has an owner and takes a first state; after that the display calls lock Impl::mu,
 * read through take() and change through apply(). One snapshot serves enumeration by index, while
 * reading the current mode or changing one starts from a new take(). A change carries the serial
 * of the state it was built from, so take() comes right before apply(), which then drops the
 * snapshot.
 */
#include "platform/gnome/gnome_backend.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/lang.hpp"
#include "base/log.hpp"
#include "platform/errors.hpp"
#include "platform/gnome/gio_ptr.hpp"

namespace ml::platform::gnome {

namespace {

constexpr const char* kObjectPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kInterface = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kAdapterName = "GNOME display configuration";
constexpr std::uint32_t kMethodTemporary = 1;
constexpr std::uint32_t kMethodPersistent = 2;
constexpr std::uint32_t kBitsPerPel = 32;
// Links the two halves of GnomeRegistry: open_key() sets this status and error_text() turns it
// into the refusal text.
constexpr std::uint32_t kErrorNotSupported = 50;

struct CallFailure {
    std::string message;  // the remote error's text without its D-Bus prefix
    // Set for the D-Bus InvalidArgs error only; set_mode() answers it with the bad-mode code and
    // other refusals with a general failure.
    bool invalidArgs = false;
};

// Borrows the error and may rewrite its message in place: the remote prefix is stripped before the
// text is copied. A null error or a null message gives "no answer".
CallFailure failure_of(GError* error) {
    CallFailure f;
    if (error == nullptr) {
        f.message = "no answer";
        return f;
    }
    f.invalidArgs = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) != 0;
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    f.message = error->message != nullptr ? error->message : "no answer";
    return f;
}

struct ContextUnref {
    void operator()(GMainContext* c) const {
        if (c != nullptr) g_main_context_unref(c);
    }
};
struct SourceDestroy {
    void operator()(GSource* s) const {
        if (s != nullptr) {
            // The context holds its own reference to an attached source, so dropping ours alone
            // would leave the timer armed with pointers to locals that are gone.
            g_source_destroy(s);
            g_source_unref(s);
        }
    }
};

// Connects to the bus at `address`, the handshake bounded by `timeoutMs`: it runs on a
// main context of this call's own, and a peer that does not answer in time is left.
ConnectionPtr connect_bus(const std::string& address, int timeoutMs, ErrorPtr& error) {
    struct Pending {
        ConnectionPtr connection;
        ErrorPtr error;
        bool done = false;
    };
    // Written by the callback while it lives on this stack, so the function must not return before
    // done is set.
    Pending pending;
    const std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
    // GIO delivers the result to the context that is thread-default when the call starts, so the
    // push has to come first for the loop below to see the answer.
    g_main_context_push_thread_default(context.get());
    const std::unique_ptr<GCancellable, ObjectUnref> cancel(g_cancellable_new());
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel.get(),
        [](GObject* /*source*/, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            p->connection.reset(g_dbus_connection_new_for_address_finish(result, ErrorOut(p->error)));
            p->done = true;
        },
        &pending);
    bool late = false;
    {
        // Zero or a negative timeout becomes 1 ms; cast to guint, -1 would mean a wait of
        // 4294967295 ms.
        const std::unique_ptr<GSource, SourceDestroy> timer(
            g_timeout_source_new(static_cast<guint>(timeoutMs > 0 ? timeoutMs : 1)));
        struct Expiry {
            GCancellable* cancel;
            bool* late;
        } expiry{cancel.get(), &late};
        g_source_set_callback(
            timer.get(),
            [](gpointer data) -> gboolean {
                auto* e = static_cast<Expiry*>(data);
                *e->late = true;
                // This does not end the loop by itself: GIO still completes the call, now with an
                // error, and that callback sets done.
                g_cancellable_cancel(e->cancel);
                return G_SOURCE_REMOVE;
            },
            &expiry, nullptr);
        g_source_attach(timer.get(), context.get());
        while (!pending.done) g_main_context_iteration(context.get(), TRUE);
    }
    g_main_context_pop_thread_default(context.get());
    // Both tests are needed: a connection completed although the timer fired is kept, and a
    // failure before the deadline keeps its own error.
    if (!pending.connection && late) {
        error.reset(g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer within %d ms", timeoutMs));
        return nullptr;
    }
    error = std::move(pending.error);
    return std::move(pending.connection);
}

}  // namespace

std::string custom_modes_refusal() {
    return tr("GNOME offers no custom resolutions: its compositor shows only the modes the monitor reports",
              "GNOME не поддерживает пользовательские разрешения: его композитор показывает только режимы, "
              "которые сообщает монитор");
}

struct GnomeBackend::Impl {
    mutable std::mutex mu;
    ConnectionPtr bus;
    BackendOptions options;
    // What last_refusal() returns: set by a refused change or by set_mode() finding no matching
    // mode, cleared by an accepted change.
    std::string lastRefusal;
    std::optional<MonitorsState> snap;
    std::unique_ptr<DisplaySettings> displayService;
    std::unique_ptr<Registry> registryService;

    // ---- callers hold `mu`

    // One call to the display configuration; the failure keeps the compositor's words.
    std::variant<VariantPtr, CallFailure> call(const char* method, GVariant* parameters, const char* answerType,
                                               int timeoutMs) {
        ErrorPtr error;
        // Blocks for up to timeoutMs with mu held. GDBus checks the reply against answerType and
        // reports a mismatch as an error, so an answer returned here has that type. A floating
        // parameters is consumed by the call, an owned one stays the caller's.
        VariantPtr answer(g_dbus_connection_call_sync(
            bus.get(), kDisplayConfigName, kObjectPath, kInterface, method, parameters, G_VARIANT_TYPE(answerType),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, ErrorOut(error)));
        if (!answer) return failure_of(error.get());
        return answer;
    }

    // Clears the snapshot before asking, so a failed call or an unreadable answer leaves none
    // behind. On success the caller gets a state separate from snap, which a later reset does not
    // touch.
    Result<MonitorsState> take() {
        snap.reset();
        auto answer = call("GetCurrentState", nullptr, kCurrentStateType, options.callTimeoutMs);
        if (auto* failed = std::get_if<CallFailure>(&answer)) {
            return fail(tr("GNOME's display configuration did not answer: " + failed->message,
                           "настройки дисплеев GNOME не ответили: " + failed->message));
        }
        auto state = parse_current_state(std::get<VariantPtr>(answer).get());
        if (!state) return state.failure();
        snap = state.value();
        return state;
    }

    // Asks the compositor only when there is no snapshot. If that fails, an empty state is stored,
    // so callers see no monitors and further lookups do not each wait for a timeout. The reference
    // points into snap and ends with the next take() or apply().
    const MonitorsState& current() {
        if (!snap) {
            if (auto taken = take(); !taken) snap = MonitorsState{};
        }
        return *snap;
    }

    // invalidArgs may be null and is written only when the call itself fails. A request that
    // cannot be built returns earlier and leaves lastRefusal as it was.
    Status apply(const MonitorsState& state, const std::string& connector, const std::string& modeId, bool persistent,
                 bool* invalidArgs) {
        auto parameters = apply_parameters(state, connector, modeId, persistent ? kMethodPersistent : kMethodTemporary);
        // Dropped before the outcome is known: after a timeout nobody can tell whether the change
        // took hold, so the next reader has to ask.
        snap.reset();
        if (!parameters) return parameters.failure();
        auto answer = call("ApplyMonitorsConfig", parameters.value().get(), "()", options.applyTimeoutMs);
        if (auto* failed = std::get_if<CallFailure>(&answer)) {
            lastRefusal = failed->message;
            if (invalidArgs != nullptr) *invalidArgs = failed->invalidArgs;
            log::warning("Modeloom: GNOME refused " + modeId + " on " + connector + ": " + failed->message);
            return fail(tr("GNOME refused the mode " + modeId + " on " + connector + ": " + failed->message,
                           "GNOME отклонил режим " + modeId + " на " + connector + ": " + failed->message));
        }
        lastRefusal.clear();
        return ok_status();
    }

    // The mode of `monitor` a request names: its size as the desktop shows it and, with
    // a rate, that whole-hertz rate (the exact one when given); without one, the
    // preferred mode of that size, else the first.
    static const MonitorMode* pick_mode(const Monitor& monitor, std::uint32_t transform,
                                        const DevModeRequest& request) {
        const bool wantRate = (request.fields & kDmDisplayFrequency) != 0 && request.displayFrequency != 0;
        const MonitorMode* best = nullptr;
        std::uint32_t bestDistance = 0;
        for (const MonitorMode& m : monitor.modes) {
            // Requests give the size as turned on the desktop, modes give the panel's own: with a
            // quarter turn, a request for 1080x1920 matches the mode 1920x1080.
            const std::uint32_t w = sideways(transform) ? m.height : m.width;
            const std::uint32_t h = sideways(transform) ? m.width : m.height;
            if (w != request.pelsWidth || h != request.pelsHeight) continue;
            if (wantRate && m.hertz != request.displayFrequency) continue;
            if (!wantRate) {
                if (m.preferred) return &m;
                if (best == nullptr) best = &m;
                continue;
            }
            const std::uint32_t target = request.displayFrequencyMilli;
            // The subtraction is ordered because unsigned values would wrap. For a target of
            // 60040, candidates at 60010 and 60050 measure 30 and 10, so the second wins. Without
            // an exact target each distance is 0 and the strict comparison below keeps the first.
            const std::uint32_t distance = target == 0 ? 0 : (m.milli > target ? m.milli - target : target - m.milli);
            if (best == nullptr || distance < bestDistance) {
                best = &m;
                bestDistance = distance;
            }
        }
        return best;
    }

    // An unknown connector or a request lacking width or height is a bad parameter, a monitor that
    // is off is a failure, and a size or rate not offered is a bad mode. keep selects the
    // persistent method and sends the request even for the mode already shown, so that it gets
    // stored.
    std::int32_t set_mode(const std::string& device, const DevModeRequest& request, bool keep) {
        auto taken = take();
        if (!taken) {
            log::warning("Modeloom: " + taken.error());
            return kDispChangeFailed;
        }
        // Held locally because monitor, logical and mode point into it, and apply() resets snap
        // while they are still in use.
        const MonitorsState state = std::move(taken.value());
        const Monitor* monitor = state.monitor(device);
        if (monitor == nullptr) return kDispChangeBadParam;
        const LogicalMonitor* logical = state.logical_of(device);
        if (logical == nullptr || monitor->current_mode() == nullptr) return kDispChangeFailed;
        if ((request.fields & (kDmPelsWidth | kDmPelsHeight)) != (kDmPelsWidth | kDmPelsHeight)) {
            return kDispChangeBadParam;
        }
        const MonitorMode* mode = pick_mode(*monitor, logical->transform, request);
        if (mode == nullptr) {
            lastRefusal = device + " offers no mode " + std::to_string(request.pelsWidth) + "x" +
                          std::to_string(request.pelsHeight) + " @ " + std::to_string(request.displayFrequency) + " Hz";
            return kDispChangeBadMode;
        }
        // The mode shown already, and nothing to keep: the compositor is not asked.
        if (mode->current && !keep) return kDispChangeSuccessful;
        bool invalidArgs = false;
        if (auto applied = apply(state, device, mode->id, keep, &invalidArgs); !applied) {
            return invalidArgs ? kDispChangeBadMode : kDispChangeFailed;
        }
        return kDispChangeSuccessful;
    }
};

namespace {

using Impl = GnomeBackend::Impl;

class GnomeDisplaySettings final : public DisplaySettings {
public:
    explicit GnomeDisplaySettings(Impl& impl) : m_(impl) {}

    // With an empty device, index walks the monitors as adapters; with a connector, index 0 alone
    // gives the monitor on it. No value ends the enumeration.
    std::optional<DisplayDevice> enum_display_devices(const std::string& device, std::uint32_t index) override {
        const std::lock_guard lock(m_.mu);
        if (device.empty()) {
            // Index 0 starts a walk and reads afresh; later indexes use the snapshot, so the list
            // does not shift between calls unless another request replaces it.
            if (index == 0) (void)m_.take();
            const MonitorsState& s = m_.current();
            if (index >= s.monitors.size()) return std::nullopt;
            const Monitor& m = s.monitors[index];
            DisplayDevice d;
            d.deviceName = m.connector;
            d.deviceString = kAdapterName;
            d.deviceId = kAdapterDeviceId;
            const LogicalMonitor* logical = s.logical_of(m.connector);
            if (logical != nullptr && m.current_mode() != nullptr) {
                d.stateFlags |= kDisplayDeviceAttachedToDesktop;
                if (logical->primary) d.stateFlags |= kDisplayDevicePrimaryDevice;
            }
            return d;
        }
        const Monitor* m = m_.current().monitor(device);
        if (m == nullptr || index != 0) return std::nullopt;
        DisplayDevice d;
        d.deviceName = m->connector + "\\Monitor0";
        d.deviceString = m->displayName;
        d.deviceId = monitor_device_id(*m);
        d.stateFlags = kDisplayDeviceAttachedToDesktop;
        return d;
    }

    std::optional<DevMode> enum_display_settings(const std::string& device, std::uint32_t modeIndex) override {
        const std::lock_guard lock(m_.mu);
        if (modeIndex == kEnumCurrentSettings) {
            // Read afresh: another program (the desktop's settings) may have changed it.
            auto taken = m_.take();
            if (!taken) return std::nullopt;
            const Monitor* m = taken.value().monitor(device);
            const LogicalMonitor* l = taken.value().logical_of(device);
            if (m == nullptr || l == nullptr || m->current_mode() == nullptr) return std::nullopt;
            return dev_mode(*m->current_mode(), l->transform);
        }
        const MonitorsState& s = m_.current();
        const Monitor* m = s.monitor(device);
        if (m == nullptr || modeIndex >= m->modes.size()) return std::nullopt;
        const LogicalMonitor* l = s.logical_of(device);
        // A connector in no logical monitor has no turn to apply, so its modes are listed in the
        // panel's own orientation.
        return dev_mode(m->modes[modeIndex], l != nullptr ? l->transform : 0);
    }

    std::int32_t change_display_settings_ex(const std::string& device, const DevModeRequest& mode,
                                            std::uint32_t flags) override {
        // Held across both the reading and the change, so no other display call on this backend
        // comes between them.
        const std::lock_guard lock(m_.mu);
        return m_.set_mode(device, mode, (flags & kCdsUpdateRegistry) != 0);
    }

private:
    // Gives the size as the desktop shows it, matching pick_mode(): 3840x2160 with a quarter turn
    // is listed as 2160x3840 and can be requested that way.
    static DevMode dev_mode(const MonitorMode& m, std::uint32_t transform) {
        const bool turned = sideways(transform);
        return DevMode{turned ? m.height : m.width, turned ? m.width : m.height, m.hertz, kBitsPerPel, m.milli};
    }

    // Impl owns this object through displayService, so the reference outlasts its use.
    Impl& m_;
};

// No monitor keys: the compositor takes no EDID overrides.
class GnomeRegistry final : public Registry {
public:
    std::unique_ptr<RegKey> open_key(Hive /*hive*/, const std::string& /*path*/, std::uint32_t /*access*/,
                                     bool /*wow64_32*/, std::uint32_t& status) override {
        status = kErrorNotSupported;
        return nullptr;
    }
    std::string error_text(std::uint32_t code) override {
        return code == kErrorNotSupported ? custom_modes_refusal() : std::string();
    }
};

}  // namespace

GnomeBackend::GnomeBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr member needs the full
// type.
GnomeBackend::~GnomeBackend() = default;

Result<std::unique_ptr<GnomeBackend>> GnomeBackend::open(const BackendOptions& options) {
    if (options.busAddress.empty()) {
        return fail(tr("there is no session bus", "нет сеансовой шины D-Bus"));
    }
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    {
        ErrorPtr error;
        impl->bus = connect_bus(options.busAddress, options.callTimeoutMs, error);
        if (!impl->bus) {
            const std::string why = failure_of(error.get()).message;
            return fail(
                tr("the session bus cannot be reached (" + why + ")", "сеансовая шина D-Bus недоступна (" + why + ")"));
        }
    }
    // Keeps GIO from ending the whole process when the bus closes the connection.
    g_dbus_connection_set_exit_on_close(impl->bus.get(), FALSE);
    {
        ErrorPtr error;
        // Asks the bus itself, so a session without the service is told apart from a service that
        // fails to answer.
        const VariantPtr owned(g_dbus_connection_call_sync(
            impl->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", kDisplayConfigName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            options.callTimeoutMs, nullptr, ErrorOut(error)));
        if (!owned) {
            const std::string why = failure_of(error.get()).message;
            return fail(
                tr("the session bus does not answer (" + why + ")", "сеансовая шина D-Bus не отвечает (" + why + ")"));
        }
        // The "b" format writes a gboolean, which is an int; a C++ bool would be too small for it.
        gboolean has = FALSE;
        g_variant_get(owned.get(), "(b)", &has);
        // A success holding a null pointer: callers have to test the pointer as well as the
        // result.
        if (has == FALSE) return std::unique_ptr<GnomeBackend>();
    }
    {
        const std::lock_guard lock(impl->mu);
        if (auto state = impl->take(); !state) return state.failure();
    }
    // Bound to the Impl on the heap, whose address stays the same when the unique_ptr is moved
    // below.
    impl->displayService = std::make_unique<GnomeDisplaySettings>(*impl);
    impl->registryService = std::make_unique<GnomeRegistry>();
    return std::unique_ptr<GnomeBackend>(new GnomeBackend(std::move(impl)));
}

DisplaySettings& GnomeBackend::display() { return *impl_->displayService; }
Registry& GnomeBackend::registry() { return *impl_->registryService; }

CapturedRun GnomeBackend::restart_device(const std::string& /*adapterDeviceId*/) {
    return CapturedRun{1, "", custom_modes_refusal()};
}

std::string GnomeBackend::last_refusal() const {
    const std::lock_guard lock(impl_->mu);
    return impl_->lastRefusal;
}

Result<MonitorsState> GnomeBackend::read_state() {
    const std::lock_guard lock(impl_->mu);
    return impl_->take();
}

// Takes a new state so that the request carries the current serial. Unlike set_mode(), it also
// sends the request when the mode is already shown, and modeId may be a name the monitor does not
// list.
Status GnomeBackend::apply_mode(const std::string& connector, const std::string& modeId, bool persistent) {
    const std::lock_guard lock(impl_->mu);
    auto state = impl_->take();
    if (!state) return state.failure();
    return impl_->apply(state.value(), connector, modeId, persistent, nullptr);
}

}  // namespace ml::platform::gnome
