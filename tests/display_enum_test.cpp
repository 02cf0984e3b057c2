// Display enumeration against the simulated machine: which outputs are listed,
// how they are named, how modes are deduplicated and sorted, custom-mode marks
// and desktop-mode seeding.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "display/displays.hpp"
#include "edid/override.hpp"
#include "platform/display_settings.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

namespace pf = platform;

// Builds a controllable machine by dumping the description to text and parsing it back, with
// persistence off. If the parser rejects the description, the test records the parser's error and
// the caller gets null, so each description must be valid.
std::unique_ptr<sim::ControlledMachine> machine(const Json& description) {
    sim::MachineOptions options;
    options.persistState = false;
    auto m = sim::controlled(sim::machine_from_description(description.dump(), "enumeration test", options));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
    return m.ok() ? std::move(m.value()) : nullptr;
}

// Describes one display output. A null monitor or an empty current mode leaves its key out
// altogether, which is how the tests get an output without a monitor or without a readable current
// mode. The mode list is written even when empty. Modes are spelled like "1920x1080@144/32", and
// the depth after the slash may be left out.
Json output(const std::string& name, const Json& flags, const Json& monitor, const std::string& current,
            const std::vector<std::string>& modes) {
    Json o = Json{{"deviceName", name}, {"stateFlags", flags}};
    if (!monitor.is_null()) o["monitor"] = monitor;
    if (!current.empty()) o["current"] = current;
    o["modes"] = modes;
    return o;
}

// Puts the outputs under a single adapter in the order given. The adapter's name and device id are
// the values that NamesAndMonitorIds expects to find copied into each display.
Json one_adapter(const std::vector<Json>& outputs, const std::string& adapterName = "Test GPU") {
    return Json{{"adapters",
                 Json::array({Json{
                     {"deviceString", adapterName}, {"deviceId", "PCI\\VEN_1002&DEV_744C"}, {"outputs", outputs}}})}};
}

Json monitor(const std::string& name, const std::string& id) { return Json{{"deviceString", name}, {"deviceId", id}}; }

// Reduces a list to its ids in list order, so one comparison checks both which displays are
// present and how they are sorted.
std::vector<std::string> ids(const std::vector<DisplayInfo>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id);
    return out;
}

const Json kAttached = Json::array({"attached"});
const Json kPrimary = Json::array({"attached", "primary"});

// One output stands for each reason to be listed or skipped: DISPLAY2 is attached but mirrors,
// DISPLAY3 has no flags at all, and DISPLAY6 has an extra "removable" flag that must not exclude
// it.
TEST(DisplayEnum, OnlyAttachedOutputsThatAreNotMirrorsAreListed) {
    auto m = machine(one_adapter({
        output("\\\\.\\DISPLAY1", kPrimary, monitor("A", "MONITOR\\AAA0001\\x\\1"), "1920x1080@60", {"1920x1080@60"}),
        output("\\\\.\\DISPLAY2", Json::array({"attached", "mirroring"}), nullptr, "1920x1080@60", {"1920x1080@60"}),
        output("\\\\.\\DISPLAY3", Json::array(), nullptr, "1920x1080@60", {"1920x1080@60"}),
        output("\\\\.\\DISPLAY4", kAttached, nullptr, "", {"1920x1080@60"}),  // current mode cannot be read
        output("", kAttached, nullptr, "1920x1080@60", {"1920x1080@60"}),     // no device name
        output("\\\\.\\DISPLAY6", Json::array({"attached", "removable"}), nullptr, "1920x1080@60", {"1920x1080@60"}),
    }));
    EXPECT_EQ(ids(enumerate_displays(*m->platform().display)),
              (std::vector<std::string>{"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY6"}));
    // An output whose current mode read fails is left out.
    ASSERT_TRUE(m->set_current_mode_read_fails("\\\\.\\DISPLAY6", true));
    // The same machine is enumerated a second time, so DISPLAY6 vanishing shows that the current
    // mode is read again on each enumeration.
    EXPECT_EQ(ids(enumerate_displays(*m->platform().display)), (std::vector<std::string>{"\\\\.\\DISPLAY1"}));
}

