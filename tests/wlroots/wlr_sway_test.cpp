// The wlroots backend against a real compositor: a private headless sway, started
// for each test and ended by its PID; swaymsg is the independent view of its outputs
// (sway 1.7 reports its headless outputs off and without modes over the protocol).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>

#include "base/lang.hpp"
#include "edid/edid.hpp"
#include "edid/override.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/wlroots/monitor_info.hpp"
#include "platform/wlroots/wlr_backend.hpp"
#include "tests/support/scoped.hpp"
#include "tests/wlroots/sway_server.hpp"

namespace ml {
namespace {

namespace pf = platform;
using pf::wlroots::WlrBackend;
using testing::TempDir;
using testing::wlroots::SwayServer;

// Runs the backend against a live sway with two headless outputs and checks each result by a
// second route, sway's own IPC. A test opens a backend on sway's socket, makes changes through the
// backend's display or registry, and then asks the SwayServer what the outputs look like. State is
// kept in the test's temporary folder, so closing a backend and opening another one acts as a
// restart of the program. Where sway is not available the tests are skipped, unless the
// environment demands them. This constant is the device id that restart_device accepts for the
// compositor.
constexpr const char* kAdapter = "WAYLAND\\COMPOSITOR0";

// Each test has its own sway and folder, so modes set or stored in one don't reach another.
class WlrootsSway : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = SwayServer::missing()) {
            // A missing sway normally skips the test. With this variable set, to any value, it
            // fails instead, so that a machine meant to run these tests can't pass by skipping
            // them. Both macros return from SetUp, and the test body is then not run.
            if (std::getenv("MODELOOM_WLROOTS_REQUIRED") != nullptr) FAIL() << *why;
            GTEST_SKIP() << *why;
        }
        // sway's user passes through the test's folder (it lists nothing there).
        std::filesystem::permissions(dir_.path(),
                                     std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                     std::filesystem::perm_options::add);
        // Started only after the folder's permissions are widened, since its own folder lies
        // inside. The 2 is the number of outputs that the enumeration test expects.
        sway_ = std::make_unique<SwayServer>(dir_.path() / "sway", 2);
        ASSERT_TRUE(sway_->ok()) << sway_->log();
    }

    // Gives null with a recorded failure when the connection can't be made, so the result has to
    // be asserted first. The answer timeout stays at the backend's default.
    std::unique_ptr<WlrBackend> open_backend() {
        pf::wlroots::BackendOptions options;
        options.displayName = sway_->wayland_display();
        options.stateFolder = dir_.str();
        options.files = files_.get();
        auto opened = WlrBackend::open(options);
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return nullptr;
        }
        return std::move(opened.value());
    }

    static std::vector<std::string> head_names(WlrBackend& backend) {
        std::vector<std::string> names;
        // The loop has no upper bound: it ends at the first index without a device, so the names
        // come in the backend's order with no gaps.
        for (std::uint32_t i = 0;; ++i) {
            auto d = backend.display().enum_display_devices("", i);
            if (!d) break;
            names.push_back(d->deviceName);
        }
        return names;
    }

    static pf::DevModeRequest request(std::uint32_t w, std::uint32_t h, std::uint32_t hz, std::uint32_t milli = 0) {
        pf::DevModeRequest r;
        // The frequency flag goes in only with a non-zero rate; milli adds the exact rate where
        // whole hertz would be too coarse.
        r.fields = pf::kDmPelsWidth | pf::kDmPelsHeight | (hz != 0 ? pf::kDmDisplayFrequency : 0u);
        r.pelsWidth = w;
        r.pelsHeight = h;
        r.displayFrequency = hz;
        r.displayFrequencyMilli = milli;
        return r;
    }

    TempDir dir_;
    std::unique_ptr<pf::Files> files_ = pf::posix::make_files();
    // Declared last and so destroyed first: sway ends while its folder still exists. It stays null
    // when SetUp skips.
    std::unique_ptr<SwayServer> sway_;
};

