// The X backend. Xlib's headers come first: they define Status, Bool and None as
// macros, which are taken back before the program's own headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/extensions/Xrandr.h>
#undef Status
#undef Bool
#undef None
#undef Success
#undef min
#undef max

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/lang.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/x11/display_state.hpp"
#include "platform/x11/monitor_edid.hpp"
#include "platform/x11/monitor_registry.hpp"
#include "platform/x11/rates.hpp"
#include "platform/x11/x11_backend.hpp"

namespace ml::platform::x11 {

namespace {

constexpr XID kNone = 0;
constexpr int kXSuccess = 0;
constexpr long kMaxEdidLongs = 8192;  // 32 KiB: 256 blocks
constexpr const char* kAdapterDeviceId = "RANDR\\SCREEN0";

// ---------------------------------------------------------------- X errors

// Errors of the backend's own connection land here (never in the process-wide
// handler another toolkit may have set): the code of the last one in this thread.
thread_local int t_lastError = 0;

// X reports most errors some time after the request that caused them. The code is therefore only
// parked here; callers clear it, send their requests and collect it through sync_errors.
int on_connection_error(Display* /*display*/, xError* error, XExtCodes* /*codes*/, int* /*answer*/) {
    t_lastError = error->errorCode;
    return 1;  // handled: the process-wide handler is not called
}

// A lost server ends nothing but this connection: the backend then answers failures.
void on_connection_lost(Display* /*display*/, void* flag) { *static_cast<bool*>(flag) = true; }

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
struct ResourcesFree {
    void operator()(XRRScreenResources* r) const {
        if (r) XRRFreeScreenResources(r);
    }
};
struct OutputFree {
    void operator()(XRROutputInfo* o) const {
        if (o) XRRFreeOutputInfo(o);
    }
};
struct CrtcFree {
    void operator()(XRRCrtcInfo* c) const {
        if (c) XRRFreeCrtcInfo(c);
    }
};
struct XFreer {
    void operator()(void* p) const {
        if (p) XFree(p);
    }
};
using ResourcesPtr = std::unique_ptr<XRRScreenResources, ResourcesFree>;
using OutputPtr = std::unique_ptr<XRROutputInfo, OutputFree>;
using CrtcPtr = std::unique_ptr<XRRCrtcInfo, CrtcFree>;

// ---------------------------------------------------------------- what the server has

struct ModeRecord {
    RRMode id = kNone;
    std::string name;
    // The size before rotation. Whoever compares it with the desktop must swap the two for a CRTC
    // turned by 90 or 270 degrees.
    std::uint32_t width = 0, height = 0;
    std::uint32_t milli = 0;
    // Requests are matched on this whole rate; the exact one then settles which of several equal
    // matches is nearest.
    std::uint32_t hertz = 0;
    XRRModeInfo info{};
};

struct CrtcRecord {
    RRCrtc id = kNone;
    int x = 0, y = 0;
    // Unlike a mode's size, this one is as the desktop shows it, with the rotation already
    // applied.
    std::uint32_t width = 0, height = 0;
    RRMode mode = kNone;
    Rotation rotation = RR_Rotate_0;
    std::vector<RROutput> outputs;
};

struct OutputRecord {
    RROutput id = kNone;
    std::string name;
    bool connected = false;
    RRCrtc crtc = kNone;
    std::vector<RRMode> modes;  // in the server's order (preferred first)
    // A count, not an index: the first `preferred` entries of `modes` are the preferred ones, and
    // 0 means there is none.
    int preferred = 0;
    std::vector<std::uint8_t> edid;
    std::optional<MonitorIdentity> monitor;
};

// One look at the server. The pointers its look-ups return lead into its own containers, so they
// end when the snapshot is replaced or reset. Without `resources` the rest is empty, which is how
// a lost connection or a failed query shows.
struct Snapshot {
    ResourcesPtr resources;
    std::vector<OutputRecord> outputs;
    std::map<RRMode, ModeRecord> modes;
    std::map<RRCrtc, CrtcRecord> crtcs;
    RROutput primary = kNone;