// Covers the two fallbacks. A blank or missing monitor name is replaced by the adapter's name, and
// a blank or missing monitor id becomes nullopt, which makes display_key fall back to the display
// id.
TEST(DisplayEnum, NamesAndMonitorIds) {
    auto m = machine(one_adapter({
        output("\\\\.\\DISPLAY1", kPrimary, monitor("  Studio  ", "MONITOR\\AAA0001\\x\\1"), "1920x1080@60",
               {"1920x1080@60"}),
        output("\\\\.\\DISPLAY2", kAttached, monitor(" \t ", "MONITOR\\BBB0002\\x\\2"), "1920x1080@60",
               {"1920x1080@60"}),
        output("\\\\.\\DISPLAY3", kAttached, monitor("Blank id", "   "), "1920x1080@60", {"1920x1080@60"}),
        output("\\\\.\\DISPLAY4", kAttached, nullptr, "1920x1080@60", {"1920x1080@60"}),
    }));
    const auto list = enumerate_displays(*m->platform().display);
    ASSERT_EQ(list.size(), 4u);
    // The id is looked up in lower case although the list holds "DISPLAY1", because find_display
    // ignores letter case.
    const DisplayInfo* studio = find_display(list, "\\\\.\\display1");
    ASSERT_TRUE(studio);
    EXPECT_EQ(studio->name, "  Studio  ");  // kept untrimmed
    EXPECT_EQ(studio->adapterName, "Test GPU");
    EXPECT_EQ(studio->adapterDeviceId, "PCI\\VEN_1002&DEV_744C");
    EXPECT_EQ(studio->monitorId, "MONITOR\\AAA0001\\x\\1");
    EXPECT_EQ(display_key(*studio), "MONITOR\\AAA0001\\x\\1");

    const DisplayInfo* blankName = find_display(list, "\\\\.\\DISPLAY2");
    // A name made only of spaces and a tab counts as blank. Trimming only decides whether the name
    // is blank; a usable name such as "  Studio  " keeps its spaces.
    EXPECT_EQ(blankName->name, "Test GPU");
    EXPECT_EQ(blankName->monitorId, "MONITOR\\BBB0002\\x\\2");

    const DisplayInfo* blankId = find_display(list, "\\\\.\\DISPLAY3");
    EXPECT_EQ(blankId->name, "Blank id");
    EXPECT_EQ(blankId->monitorId, std::nullopt);
    // With no monitor id, the key under which settings are stored is the display id itself.
    EXPECT_EQ(display_key(*blankId), "\\\\.\\DISPLAY3");

    const DisplayInfo* noMonitor = find_display(list, "\\\\.\\DISPLAY4");
    EXPECT_EQ(noMonitor->name, "Test GPU");
    EXPECT_EQ(noMonitor->monitorId, std::nullopt);
    EXPECT_FALSE(find_display(list, "\\\\.\\DISPLAY9"));
}

// The machine's driver with a mode list of its own: a driver may list what no
// machine description may (sizes of zero).
class ListedModes final : public pf::DisplaySettings {
public:
    // Keeps a reference to the wrapped driver, so the machine that owns that driver must outlive
    // this object. The mode list is taken by value and owned here.
    ListedModes(pf::DisplaySettings& inner, std::vector<pf::DevMode> modes) : inner_(inner), modes_(std::move(modes)) {}
    std::optional<pf::DisplayDevice> enum_display_devices(const std::string& device, std::uint32_t index) override {
        return inner_.enum_display_devices(device, index);
    }
    std::optional<pf::DevMode> enum_display_settings(const std::string& device, std::uint32_t index) override {
        // The request for the current mode arrives as a special index, so it has to be recognised
        // before the bounds check. Otherwise it would be treated as a position in the list, and a
        // failed read of the current mode would drop the display.
        if (index == pf::kEnumCurrentSettings) return inner_.enum_display_settings(device, index);
        // Returning nullopt past the last entry is what tells the caller that the list has ended.
        return index < modes_.size() ? std::optional<pf::DevMode>(modes_[index]) : std::nullopt;
    }
    std::int32_t change_display_settings_ex(const std::string& device, const pf::DevModeRequest& mode,
                                            std::uint32_t flags) override {
        return inner_.change_display_settings_ex(device, mode, flags);
    }

private:
    pf::DisplaySettings& inner_;
    std::vector<pf::DevMode> modes_;
};

