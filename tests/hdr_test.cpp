// HDR with a profile on the simulated machine: listed per display, switched after
// the mode and held with it, brought back by revert, the timer, the journal at the
// next start and the watcher's restore after a game; a refusal after the mode switch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "display/journal.hpp"
#include "games/watcher.hpp"
#include "platform/advanced_color.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::SimApp;
using testing::SimAppOptions;

// Runs application commands against a simulated machine and then asks the machine itself which
// mode and HDR state it holds, so a command that only claims success still fails a check. Every
// test builds its own SimApp, and no display state passes between tests. The usual path is
// make_profile, then apply_profile, whose answer carries the pendingId that a revert or confirm
// call needs to end the countdown. The journal and watcher tests end the change by other routes,
// but judge the result through the same helpers.
const char* const kPrimary = "\\\\.\\DISPLAY1";
const char* const kSecondary = "\\\\.\\DISPLAY2";

// A failed query reads as off but also records a failure, so a test expecting HDR to be off cannot
// pass because of it.
bool hdr_on(SimApp& s, const char* device = kPrimary) {
    const auto info = s.machine->platform().color->info(device);
    EXPECT_TRUE(info.ok());
    return info.ok() && info.value().enabled;
}

// Without a current mode the text is "none", which equals no expected mode, so the comparison
// fails instead of an empty value being read.
std::string mode(SimApp& s, const char* device = kPrimary) {
    const auto m = s.machine->current_mode(device);
    return m ? sim::mode_text(*m) : "none";
}

// A null hdr leaves the key out of the command, which is a different request from "off". The id is
// taken from the last profile of the answer, so it relies on new profiles being appended.
std::string make_profile(SimApp& s, std::uint32_t w, std::uint32_t h, std::uint32_t hz, const char* hdr,
                         const char* device = kPrimary) {
    Json args{{"name", "HDR game"}, {"displayId", device}, {"width", w}, {"height", h}, {"refresh", hz}};
    if (hdr != nullptr) args["hdr"] = hdr;
    auto r = s.call("create_profile", args);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value()["profiles"].back()["id"].get<std::string>() : "";
}

// Binary mode keeps the bytes as they are on disk, which matters to the journal test because it
// writes the same text back. A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Hdr, EachDisplayListsWhetherItCanSwitchHdr) {
    SimApp s;
    const auto list = s.call("refresh_displays");
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list.value()[0]["hdr"], (Json{{"supported", true}, {"enabled", false}}));
    EXPECT_EQ(list.value()[1]["hdr"], (Json{{"supported", false}, {"enabled", false}}));
}

TEST(Hdr, ProfilesKeepTheirHdrOnlyWhenAskedAndRefuseOtherValues) {
    SimApp s;
    make_profile(s, 1920, 1080, 120, nullptr);
    make_profile(s, 1920, 1080, 120, "on");
    const std::string text = read_file(s.config_path());
    // A profile without HDR is written as before: no key at all.
    EXPECT_EQ(text.find("\"hdr\""), text.rfind("\"hdr\""));
    // The comparison of first and last position also holds when the key is nowhere, so this check
    // is needed to prove that it occurs exactly once for the two profiles.
    EXPECT_NE(text.find("\"hdr\": \"on\""), std::string::npos);
    const auto bad = s.call("create_profile", Json{{"name", ""},
                                                   {"displayId", kPrimary},
                                                   {"width", 1920},
                                                   {"height", 1080},
                                                   {"refresh", 120},
                                                   {"hdr", "auto"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "HDR of a profile is \"on\", \"off\" or left out");
}

// However the countdown ends, mode and HDR end together.
TEST(Hdr, AProfileSwitchesModeThenHdrAndTheCountdownBringsBothBack) {
    for (const char* ending : {"revert", "timer", "confirm"}) {
        SCOPED_TRACE(ending);
        SimApp s;
        const std::string id = make_profile(s, 1920, 1080, 120, "on");
        const auto applied = s.call("apply_profile", Json{{"profileId", id}});
        ASSERT_TRUE(applied.ok()) << applied.error();
        EXPECT_EQ(applied.value()["needsConfirmation"], true);
        EXPECT_EQ(applied.value()["hdr"], "on");
        // The key must be absent, not merely empty, when both switches succeed.
        EXPECT_FALSE(applied.value().contains("hdrError"));
        EXPECT_EQ(mode(s), "1920x1080@120/32");
        EXPECT_TRUE(hdr_on(s));
        const auto pendingId = applied.value()["pendingId"];
        if (std::string(ending) == "revert") {
            ASSERT_TRUE(s.call("revert_display_change", Json{{"pendingId", pendingId}}).ok());
        } else if (std::string(ending) == "timer") {
            // The countdown sleeps on the simulated clock, so the test waits for that sleep to
            // exist before moving the time past it.
            ASSERT_TRUE(s.clock.wait_for_sleeps_of(10s));
            s.clock.advance(10s);
            // The timer's revert happens on another thread, hence polling in real time until both
            // mode and HDR are back. The 20 seconds only bound the wait; running out of them shows
            // up in the checks after the branches.
            const auto until = std::chrono::steady_clock::now() + 20s;
            while ((mode(s) != "2560x1440@144/32" || hdr_on(s)) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
        } else {
            ASSERT_TRUE(s.call("confirm_display_change", Json{{"pendingId", pendingId}}).ok());
        }
        const bool kept = std::string(ending) == "confirm";
        EXPECT_EQ(mode(s), kept ? "1920x1080@120/32" : "2560x1440@144/32");
        EXPECT_EQ(hdr_on(s), kept);
    }
}

TEST(Hdr, HdrAloneIsHeldToo) {
    SimApp s;
    // The size and rate equal the current mode, 2560x1440 at 144, so HDR is the only difference
    // and has to start the countdown by itself.
    const std::string id = make_profile(s, 2560, 1440, 144, "on");
    const auto applied = s.call("apply_profile", Json{{"profileId", id}});
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(applied.value()["needsConfirmation"], true);
    EXPECT_TRUE(hdr_on(s));
    ASSERT_TRUE(s.call("revert_display_change", Json{{"pendingId", applied.value()["pendingId"]}}).ok());
    EXPECT_FALSE(hdr_on(s));
    // Already as the profile asks: nothing to hold.
    const std::string off = make_profile(s, 2560, 1440, 144, "off");
    const auto same = s.call("apply_profile", Json{{"profileId", off}});
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value()["needsConfirmation"], false);
    EXPECT_FALSE(same.value().contains("hdr"));
}

TEST(Hdr, ARefusalAfterTheModeSwitchIsToldAndTheModeStaysUnderItsCountdown) {
    SimAppOptions o;
    // The panel offers HDR but refuses the switch with Windows error 31, whose system text forms
    // the end of the expected message. 1920x1080@60 is among its modes, so the mode switch before
    // it succeeds.
    o.description = R"({"adapters": [{"deviceString": "GPU", "deviceId": "PCI\\VEN_1", "outputs": [
        {"deviceName": "\\\\.\\DISPLAY1", "stateFlags": ["attached", "primary"],
         "monitor": {"deviceString": "Panel", "deviceId": "MONITOR\\ABC0001\\{x}\\0001", "hdr": "off", "hdrRefusal": 31},
         "current": "2560x1440@144", "modes": ["2560x1440@144", "1920x1080@60"]}]}]})";
    SimApp s(o);
    EventLog events(*s.app);
    const std::string id = make_profile(s, 1920, 1080, 60, "on");
    const auto applied = s.call("apply_profile", Json{{"profileId", id}});
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(applied.value()["needsConfirmation"], true);
    EXPECT_EQ(applied.value()["hdrError"],
              "The display mode was changed, but not HDR: HDR could not be turned on: A device attached to the "
              "system is not functioning.");
    EXPECT_EQ(mode(s), "1920x1080@60/32");
    EXPECT_FALSE(hdr_on(s));
    ASSERT_EQ(events.named("toast").size(), 1U);
    // The page's toast and the command's answer must carry the same words.
    EXPECT_EQ(events.named("toast")[0]["message"], applied.value()["hdrError"]);
    ASSERT_TRUE(s.call("revert_display_change", Json{{"pendingId", applied.value()["pendingId"]}}).ok());
    EXPECT_EQ(mode(s), "2560x1440@144/32");
}