    [[nodiscard]] const OutputRecord* output(const std::string& name) const {
        // An exact match anywhere in the list beats one that differs in letter case, so two names
        // that differ only by case stay distinct.
        for (const auto& o : outputs) {
            if (o.name == name) return &o;
        }
        for (const auto& o : outputs) {
            if (text::ascii_iequals(o.name, name)) return &o;
        }
        return nullptr;
    }
    [[nodiscard]] const ModeRecord* mode(RRMode id) const {
        const auto it = modes.find(id);
        return it == modes.end() ? nullptr : &it->second;
    }
    [[nodiscard]] const CrtcRecord* crtc(RRCrtc id) const {
        const auto it = crtcs.find(id);
        return it == crtcs.end() ? nullptr : &it->second;
    }
    [[nodiscard]] bool active(const OutputRecord& o) const {
        const CrtcRecord* c = crtc(o.crtc);
        return c != nullptr && c->mode != kNone;
    }
    // The primary output: the server's, else the first active one.
    [[nodiscard]] RROutput primary_output() const {
        for (const auto& o : outputs) {
            // The server may name a primary output that shows nothing; it then does not count and
            // the first active one stands in. With no active output the answer is kNone.
            if (o.id == primary && active(o)) return o.id;
        }
        for (const auto& o : outputs) {
            if (active(o)) return o.id;
        }
        return kNone;
    }
};

// The rotation is a bit mask that can also carry reflections, so the bits are tested instead of
// comparing whole values.
bool sideways(Rotation r) { return (r & (RR_Rotate_90 | RR_Rotate_270)) != 0; }

std::string user_mode_name(const DetailedTiming& t, std::uint32_t milli) {
    return std::string(kUserModePrefix) + std::to_string(t.width) + "x" + std::to_string(t.height) + "@" +
           rate_text(milli);
}

}  // namespace

// ---------------------------------------------------------------- the backend

struct X11Backend::Impl {
    // Not recursive: the helpers below expect it held and must not take it, while the services and
    // the backend's public calls lock it once at their entry.
    std::mutex mu;
    std::unique_ptr<Display, DisplayCloser> display;
    // Set from Xlib's exit handler through a pointer to this field, and not cleared again; from
    // then on the helpers give up before they talk to the server.
    bool lost = false;
    Window root = 0;
    int screen = 0;
    Atom edidAtom = 0;
    std::string displayName;
    std::string adapterName;
    std::uint32_t bitsPerPel = 32;
    bool hasCurrent = true;  // RandR 1.3: the screen's resources without probing the outputs
    // The last look, reused by current(). Code that changes modes resets it so that the next
    // caller reads the server again.
    std::optional<Snapshot> snap;

    // Borrowed from the options, so it has to outlive the backend.
    Files* files = nullptr;
    std::string statePath;
    DisplayStateData state;
    std::vector<std::string> notes;

    // Both services refer back to this Impl and its members, so it must keep its address for as
    // long as they exist.
    std::unique_ptr<DisplaySettings> displayService;
    std::unique_ptr<Registry> registryService;

    // ---- helpers; callers hold `mu`

    Display* dpy() { return display.get(); }

    // Waits for the server's answers; the X error code met meanwhile, 0 when none.
    // The screen changes that arrived meanwhile update Xlib's view of the screen.
    int sync_errors() {
        // -1 is no X error code, so callers that test for nonzero treat a lost connection as a
        // failure too. The flag is read again at the end because the XSync itself may be what
        // discovers the loss.
        if (lost) return -1;
        XSync(dpy(), 0);
        const int e = t_lastError;
        t_lastError = 0;
        follow_screen_changes();
        return lost ? -1 : e;
    }

    void follow_screen_changes() {
        // XRRUpdateConfiguration is what refreshes the size DisplayWidth and DisplayHeight report;
        // without draining these events, set_mode would compute from an old screen size.
        while (!lost && XPending(dpy()) > 0) {
            XEvent event;
            XNextEvent(dpy(), &event);
            XRRUpdateConfiguration(&event);
        }
    }

    std::vector<std::uint8_t> read_edid(RROutput output) {
        std::vector<std::uint8_t> bytes;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        t_lastError = 0;
        const int status = XRRGetOutputProperty(dpy(), output, edidAtom, 0, kMaxEdidLongs, 0, 0, AnyPropertyType, &type,
                                                &format, &items, &after, &data);
        // Owned before any check, so the reply is freed whichever way the checks below go.
        std::unique_ptr<unsigned char, XFreer> owned(data);
        // An output without the property gives no items and so an empty vector, which
        // identify_monitor turns into "no monitor identity".
        if (status == kXSuccess && format == 8 && data != nullptr && items > 0) bytes.assign(data, data + items);
        return bytes;
    }

