// The GNOME backend through the seam against a display configuration of the test's
// own on a private session bus: a monitor with several modes (59.94 beside 60 Hz, a
// monitor turned a quarter), which the compositor's virtual monitors cannot offer,
// so the choice of mode, the parameters sent, the compositor's refusals and the call
// timeout are seen as a real GNOME session would see them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "display/displays.hpp"
#include "platform/display_settings.hpp"
#include "platform/gnome/gio_ptr.hpp"
#include "platform/gnome/gnome_backend.hpp"
#include "tests/gnome/answers.hpp"
#include "tests/gnome/gnome_session.hpp"
#include "tests/support/scoped.hpp"

namespace ml {
namespace {

namespace pf = platform;
namespace gn = platform::gnome;
using namespace std::chrono_literals;

// GDBus checks incoming arguments against these signatures before it runs the handler, so a
// request of the wrong shape is refused and never recorded.
constexpr const char* kInterfaceXml = R"xml(<node><interface name="org.gnome.Mutter.DisplayConfig">
<method name="GetCurrentState"><arg name="serial" direction="out" type="u"/>
<arg name="monitors" direction="out" type="a((ssss)a(siiddada{sv})a{sv})"/>
<arg name="logical_monitors" direction="out" type="a(iiduba(ssss)a{sv})"/>
<arg name="properties" direction="out" type="a{sv}"/></method>
<method name="ApplyMonitorsConfig"><arg name="serial" direction="in" type="u"/>
<arg name="method" direction="in" type="u"/><arg name="logical_monitors" direction="in" type="a(iiduba(ssa{sv}))"/>
<arg name="properties" direction="in" type="a{sv}"/></method>
</interface></node>)xml";

// The display configuration: answers the state it is given, keeps what it is asked to apply.
class FakeDisplayConfig {
public:
    // The thread starts in the body, when every member it uses is already built. The wait ends
    // once setup has finished, whether it worked or not; ok() tells which.
    FakeDisplayConfig(std::string address, std::string state) : address_(std::move(address)), state_(std::move(state)) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [this] { return started_; });
    }
    ~FakeDisplayConfig() {
        {
            // The lock keeps serve() from releasing the loop between the null test and the quit.
            // It must be dropped before the join, because serve() takes the same mutex on its way
            // out.
            std::unique_lock lock(mu_);
            if (loop_ != nullptr) g_main_loop_quit(loop_);
        }
        thread_.join();
    }
    // The thread and the registered object both hold this object's address, so it can't be copied.
    FakeDisplayConfig(const FakeDisplayConfig&) = delete;
    FakeDisplayConfig& operator=(const FakeDisplayConfig&) = delete;

    [[nodiscard]] bool ok() {
        const std::lock_guard lock(mu_);
        return ready_;
    }
    std::vector<std::string> applied() {
        // Hands out a copy made under the lock, so a test can read it while the serving thread
        // adds entries.
        const std::lock_guard lock(mu_);
        return applied_;
    }
    // The next applies answer this D-Bus error ("" = success), after `delay`.
    void answer_with(std::string error, std::string message, std::chrono::milliseconds delay = 0ms) {
        // The three values change together under the lock, so no call sees a mix. They hold for
        // every later apply until set again.
        const std::lock_guard lock(mu_);
        error_ = std::move(error);
        message_ = std::move(message);
        delay_ = delay;
    }

