// The pending change's journal: written before the driver call, gone when the change
// ends, and put back at the next start when a process ended during a countdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "config/config.hpp"
#include "display/journal.hpp"
#include "platform/display_settings.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

using testing::SimApp;
using testing::SimAppOptions;

const char* const kPrimary = "\\\\.\\DISPLAY1";
const char* const kSecondary = "\\\\.\\DISPLAY2";
const sim::Mode kPrimaryStart{2560, 1440, 144, 32};
const sim::Mode kSecondaryStart{1920, 1080, 60, 32};
const sim::Mode kPrimarySwitched{1920, 1080, 120, 32};
const sim::Mode kSecondarySwitched{1280, 720, 60, 32};

std::string journal_of(const std::string& label, const std::string& previous) {
    return R"({"pendingId": 4, "label": ")" + label +
           R"(", "displayId": "\\\\.\\DISPLAY2", "deadline": 0, "previous": [)" + previous + "]}";
}

const std::string kBothDisplays =
    R"({"displayId": "\\\\.\\DISPLAY1", "monitorId": "m1", "width": 2560, "height": 1440, "refresh": 144},)"
    R"({"displayId": "\\\\.\\DISPLAY2", "monitorId": "m2", "width": 1920, "height": 1080, "refresh": 60})";

// A machine left as a process that ended during a countdown leaves it: both
// displays switched (and stored), the journal beside the configuration.
SimAppOptions without_setup() {
    SimAppOptions options;
    options.runSetup = false;
    return options;
}

void leave_behind(SimApp& s, const std::string& journal) {
    auto& display = *s.machine->platform().display;
    for (const auto& [device, w, h, r] : {std::tuple{kPrimary, 1920U, 1080U, 120U}, {kSecondary, 1280U, 720U, 60U}}) {
        platform::DevModeRequest mode;
        mode.pelsWidth = w;
        mode.pelsHeight = h;
        mode.displayFrequency = r;
        mode.fields = platform::kDmPelsWidth | platform::kDmPelsHeight | platform::kDmDisplayFrequency;
        EXPECT_EQ(display.change_display_settings_ex(device, mode, platform::kCdsUpdateRegistry), 0);
    }
    std::filesystem::create_directories(s.folder());
    testing::write_text(s.folder() / kPendingJournalName, journal);
}

bool has_backup(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("pending-change.corrupt-", 0) == 0) return true;
    }
    return false;
}

struct RecoveryCase {
    const char* name;
    const char* language;
    std::string journal;
    bool restored;
    const char* notice;  // the start of the line and the toast; empty for none
};