    // What the server has now (no probing of the outputs: the server follows hot plugs).
    Snapshot& take() {
        // Built aside and moved into `snap` when done. The move replaces the previous records, so
        // pointers taken from an earlier snapshot must not be used after this call.
        Snapshot s;
        t_lastError = 0;
        // An empty snapshot is stored instead of failing; callers that go on to send requests
        // check `resources` first.
        if (lost) {
            snap = std::move(s);
            return *snap;
        }
        follow_screen_changes();  // what other clients changed since the last look
        s.resources.reset(hasCurrent ? XRRGetScreenResourcesCurrent(dpy(), root) : XRRGetScreenResources(dpy(), root));
        if (!s.resources) {
            snap = std::move(s);
            return *snap;
        }
        XRRScreenResources* res = s.resources.get();
        s.primary = XRRGetOutputPrimary(dpy(), root);
        for (int i = 0; i < res->nmode; ++i) {
            const XRRModeInfo& m = res->modes[i];
            ModeRecord r;
            r.id = m.id;
            // The length is given by the server's record, so the text is not assumed to end in a
            // zero byte.
            r.name.assign(m.name, m.nameLength);
            r.width = m.width;
            r.height = m.height;
            r.milli = exact_millihertz(m.dotClock, m.hTotal, m.vTotal, (m.modeFlags & RR_Interlace) != 0,
                                       (m.modeFlags & RR_DoubleScan) != 0);
            r.hertz = whole_hertz(r.milli);
            r.info = m;
            // The text belongs to `resources`; `name` has its own copy, and the pointer is dropped
            // so that the copied record cannot lead into that memory.
            r.info.name = nullptr;
            s.modes.emplace(m.id, std::move(r));
        }
        for (int i = 0; i < res->ncrtc; ++i) {
            CrtcPtr c(XRRGetCrtcInfo(dpy(), res, res->crtcs[i]));
            // An item can vanish between the list and this query; it is left out and the rest of
            // the look goes on.
            if (!c) continue;
            CrtcRecord r;
            r.id = res->crtcs[i];
            r.x = c->x;
            r.y = c->y;
            r.width = c->width;
            r.height = c->height;
            r.mode = c->mode;
            r.rotation = c->rotation;
            r.outputs.assign(c->outputs, c->outputs + c->noutput);
            s.crtcs.emplace(r.id, std::move(r));
        }
        for (int i = 0; i < res->noutput; ++i) {
            OutputPtr o(XRRGetOutputInfo(dpy(), res, res->outputs[i]));
            if (!o) continue;
            OutputRecord r;
            r.id = res->outputs[i];
            r.name.assign(o->name, static_cast<std::size_t>(o->nameLen));
            // An output that drives a CRTC has a monitor, whatever its last probe said.
            r.connected = o->connection != RR_Disconnected || o->crtc != kNone;
            r.crtc = o->crtc;
            r.modes.assign(o->modes, o->modes + o->nmode);
            r.preferred = o->npreferred;
            if (r.connected) {
                r.edid = read_edid(r.id);
                r.monitor = identify_monitor(r.edid, r.name);
            }
            // The position in this vector is the index enum_display_devices answers for, so the
            // server's order is kept.
            s.outputs.push_back(std::move(r));
        }
        // Errors met while looking, such as for an output that has just gone, must not be blamed
        // on the next request.
        t_lastError = 0;
        snap = std::move(s);
        return *snap;
    }

    // Cheap but possibly out of date. Code that must see the present server calls take() instead.
    Snapshot& current() { return snap ? *snap : take(); }

    void save_state_or_note() {
        if (auto saved = save_display_state(*files, statePath, state); !saved) notes.push_back(saved.error());
    }

    // The mode of `out` that a request names: its size as the desktop shows it and,
    // with a rate, that whole-hertz rate (the exact one when given, else the
    // server's first such mode). Nothing when the output offers none.
    const ModeRecord* pick_mode(const Snapshot& s, const OutputRecord& out, const DevModeRequest& request,
                                Rotation rotation) const {
        // A rate counts only when its field is flagged and it is not 0; otherwise any rate will
        // do.
        const bool wantRate = (request.fields & kDmDisplayFrequency) != 0 && request.displayFrequency != 0;
        const ModeRecord* best = nullptr;
        std::uint32_t bestDistance = 0;
        std::size_t index = 0;
        for (const RRMode id : out.modes) {
            // Counted before anything is skipped, so it is the one-based place in the server's
            // list and `index <= preferred` covers exactly the preferred entries.
            ++index;
            const ModeRecord* m = s.mode(id);
            if (m == nullptr) continue;
            // On a CRTC turned by 90 degrees a 1920x1080 mode answers a request for 1080x1920.
            const std::uint32_t w = sideways(rotation) ? m->height : m->width;
            const std::uint32_t h = sideways(rotation) ? m->width : m->height;
            if (w != request.pelsWidth || h != request.pelsHeight) continue;
            if (wantRate && m->hertz != request.displayFrequency) continue;
            if (!wantRate) {
                // Any rate: the preferred mode of that size, else the server's first.
                if (index <= static_cast<std::size_t>(out.preferred)) return m;
                if (best == nullptr) best = m;
                continue;
            }
            // Among modes with the wanted whole rate the nearest exact one wins: for 60004 asked,
            // a mode at 60000 is 4 away and one at 60004 is 0 away. Without an exact rate all
            // distances are 0, and the strict comparison below keeps the server's first.
            const std::uint32_t distance =
                request.displayFrequencyMilli == 0
                    ? 0
                    : (m->milli > request.displayFrequencyMilli ? m->milli - request.displayFrequencyMilli
                                                                : request.displayFrequencyMilli - m->milli);
            if (best == nullptr || distance < bestDistance) {
                best = m;
                bestDistance = distance;
            }
        }
        return best;
    }