TEST_F(WlrootsSway, EnumerationListsTheCompositorsOutputsAndSaysWhatItSees) {
    auto backend = open_backend();
    ASSERT_TRUE(backend);
    std::set<std::string> viaIpc;
    for (const auto& o : sway_->outputs()) viaIpc.insert(o.name);
    const auto names = head_names(*backend);
    // Compared as sets, because the two routes need not list the outputs in the same order. The
    // size check below also catches a name listed twice, which a set would hide.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), viaIpc);
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        auto monitor = backend->display().enum_display_devices(name, 0);
        ASSERT_TRUE(monitor) << name;
        EXPECT_EQ(monitor->deviceName, name + "\\Monitor0");
        EXPECT_EQ(monitor->deviceId.rfind("MONITOR\\", 0), 0u) << monitor->deviceId;
        // What the protocol shows now, whatever it is: a mode the IPC agrees with, or none.
        const auto current = backend->display().enum_display_settings(name, pf::kEnumCurrentSettings);
        const auto shown = sway_->output(name);
        ASSERT_TRUE(shown);
        // Having no current mode is accepted, as the protocol may show none for a headless output;
        // only a mode that is shown has to agree with the IPC.
        if (current) {
            EXPECT_EQ(current->pelsWidth, static_cast<std::uint32_t>(shown->width));
            EXPECT_EQ(current->pelsHeight, static_cast<std::uint32_t>(shown->height));
        }
        std::cout << "[ info ] " << name << ": " << monitor->deviceString << ", " << monitor->deviceId << ", "
                  << (current ? std::to_string(current->pelsWidth) + "x" + std::to_string(current->pelsHeight) + " @ " +
                                    std::to_string(current->displayFrequencyMilli) + " mHz"
                              : std::string("no current mode over the protocol"))
                  << "; IPC: " << shown->width << "x" << shown->height << " @ " << shown->refreshMilli << " mHz\n";
    }
    for (const auto& note : backend->take_notes()) std::cout << "[ note ] " << note << "\n";
    // An unknown output gives no value when read and a bad parameter when changed.
    EXPECT_TRUE(backend->display().enum_display_devices("NO-SUCH-1", 0) == std::nullopt);
    EXPECT_TRUE(backend->display().enum_display_settings("NO-SUCH-1", 0) == std::nullopt);
    EXPECT_EQ(backend->display().change_display_settings_ex("NO-SUCH-1", request(1024, 768, 60), 0),
              pf::kDispChangeBadParam);
}

TEST_F(WlrootsSway, ASwitchAndItsRevertReachTheCompositor) {
    auto backend = open_backend();
    ASSERT_TRUE(backend);
    const auto names = head_names(*backend);
    ASSERT_FALSE(names.empty());
    const std::string target = names.front();
    // Taken before the switch, as the reference for the other output and for the revert.
    const auto before = sway_->outputs();
    const auto original = sway_->output(target);
    ASSERT_TRUE(original && original->active);

    // Flags of 0 change the mode without storing it.
    ASSERT_EQ(backend->display().change_display_settings_ex(target, request(1024, 768, 60), 0),
              pf::kDispChangeSuccessful)
        << backend->last_failure();
    auto shown = sway_->output(target);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->active);
    EXPECT_EQ(shown->width, 1024);
    EXPECT_EQ(shown->height, 768);
    // Integer division drops the fraction, so 60000 to 60999 mHz all pass.
    EXPECT_EQ(shown->refreshMilli / 1000, 60);
    // The other output stays as it was.
    for (const auto& o : before) {
        // The target was meant to change; what remains has to match the earlier snapshot.
        if (o.name == target) continue;
        const auto other = sway_->output(o.name);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->active, o.active) << o.name;
        EXPECT_EQ(other->width, o.width) << o.name;
        EXPECT_EQ(other->height, o.height) << o.name;
    }
    // The backend now reads the mode it set.
    const auto current = backend->display().enum_display_settings(target, pf::kEnumCurrentSettings);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->pelsWidth, 1024u);
    EXPECT_EQ(current->pelsHeight, 768u);
    EXPECT_EQ(current->displayFrequency, 60u);

    // The revert: the exact rate the compositor showed before.
    const auto hz = static_cast<std::uint32_t>(original->refreshMilli) / 1000u;
    ASSERT_EQ(backend->display().change_display_settings_ex(
                  target,
                  request(static_cast<std::uint32_t>(original->width), static_cast<std::uint32_t>(original->height), hz,
                          static_cast<std::uint32_t>(original->refreshMilli)),
                  0),
              pf::kDispChangeSuccessful)
        << backend->last_failure();
    shown = sway_->output(target);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, original->width);
    EXPECT_EQ(shown->height, original->height);
    EXPECT_EQ(shown->refreshMilli / 1000, original->refreshMilli / 1000);
    EXPECT_TRUE(backend->take_notes().size() <= 2u);
}