TEST(PendingJournal, AStartAfterAnEndDuringTheCountdownPutsTheDisplaysBack) {
    const std::vector<RecoveryCase> cases = {
        {"both displays", "en", journal_of("Racing", kBothDisplays), true,
         "Racing: Modeloom ended before the new mode was confirmed; the previous mode was restored"},
        {"in Russian", "ru", journal_of("Гонки", kBothDisplays), true,
         "Гонки: Modeloom завершился до подтверждения нового режима; прежний режим восстановлен"},
        {"not JSON", "en", "{\"pendingId\": 4, \"lab", false, ""},
        {"no display", "en", journal_of("Racing", ""), false, ""},
        {"a width of the wrong type", "en",
         journal_of("Racing", R"({"displayId": "x", "monitorId": "m", "width": "2560", "height": 1, "refresh": 1})"),
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimApp s(without_setup());
        leave_behind(s, c.journal);
        AppConfig config;
        config.settings.language = c.language;
        testing::write_text(s.config_path(), serialize_config(config));
        log::Capture capture;
        ASSERT_TRUE(s.app->setup({}, {false, false, false}).ok());

        EXPECT_FALSE(std::filesystem::exists(s.folder() / kPendingJournalName));
        EXPECT_EQ(s.machine->current_mode(kPrimary), (c.restored ? kPrimaryStart : kPrimarySwitched));
        EXPECT_EQ(s.machine->registry_mode(kSecondary), (c.restored ? kSecondaryStart : kSecondarySwitched));
        if (c.restored) {
            EXPECT_NE(capture.text().find(std::string("Modeloom: ") + c.notice), std::string::npos) << capture.text();
        } else {
            // Kept for a look, never a reason not to start.
            EXPECT_NE(capture.text().find("could not be read"), std::string::npos) << capture.text();
            EXPECT_TRUE(has_backup(s.folder()));
        }

        // The first page to ask for the state is told once, after the answer.
        std::vector<Json> toasts;
        s.app->events.subscribe([&](const std::string& name, const Json& payload) {
            if (name == "toast") toasts.push_back(payload);
        });
        ASSERT_TRUE(s.call("get_state").ok());
        s.app->executors.main.run_pending();
        ASSERT_TRUE(s.call("get_state").ok());
        s.app->executors.main.run_pending();
        if (c.restored) {
            ASSERT_EQ(toasts.size(), 1U);
            EXPECT_EQ(toasts[0], (Json{{"kind", "warning"}, {"message", c.notice}}));
        } else {
            EXPECT_TRUE(toasts.empty());
        }
    }
}

TEST(PendingJournal, ARestoreTheDriverRefusesIsReportedAndTheJournalStillGoes) {
    SimApp s(without_setup());
    leave_behind(s, journal_of("Racing", kBothDisplays));
    s.machine->inject_driver_answer(sim::DriverAnswer{kSecondary, 1920, 1080, std::nullopt, std::nullopt, -1, 1});
    log::Capture capture;
    ASSERT_TRUE(s.app->setup({}, {false, false, false}).ok());
    EXPECT_NE(capture.text().find("Racing: Modeloom ended before the new mode was confirmed, and the previous mode "
                                  "could not be restored: \\\\.\\DISPLAY2: the driver failed to apply the mode "
                                  "(FAILED) (-1)"),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(s.machine->current_mode(kPrimary), kPrimaryStart);
    EXPECT_FALSE(std::filesystem::exists(s.folder() / kPendingJournalName));
}

// The journal names what the change will be before the driver is called, follows the
// change while it grows, and is gone once it ends; a refused switch leaves it as it was.
TEST(PendingJournal, FollowsTheChange) {
    SimApp s;
    const auto journal = s.folder() / kPendingJournalName;
    const auto args = [](const char* display, int w, int h, int r) {
        return Json{{"displayId", display}, {"width", w}, {"height", h}, {"refresh", r}};
    };
    const auto previous_displays = [&] {
        std::vector<std::string> out;
        const Json written = Json::parse(testing::read_text(journal));
        for (const Json& p : written["previous"]) out.push_back(p["displayId"]);
        return out;
    };
    ASSERT_FALSE(std::filesystem::exists(journal));
    ASSERT_TRUE(s.call("apply_mode", args(kPrimary, 1920, 1080, 120)).ok());
    EXPECT_EQ(previous_displays(), std::vector<std::string>{kPrimary});

    // A refused switch on the other display: the journal is the one before it.
    s.machine->inject_driver_answer(
        sim::DriverAnswer{kSecondary, std::nullopt, std::nullopt, std::nullopt, std::nullopt, -2, 1});
    EXPECT_FALSE(s.call("apply_mode", args(kSecondary, 1280, 720, 60)).ok());
    EXPECT_EQ(previous_displays(), std::vector<std::string>{kPrimary});

    const auto second = s.call("apply_mode", args(kSecondary, 1280, 720, 60));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(previous_displays(), (std::vector<std::string>{kPrimary, kSecondary}));
    const Json written = Json::parse(testing::read_text(journal));
    EXPECT_EQ(written["pendingId"], (*second)["pendingId"]);
    EXPECT_EQ(written["previous"][0]["width"], 2560);

    ASSERT_TRUE(s.call("revert_display_change", Json{{"pendingId", (*second)["pendingId"]}}).ok());
    EXPECT_FALSE(std::filesystem::exists(journal));

    // A switch that fails with nothing pending leaves no journal behind.
    s.machine->inject_driver_answer(
        sim::DriverAnswer{kPrimary, std::nullopt, std::nullopt, std::nullopt, std::nullopt, -2, 1});
    EXPECT_FALSE(s.call("apply_mode", args(kPrimary, 1920, 1080, 120)).ok());
    EXPECT_FALSE(std::filesystem::exists(journal));
}

std::string previous_entry(const std::string& display, int w, int h, int r) {
    return R"({"displayId": ")" + display + R"(", "monitorId": "m", "width": )" + std::to_string(w) +
           R"(, "height": )" + std::to_string(h) + R"(, "refresh": )" + std::to_string(r) + "}";
}

std::string escaped(const std::string& id) {
    std::string out;
    for (const char c : id) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A journal that names a display many times (the file may say anything): each display
// is put back once, to its earliest way back, the mode the desktop had before the change.
TEST(PendingJournal, EachDisplayIsPutBackOnceToItsEarliestWayBack) {
    SimApp s(without_setup());
    std::string previous = previous_entry(escaped(kPrimary), 2560, 1440, 144);
    previous += "," + previous_entry(escaped("\\\\.\\display1"), 800, 600, 60);  // the same display
    for (int i = 0; i < 1998; ++i) {
        previous += "," + previous_entry(escaped(i % 2 == 0 ? kPrimary : kSecondary), 1280, 720, 60);
    }
    previous += "," + previous_entry(escaped(kSecondary), 1920, 1080, 60);
    leave_behind(s, journal_of("Racing", previous));
    // Any later way back the driver is asked for fails: none is asked for.
    for (const auto& [device, w, h] :
         {std::tuple{kPrimary, 1280U, 720U}, {kPrimary, 800U, 600U}, {kSecondary, 1920U, 1080U}}) {
        s.machine->inject_driver_answer(sim::DriverAnswer{device, w, h, std::nullopt, std::nullopt, -1, {}});
    }
    log::Capture capture;
    ASSERT_TRUE(s.app->setup({}, {false, false, false}).ok());
    EXPECT_NE(capture.text().find("Racing: Modeloom ended before the new mode was confirmed; the previous mode was "
                                  "restored"),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(s.machine->current_mode(kPrimary), kPrimaryStart);
    EXPECT_EQ(s.machine->current_mode(kSecondary), kSecondarySwitched);  // its earliest way back is 1280x720
    EXPECT_FALSE(std::filesystem::exists(s.folder() / kPendingJournalName));
}

// More displays than any machine has: the journal is damaged, kept aside, and nothing
// is switched.
TEST(PendingJournal, AJournalNamingMoreDisplaysThanTheLimitIsKeptAsideUnused) {
    SimApp s(without_setup());
    std::string previous = previous_entry(escaped(kPrimary), 2560, 1440, 144);
    for (std::size_t i = 0; i < kMaxJournalDisplays; ++i) {
        previous += "," + previous_entry("\\\\\\\\.\\\\DISPLAY" + std::to_string(i + 100), 1280, 720, 60);
    }
    leave_behind(s, journal_of("Racing", previous));
    log::Capture capture;
    ASSERT_TRUE(s.app->setup({}, {false, false, false}).ok());
    EXPECT_NE(capture.text().find("the journal names more than 64 displays"), std::string::npos) << capture.text();
    EXPECT_EQ(s.machine->current_mode(kPrimary), kPrimarySwitched);
    EXPECT_TRUE(has_backup(s.folder()));
    EXPECT_FALSE(std::filesystem::exists(s.folder() / kPendingJournalName));
}

// What writes of the journal ended midway left is swept at the start: regular files
// of the atomic write's own names, nothing else.
TEST(PendingJournal, TemporariesOfWritesEndedMidwayAreSweptAndNothingElse) {
    namespace fs = std::filesystem;
    SimApp s(without_setup());
    const fs::path folder = s.folder();
    fs::create_directories(folder);
    const std::string hex = "0123456789abcdef0123456789abcdef";
    const std::vector<std::string> swept = {"pending-change.json.tmp-" + hex,
                                            "pending-change.json.tmp-ffffffffffffffffffffffffffffffff"};
    const std::vector<std::string> kept = {
        "pending-change.json.tmp-0123456789ABCDEF0123456789ABCDEF",  // not the write's digits
        "pending-change.json.tmp-0123",                              // too short
        "pending-change.json.tmp-" + hex + "0",                      // too long
        "pending-change.json.tmp",
        "other.json.tmp-" + hex,
        "notes.txt",
    };
    for (const auto& name : swept) testing::write_text(folder / name, "{\"half");
    for (const auto& name : kept) testing::write_text(folder / name, "mine");
    // A link and a folder of the write's names: neither followed nor removed.
    testing::write_text(s.dir.path() / "elsewhere", "mine");
    fs::create_symlink(s.dir.path() / "elsewhere", folder / ("pending-change.json.tmp-" + std::string(32, 'a')));
    fs::create_directory(folder / ("pending-change.json.tmp-" + std::string(32, 'b')));
    ASSERT_TRUE(s.app->setup({}, {false, false, false}).ok());

    for (const auto& name : swept) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& name : kept) EXPECT_EQ(testing::read_text(folder / name), "mine") << name;
    EXPECT_TRUE(fs::is_symlink(folder / ("pending-change.json.tmp-" + std::string(32, 'a'))));
    EXPECT_EQ(testing::read_text(s.dir.path() / "elsewhere"), "mine");
    EXPECT_TRUE(fs::is_directory(folder / ("pending-change.json.tmp-" + std::string(32, 'b'))));
}

// A folder in the journal's place: the line says so and where it went; it is moved aside
// whole, and the next switch writes its journal again.
TEST(PendingJournal, AFolderInTheJournalsPlaceIsMovedAsideWholeAndSwitchesWorkAgain) {
    namespace fs = std::filesystem;
    SimApp s(without_setup());
    const fs::path journal = s.folder() / kPendingJournalName;
    testing::write_text(journal / "inside.txt", "mine");
    const std::int64_t now = s.clock.unix_seconds();
    log::Capture capture;
    ASSERT_TRUE(s.app->setup({}, {false, false, false}).ok());

    const fs::path aside = s.folder() / ("pending-change.corrupt-" + std::to_string(now) + ".json");
    EXPECT_NE(
        capture.text().find("(it is a folder, not a file); nothing was restored. It was moved to " + aside.string()),
        std::string::npos)
        << capture.text();
    EXPECT_EQ(testing::read_text(aside / "inside.txt"), "mine");

    const auto switched =
        s.call("apply_mode", Json{{"displayId", kPrimary}, {"width", 1920}, {"height", 1080}, {"refresh", 120}});
    ASSERT_TRUE(switched.ok()) << switched.error();
    EXPECT_TRUE(fs::is_regular_file(journal));
}

}  // namespace
}  // namespace ml