    // Looks at the server afresh, since positions, rotation and ids all enter the request. An
    // unknown output or a missing size is a bad parameter, a size or rate the output lacks is a
    // bad mode, and nothing has been changed up to that point. Then the screen grows, the CRTC
    // switches and the screen shrinks to fit. `keep` decides only whether the result is stored for
    // the next start.
    std::int32_t set_mode(const std::string& device, const DevModeRequest& request, bool keep) {
        if (lost) return kDispChangeFailed;
        Snapshot& s = take();
        if (!s.resources) return kDispChangeFailed;
        const OutputRecord* out = s.output(device);
        if (out == nullptr) return kDispChangeBadParam;
        const CrtcRecord* crtc = s.crtc(out->crtc);
        // An output that shows nothing is not switched on here; there is no position or rotation
        // to keep.
        if (crtc == nullptr || crtc->mode == kNone) return kDispChangeFailed;
        if ((request.fields & (kDmPelsWidth | kDmPelsHeight)) != (kDmPelsWidth | kDmPelsHeight)) {
            return kDispChangeBadParam;
        }
        const ModeRecord* mode = pick_mode(s, *out, request, crtc->rotation);
        if (mode == nullptr) return kDispChangeBadMode;
        // What is kept of the change: the snapshot goes once the server changed.
        const std::string outputName = out->name;
        // Taken from the mode found, not from the request: if any rate was allowed, the rate
        // actually chosen is stored. The size is stored as turned, the same form a request uses.
        const StoredMode kept{sideways(crtc->rotation) ? mode->height : mode->width,
                              sideways(crtc->rotation) ? mode->width : mode->height, mode->milli};
        // When the mode is already showing, the server is left alone, yet `keep` below still
        // stores it.
        if (mode->id != crtc->mode) {
            const std::uint32_t w = sideways(crtc->rotation) ? mode->height : mode->width;
            const std::uint32_t h = sideways(crtc->rotation) ? mode->width : mode->height;
            // The screen after the change: every active CRTC where it is, this one at its new size.
            int right = 0, bottom = 0;
            // With 1920x1080 outputs at x = 0 and x = 1920, switching the left one to 1280x720
            // leaves right = 3840 and bottom = 1080: the neighbour stays where it is and the
            // screen still has to hold it.
            for (const auto& [id, c] : s.crtcs) {
                if (c.mode == kNone) continue;
                const int cw = static_cast<int>(id == crtc->id ? w : c.width);
                const int ch = static_cast<int>(id == crtc->id ? h : c.height);
                right = std::max(right, c.x + cw);
                bottom = std::max(bottom, c.y + ch);
            }
            follow_screen_changes();
            const int oldW = DisplayWidth(dpy(), screen);
            const int oldH = DisplayHeight(dpy(), screen);
            const int oldWmm = DisplayWidthMM(dpy(), screen);
            const int oldHmm = DisplayHeightMM(dpy(), screen);
            // Keeps the pixel density: 1280 pixels on a screen that was 1920 pixels and 508 mm
            // wide become 338 mm. The product is formed in long long so that it cannot overflow an
            // int.
            auto mm = [](int px, int oldPx, int oldMm) {
                if (oldMm <= 0 || oldPx <= 0) return static_cast<int>(px * 254 / 960);  // 96 dpi
                return static_cast<int>(static_cast<long long>(px) * oldMm / oldPx);
            };
            // RandR refuses a CRTC that reaches outside the screen and a screen too small for an
            // active CRTC, so the switch happens on a screen that fits both states. Going from
            // 1920x1080 to 1280x1440 passes through 1920x1440 before the final 1280x1440.
            const int growW = std::max(oldW, right);
            const int growH = std::max(oldH, bottom);

            // Other clients cannot act between the steps while the grab lasts. Both ways out of
            // this block have to release it, or the whole desktop would stay frozen.
            XGrabServer(dpy());
            t_lastError = 0;
            if (growW != oldW || growH != oldH) {
                XRRSetScreenSize(dpy(), root, growW, growH, mm(growW, oldW, oldWmm), mm(growH, oldH, oldHmm));
            }
            // A copy because the call wants a writable array. The CRTC's full list is passed, so
            // outputs that mirror each other stay together.
            std::vector<RROutput> outputs = crtc->outputs;
            const int status =
                XRRSetCrtcConfig(dpy(), s.resources.get(), crtc->id, CurrentTime, crtc->x, crtc->y, mode->id,
                                 crtc->rotation, outputs.data(), static_cast<int>(outputs.size()));
            // The status covers the CRTC request alone. Resizing the screen has no reply, so its
            // failure shows up only as an error collected here.
            int error = sync_errors();
            if (status != RRSetConfigSuccess || error != 0) {
                // The old size goes back, millimetres included, before the grab ends, so other
                // clients do not get to act on the enlarged screen.
                if (growW != oldW || growH != oldH) XRRSetScreenSize(dpy(), root, oldW, oldH, oldWmm, oldHmm);
                XUngrabServer(dpy());
                (void)sync_errors();
                snap.reset();
                return error == BadValue ? kDispChangeBadParam : kDispChangeFailed;
            }
            // Skipped when the grown size is already the final one, as when the new mode is larger
            // in both directions.
            if (right != growW || bottom != growH) {
                XRRSetScreenSize(dpy(), root, right, bottom, mm(right, oldW, oldWmm), mm(bottom, oldH, oldHmm));
            }
            XUngrabServer(dpy());
            error = sync_errors();
            // From here `out`, `crtc`, `mode` and `s` must not be used; the code below works from
            // the copies made earlier.
            snap.reset();
            if (error != 0) return kDispChangeFailed;
        }
        if (keep) {
            state.modes[outputName] = kept;
            if (auto saved = save_display_state(*files, statePath, state); !saved) {
                log::warning("Modeloom: " + saved.error());
                // The screen already shows the new mode at this point; the answer tells that
                // keeping it for the next start failed.
                return kDispChangeNotUpdated;
            }
        }
        return kDispChangeSuccessful;
    }