// Ten driver entries must become seven: the two with a zero width or height are skipped, and the
// second 1920x1080@144/32 is a duplicate. The current mode still comes from the machine's
// description, not from this list.
TEST(DisplayEnum, ModesAreDedupedExactlyAndSortedDescending) {
    auto m =
        machine(one_adapter({output("\\\\.\\DISPLAY1", kPrimary, nullptr, "1920x1080@144/32", {"1920x1080@144/32"})}));
    ListedModes driver(*m->platform().display, {{1920, 1080, 144, 32},
                                                {0, 1080, 60, 32},
                                                {1920, 1080, 144, 16},
                                                {2560, 1440, 60, 32},
                                                {1920, 1080, 144, 32},
                                                {3840, 2160, 60, 32},
                                                {1920, 0, 60, 32},
                                                {2560, 1440, 144, 32},
                                                {1920, 1080, 144, 8},
                                                {1920, 1080, 60, 32}});
    const auto list = enumerate_displays(driver);
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> modes;
    for (const auto& mi : list[0].modes) {
        // Writes each mode as one string, so a single comparison covers order, size, rate, depth
        // and the current mark. The current mark ignores depth: the desktop runs at 32 bits, yet
        // the 16 and 8 bit entries carry it too.
        modes.push_back(std::to_string(mi.width) + "x" + std::to_string(mi.height) + "@" + std::to_string(mi.refresh) +
                        "/" + std::to_string(mi.bitsPerPixel) + (mi.isCurrent ? " current" : ""));
        EXPECT_FALSE(mi.isCustom);
    }
    // The same size and rate at three depths: three entries, each current, in the
    // driver's order; the one reported twice appears once; zero sizes are skipped.
    EXPECT_EQ(modes, (std::vector<std::string>{"3840x2160@60/32", "2560x1440@144/32", "2560x1440@60/32",
                                               "1920x1080@144/32 current", "1920x1080@144/16 current",
                                               "1920x1080@144/8 current", "1920x1080@60/32"}));
    // Enumeration by itself marks nothing as custom; marks and counts come from mark_custom_modes.
    EXPECT_EQ(list[0].customCount, 0u);
}

// The primary display leads even though "Zulu" would sort after "alpha". The rest compare in lower
// case: by raw bytes "Beta" would come before "alpha", since capital letters have lower codes.
TEST(DisplayEnum, PrimaryFirstThenByLowerCasedName) {
    auto m = machine(one_adapter({
        output("\\\\.\\DISPLAY1", kAttached, monitor("Beta", "MONITOR\\AAA0001\\x\\1"), "1920x1080@60",
               {"1920x1080@60"}),
        output("\\\\.\\DISPLAY2", kAttached, monitor("alpha", "MONITOR\\AAA0002\\x\\2"), "1920x1080@60",
               {"1920x1080@60"}),
        output("\\\\.\\DISPLAY3", kPrimary, monitor("Zulu", "MONITOR\\AAA0003\\x\\3"), "1920x1080@60",
               {"1920x1080@60"}),
        output("\\\\.\\DISPLAY4", kAttached, monitor("ÉCRAN", "MONITOR\\AAA0004\\x\\4"), "1920x1080@60",
               {"1920x1080@60"}),
        output("\\\\.\\DISPLAY5", kAttached, monitor("beta", "MONITOR\\AAA0005\\x\\5"), "1920x1080@60",
               {"1920x1080@60"}),
    }));
    // "écran" sorts after the ASCII names (byte-wise on UTF-8); the two betas keep their order.
    EXPECT_EQ(ids(enumerate_displays(*m->platform().display)),
              (std::vector<std::string>{"\\\\.\\DISPLAY3", "\\\\.\\DISPLAY2", "\\\\.\\DISPLAY1", "\\\\.\\DISPLAY5",
                                        "\\\\.\\DISPLAY4"}));
}

