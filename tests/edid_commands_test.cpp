// create_custom_mode, delete_custom_mode and reset_display_edid end to end on the
// simulated machine: registry, configuration, adapter restart, refreshed list,
// the switch to the new mode, and the failure paths that must change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "base/lang.hpp"
#include "config/config.hpp"
#include "edid/custom_modes.hpp"
#include "edid/edid.hpp"
#include "edid/override.hpp"
#include "fixtures/edid/edid_decode_oracle.hpp"
#include "fixtures/edid/edid_fixtures.hpp"
#include "platform/display_settings.hpp"
#include "platform/errors.hpp"
#include "platform/graphics_devices.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

namespace pf = platform;
namespace fx = testing::edid;
using testing::EventLog;
using testing::SimApp;
using testing::SimAppOptions;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The constants go in pairs: DISPLAY1 carries the monitor of kQhdMonitor, whose registry key is
// kQhdKey, and DISPLAY2 carries that of kFhdMonitor and kFhdKey. A test that mixes the pairs would
// look for an override under the wrong monitor.
constexpr const char* kDisplay1 = "\\\\.\\DISPLAY1";
constexpr const char* kDisplay2 = "\\\\.\\DISPLAY2";
// The monitor id and the registry key name one device in two forms. The part after "MONITOR\" here
// is the part after "Enum\DISPLAY\" in kQhdKey, followed there by "\Device Parameters".
constexpr const char* kQhdMonitor = "MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";
constexpr const char* kFhdMonitor = "MONITOR\\MLM2401\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002";
// The path has no hive in it. Registry reads pass Hive::LocalMachine beside it, and machine
// descriptions put "HKLM\" in front.
constexpr const char* kQhdKey =
    "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001\\Device "
    "Parameters";
constexpr const char* kFhdKey =
    "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\MLM2401\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002\\Device "
    "Parameters";
constexpr const char* kAdapter = "PCI\\VEN_10DE&DEV_2786&SUBSYS_51411458&REV_A1";

// The override sits in a subkey of the key that holds the monitor's own EDID value, so writing or
// removing it leaves that value alone.
std::string override_key(const std::string& monitorKey) { return monitorKey + "\\EDID_OVERRIDE"; }

// The numbers are unsigned, so a negative size has to be written into the finished object, as
// CreateRefusals does.
Json mode_args(const std::string& display, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
    return Json{{"displayId", display}, {"width", w}, {"height", h}, {"refresh", r}};
}

// Runs a command while playing the clock: when the restart pauses, 2.5 s pass.
Result<Json> call(SimApp& s, const std::string& name, const Json& args, bool restartPauses = true) {
    // The command sleeps on the simulated clock, which moves when a test advances it. It therefore
    // runs on its own thread, and this one stays free to move the time; a direct call would block
    // in the pause with nobody left to end it.
    auto answer = std::async(std::launch::async, [&] { return s.call(name, args); });
    // Pass false for a call that ends before the pause, such as a refusal or a failed restart. The
    // clock is then not moved at all, so a command that did pause would keep the get() below
    // waiting.
    if (restartPauses) {
        // The pause itself, not any sleeper: a countdown or the watcher may fall asleep meanwhile.
        EXPECT_TRUE(s.clock.wait_for_sleeps_of(kRestartSettleTime)) << name << " never paused after the restart";
        // The advance follows the wait, so the time moves while the command is already asleep and
        // the pause is covered in full.
        s.clock.advance(kRestartSettleTime);
    }
    // get() also rethrows anything the command threw on its thread, so an exception surfaces in
    // the test that made the call.
    return answer.get();
}

// Joins the values named "0", "1", "2" and so on until the first name that is missing. Without an
// override the image is empty, and a gap in the numbering ends it early, so a badly numbered
// override shows up as a short image.
Bytes override_image(SimApp& s, const std::string& monitorKey) {
    Bytes image;
    for (int i = 0;; ++i) {
        auto v = s.machine->registry_value(pf::Hive::LocalMachine, override_key(monitorKey), std::to_string(i));
        if (!v) break;
        image.insert(image.end(), v->data.begin(), v->data.end());
    }
    return image;
}

// The monitor must have an EDID value in the machine description, because the optional is
// dereferenced without a check.
Bytes own_edid(SimApp& s, const std::string& monitorKey) {
    return s.machine->registry_value(pf::Hive::LocalMachine, monitorKey, "EDID")->data;
}

// The custom flag has to match too, so one false answer does not prove that a mode is gone: it may
// be listed with the other flag. A test for full absence asks twice, once with true and once with
// false. An unknown display id also gives false.
bool offers(const Json& displays, const std::string& id, std::uint32_t w, std::uint32_t h, std::uint32_t r,
            bool custom) {
    for (const auto& d : displays) {
        if (d["id"] != id) continue;
        for (const auto& m : d["modes"]) {
            if (m["width"] == w && m["height"] == h && m["refresh"] == r && m["isCustom"] == custom) return true;
        }
    }
    return false;
}

// Counts starts since the machine was created, failed ones included, so a test with several
// commands compares against the running total. Zero means that the command stopped before it tried
// to restart the adapter.
std::size_t pnputil_runs(SimApp& s) {
    std::size_t n = 0;
    for (const auto& p : s.machine->program_starts()) {
        if (p.program == "C:\\Windows\\System32\\pnputil.exe") ++n;
    }
    return n;
}

// A description: the demo machine with `edit` applied.
template <typename Edit>
std::string description_with(Edit edit) {
    // The edit works on a fresh parse of the demo description, so one test's changes do not reach
    // another. The resulting text has to be in the options before the SimApp is built from them.
    Json d = Json::parse(sim::demo_description());
    edit(d);
    return d.dump();
}