TEST_F(WlrootsSway, ACustomModeFromTheOverrideIsAppliedAsTheProtocolsCustomModeAndMadeAgainAtStart) {
    auto backend = open_backend();
    ASSERT_TRUE(backend);
    const std::string target = head_names(*backend).front();
    const auto monitor = backend->display().enum_display_devices(target, 0);
    ASSERT_TRUE(monitor);
    const std::string monitorId = monitor->deviceId;

    // Holds plain pointers into the backend, so it must not be used once the backend is reset
    // further down.
    pf::Platform platform;
    platform.display = &backend->display();
    platform.registry = &backend->registry();
    platform.files = files_.get();
    // The override is built on the monitor's base image: read it, add the mode, write the result
    // through the backend's registry. Each step needs the one before, hence the fatal checks.
    auto base = read_base_edid(platform, monitorId);
    ASSERT_TRUE(base.ok()) << base.error();
    auto image = add_modes_to_edid(*base, {{1152, 864, 75}});
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_TRUE(write_edid_override(platform, monitorId, *image).ok());
    // Takes up the override just written; the search for the new mode comes after it for that
    // reason.
    const auto restarted = backend->restart_device(kAdapter);
    EXPECT_EQ(restarted.exitCode, 0) << restarted.standardError;
    // An id other than the compositor's is turned down with exit code 2.
    EXPECT_EQ(backend->restart_device("PCI\\OTHER").exitCode, 2);

    // Offered among the head's modes, with its exact rate.
    bool offered = false;
    std::uint32_t offeredMilli = 0;
    for (std::uint32_t i = 0;; ++i) {
        const auto m = backend->display().enum_display_settings(target, i);
        if (!m) break;
        if (m->pelsWidth == 1152 && m->pelsHeight == 864 && m->displayFrequency == 75) {
            offered = true;
            offeredMilli = m->displayFrequencyMilli;
            // The rate comes from a timing whose pixel clock has 10 kHz steps, so it need not be
            // exactly 75000 mHz; 0.1 Hz either way is allowed.
            EXPECT_GT(m->displayFrequencyMilli, 74'900u);
            EXPECT_LT(m->displayFrequencyMilli, 75'100u);
        }
    }
    EXPECT_TRUE(offered);

    // The registry flag stores the mode, which the restart below depends on. The request names
    // only 75 Hz, and the check after it expects the exact offered rate.
    ASSERT_EQ(backend->display().change_display_settings_ex(target, request(1152, 864, 75), pf::kCdsUpdateRegistry),
              pf::kDispChangeSuccessful)
        << backend->last_failure();
    auto shown = sway_->output(target);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, 1152);
    EXPECT_EQ(shown->height, 864);
    // The exact rate of the override's timing, as sway was asked for it.
    EXPECT_NEAR(shown->refreshMilli, static_cast<int>(offeredMilli), 1);

    // Another program changes the output; the next start makes the stored mode current again.
    backend.reset();
    // The leading "--" ends swaymsg's own options, so that --custom is passed on to sway as part
    // of the command.
    const auto [status, said] = sway_->swaymsg("-- output " + target + " mode --custom 1280x720@60Hz");
    ASSERT_EQ(status, 0) << said;
    // Confirms that the mode really moved away; otherwise finding 1152x864 later would prove
    // nothing.
    ASSERT_EQ(sway_->output(target)->width, 1280);
    backend = open_backend();
    ASSERT_TRUE(backend);
    shown = sway_->output(target);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, 1152);
    EXPECT_EQ(shown->height, 864);
    // The override's mode is offered again at start.
    bool again = false;
    for (std::uint32_t i = 0;; ++i) {
        const auto m = backend->display().enum_display_settings(target, i);
        if (!m) break;
        // Once found it stays true while the loop runs on to the end of the list.
        again = again || (m->pelsWidth == 1152 && m->pelsHeight == 864);
    }
    EXPECT_TRUE(again);
}

TEST_F(WlrootsSway, TheSessionChoiceNamesTheWlrootsBackend) {
    const std::string home = (dir_.path() / "home").string();
    // Stands in for the process environment: only these three variables have a value and others
    // read as empty, so the desktop the tests run under has no say in the choice.
    auto env = [&](const char* name) -> std::string {
        const std::string n = name;
        if (n == "WAYLAND_DISPLAY") return sway_->wayland_display();
        if (n == "XDG_CURRENT_DESKTOP") return "sway";
        // Points into the temporary folder, away from the real home of the user running the tests.
        if (n == "HOME") return home;
        return {};
    };
    auto desktop = pf::linux_desktop::open_real_desktop(env);
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    // A reference into the opened desktop, valid only as long as that object lives.
    pf::Platform& p = (*desktop)->platform();
    EXPECT_EQ(p.description, "Linux — Wayland (wlroots)");
    EXPECT_FALSE(p.simulated);
    EXPECT_EQ(p.color, nullptr);
    // Shows that the chosen backend is connected and lists an output, beyond carrying the right
    // description.
    ASSERT_TRUE(p.display->enum_display_devices("", 0).has_value());
}

}  // namespace
}  // namespace ml