private:
    // Runs on the serving thread, from the loop in serve(). The last argument is the pointer given
    // at registration.
    static void on_call(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* /*path*/,
                        const gchar* /*interface*/, const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* fake = static_cast<FakeDisplayConfig*>(self);
        if (std::string(method) == "GetCurrentState") {
            std::string text;
            {
                const std::lock_guard lock(fake->mu_);
                // Copied so that parsing happens outside the lock. An apply does not change this
                // text, so each request starts from the same modes and serial 7.
                text = fake->state_;
            }
            // Giving the expected type lets bare numbers in the text take the right width: the
            // leading 7 becomes an unsigned 32-bit serial.
            const gn::VariantPtr state(
                g_variant_parse(G_VARIANT_TYPE(gn::kCurrentStateType), text.c_str(), nullptr, nullptr, nullptr));
            g_dbus_method_invocation_return_value(invocation, state.get());
            return;
        }
        // The interface declares just two methods, so what remains is ApplyMonitorsConfig.
        std::string error, message;
        std::chrono::milliseconds delay{};
        {
            const std::lock_guard lock(fake->mu_);
            // Printed without type annotations, which is why the tests can look for plain text
            // such as "(7, 2, ". The request is recorded before the answer is chosen, so refused
            // and late ones count too.
            const gn::CharsPtr printed(g_variant_print(parameters, FALSE));
            fake->applied_.emplace_back(printed.get());
            error = fake->error_;
            message = fake->message_;
            delay = fake->delay_;
        }
        // Sleeps without the lock, so applied() and answer_with() stay usable. It does hold up the
        // loop: a call that arrives meanwhile waits its turn.
        std::this_thread::sleep_for(delay);
        if (error.empty()) {
            // A null value is sent as an empty reply, which fits a method with no output
            // arguments.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, error.c_str(), message.c_str());
        }
    }

    void serve() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers calls to the context that is the thread's default at registration, so
        // this must come first for on_call to run on this thread.
        g_main_context_push_thread_default(context);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
        // A connection of its own rather than the process's shared one, so it can be closed at the
        // end without touching other users of the bus.
        const gn::ConnectionPtr bus(g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        guint registration = 0;
        if (bus && node != nullptr) {
            static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so a client that finds the
            // name also finds the object behind it.
            registration = g_dbus_connection_register_object(bus.get(), "/org/gnome/Mutter/DisplayConfig",
                                                             node->interfaces[0], &vtable, this, nullptr, nullptr);
            const gn::VariantPtr owned(g_dbus_connection_call_sync(
                bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", gn::kDisplayConfigName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr));
            const std::lock_guard lock(mu_);
            // Both steps must have worked: a non-zero registration id and a reply to the name
            // request.
            ready_ = registration != 0 && owned;
        }
        {
            const std::lock_guard lock(mu_);
            // The loop is made even when setup failed, and started_ is set either way, so the
            // constructor doesn't sit out its ten seconds.
            loop_ = g_main_loop_new(context, FALSE);
            started_ = true;
        }
        cv_.notify_all();
        // Read without the lock because only this thread writes ready_. After a failed setup the
        // loop is skipped and cleanup follows at once.
        if (ready_) g_main_loop_run(loop_);
        {
            // Cleared under the lock, so the destructor sees either a live loop or null.
            const std::lock_guard lock(mu_);
            g_main_loop_unref(loop_);
            loop_ = nullptr;
        }
        // The object goes before its connection is closed, and both before the context is drained,
        // so that leftovers from closing are handled too.
        if (registration != 0) g_dbus_connection_unregister_object(bus.get(), registration);
        if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        if (node != nullptr) g_dbus_node_info_unref(node);
        // What the connection still had queued for this context.
        while (g_main_context_iteration(context, FALSE)) {
        }
        // The context has to be popped by the thread that pushed it, before its last reference is
        // dropped.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string address_;
    // Guards the members shared between the test's thread and the serving thread. address_ needs
    // no guard, as it is fixed before the thread starts.
    std::mutex mu_;
    std::condition_variable cv_;
    std::string state_;
    std::vector<std::string> applied_;
    std::string error_, message_;
    std::chrono::milliseconds delay_{};
    // Non-null only from the end of setup until serve() leaves the loop.
    GMainLoop* loop_ = nullptr;
    bool started_ = false;
    bool ready_ = false;
    std::thread thread_;
};

// Gives each test a fresh bus, a fake on it and a backend connected to it, so that requests
// recorded in one test don't show up in another.
class GnomeThroughTheSeam : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::gnome::missing()) {
            // A missing requirement normally skips the test; with this variable set it fails
            // instead, so a machine meant to run these tests can't pass by skipping them.
            if (std::getenv("MODELOOM_GNOME_REQUIRED") != nullptr) FAIL() << *why;
            GTEST_SKIP() << *why;
        }
        bus = std::make_unique<testing::gnome::SessionBus>(dir.path() / "bus");
        ASSERT_TRUE(bus->ok()) << bus->log();
        // The physical layout at scale 1.0 puts HDMI-1 at x = 2560, right beside DP-1.
        fake =
            std::make_unique<FakeDisplayConfig>(bus->address(), testing::gnome::two_monitors(gn::kLayoutPhysical, 1.0));
        ASSERT_TRUE(fake->ok());
        gn::BackendOptions options;
        options.busAddress = bus->address();
        // Well below the 1500 ms delay used in the refusal test, so that case times out quickly.
        options.applyTimeoutMs = 500;
        auto opened = gn::GnomeBackend::open(options);
        ASSERT_TRUE(opened.ok()) << opened.error();
        // An ok result can still carry a null pointer, so the pointer is checked separately before
        // it is moved out.
        ASSERT_TRUE(opened.value());
        backend = std::move(opened.value());
    }
    void TearDown() override {
        // Users go before what they use: the backend, then the fake, then the bus. After a skip
        // the pointers are still null and the resets do nothing.
        backend.reset();
        fake.reset();
        bus.reset();
    }

    // Sends one mode change through the seam. A zero hz leaves the frequency flag off, so the rate
    // is not part of the request; milli narrows a whole rate such as 59 to one exact mode.
    std::int32_t request(const std::string& device, std::uint32_t w, std::uint32_t h, std::uint32_t hz,
                         std::uint32_t milli, std::uint32_t flags = pf::kCdsUpdateRegistry) {
        pf::DevModeRequest r;
        r.fields = pf::kDmPelsWidth | pf::kDmPelsHeight | (hz != 0 ? pf::kDmDisplayFrequency : 0u);
        r.pelsWidth = w;
        r.pelsHeight = h;
        r.displayFrequency = hz;
        r.displayFrequencyMilli = milli;
        return backend->display().change_display_settings_ex(device, r, flags);
    }

    // Declared first and so destroyed last, since the bus keeps its files in this folder.
    testing::TempDir dir;
    std::unique_ptr<testing::gnome::SessionBus> bus;
    std::unique_ptr<FakeDisplayConfig> fake;
    std::unique_ptr<gn::GnomeBackend> backend;
};