// The configuration goes in as serialized text, so stored modes, profiles and bindings are there
// when the application starts and no command has to create them first.
SimAppOptions with_config(const AppConfig& config) {
    SimAppOptions o;
    o.configText = serialize_config(config);
    return o;
}

class EdidCommandsTest : public ::testing::Test {};

// ---------------------------------------------------------------- create

TEST_F(EdidCommandsTest, CreateAddsTheModeEndToEnd) {
    SimApp s;
    EventLog events(*s.app);
    // Taken before the command, so that the expected image can be computed from the monitor's own
    // EDID and the same bytes can be checked for changes afterwards.
    const Bytes base = own_edid(s, kQhdKey);
    const std::int64_t startedAt = s.clock.unix_seconds();
    auto r = call(s, "create_custom_mode", mode_args(kDisplay1, 2560, 1080, 75));
    ASSERT_TRUE(r.ok()) << r.error();
    const Json& j = *r;

    // The answer, keys in their order.
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    // This order is not alphabetical, so the check holds because Json iterates in insertion order.
    // Moving a key in the command's answer breaks it even when the content stays equal.
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "driverRestarted", "applied", "apply", "warning"}));
    EXPECT_TRUE(j["driverRestarted"].get<bool>());
    EXPECT_TRUE(j["applied"].get<bool>());
    EXPECT_TRUE(j["warning"].is_null());
    EXPECT_TRUE(j["apply"]["needsConfirmation"].get<bool>());
    EXPECT_EQ(j["apply"]["mode"]["width"], 2560);
    const Json& mode = j["mode"];
    // The pattern is that of a random UUID: the third group starts with the version digit 4, and
    // the fourth with 8, 9, a or b, the variant bits.
    EXPECT_TRUE(std::regex_match(mode["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(mode["displayId"], kDisplay1);
    EXPECT_EQ(mode["monitorId"], kQhdMonitor);
    EXPECT_EQ(mode["width"], 2560);
    EXPECT_EQ(mode["height"], 1080);
    EXPECT_EQ(mode["refresh"], 75);
    EXPECT_EQ(mode["createdAt"], startedAt);  // taken before the restart's pause

    // The registry: the monitor's own EDID plus the timing, as one value per block.
    EXPECT_EQ(override_image(s, kQhdKey), *add_modes_to_edid(base, {{2560, 1080, 75}}));
    // The monitor's own EDID must survive, since later rebuilds start from it again. If it took in
    // the new timing, deleting a mode could no longer bring back the earlier image.
    EXPECT_EQ(own_edid(s, kQhdKey), base);
    // The comparison above takes its expected bytes from add_modes_to_edid, so a mistake in that
    // function would pass it. edid-decode reads the image independently and would complain about a
    // wrong checksum or a timing outside the declared ranges.
    const auto decoded = fx::run_edid_decode(override_image(s, kQhdKey), true);
    EXPECT_FALSE(decoded.checksumComplaint) << decoded.output;
    EXPECT_FALSE(decoded.rangeComplaint) << decoded.output;

    // The tool ran by its full path, the driver offers the mode and the display runs it.
    EXPECT_EQ(pnputil_runs(s), 1u);
    EXPECT_EQ(s.machine->program_starts().back().args, (std::vector<std::string>{"/restart-device", kAdapter}));
    EXPECT_EQ(s.machine->current_mode(kDisplay1), (sim::Mode{2560, 1080, 75, 32}));

    // The configuration on disk and the event with the refreshed list.
    const Json onDisk = s.config_on_disk();
    ASSERT_EQ(onDisk["customModes"].size(), 1u);
    // The whole object is compared, so the id and creation time given to the caller are the stored
    // ones, and the id can be passed to delete_custom_mode later.
    EXPECT_EQ(onDisk["customModes"][0], mode);
    const auto changed = events.named("displays-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(offers(changed[0], kDisplay1, 2560, 1080, 75, true)) << changed[0].dump(2);
    // The id in the answer must be that of the pending switch in the state, otherwise a
    // confirmation by the caller would refer to a different switch.
    EXPECT_EQ(s.app->state().pending.copy()->pendingId, j["apply"]["pendingId"].get<std::uint64_t>());
}

TEST_F(EdidCommandsTest, CreateTwiceFailsAndWritesNothing) {
    SimApp s;
    ASSERT_TRUE(call(s, "create_custom_mode", mode_args(kDisplay2, 1920, 1080, 75)).ok());
    // The image and the configuration are recorded after the first create, so any write by the
    // refused repeats shows up as a difference at the end.
    const Bytes stored = override_image(s, kFhdKey);
    const Json config = s.config_on_disk();
    for (const char* lang : {"en", "ru"}) {
        set_language(lang);
        // The display id is in lower case here, yet the mode counts as the same one: ids of
        // displays are matched without regard to case. The refusal comes before the restart, hence
        // no pause.
        auto again = call(s, "create_custom_mode", mode_args("\\\\.\\display2", 1920, 1080, 75), false);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), std::string(lang) == "en" ? "This custom resolution already exists"
                                                           : "Такое кастомное разрешение уже существует");
    }
    EXPECT_EQ(override_image(s, kFhdKey), stored);
    EXPECT_EQ(s.config_on_disk(), config);
    // The one run belongs to the first create; the two refused repeats add none.
    EXPECT_EQ(pnputil_runs(s), 1u);
}

TEST_F(EdidCommandsTest, CreateWithTooHighClockChangesNothing) {
    SimApp s;
    // Size and rate are both within bounds, so it is the clock that refuses this mode. A detailed
    // timing stores the clock in 16 bits as units of 10 kHz, at most 65535 × 10 kHz = 655.35 MHz.
    // The visible pixels alone need 3840 × 2160 × 75 = 622.08 MHz, and blanking raises that to
    // 660.3 MHz.
    auto r = call(s, "create_custom_mode", mode_args(kDisplay1, 3840, 2160, 75), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "For 3840×2160 @ 75 Hz, 660.3 MHz is required — above the EDID DTD limit (655.35 MHz). Reduce the "
              "resolution or the refresh rate.");
    // The clock is checked before the registry is touched, so not even an empty override key is
    // left behind.
    EXPECT_FALSE(s.machine->registry_key_exists(pf::Hive::LocalMachine, override_key(kQhdKey)));
    EXPECT_TRUE(s.app->state().config.copy().customModes.empty());
    EXPECT_EQ(pnputil_runs(s), 0u);
}

TEST_F(EdidCommandsTest, CreateRefusals) {
    SimApp s;
    struct Case {
        Json args;
        std::string english, russian;
    };
    // The values lie just past a bound: 319 under 320, 4096 over 4095, 481 over 480 and 23 under
    // 24. The second case breaks two rules, with a height of 4096 and a rate of 20, and gets the
    // size message, which shows that the size is checked before the rate.
    const std::vector<Case> cases = {
        {mode_args(kDisplay1, 319, 1080, 60), "Size must be within 320…4095 × 200…4095",
         "Размер должен быть в диапазоне 320…4095 × 200…4095"},
        {mode_args(kDisplay1, 1920, 4096, 20), "Size must be within 320…4095 × 200…4095",
         "Размер должен быть в диапазоне 320…4095 × 200…4095"},
        {mode_args(kDisplay1, 1920, 1080, 481), "Refresh rate must be within 24…480 Hz",
         "Частота должна быть в диапазоне 24…480 Гц"},
        // The bounds come before the display is looked up.
        {mode_args("\\\\.\\DISPLAY9", 1920, 1080, 23), "Refresh rate must be within 24…480 Hz",
         "Частота должна быть в диапазоне 24…480 Гц"},
        {mode_args("\\\\.\\DISPLAY9", 1920, 1080, 60), "Display not found", "Дисплей не найден"},
        {mode_args("\\\\.\\DISPLAY3", 1920, 1080, 60), "Display not found", "Дисплей не найден"},
    };
    for (const auto& c : cases) {
        set_language("en");
        auto en = call(s, "create_custom_mode", c.args, false);
        ASSERT_FALSE(en.ok()) << c.args.dump();
        EXPECT_EQ(en.error(), c.english);
        set_language("ru");
        EXPECT_EQ(call(s, "create_custom_mode", c.args, false).error(), c.russian);
    }
    // The loop ends in Russian, and the texts below are compared in English.
    set_language("en");
    // A size of 1×1 is out of bounds as well, but the answer names the missing key: arguments are
    // read in full before their ranges are checked.
    auto missing = call(s, "create_custom_mode", Json{{"displayId", kDisplay1}, {"width", 1u}, {"height", 1u}}, false);
    EXPECT_EQ(missing.error(),
              "invalid args `refresh` for command `create_custom_mode`: command create_custom_mode missing required "
              "key refresh");
    Json negativeArgs = mode_args(kDisplay1, 1920, 1080, 60);
    negativeArgs["width"] = -1;
    auto negative = call(s, "create_custom_mode", negativeArgs, false);
    EXPECT_FALSE(negative.ok());
    EXPECT_NE(negative.error().find("invalid args `width`"), std::string::npos) << negative.error();
    // A number in place of the id string and, in the next call, an empty object are both refused
    // while the arguments are read.
    EXPECT_FALSE(call(s, "delete_custom_mode", Json{{"modeId", 5}}, false).ok());
    EXPECT_FALSE(call(s, "reset_display_edid", Json::object(), false).ok());
    EXPECT_FALSE(s.machine->registry_key_exists(pf::Hive::LocalMachine, override_key(kQhdKey)));
    EXPECT_EQ(pnputil_runs(s), 0u);
}

TEST_F(EdidCommandsTest, DisplayWithoutMonitorId) {
    SimAppOptions o;
    // Output 1 of the first adapter is DISPLAY2. Without its monitor entry the display is still
    // found, but there is no monitor id from which to reach a registry key.
    o.description = description_with([](Json& d) { d["adapters"][0]["outputs"][1].erase("monitor"); });
    SimApp s(o);
    for (const char* lang : {"en", "ru"}) {
        set_language(lang);
        const bool en = std::string(lang) == "en";
        // The two commands word this differently: the create adds that a custom EDID is
        // unavailable, the reset stops after the first sentence.
        EXPECT_EQ(call(s, "create_custom_mode", mode_args(kDisplay2, 1920, 1080, 75), false).error(),
                  en ? "Windows does not report the monitor PnP-ID. A custom EDID is unavailable for this display."
                     : "Windows не сообщает PnP-ID монитора. Кастомный EDID для этого дисплея недоступен.");
        EXPECT_EQ(call(s, "reset_display_edid", Json{{"displayId", kDisplay2}}, false).error(),
                  en ? "Windows does not report the monitor PnP-ID" : "Windows не сообщает PnP-ID монитора");
    }
    EXPECT_EQ(pnputil_runs(s), 0u);
}

TEST_F(EdidCommandsTest, CreateWhenTheModeIsAlreadyActive) {
    SimApp s;
    // DISPLAY2 already runs 1920×1080 at 60 Hz. The mode is still stored and the adapter
    // restarted, so the call pauses as usual, but nothing is left to switch. The answer therefore
    // says applied, with no confirmation to wait for and a null pendingId.
    auto r = call(s, "create_custom_mode", mode_args(kDisplay2, 1920, 1080, 60));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE((*r)["applied"].get<bool>());
    EXPECT_FALSE((*r)["apply"]["needsConfirmation"].get<bool>());
    EXPECT_TRUE((*r)["apply"]["pendingId"].is_null());
    EXPECT_TRUE((*r)["warning"].is_null());
}

TEST_F(EdidCommandsTest, FailedRestartBecomesAWarningAndTheSwitchIsStillTried) {
    SimApp s;
    EventLog events(*s.app);
    // A restart that fails is not followed by the settling pause, so the calls in this test pass
    // false. The text given here comes back at the end of the warning, after the program's own
    // sentence.
    s.machine->set_pnputil_answer(sim::PnputilAnswer{1, "", "Failed to restart device: Access is denied."});
    set_language("en");
    auto r = call(s, "create_custom_mode", mode_args(kDisplay1, 2560, 1080, 75), false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE((*r)["driverRestarted"].get<bool>());
    EXPECT_EQ((*r)["warning"],
              "Failed to restart the display driver. Run the application as administrator. "
              "Failed to restart device: Access is denied.");
    // The driver did not re-read the EDID, so the switch is refused; the restart warning stays.
    EXPECT_FALSE((*r)["applied"].get<bool>());
    EXPECT_TRUE((*r)["apply"].is_null());
    // The answer alone does not tell whether a switch was tried. The recorded calls do: the last
    // one asked for a width of 2560.
    ASSERT_FALSE(s.machine->change_calls().empty());
    EXPECT_EQ(s.machine->change_calls().back().request.pelsWidth, 2560u);
    // Registry and configuration keep the mode; the list still went out.
    EXPECT_FALSE(override_image(s, kQhdKey).empty());
    EXPECT_EQ(s.app->state().config.copy().customModes.size(), 1u);
    EXPECT_EQ(events.named("displays-changed").size(), 1u);

    // A delete reports the same way.
    const std::string id = (*r)["mode"]["id"];
    auto d = call(s, "delete_custom_mode", Json{{"modeId", id}}, false);
    ASSERT_TRUE(d.ok()) << d.error();
    // The exact comparison also shows that a delete answers with these two keys alone and has no
    // part about a switch.
    EXPECT_EQ(*d, (Json{{"driverRestarted", false},
                        {"warning",
                         "Failed to restart the display driver. Run the application as administrator. "
                         "Failed to restart device: Access is denied."}}));
}

TEST_F(EdidCommandsTest, SwitchFailureAfterARestartBecomesTheWarning) {
    SimApp s;
    // The driver refuses this one mode.
    s.machine->inject_driver_answer(sim::DriverAnswer{kDisplay1, 2560, 1080, 75, std::nullopt, -2, std::nullopt});
    set_language("en");
    // The restart itself works in this test, so the pause takes place and the refusal comes from
    // the switch after it.
    auto r = call(s, "create_custom_mode", mode_args(kDisplay1, 2560, 1080, 75));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE((*r)["driverRestarted"].get<bool>());
    EXPECT_FALSE((*r)["applied"].get<bool>());
    EXPECT_TRUE((*r)["apply"].is_null());
    // With no restart warning to keep, the switch error takes its place in the answer. The -2 of
    // the injected answer is DISP_CHANGE_BADMODE, which the text names before giving the number.
    EXPECT_EQ((*r)["warning"],
              "The EDID was written, but the mode did not apply yet: Failed to change the display mode: the driver "
              "rejected the mode (BADMODE) (-2). Reboot the PC if the mode does not appear.");
}

TEST_F(EdidCommandsTest, WorkerFailureIsADriverRestartError) {
    SimApp s;
    // Stands in for the restart alone. The exception must come back as an error of the command and
    // not escape to the caller, whose get() would rethrow it.
    struct Throwing final : pf::GraphicsDevices {
        std::optional<pf::CapturedRun> restart_adapter(const std::string&, pf::SysError&) override {
            throw std::runtime_error("the worker stopped");
        }
        [[nodiscard]] std::string restart_tool() const override { return "restarter"; }
    } throwing;
    pf::GraphicsDevices* const real = s.machine->platform().devices;
    s.machine->platform().devices = &throwing;
    EventLog events(*s.app);
    set_language("en");
    auto r = call(s, "create_custom_mode", mode_args(kDisplay1, 2560, 1080, 75), false);
    set_language("ru");
    auto ru = call(s, "reset_display_edid", Json{{"displayId", kDisplay2}}, false);
    s.machine->platform().devices = real;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Driver restart error: the worker stopped");
    EXPECT_EQ(ru.error(), "Ошибка перезапуска драйвера: the worker stopped");
    // What was done before stays.
    EXPECT_FALSE(override_image(s, kQhdKey).empty());
    // The override and the configuration are written before the restart and are not rolled back,
    // while the refreshed list is sent after it. An exception in between therefore leaves the mode
    // stored but no event sent.
    EXPECT_EQ(s.app->state().config.copy().customModes.size(), 1u);
    EXPECT_TRUE(events.named("displays-changed").empty());
}

TEST_F(EdidCommandsTest, CreateFailsAtTheRegistryAndChangesNothing) {
    SimAppOptions o;
    // The monitor's key becomes read-only while its display stays listed, so the command passes
    // its earlier checks and fails at the first registry write.
    o.description = description_with([](Json& d) {
        d["registry"] = Json::array({Json{{"key", std::string("HKLM\\") + kQhdKey}, {"readOnly", true}}});
    });
    SimApp s(o);
    set_language("en");
    auto r = call(s, "create_custom_mode", mode_args(kDisplay1, 2560, 1080, 75), false);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests whether the text starts with the phrase. The rest is the
    // system's own message, of which the code is checked: 5 is access denied on Windows.
    EXPECT_EQ(r.error().rfind("Cannot access monitor parameters in the registry: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("(os error 5)"), std::string::npos);
    // The registry is written before the configuration, so a failure there leaves no stored mode
    // without its override.
    EXPECT_TRUE(s.app->state().config.copy().customModes.empty());
    EXPECT_FALSE(s.machine->registry_key_exists(pf::Hive::LocalMachine, override_key(kQhdKey)));
    EXPECT_EQ(pnputil_runs(s), 0u);
}

TEST_F(EdidCommandsTest, StoredModeOutOfRangeFailsLaterRebuilds) {
    AppConfig c;
    // This mode keeps the size and rate limits, but its pixels alone need 4000 × 4000 × 100 = 1600
    // MHz, far above the 655.35 MHz a detailed timing can hold. It can be stored in a
    // configuration but not encoded into an EDID.
    c.customModes.push_back(
        CustomMode{"11111111-1111-4111-8111-111111111111", kDisplay1, kQhdMonitor, 4000, 4000, 100, 1});
    c.customModes.push_back(
        CustomMode{"22222222-2222-4222-8222-222222222222", kDisplay1, kQhdMonitor, 1920, 1080, 90, 2});
    SimApp s(with_config(c));
    set_language("en");
    // The new mode is fine by itself. The override is built anew from the modes stored for the
    // monitor, so the one that cannot be encoded stops the create, and the message names that mode
    // and not the requested one.
    auto r = call(s, "create_custom_mode", mode_args(kDisplay1, 2560, 1080, 75), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("For 4000×4000 @ 100 Hz, 1681.1 MHz is required", 0), 0u) << r.error();
    // Deleting the second mode leaves the first to be encoded, so the rebuild fails in the same
    // way and both modes stay stored.
    auto d = call(s, "delete_custom_mode", Json{{"modeId", "22222222-2222-4222-8222-222222222222"}}, false);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().rfind("For 4000×4000 @ 100 Hz", 0), 0u) << d.error();
    EXPECT_EQ(s.app->state().config.copy().customModes.size(), 2u);
    EXPECT_EQ(pnputil_runs(s), 0u);
}

// ---------------------------------------------------------------- delete

TEST_F(EdidCommandsTest, DeleteRebuildsOrRemovesTheOverride) {
    SimApp s;
    EventLog events(*s.app);
    const Bytes base = own_edid(s, kQhdKey);
    // Both modes go to one monitor, so the second create must write an image with the two timings,
    // in the order of creation, and not replace the first.
    auto a = call(s, "create_custom_mode", mode_args(kDisplay1, 2560, 1080, 75));
    auto b = call(s, "create_custom_mode", mode_args(kDisplay1, 1920, 1080, 165));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(override_image(s, kQhdKey), *add_modes_to_edid(base, {{2560, 1080, 75}, {1920, 1080, 165}}));
    // A custom profile made from the first mode stays after the delete.
    AppConfig withProfile = s.app->state().config.copy();
    withProfile.profiles.push_back(Profile{"p1", "Wide", kDisplay1, kQhdMonitor, 2560, 1080, 75, true, 3, {}});
    // The profile is put into the state directly. It reaches the disk with the delete's own save,
    // where the test looks for it.
    s.app->state().config.set(withProfile);

    auto d = call(s, "delete_custom_mode", Json{{"modeId", (*a)["mode"]["id"]}});
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(*d, (Json{{"driverRestarted", true}, {"warning", nullptr}}));
    // The image equals one built from the monitor's own EDID with the remaining mode alone: the
    // deleted timing is not cut out of the old override.
    EXPECT_EQ(override_image(s, kQhdKey), *add_modes_to_edid(base, {{1920, 1080, 165}}));
    const Json onDisk = s.config_on_disk();
    ASSERT_EQ(onDisk["customModes"].size(), 1u);
    EXPECT_EQ(onDisk["customModes"][0]["id"], (*b)["mode"]["id"]);
    EXPECT_EQ(onDisk["profiles"].size(), 1u);
    // Asked with false, because a timing still known to the driver would be listed as an ordinary
    // mode once its stored entry was gone.
    EXPECT_FALSE(offers(events.named("displays-changed").back(), kDisplay1, 2560, 1080, 75, false));
    EXPECT_TRUE(offers(events.named("displays-changed").back(), kDisplay1, 1920, 1080, 165, true));

    // The last one: the override goes.
    auto last = call(s, "delete_custom_mode", Json{{"modeId", (*b)["mode"]["id"]}});
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_FALSE(s.machine->registry_key_exists(pf::Hive::LocalMachine, override_key(kQhdKey)));
    EXPECT_TRUE(s.config_on_disk()["customModes"].empty());
    // Two creates and two deletes, each with one restart and one refreshed list.
    EXPECT_EQ(events.named("displays-changed").size(), 4u);
    EXPECT_EQ(pnputil_runs(s), 4u);
}

TEST_F(EdidCommandsTest, DeleteFindsTheDisplayThroughItsMonitor) {
    AppConfig c;
    // The stored display name is out of date, as no DISPLAY7 exists, but the monitor id is that of
    // the monitor on DISPLAY2. The delete must go by the monitor, or such a mode could not be
    // removed after displays were renumbered.
    c.customModes.push_back(
        CustomMode{"33333333-3333-4333-8333-333333333333", "\\\\.\\DISPLAY7", kFhdMonitor, 1920, 1080, 75, 1});
    SimApp s(with_config(c));
    auto d = call(s, "delete_custom_mode", Json{{"modeId", "33333333-3333-4333-8333-333333333333"}});
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_TRUE(s.app->state().config.copy().customModes.empty());
    EXPECT_EQ(s.machine->program_starts().back().args[1], kAdapter);
}

TEST_F(EdidCommandsTest, DeleteRefusals) {
    AppConfig c;
    // Neither the display name nor the monitor id of this mode matches anything connected, so its
    // id is found but there is no adapter to restart.
    c.customModes.push_back(
        CustomMode{"44444444-4444-4444-8444-444444444444", "\\\\.\\DISPLAY7", "MONITOR\\GONE\\X", 1920, 1080, 75, 1});
    SimApp s(with_config(c));
    for (const char* lang : {"en", "ru"}) {
        set_language(lang);
        const bool en = std::string(lang) == "en";
        EXPECT_EQ(call(s, "delete_custom_mode", Json{{"modeId", "nope"}}, false).error(),
                  en ? "Custom mode not found" : "Кастомный режим не найден");
        // Ids are compared exactly.
        EXPECT_EQ(
            call(s, "delete_custom_mode", Json{{"modeId", "44444444-4444-4444-8444-44444444444A"}}, false).error(),
            en ? "Custom mode not found" : "Кастомный режим не найден");
        // The mode is looked up first and its display second, so the error now concerns the
        // display. The entry stays stored, as the count at the end shows.
        EXPECT_EQ(
            call(s, "delete_custom_mode", Json{{"modeId", "44444444-4444-4444-8444-444444444444"}}, false).error(),
            en ? "Display not found" : "Дисплей не найден");
    }
    EXPECT_EQ(s.app->state().config.copy().customModes.size(), 1u);
}

TEST_F(EdidCommandsTest, DeleteRegistryFailureLeavesTheConfiguration) {
    AppConfig c;
    // It is the only mode of its monitor, so deleting it removes the override instead of
    // rebuilding it. The read-only key below makes exactly that step fail.
    c.customModes.push_back(
        CustomMode{"55555555-5555-4555-8555-555555555555", kDisplay2, kFhdMonitor, 1920, 1080, 75, 1});
    SimAppOptions o = with_config(c);
    const Bytes earlier = fx::office_1080p60();
    o.description = description_with([&](Json& d) {
        d["registry"] = Json::array({Json{
            {"key", std::string("HKLM\\") + override_key(kFhdKey)},
            {"values", Json::array({Json{{"name", "0"}, {"type", "REG_BINARY"}, {"hex", sim::hex_text(earlier)}}})},
            {"readOnly", true}}});
    });
    SimApp s(o);
    const Json before = s.config_on_disk();
    set_language("en");
    auto d = call(s, "delete_custom_mode", Json{{"modeId", "55555555-5555-4555-8555-555555555555"}}, false);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().rfind("Failed to delete EDID_OVERRIDE: ", 0), 0u) << d.error();
    EXPECT_EQ(s.app->state().config.copy().customModes.size(), 1u);
    // The registry step comes before the save, so its failure leaves the file and the state in
    // agreement, and the old override is still whole.
    EXPECT_EQ(s.config_on_disk(), before);
    EXPECT_EQ(override_image(s, kFhdKey), earlier);
    // A reset fails the same way and keeps everything too.
    auto r = call(s, "reset_display_edid", Json{{"displayId", kDisplay2}}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to delete EDID_OVERRIDE: ", 0), 0u) << r.error();
    EXPECT_EQ(s.app->state().config.copy().customModes.size(), 1u);
    EXPECT_EQ(pnputil_runs(s), 0u);
}

// ---------------------------------------------------------------- reset

TEST_F(EdidCommandsTest, ResetRemovesModesAndWhatDependsOnThem) {
    AppConfig c;
    c.customModes = {
        CustomMode{"a1111111-1111-4111-8111-111111111111", kDisplay1, kQhdMonitor, 2560, 1080, 75, 1},
        CustomMode{"b2222222-2222-4222-8222-222222222222", kDisplay2, kFhdMonitor, 1920, 1080, 75, 2},
        CustomMode{"c3333333-3333-4333-8333-333333333333", kDisplay1, kQhdMonitor, 1920, 1080, 165, 3},
    };
    // A custom profile goes if its monitor is the reset one, whatever its display name (p-mon), or
    // if its display id matches without regard to case (p-case, p-none). p-plain shares the
    // monitor but is not custom and stays; p-other belongs to the other display.
    c.profiles = {
        Profile{"p-mon", "By monitor", "\\\\.\\DISPLAY5", kQhdMonitor, 2560, 1080, 75, true, 1, {}},
        Profile{"p-case", "By id", "\\\\.\\display1", std::string("MONITOR\\OTHER\\X"), 1920, 1080, 165, true, 2, {}},
        Profile{"p-none", "No monitor", "\\\\.\\Display1", std::nullopt, 1920, 1080, 165, true, 3, {}},
        Profile{"p-plain", "Not custom", kDisplay1, kQhdMonitor, 2560, 1440, 144, false, 4, {}},
        Profile{"p-other", "Other display", kDisplay2, kFhdMonitor, 1920, 1080, 75, true, 5, {}},
    };
    // g1 and g3 point at profiles that go, g2 at one that stays. The hotkeys and the default
    // profile follow the same rule: h1 and the default refer to removed profiles, h2 to a kept
    // one.
    c.bindings = {
        GameBinding{"g1", "Game", "game.exe", std::nullopt, BindingSource::Manual, std::nullopt, "p-mon", true},
        GameBinding{"g2", "Game 2", "game2.exe", std::nullopt, BindingSource::Manual, std::nullopt, "p-plain", true},
        GameBinding{"g3", "Game 3", "game3.exe", std::nullopt, BindingSource::Manual, std::nullopt, "p-none", true},
    };
    c.settings.hotkeys = {HotkeyBinding{"h1", "Ctrl+Alt+F5", "p-case", true},
                          HotkeyBinding{"h2", "Ctrl+Alt+F6", "p-other", true}};
    c.defaultProfileId = "p-mon";
    SimApp s(with_config(c));
    EventLog events(*s.app);
    // An override is in place.
    ASSERT_TRUE(call(s, "create_custom_mode", mode_args(kDisplay1, 1600, 900, 100)).ok());
    ASSERT_TRUE(s.machine->registry_key_exists(pf::Hive::LocalMachine, override_key(kQhdKey)));

    auto r = call(s, "reset_display_edid", Json{{"displayId", "\\\\.\\display1"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (Json{{"driverRestarted", true}, {"warning", nullptr}}));
    EXPECT_FALSE(s.machine->registry_key_exists(pf::Hive::LocalMachine, override_key(kQhdKey)));

    const AppConfig after = s.app->state().config.copy();
    // Three modes of the first monitor are gone, the two stored at the start and the 1600×900 one.
    // The mode of the other monitor is left.
    ASSERT_EQ(after.customModes.size(), 1u);
    EXPECT_EQ(after.customModes[0].monitorId, kFhdMonitor);
    std::vector<std::string> profiles;
    for (const auto& p : after.profiles) profiles.push_back(p.id);
    EXPECT_EQ(profiles, (std::vector<std::string>{"p-plain", "p-other"}));
    ASSERT_EQ(after.bindings.size(), 1u);
    EXPECT_EQ(after.bindings[0].id, "g2");
    ASSERT_EQ(after.settings.hotkeys.size(), 1u);
    EXPECT_EQ(after.settings.hotkeys[0].id, "h2");
    // The default named p-mon. It is cleared and not moved to another profile.
    EXPECT_FALSE(after.defaultProfileId);
    EXPECT_EQ(s.config_on_disk(), to_json(after));
    // The tray shows what is left, the hotkeys were registered again from it.
    const auto tray = s.machine->tray_icon("main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->menu.size() > 0, true);
    const auto hotkeys = s.machine->registered_hotkeys();
    ASSERT_EQ(hotkeys.size(), 1u);
    EXPECT_EQ(hotkeys[0].key, "F6");
    // The driver no longer offers the custom timing.
    EXPECT_FALSE(offers(events.named("displays-changed").back(), kDisplay1, 1600, 900, 100, false));
    EXPECT_FALSE(offers(events.named("displays-changed").back(), kDisplay1, 1600, 900, 100, true));
}

TEST_F(EdidCommandsTest, ResetWithoutAnOverrideStillRestarts) {
    AppConfig c;
    c.customModes.push_back(
        CustomMode{"d4444444-4444-4444-8444-444444444444", kDisplay2, kFhdMonitor, 1920, 1080, 75, 1});
    SimApp s(with_config(c));
    EventLog events(*s.app);
    // There is no override to remove, which is not an error: the stored mode still goes, the
    // adapter restarts and the list is sent once.
    auto r = call(s, "reset_display_edid", Json{{"displayId", kDisplay2}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(s.app->state().config.copy().customModes.empty());
    EXPECT_EQ(pnputil_runs(s), 1u);
    EXPECT_EQ(events.named("displays-changed").size(), 1u);
    EXPECT_EQ(call(s, "reset_display_edid", Json{{"displayId", "\\\\.\\DISPLAY9"}}, false).error(),
              "Display not found");
}

TEST_F(EdidCommandsTest, ResetSaveFailureStopsBeforeTheRestart) {
    AppConfig c;
    c.customModes.push_back(
        CustomMode{"e5555555-5555-4555-8555-555555555555", kDisplay2, kFhdMonitor, 1920, 1080, 75, 1});
    SimApp s(with_config(c));
    // The configuration file can no longer be replaced.
    std::filesystem::remove(s.config_path());
    // A regular file cannot take the place of a folder with something in it, so the save fails
    // whatever rights the test runs with.
    std::filesystem::create_directories(s.config_path() / "blocked");
    auto r = call(s, "reset_display_edid", Json{{"displayId", kDisplay2}}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(s.app->state().config.copy().customModes.size(), 1u);  // a refused save changes nothing
    // The save comes before the restart, so a refused one ends the command with the adapter
    // untouched.
    EXPECT_EQ(pnputil_runs(s), 0u);
}

// Two creates on the two monitors at once (also run under ThreadSanitizer).
TEST_F(EdidCommandsTest, ConcurrentCreatesOnTwoMonitors) {
    SimApp s;
    const Bytes qhd = own_edid(s, kQhdKey);
    const Bytes fhd = own_edid(s, kFhdKey);
    // Calls the application directly and not through the helper above, which would move the clock
    // as soon as one command slept and so let the two pause one after the other.
    auto first = std::async(std::launch::async,
                            [&] { return s.call("create_custom_mode", mode_args(kDisplay1, 2560, 1080, 75)); });
    auto second = std::async(std::launch::async,
                             [&] { return s.call("create_custom_mode", mode_args(kDisplay2, 1600, 900, 75)); });
    // Both commands must be asleep in their pauses at the same time. If one held the other back
    // until its restart was over, the second sleeper would not appear. A single advance then wakes
    // both.
    ASSERT_TRUE(s.clock.wait_for_sleeps_of(kRestartSettleTime, 2));
    s.clock.advance(kRestartSettleTime);
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_TRUE((*a)["driverRestarted"].get<bool>());
    EXPECT_TRUE((*b)["driverRestarted"].get<bool>());
    EXPECT_EQ(override_image(s, kQhdKey), *add_modes_to_edid(qhd, {{2560, 1080, 75}}));
    EXPECT_EQ(override_image(s, kFhdKey), *add_modes_to_edid(fhd, {{1600, 900, 75}}));
    // Both modes are on disk, so neither command saved over the other's change with an older copy
    // of the configuration.
    EXPECT_EQ(s.config_on_disk()["customModes"].size(), 2u);
    EXPECT_EQ(pnputil_runs(s), 2u);
}

// ---------------------------------------------------------------- the command-line tool on the demo machine

std::string run_ctl(const std::filesystem::path& home, const std::string& args, int& status) {
    // The configuration folder is redirected to the test's own directory, so runs share state with
    // one another and not with the user. The arguments reach the shell as they are, so the caller
    // quotes them; error output is dropped to keep the answer parseable as JSON.
    const std::string cmd = "XDG_CONFIG_HOME='" + home.string() + "' MODELOOM_MACHINE=demo '" MODELOOM_CTL "' " + args +
                            " 2>/dev/null </dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // This is the wait status from pclose, not a plain exit code; 0 means a normal exit with
        // code 0. If popen fails, the caller's value stays, hence the -1 it starts with.
        status = ::pclose(p);
    }
    return out;
}

// Reads the override from the saved state of the demo machine. The key may be spelled with the
// long or the short hive name, and the bytes may be under "data" or "hex". Without the key the
// result is empty, which the check after the reset relies on.
Bytes stored_override(const Json& state, const std::string& monitorKey) {
    const std::string name = "HKEY_LOCAL_MACHINE\\" + override_key(monitorKey);
    for (const auto& key : state["registry"]) {
        const std::string k = key["key"];
        if (k != name && k != "HKLM\\" + override_key(monitorKey)) continue;
        // Ordered by number and not by text, so block 10 would follow block 9 and not block 1.
        std::map<int, Bytes> blocks;
        for (const auto& v : key.value("values", Json::array())) {
            auto bytes = sim::parse_hex(v.value("data", v.value("hex", std::string())));
            if (bytes) blocks[std::stoi(v["name"].get<std::string>())] = *bytes;
        }
        Bytes image;
        for (const auto& [i, b] : blocks) image.insert(image.end(), b.begin(), b.end());
        return image;
    }
    return {};
}

TEST_F(EdidCommandsTest, DemoMachineThroughTheCommandLineTool) {
    testing::TempDir home;
    const auto folder = home.path() / "dev.modeloom.app";
    int status = -1;
    // The display id is escaped twice. The eight backslashes in this literal reach the shell as
    // four, which single quotes leave alone, and JSON turns them into the two that begin the
    // display name.
    const std::string created = run_ctl(
        home.path(),
        "call --keep create_custom_mode '{\"displayId\":\"\\\\\\\\.\\\\DISPLAY1\",\"width\":2560,\"height\":1080,"
        "\"refresh\":75}'",
        status);
    ASSERT_EQ(status, 0) << created;
    const Json answer = Json::parse(created);
    EXPECT_TRUE(answer["driverRestarted"].get<bool>());
    EXPECT_TRUE(answer["applied"].get<bool>());

    // The registry holds an override that edid-decode accepts, with the new timing.
    const Json state = Json::parse(testing::read_text(folder / sim::kStateFileName));
    const Bytes image = stored_override(state, kQhdKey);
    // Two blocks of 128 bytes: the base block and one extension.
    ASSERT_EQ(image.size(), 256u) << state.dump(2);
    const auto decoded = fx::run_edid_decode(image, true);
    EXPECT_EQ(fx::run_edid_decode(image, false).exitCode, 0);
    EXPECT_FALSE(decoded.checksumComplaint) << decoded.output;
    EXPECT_FALSE(decoded.rangeComplaint) << decoded.output;
    // pixelClock is in units of 10 kHz, so dividing by 100 gives MHz, the unit of the decoder. The
    // small tolerance below absorbs the rounding of the decimal text.
    const auto t = *custom_timing({2560, 1080, 75});
    // Exactly one match is asked for, so a timing that is missing and one that was written twice
    // both fail.
    EXPECT_EQ(std::count_if(decoded.dtds.begin(), decoded.dtds.end(),
                            [&](const fx::DecodedDtd& d) {
                                return d.width == 2560 && d.height == 1080 &&
                                       std::abs(d.clockMhz - t.pixelClock / 100.0) < 1e-6 && d.vSync == t.vSyncWidth &&
                                       d.hFront == t.hFrontPorch;
                            }),
              1);
    // The configuration holds the mode, and a fresh listing offers it as custom.
    const Json config = Json::parse(testing::read_text(folder / "config.json"));
    ASSERT_EQ(config["customModes"].size(), 1u);
    EXPECT_EQ(config["customModes"][0]["monitorId"], kQhdMonitor);
    // Each run is a new process, so what it lists comes from the files the earlier run left in the
    // folder and not from memory.
    const Json listed = Json::parse(run_ctl(home.path(), "call refresh_displays", status));
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(offers(listed, kDisplay1, 2560, 1080, 75, true)) << listed.dump(2);

    // The reset removes all of it.
    const std::string reset =
        run_ctl(home.path(), "call reset_display_edid '{\"displayId\":\"\\\\\\\\.\\\\DISPLAY1\"}'", status);
    ASSERT_EQ(status, 0) << reset;
    EXPECT_EQ(Json::parse(reset), (Json{{"driverRestarted", true}, {"warning", nullptr}}));
    const Json stateAfter = Json::parse(testing::read_text(folder / sim::kStateFileName));
    EXPECT_TRUE(stored_override(stateAfter, kQhdKey).empty()) << stateAfter.dump(2);
    EXPECT_TRUE(Json::parse(testing::read_text(folder / "config.json"))["customModes"].empty());
    const Json relisted = Json::parse(run_ctl(home.path(), "call refresh_displays", status));
    // Asked with both flags: the mode must be neither a custom nor an ordinary one after the
    // reset.
    EXPECT_FALSE(offers(relisted, kDisplay1, 2560, 1080, 75, true));
    EXPECT_FALSE(offers(relisted, kDisplay1, 2560, 1080, 75, false));
}

}  // namespace
}  // namespace ml