TEST(DisplayEnum, CustomModesAreMarkedForTheirDisplay) {
    auto m = machine(one_adapter({
        output("\\\\.\\DISPLAY1", kPrimary, monitor("A", "MONITOR\\AAA0001\\x\\1"), "2560x1440@60",
               {"2560x1440@60/32", "2560x1440@60/16", "2560x1440@75/32"}),
        output("\\\\.\\DISPLAY2", kAttached, monitor("B", " "), "1920x1080@60", {"1920x1080@60", "1920x1080@75"}),
    }));
    // Not const, because mark_custom_modes writes the marks and counts into this list.
    auto list = enumerate_displays(*m->platform().display);
    // Entries are matched by monitor id when the display has one, and by display id otherwise. The
    // second display's monitor id is a single space, which enumeration turns into nullopt, so it
    // is matched by display id.
    const std::vector<CustomMode> custom = {
        {"1", "\\\\.\\DISPLAY9", "MONITOR\\AAA0001\\x\\1", 2560, 1440, 75,
         0},  // by monitor id, whatever the display id
        {"2", "\\\\.\\DISPLAY1", "MONITOR\\AAA0001\\x\\1", 2560, 1440, 90, 0},  // refresh not offered: counted, no mark
        {"3", "\\\\.\\DISPLAY1", "monitor\\aaa0001\\x\\1", 2560, 1440, 60, 0},  // monitor ids compare exactly
        {"4", "\\\\.\\DISPLAY2", "", 1920, 1080, 75, 0},                        // no monitor id: by display id
        {"5", "\\\\.\\display2", "", 1920, 1080, 60, 0},                        // display ids compare exactly here
    };
    mark_custom_modes(list, custom);
    const DisplayInfo& a = list[0];
    const DisplayInfo& b = list[1];
    ASSERT_EQ(a.id, "\\\\.\\DISPLAY1");
    // Entries 1 and 2 count. Entry 3 names DISPLAY1 but its monitor id differs in case, and a
    // matching display id does not make up for that.
    EXPECT_EQ(a.customCount, 2u);
    // Only the 75 Hz mode is marked. Had entry 3 matched, both 60 Hz depths would be marked as
    // well.
    for (const auto& mi : a.modes) EXPECT_EQ(mi.isCustom, mi.refresh == 75) << mi.refresh;
    EXPECT_EQ(b.customCount, 1u);
    // Entry 4 marks 75 Hz. Entry 5 would mark 60 Hz if the lower-case display id were accepted.
    for (const auto& mi : b.modes) EXPECT_EQ(mi.isCustom, mi.refresh == 75) << mi.refresh;
}

// Desktop modes are stored under display_key. One monitor id here is a prefix of another ("...\1"
// and "...\1x"), so the two displays get separate entries only if keys are compared whole.
TEST(DisplayEnum, DesktopModesAreSeededOnceAndNeverOverwritten) {
    auto m = machine(one_adapter({
        output("\\\\.\\DISPLAY1", kPrimary, monitor("A", "MONITOR\\SAME\\x\\1"), "2560x1440@144", {"2560x1440@144"}),
        output("\\\\.\\DISPLAY2", kAttached, monitor("B", "MONITOR\\SAME\\x\\1x"), "1920x1080@60", {"1920x1080@60"}),
        output("\\\\.\\DISPLAY3", kAttached, monitor("C", ""), "1280x1024@75", {"1280x1024@75"}),
    }));
    const auto list = enumerate_displays(*m->platform().display);
    DesktopModes modes;
    // Deliberately different from the display's real 1920x1080, so that an overwrite would show up
    // in the width check below.
    modes["MONITOR\\SAME\\x\\1x"] = DesktopMode{"\\\\.\\DISPLAY2", "MONITOR\\SAME\\x\\1x", 1024, 768, 60};
    // The result tells whether anything was added. Here DISPLAY1 and DISPLAY3 are added beside the
    // existing entry, giving three.
    EXPECT_TRUE(ensure_desktop_modes(modes, list));
    EXPECT_EQ(modes.size(), 3u);
    EXPECT_EQ(modes["MONITOR\\SAME\\x\\1"], (DesktopMode{"\\\\.\\DISPLAY1", "MONITOR\\SAME\\x\\1", 2560, 1440, 144}));
    EXPECT_EQ(modes["MONITOR\\SAME\\x\\1x"].width, 1024u);  // existing entry kept
    EXPECT_EQ(modes["\\\\.\\DISPLAY3"], (DesktopMode{"\\\\.\\DISPLAY3", std::nullopt, 1280, 1024, 75}));
    // Each display now has an entry, so a second pass adds nothing and reports false.
    EXPECT_FALSE(ensure_desktop_modes(modes, list));

    // Two displays with one key: the first listed is stored.
    auto twins = machine(one_adapter({
        output("\\\\.\\DISPLAY1", kPrimary, monitor("A", ""), "2560x1440@144", {"2560x1440@144"}),
        output("\\\\.\\DISPLAY2", kAttached, monitor("B", ""), "1920x1080@60", {"1920x1080@60"}),
    }));
    auto twinList = enumerate_displays(*twins->platform().display);
    // Neither display has a monitor id, so their keys are their display ids. Copying the first id
    // onto the second gives both the same key.
    twinList[1].id = twinList[0].id;
    DesktopModes twinModes;
    EXPECT_TRUE(ensure_desktop_modes(twinModes, twinList));
    ASSERT_EQ(twinModes.size(), 1u);
    // 2560 is the first display's width; the second one's 1920 finds the key already taken.
    EXPECT_EQ(twinModes.begin()->second.width, 2560u);
}