    // Offers every override's detailed timings on the outputs of its monitor (those
    // within a custom mode's limits; the others are told in `refused`), takes back the
    // backend's own modes no override holds any more; "" or the failure.
    std::string offer_override_modes(std::vector<std::string>& refused) {
        if (lost) return "the X server connection is lost";
        Snapshot& s = take();
        if (!s.resources) return "the X server answers no screen resources";
        t_lastError = 0;
        // Ids taken off an output in this pass. Destroying them waits until the outputs are done,
        // because the same mode may still be listed on another one.
        std::set<RRMode> released;
        for (const OutputRecord& out : s.outputs) {
            if (!out.connected) continue;
            // Stays empty for a monitor without an override; the clean-up below then takes back
            // any of the backend's modes left on that output.
            std::vector<DetailedTiming> wanted;
            if (out.monitor) {
                const auto it = state.overrides.find(out.monitor->deviceId);
                if (it != state.overrides.end()) wanted = detailed_timings(override_image(it->second));
            }
            std::set<std::string> keep;
            for (const DetailedTiming& t : wanted) {
                // timing_of has dropped interlaced timings, and a detailed timing as decoded there
                // has no double scan, so both flags are false.
                const std::uint32_t milli = exact_millihertz(t.dotClockHz, t.hTotal, t.vTotal, false, false);
                // A refused timing does not enter `keep`, so a mode added for it earlier is taken
                // back below.
                if (const auto fault = override_timing_fault(t.width, t.height, milli)) {
                    refused.push_back(tr("The override of " + out.monitor->deviceId + " on " + out.name +
                                             " is not offered in part: " + *fault,
                                         "Переопределение " + out.monitor->deviceId + " для " + out.name +
                                             " предложено не полностью: " + *fault));
                    continue;
                }
                const std::string name = user_mode_name(t, milli);
                // Recorded before the test for modes already offered; otherwise a mode added on an
                // earlier pass would be removed by the clean-up.
                keep.insert(name);
                // Offered already (by the monitor, or added before): nothing to add.
                const bool offered = std::any_of(out.modes.begin(), out.modes.end(), [&](RRMode id) {
                    const ModeRecord* m = s.mode(id);
                    return m != nullptr && m->width == t.width && m->height == t.height &&
                           (m->hertz == whole_hertz(milli) || m->name == name);
                });
                if (offered) continue;
                RRMode id = kNone;
                // Modes belong to the whole server and their names are unique there. One that
                // exists but is not on this output is attached by its id, since creating the name
                // again would be refused.
                for (const auto& [modeId, m] : s.modes) {
                    if (m.name == name) id = modeId;
                }
                if (id == kNone) {
                    XRRModeInfo info{};
                    info.width = t.width;
                    info.height = t.height;
                    info.dotClock = t.dotClockHz;
                    info.hSyncStart = t.hSyncStart;
                    info.hSyncEnd = t.hSyncEnd;
                    info.hTotal = t.hTotal;
                    info.vSyncStart = t.vSyncStart;
                    info.vSyncEnd = t.vSyncEnd;
                    info.vTotal = t.vTotal;
                    // XRRModeInfo takes a writable pointer, so the name is copied to a string that
                    // lives until XRRCreateMode has returned.
                    std::string owned = name;
                    info.name = owned.data();
                    info.nameLength = static_cast<unsigned>(owned.size());
                    // One flag of each pair is set; a timing whose EDID gave no polarities comes
                    // out as negative for both.
                    info.modeFlags = (t.hSyncPositive ? RR_HSyncPositive : RR_HSyncNegative) |
                                     (t.vSyncPositive ? RR_VSyncPositive : RR_VSyncNegative);
                    id = XRRCreateMode(dpy(), root, &info);
                    if (const int e = sync_errors(); e != 0 || id == kNone) {
                        return "the X server refused the mode " + name + " (X error " + std::to_string(e) + ")";
                    }
                }
                XRRAddOutputMode(dpy(), out.id, id);
                if (const int e = sync_errors(); e != 0) {
                    return "the X server refused the mode " + name + " on " + out.name + " (X error " +
                           std::to_string(e) + ")";
                }
            }
            // The backend's modes on this output that no override holds: taken back,
            // unless the output shows one now (it goes at the next start).
            const CrtcRecord* crtc = s.crtc(out.crtc);
            for (const RRMode id : out.modes) {
                const ModeRecord* m = s.mode(id);
                // rfind from position 0 is a starts-with test: modes without the prefix, the
                // monitor's own among them, are left alone.
                if (m == nullptr || m->name.rfind(kUserModePrefix, 0) != 0 || keep.contains(m->name)) continue;
                // The server would not let go of a mode that is on screen, and the user would lose
                // the picture if it did.
                if (crtc != nullptr && crtc->mode == id) continue;
                XRRDeleteOutputMode(dpy(), out.id, id);
                // Only a removal the server accepted makes the mode a candidate for destruction.
                if (sync_errors() == 0) released.insert(id);
            }
        }
        // A released mode no output offers any more is destroyed.
        if (!released.empty()) {
            // The removals changed the outputs' lists, so they are read again. The records of the
            // first snapshot are gone after this call; `released` holds plain ids and survives it.
            Snapshot& after = take();
            for (const RRMode id : released) {
                // A mode released from one output but still listed on another, for example because
                // it is on screen there, is kept.
                const bool used = std::any_of(after.outputs.begin(), after.outputs.end(), [&](const OutputRecord& o) {
                    return std::find(o.modes.begin(), o.modes.end(), id) != o.modes.end();
                });
                if (!used) {
                    XRRDestroyMode(dpy(), id);
                    (void)sync_errors();
                }
            }
        }
        // Modes may have been added, removed or destroyed, so the next caller has to look again.
        snap.reset();
        return {};
    }