TEST_F(GnomeThroughTheSeam, TheListKeepsEveryRateApartAndTurnedMonitorsTurned) {
    const auto list = enumerate_displays(backend->display());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "DP-1");
    EXPECT_EQ(list[0].name, "LG Electronics 27\"");
    // Built from the maker, product and serial in the answer: '0x5b7f' and '0x0001e240' lose their
    // prefix and are put in capitals.
    EXPECT_EQ(list[0].monitorId, "MONITOR\\GSM5B7F\\0001E240");
    // 143.998 Hz reads as 144, while 59.94 and 59.95 read as 59: the whole rate is neither simply
    // cut off nor rounded to the nearest.
    EXPECT_EQ(list[0].refresh, 144u);
    EXPECT_TRUE(list[0].isPrimary);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rates;
    for (const ModeInfo& m : list[0].modes) {
        if (m.width == 1920 && m.height == 1080 && m.refreshMilli) rates.emplace_back(m.refresh, *m.refreshMilli);
    }
    // The two 59 Hz modes differ only in the exact rate and must both survive. The last is 59.9497
    // in the answer, which makes 59,950 thousandths after rounding.
    for (const auto& want : {std::pair{60u, 60'000u}, std::pair{59u, 59'940u}, std::pair{59u, 59'950u}}) {
        EXPECT_NE(std::find(rates.begin(), rates.end(), want), rates.end()) << want.second;
    }
    EXPECT_EQ(list[1].id, "HDMI-1");
    EXPECT_EQ(list[1].width, 1200u);  // turned a quarter
    EXPECT_EQ(list[1].height, 1920u);
    EXPECT_EQ(list[1].refresh, 59u);
    EXPECT_FALSE(list[1].isPrimary);
}

TEST_F(GnomeThroughTheSeam, TheExactRateChoosesTheModeAndOnlyThatMonitorChanges) {
    struct Case {
        const char* device;
        std::uint32_t w, h, hz, milli, flags;
        const char* sent;  // the mode sent, and the method
    };
    const Case cases[] = {
        {"DP-1", 1920, 1080, 59, 59'940, pf::kCdsUpdateRegistry, "'1920x1080@59.940'"},
        {"DP-1", 1920, 1080, 59, 59'950, 0, "'1920x1080@59.950'"},
        {"DP-1", 1920, 1080, 59, 0, 0, "'1920x1080@59.940'"},  // any 59: the first listed
        {"DP-1", 1920, 1080, 60, 0, 0, "'1920x1080@60.000'"},
        {"DP-1", 1920, 1080, 0, 0, 0, "'1920x1080@60.000'"},          // no rate: the first of that size
        {"HDMI-1", 1080, 1920, 60, 60'000, 0, "'1920x1080@60.000'"},  // as the turned desktop shows it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.sent);
        const std::size_t before = fake->applied().size();
        EXPECT_EQ(request(c.device, c.w, c.h, c.hz, c.milli, c.flags), pf::kDispChangeSuccessful);
        const auto applied = fake->applied();
        // One request must cause exactly one apply, even though the whole layout is sent.
        ASSERT_EQ(applied.size(), before + 1);
        const std::string& sent = applied.back();
        EXPECT_NE(sent.find(c.sent), std::string::npos) << sent;
        // The serial of the state read, then the method: 2 persistent with the flag, else 1 temporary.
        EXPECT_EQ(sent.rfind(c.flags != 0 ? "(7, 2, " : "(7, 1, ", 0), 0u) << sent;
        // The other monitor as it was.
        if (std::string(c.device) == "DP-1") {
            // HDMI-1 keeps its mode, scale and turn, but its x goes from 2560 to 1920: DP-1 is now
            // 1920 wide and the two must stay side by side.
            EXPECT_NE(sent.find("(1920, 0, 1.0, 1, false, [('HDMI-1', '1920x1200@59.950', {})])"), std::string::npos)
                << sent;
        } else {
            // DP-1 sits at the origin, left of the monitor being changed, so its entry keeps its
            // position as well as its mode.
            EXPECT_NE(sent.find("(0, 0, 1.0, 0, true, [('DP-1', '2560x1440@143.998', {})])"), std::string::npos)
                << sent;
        }
    }
    // A mode the monitor lacks, and the one shown without the flag: nothing sent.
    const std::size_t before = fake->applied().size();
    EXPECT_EQ(request("DP-1", 1920, 1080, 75, 0), pf::kDispChangeBadMode);
    // DP-1 already shows this mode, so success is reported without a call.
    EXPECT_EQ(request("DP-1", 2560, 1440, 144, 143'998, 0), pf::kDispChangeSuccessful);
    EXPECT_EQ(fake->applied().size(), before);
}

TEST_F(GnomeThroughTheSeam, RefusalsAndSilenceAreFailures) {
    struct Case {
        const char *error, *message;
        std::chrono::milliseconds delay;
        std::int32_t answer;
    };
    // The timeout case has to stay last: its refusal text is read after the loop, and a later case
    // would replace it.
    const Case cases[] = {
        {"org.freedesktop.DBus.Error.InvalidArgs", "Invalid mode '1920x1080@60.000' specified", 0ms,
         pf::kDispChangeBadMode},
        {"org.freedesktop.DBus.Error.AccessDenied", "The requested configuration is based on stale information", 0ms,
         pf::kDispChangeFailed},
        {"", "", 1500ms, pf::kDispChangeFailed},  // no answer within the call's timeout
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fake->answer_with(c.error, c.message, c.delay);
        EXPECT_EQ(request("DP-1", 1920, 1080, 60, 60'000), c.answer);
        // The timeout case has no message from the fake to compare with; its text comes from the
        // calling side.
        if (*c.message != '\0') {
            EXPECT_EQ(backend->last_refusal(), c.message);
        }
    }
    EXPECT_NE(backend->last_refusal().find("Timeout"), std::string::npos) << backend->last_refusal();
    fake->answer_with("", "");
    // One success is enough to clear the stored refusal, and an earlier timeout must not leave the
    // backend unusable.
    EXPECT_EQ(request("DP-1", 1920, 1080, 60, 60'000), pf::kDispChangeSuccessful);
    EXPECT_EQ(backend->last_refusal(), "");
}

}  // namespace
}  // namespace ml