// The mode is changed through the driver first, so the result must be the new 1280x720 and not the
// 1920x1080 the machine started with.
TEST(DisplayEnum, ReadCurrentModeReadsFresh) {
    auto m = machine(one_adapter({output("\\\\.\\DISPLAY1", kPrimary, monitor("A", "MONITOR\\AAA0001\\x\\1"),
                                         "1920x1080@60", {"1920x1080@60", "1280x720@60"})}));
    pf::DisplaySettings& d = *m->platform().display;
    // Only the width and height bits are set in the field mask, so the zeros for the other fields
    // are not requests and the refresh rate stays at 60. A return value of 0 means the change
    // succeeded.
    ASSERT_EQ(d.change_display_settings_ex(
                  "\\\\.\\DISPLAY1", pf::DevModeRequest{pf::kDmPelsWidth | pf::kDmPelsHeight, 1280, 720, 0, 0}, 0),
              0);
    const auto mode = read_current_mode(d, "\\\\.\\display1");
    ASSERT_TRUE(mode);
    // The device is found regardless of case, but the returned id keeps the caller's spelling. The
    // monitor id is filled in from the machine.
    EXPECT_EQ(*mode, (DesktopMode{"\\\\.\\display1", "MONITOR\\AAA0001\\x\\1", 1280, 720, 60}));
    // An unknown device gives nullopt.
    EXPECT_FALSE(read_current_mode(d, "\\\\.\\DISPLAY7"));
}

TEST(DisplayEnum, DemoMachineListsTwoDisplays) {
    sim::MachineOptions options;
    options.persistState = false;
    auto m = sim::controlled(sim::demo_machine(options));
    const auto list = enumerate_displays(*m->platform().display);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Generic 27\" QHD");
    EXPECT_TRUE(list[0].isPrimary);
    EXPECT_EQ(list[0].refresh, 144u);
    // Modes are sorted in descending order, so the front entry is the widest one.
    EXPECT_EQ(list[0].modes.front().width, 2560u);
    EXPECT_EQ(list[0].modes.size(), 66u);  // the duplicate once
    EXPECT_EQ(list[1].name, "Generic 24\" FHD");
    std::size_t current = 0;
    for (const auto& mi : list[1].modes) current += mi.isCurrent ? 1 : 0;
    // Each depth at the current size and rate counts as current, hence three marks on one display.
    EXPECT_EQ(current, 3u);  // 1920×1080 at 60 Hz in three colour depths
}

// Refreshing after a display appears seeds its desktop mode and saves once;
// the next refresh neither adds nor saves.
TEST(DisplayEnum, RefreshSeedsANewDisplayAndSavesOnlyThen) {
    testing::SimApp s;
    const auto before = s.config_on_disk();
    EXPECT_EQ(before["desktopModes"].size(), 2u);

    // The display is detached and the list refreshed, so the next refresh sees it reappear. Its
    // stored desktop mode outlives the absence.
    ASSERT_TRUE(s.machine->set_output_attached("\\\\.\\DISPLAY2", false));
    ASSERT_TRUE(s.call("refresh_displays").ok());
    // Deleting the file makes a save observable: it exists again only if something wrote it. This
    // comes after the detached refresh, so only the refresh that follows reattachment is measured.
    std::filesystem::remove(s.config_path());
    ASSERT_TRUE(s.machine->set_output_attached("\\\\.\\DISPLAY2", true));
    auto list = s.call("refresh_displays");
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(s.config_path()));  // DISPLAY2's mode was already kept: no save
}