    // The stored modes made current again (at start).
    void apply_stored_modes() {
        const auto stored = state.modes;
        for (const auto& [name, mode] : stored) {
            // Taken anew for each output, because a successful switch in the round before has
            // reset the snapshot and may have changed the screen.
            Snapshot& s = take();
            const OutputRecord* out = s.output(name);
            // An output that is missing or dark now is passed over without a note, and its entry
            // remains stored for a later start.
            if (out == nullptr || !s.active(*out)) continue;
            DevModeRequest request;
            request.fields = kDmPelsWidth | kDmPelsHeight;
            request.pelsWidth = mode.width;
            request.pelsHeight = mode.height;
            // A stored 0 means any rate, so the field is left out. Otherwise the whole rate
            // selects the candidates and the exact one picks the nearest among them.
            if (mode.refreshMilli != 0) {
                request.fields |= kDmDisplayFrequency;
                request.displayFrequency = whole_hertz(mode.refreshMilli);
                request.displayFrequencyMilli = mode.refreshMilli;
            }
            // `keep` is false because the mode comes from the state already. A failure becomes a
            // note and the remaining outputs are still tried.
            const std::int32_t answer = set_mode(name, request, false);
            if (answer != kDispChangeSuccessful) {
                notes.push_back(tr("The stored mode " + std::to_string(mode.width) + "x" + std::to_string(mode.height) +
                                       " @ " + rate_text(mode.refreshMilli) + " Hz of " + name +
                                       " could not be set again (" + std::to_string(answer) + ")",
                                   "Сохранённый режим " + std::to_string(mode.width) + "x" +
                                       std::to_string(mode.height) + " @ " + rate_text(mode.refreshMilli) + " Гц для " +
                                       name + " не удалось установить снова (" + std::to_string(answer) + ")"));
            }
        }
    }

    // The monitor whose registry key is at `path` (compared ignoring letter case):
    // a connected one, or one with an override kept.
    std::optional<std::string> monitor_at(const std::string& path) {
        // Letter case is ignored in the path, but the id is returned as it is stored, since the
        // later look-ups in `overrides` and monitor_edid compare it exactly.
        for (const OutputRecord& o : current().outputs) {
            if (o.monitor && text::ascii_iequals(monitor_key_path_of(o.monitor->deviceId), path)) {
                return o.monitor->deviceId;
            }
        }
        for (const auto& [id, values] : state.overrides) {
            if (text::ascii_iequals(monitor_key_path_of(id), path)) return id;
        }
        return std::nullopt;
    }

    std::optional<std::vector<std::uint8_t>> monitor_edid(const std::string& deviceId) {
        // Looks at the server each time, so a monitor swapped since the last call is not answered
        // with its predecessor's EDID. Should two outputs carry the same id, the first one
        // answers.
        for (const OutputRecord& o : take().outputs) {
            if (o.monitor && o.monitor->deviceId == deviceId && !o.edid.empty()) return o.edid;
        }
        return std::nullopt;
    }
};

namespace {

using Impl = X11Backend::Impl;

// ---------------------------------------------------------------- display settings

class X11DisplaySettings final : public DisplaySettings {
public:
    explicit X11DisplaySettings(Impl& impl) : m_(impl) {}