// The process ended during the countdown: the next start reads the journal and
// puts back the mode and HDR.
TEST(Hdr, TheJournalBringsHdrBackAtTheNextStart) {
    SimApp s;
    const std::string id = make_profile(s, 1920, 1080, 120, "on");
    ASSERT_TRUE(s.call("apply_profile", Json{{"profileId", id}}).ok());
    const auto journal = s.folder() / kPendingJournalName;
    // Read while the change is still pending, because ending the application reverts the change.
    const std::string text = read_file(journal);
    EXPECT_NE(text.find("\"hdr\""), std::string::npos) << text;
    // As if the process had been killed: the orderly end's revert is undone.
    s.app.reset();
    auto& color = *s.machine->platform().color;
    ASSERT_TRUE(color.set_enabled(kPrimary, true).ok());
    // The field mask names width and height only, so the trailing 0 requests nothing.
    ASSERT_EQ(s.machine->platform().display->change_display_settings_ex(
                  kPrimary, platform::DevModeRequest{platform::kDmPelsWidth | platform::kDmPelsHeight, 1920, 1080, 0},
                  platform::kCdsUpdateRegistry),
              platform::kDispChangeSuccessful);
    {
        std::ofstream out(journal, std::ios::binary);
        out << text;
    }
    const auto notice = recover_pending_change(*s.machine->platform().files, *s.machine->platform().display, &color,
                                               s.clock, journal.string());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(mode(s), "2560x1440@144/32");
    EXPECT_FALSE(hdr_on(s));
    // A journal left behind would be applied again at a later start.
    EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST(Hdr, TheWatcherTurnsHdrOnForTheGameAndBackAfterIt) {
    SimApp s;
    const std::string id = make_profile(s, 1920, 1080, 120, "on");
    auto bound = s.call("add_binding", Json{{"name", ""},
                                            {"exePath", nullptr},
                                            {"exeName", "game.exe"},
                                            {"source", "manual"},
                                            {"steamAppId", nullptr},
                                            {"profileId", id}});
    ASSERT_TRUE(bound.ok()) << bound.error();
    // The watcher is stepped by hand, one tick after the start and one after the stop, so no
    // polling interval is involved.
    s.machine->start_process("game.exe");
    (void)watcher_tick(s.app->games());
    EXPECT_EQ(mode(s), "1920x1080@120/32");
    EXPECT_TRUE(hdr_on(s));
    s.machine->stop_process("game.exe");
    (void)watcher_tick(s.app->games());
    EXPECT_EQ(mode(s), "2560x1440@144/32");
    EXPECT_FALSE(hdr_on(s));
}

}  // namespace
}  // namespace ml