TEST(DisplayEnum, RefreshSavesWhenADisplayIsNew) {
    // DISPLAY2 starts without the attached flag, so startup stores a desktop mode for DISPLAY1
    // only.
    const Json description = one_adapter({
        output("\\\\.\\DISPLAY1", kPrimary, monitor("A", "MONITOR\\AAA0001\\x\\1"), "1920x1080@60", {"1920x1080@60"}),
        output("\\\\.\\DISPLAY2", Json::array(), monitor("B", "MONITOR\\BBB0002\\x\\2"), "1280x1024@75",
               {"1280x1024@75"}),
    });
    testing::SimAppOptions options;
    options.description = description.dump();
    testing::SimApp s(options);
    EXPECT_EQ(s.config_on_disk()["desktopModes"].size(), 1u);

    ASSERT_TRUE(s.machine->set_output_attached("\\\\.\\DISPLAY2", true));
    std::filesystem::remove(s.config_path());
    ASSERT_TRUE(s.call("refresh_displays").ok());
    // The refresh met a key it had not stored before, so the file is back. It is then read from
    // disk to check that the new entry was really written.
    ASSERT_TRUE(std::filesystem::exists(s.config_path()));
    const Json seeded = s.config_on_disk()["desktopModes"];
    ASSERT_EQ(seeded.size(), 2u);
    EXPECT_EQ(seeded["MONITOR\\BBB0002\\x\\2"]["width"], 1280);

    // Same deletion trick again: with both displays already stored, this refresh must leave the
    // file missing.
    std::filesystem::remove(s.config_path());
    ASSERT_TRUE(s.call("refresh_displays").ok());
    EXPECT_FALSE(std::filesystem::exists(s.config_path()));
}

// The list's text answer is byte for byte the compact JSON answer; it is kept while
// the displays stay the same and made again after every change.
TEST(DisplayEnum, TheListTextFollowsEveryChange) {
    testing::SimApp s;
    std::shared_ptr<const std::string> last;
    std::string first;
    // Runs one step: asks for the list as text and as JSON, and compares the two. The kept
    // argument says whether the text must be the very same string object as in the previous step.
    const auto check = [&](const std::string& step, bool kept) {
        const auto text = s.call_text("refresh_displays");
        const auto json = s.call("refresh_displays");
        ASSERT_TRUE(text.ok() && json.ok()) << step;
        EXPECT_EQ(*text.value(), dump_compact(json.value())) << step;
        if (last) {
            // Compares pointers, not contents, because a rebuilt answer can have identical text.
            // Holding the previous shared pointer keeps its string alive, so a new string cannot
            // land on the same address and look like the kept one.
            EXPECT_EQ(text.value() == last, kept) << step;
        }
        if (first.empty()) first = *text.value();
        last = text.value();
    };
    // There is no earlier answer yet, so the kept argument is not checked on this first call.
    check("first", false);
    check("again", true);
    const Json mode{{"displayId", "\\\\.\\DISPLAY1"}, {"width", 1920}, {"height", 1080}, {"refresh", 60}};
    const auto applied = s.call("apply_mode", mode);
    ASSERT_TRUE(applied.ok()) << applied.error();
    check("switched", false);
    check("switched, again", true);
    // The pending id returned by apply_mode identifies the change to undo.
    ASSERT_TRUE(s.call("revert_display_change", Json{{"pendingId", applied.value()["pendingId"]}}).ok());
    check("reverted", false);
    // The text was rebuilt, yet equals the very first answer, so reverting restored all that the
    // list shows.
    EXPECT_EQ(*last, first);
    ASSERT_TRUE(s.machine->set_output_attached("\\\\.\\DISPLAY2", false));
    check("unplugged", false);
    ASSERT_TRUE(s.machine->set_output_attached("\\\\.\\DISPLAY2", true));
    check("plugged in", false);
    EXPECT_EQ(*last, first);
    // A custom mode: the adapter restarts (2.5 s pass on the clock) and the mode is offered.
    auto created = std::async(std::launch::async, [&] {
        return s.call("create_custom_mode",
                      Json{{"displayId", "\\\\.\\DISPLAY2"}, {"width", 1920}, {"height", 1080}, {"refresh", 75}});
    });
    // Waits until the call is really asleep before advancing, so that the advance covers the whole
    // settle time and wakes it.
    ASSERT_TRUE(s.clock.wait_for_sleeps_of(kRestartSettleTime));
    s.clock.advance(kRestartSettleTime);
    // Collecting the result waits for the call to finish, so the check that follows sees the
    // restarted adapter.
    ASSERT_TRUE(created.get().ok());
    check("custom mode", false);
    EXPECT_NE(last->find(R"("isCustom":true)"), std::string::npos);
}

}  // namespace
}  // namespace ml