    std::optional<DisplayDevice> enum_display_devices(const std::string& device, std::uint32_t index) override {
        const std::lock_guard lock(m_.mu);
        if (device.empty()) {
            // Index 0 starts a new enumeration and takes a fresh look; the indexes after it reuse
            // that snapshot, so the list normally does not shift while a caller walks it. Outputs
            // without a monitor are listed too, without the attached flag.
            Snapshot& s = index == 0 ? m_.take() : m_.current();
            if (index >= s.outputs.size()) return std::nullopt;
            const OutputRecord& o = s.outputs[index];
            DisplayDevice d;
            d.deviceName = o.name;
            d.deviceString = m_.adapterName;
            d.deviceId = kAdapterDeviceId;
            if (s.active(o)) d.stateFlags |= kDisplayDeviceAttachedToDesktop;
            if (o.id == s.primary_output()) d.stateFlags |= kDisplayDevicePrimaryDevice;
            return d;
        }
        const OutputRecord* o = m_.current().output(device);
        // A named output has at most one monitor, at index 0.
        if (o == nullptr || index != 0 || !o->connected) return std::nullopt;
        DisplayDevice d;
        d.deviceName = o->name + "\\Monitor0";
        if (o->monitor) {
            d.deviceString = o->monitor->name;
            d.deviceId = o->monitor->deviceId;
        } else {
            d.deviceString = o->name;  // no EDID: a monitor that does not say who it is
        }
        d.stateFlags = kDisplayDeviceAttachedToDesktop;
        return d;
    }

    std::optional<DevMode> enum_display_settings(const std::string& device, std::uint32_t modeIndex) override {
        const std::lock_guard lock(m_.mu);
        if (m_.lost) return std::nullopt;
        if (modeIndex == kEnumCurrentSettings) return current_mode(device);
        Snapshot& s = m_.current();
        const OutputRecord* o = s.output(device);
        if (o == nullptr || modeIndex >= o->modes.size()) return std::nullopt;
        const ModeRecord* m = s.mode(o->modes[modeIndex]);
        const CrtcRecord* c = s.crtc(o->crtc);
        // No value means the end of the list, so a mode that cannot be resolved in the middle
        // gives an empty record and the modes after it stay reachable.
        if (m == nullptr) return DevMode{};
        const bool turned = c != nullptr && sideways(c->rotation);
        return DevMode{turned ? m->height : m->width, turned ? m->width : m->height, m->hertz, m_.bitsPerPel, m->milli};
    }

    std::int32_t change_display_settings_ex(const std::string& device, const DevModeRequest& mode,
                                            std::uint32_t flags) override {
        const std::lock_guard lock(m_.mu);
        return m_.set_mode(device, mode, (flags & kCdsUpdateRegistry) != 0);
    }

private:
    // Read afresh from the server: the output's CRTC and its mode.
    std::optional<DevMode> current_mode(const std::string& device) {
        // The snapshot serves to find the output and to translate the mode id; the CRTC itself is
        // asked for below, as another client may have changed it since.
        Snapshot* s = &m_.current();
        const OutputRecord* o = s->output(device);
        if (o == nullptr || !s->resources) return std::nullopt;
        t_lastError = 0;
        OutputPtr info(XRRGetOutputInfo(m_.dpy(), s->resources.get(), o->id));
        if (!info || info->crtc == kNone) return std::nullopt;
        CrtcPtr crtc(XRRGetCrtcInfo(m_.dpy(), s->resources.get(), info->crtc));
        if (!crtc || crtc->mode == kNone) return std::nullopt;
        const RRMode modeId = crtc->mode;
        const Rotation rotation = crtc->rotation;
        const ModeRecord* m = s->mode(modeId);
        if (m == nullptr) {  // a mode made since the last look
            // This replaces the snapshot, so `o` is stale afterwards. The mode id and the rotation
            // were copied out and remain usable.
            s = &m_.take();
            m = s->mode(modeId);
            if (m == nullptr) return std::nullopt;
        }
        const bool turned = sideways(rotation);
        return DevMode{turned ? m->height : m->width, turned ? m->width : m->height, m->hertz, m_.bitsPerPel, m->milli};
    }

    Impl& m_;
};

}  // namespace

// ---------------------------------------------------------------- open

X11Backend::X11Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is complete, which the unique_ptr needs to destroy it.
X11Backend::~X11Backend() = default;

// Connects, installs the error handlers, checks RandR, loads the state, builds the services and
// then brings overrides and stored modes back. The early failures return while `impl` is still
// local, so its destruction closes the connection. Trouble after the state is loaded ends up in
// the notes and does not stop the backend from opening.
Result<std::unique_ptr<X11Backend>> X11Backend::open(const BackendOptions& options) {
    auto impl = std::make_unique<Impl>();
    const char* env = std::getenv("DISPLAY");
    // A name in the options wins over the environment; an empty DISPLAY counts as unset.
    impl->displayName = !options.displayName.empty() ? options.displayName : env != nullptr ? env : "";
    if (impl->displayName.empty()) {
        return fail(tr("DISPLAY is not set", "переменная DISPLAY не задана"));
    }
    impl->display.reset(XOpenDisplay(impl->displayName.c_str()));
    if (!impl->display) {
        return fail(tr("the X display \"" + impl->displayName + "\" cannot be opened",
                       "не удаётся открыть X-дисплей \"" + impl->displayName + "\""));
    }
    Display* dpy = impl->dpy();
    // The private extension number gives this one connection its own error hook. It is set before
    // the first RandR request so that errors from those already land in t_lastError.
    if (XExtCodes* codes = XAddExtension(dpy)) XESetError(dpy, codes->extension, on_connection_error);
    // The flag's address stays good when the unique_ptr is moved later, because the Impl itself
    // does not move.
    XSetIOErrorExitHandler(dpy, on_connection_lost, &impl->lost);

    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase) || !XRRQueryVersion(dpy, &major, &minor)) {
        return fail(tr("the X server at \"" + impl->displayName + "\" has no RandR extension",
                       "X-сервер \"" + impl->displayName + "\" не поддерживает RandR"));
    }
    // Outputs and CRTCs came with RandR 1.2. Version 1.1 is turned down here, while a 2.0 passes
    // on its major number whatever its minor.
    if (major < 1 || (major == 1 && minor < 2)) {
        const std::string version = std::to_string(major) + "." + std::to_string(minor);
        return fail(tr(
            "the X server at \"" + impl->displayName + "\" offers RandR " + version + "; 1.2 or later is needed",
            "X-сервер \"" + impl->displayName + "\" поддерживает RandR " + version + ", а нужна версия 1.2 или новее"));
    }
    impl->hasCurrent = major > 1 || minor >= 3;
    impl->screen = DefaultScreen(dpy);
    impl->root = RootWindow(dpy, impl->screen);
    // Screen size changes (the backend's own and others') keep Xlib's screen size true.
    XRRSelectInput(dpy, impl->root, RRScreenChangeNotifyMask);
    // The last argument lets the server create the atom if nobody has used it yet, so the id is
    // usable even before a monitor with an EDID appears.
    impl->edidAtom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, 0);
    const int depth = DefaultDepth(dpy, impl->screen);
    // Depth 24 is reported as 32 bits, the usual size of such a pixel; other depths, 16 for
    // instance, are passed on as they are.
    impl->bitsPerPel = depth == 24 ? 32u : static_cast<std::uint32_t>(depth);
    impl->adapterName = "X screen " + std::to_string(impl->screen) + " (" + impl->displayName + ")";
    // Providers need RandR 1.4. They supply only a nicer adapter name, so if a step here yields
    // nothing the name set above stays.
    if (major > 1 || minor >= 4) {
        ResourcesPtr res(XRRGetScreenResourcesCurrent(dpy, impl->root));
        if (res) {
            std::unique_ptr<XRRProviderResources, void (*)(XRRProviderResources*)> providers(
                XRRGetProviderResources(dpy, impl->root), XRRFreeProviderResources);
            if (providers && providers->nproviders > 0) {
                std::unique_ptr<XRRProviderInfo, void (*)(XRRProviderInfo*)> info(
                    XRRGetProviderInfo(dpy, res.get(), providers->providers[0]), XRRFreeProviderInfo);
                if (info && info->nameLen > 0)
                    impl->adapterName.assign(info->name, static_cast<std::size_t>(info->nameLen));
            }
        }
    }
    (void)impl->sync_errors();

    impl->files = options.files;
    impl->statePath = options.stateFolder + "/" + kDisplayStateFileName;
    impl->state = open_display_state(*impl->files, impl->statePath, impl->notes);

    impl->displayService = std::make_unique<X11DisplaySettings>(*impl);
    impl->registryService = make_monitor_registry_of(*impl);
    {
        const std::lock_guard lock(impl->mu);
        // Overrides come before the stored modes, because a stored mode may be one that only an
        // override offers; in the other order pick_mode would not find it.
        if (std::string failed = impl->offer_override_modes(impl->notes); !failed.empty()) {
            impl->notes.push_back(failed);
        }
        impl->apply_stored_modes();
    }
    return std::unique_ptr<X11Backend>(new X11Backend(std::move(impl)));
}

DisplaySettings& X11Backend::display() { return *impl_->displayService; }
Registry& X11Backend::registry() { return *impl_->registryService; }

// Nothing is reset in the hardware: the overrides are read again from the state and their modes
// offered or taken back. Code 2 is an unknown adapter, 1 a failure at the server, and 0 covers
// success, including timings left out by the limits.
CapturedRun X11Backend::restart_device(const std::string& adapterDeviceId) {
    const std::lock_guard lock(impl_->mu);
    if (adapterDeviceId != kAdapterDeviceId) {
        return CapturedRun{2, "", "no display adapter \"" + adapterDeviceId + "\" on this X display"};
    }
    std::vector<std::string> refused;
    if (std::string failed = impl_->offer_override_modes(refused); !failed.empty()) return CapturedRun{1, "", failed};
    return offered_run(refused);
}

std::vector<std::string> X11Backend::take_notes() {
    const std::lock_guard lock(impl_->mu);
    // The exchange leaves an empty list, so a note is handed out once.
    return std::exchange(impl_->notes, {});
}

// Needs no lock: the path is set in open and not changed afterwards.
std::string X11Backend::state_path() const { return impl_->statePath; }

}  // namespace ml::platform::x11
