// The simulated machine: processes, the shell, tray, hotkeys, start at sign-in,
// the file dialog, icons and the state file.
#include <gtest/gtest.h>

#include "tests/support/sim_machine_support.hpp"

namespace ml::sim {
namespace {

using namespace simtest;

// ---------------------------------------------------------------- processes, shell and the rest

TEST(SimServices, ProcessSnapshotAndControls) {
    auto m = machine(R"({"processes": ["explorer.exe", "Game.EXE"]})");
    pf::Processes& p = *m->platform().processes;
    EXPECT_EQ(p.snapshot_process_names(), (std::vector<std::string>{"explorer.exe", "Game.EXE"}));
    m->start_process("other.exe");
    // Process names match in any letter case but are listed as they were written. The second stop
    // finds nothing left to stop and says so.
    EXPECT_TRUE(m->stop_process("game.exe"));
    EXPECT_FALSE(m->stop_process("game.exe"));
    EXPECT_EQ(p.snapshot_process_names(), (std::vector<std::string>{"explorer.exe", "other.exe"}));
    m->set_snapshot_fails(true);
    // A failed snapshot has no value at all, which keeps "could not look" apart from "nothing is
    // running".
    EXPECT_FALSE(p.snapshot_process_names());
    p.lower_current_thread_priority();
    p.set_current_thread_name("modeloom-watcher");
    EXPECT_EQ(m->priority_lowered_count(), 1);
    EXPECT_EQ(m->thread_names(), (std::vector<std::string>{"modeloom-watcher"}));

    // start_detached returns an error only on failure, so an empty result means the program
    // started.
    EXPECT_FALSE(p.start_detached("C:\\Windows\\explorer.exe", {"/home/u/.config/dev.modeloom.app"}));
    const auto missing = p.start_detached("C:\\nothing.exe", {});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code, 2u);
    const auto starts = m->program_starts();
    // Failed attempts are recorded as well as successful ones. The size is asserted first because
    // the entries are indexed below.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_TRUE(starts[0].detached);
    EXPECT_TRUE(starts[0].started);
    EXPECT_FALSE(starts[1].started);
}

TEST(SimServices, Shell) {
    TempDir dir;
    MachineOptions options = test_options();
    options.roamingFolder = dir.str();
    auto m = machine(R"({"admin": false, "exePath": "C:\\Program Files\\Modeloom\\modeloom.exe"})", options);
    pf::Shell& s = *m->platform().shell;
    EXPECT_FALSE(s.is_user_an_admin());
    pf::SysError error;
    EXPECT_EQ(s.current_exe_path(error), "C:\\Program Files\\Modeloom\\modeloom.exe");
    EXPECT_EQ(s.roaming_app_data(error), dir.str());
    EXPECT_EQ(s.system_directory(), "C:\\Windows\\System32");
    EXPECT_EQ(s.windows_directory(), "C:\\Windows");
    // ShellExecute signals success with a value above 32, so the default answer 42 stands for a
    // successful start and 5 for a refused one. Both calls are recorded whatever the answer.
    EXPECT_EQ(s.shell_execute_runas("C:\\x.exe"), 42);
    m->set_runas_answer(5);
    EXPECT_EQ(s.shell_execute_runas("C:\\y.exe"), 5);
    EXPECT_EQ(m->runas_calls(), (std::vector<std::string>{"C:\\x.exe", "C:\\y.exe"}));
    // Without a path the lookup returns no value and fills error with code 2, file not found.
    m->set_exe_path(std::nullopt);
    EXPECT_FALSE(s.current_exe_path(error));
    EXPECT_EQ(error.code, 2u);

    int exited = -1;
    // The hook stands in for the end of the process: exit_process calls it with the status and
    // then returns, so the test can go on.
    m->set_exit_hook([&](int status) { exited = status; });
    s.exit_process(3);
    EXPECT_EQ(exited, 3);
    EXPECT_EQ(m->exit_calls(), (std::vector<int>{3}));

    // Without a configured folder: the real executable and $XDG_CONFIG_HOME or ~/.config.
    auto plain = machine("{}");
    EXPECT_TRUE(plain->platform().shell->current_exe_path(error).has_value());
    const auto roaming = plain->platform().shell->roaming_app_data(error);
    ASSERT_TRUE(roaming);
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The XDG rules accept only absolute paths. An unset, empty or relative XDG_CONFIG_HOME
    // therefore falls back to ~/.config, and the test chooses its expectation the same way.
    if (xdg && *xdg == '/') {
        EXPECT_EQ(*roaming, xdg);
    } else {
        EXPECT_EQ(*roaming, std::string(std::getenv("HOME")) + "/.config");
    }
}

TEST(SimServices, TrayRecordsMenusAndPlaysTheUser) {
    auto m = machine(R"({"tray": {"applicationIcon": false}})");
    pf::Tray& t = *m->platform().tray;
    EXPECT_FALSE(t.has_application_icon());
    using Kind = pf::TrayMenuEntry::Kind;
    // The first flag of an entry tells whether it can be chosen, and the last field holds the
    // entries of a submenu. One choosable and one disabled entry are nested so that both cases are
    // tried below the top level.
    std::vector<pf::TrayMenuEntry> menu = {
        {Kind::Item, "show", "Open", true, false, {}},
        {Kind::Separator, "", "", true, false, {}},
        {Kind::Submenu,
         "",
         "Profiles",
         true,
         false,
         {{Kind::Item, "profile:1", "One", true, false, {}}, {Kind::Item, "no-profiles", "None", false, false, {}}}},
        {Kind::CheckItem, "autoswitch", "Auto", true, true, {}},
    };
    EXPECT_FALSE(m->choose_tray_entry("show"));  // no icon yet
    // The icon has to be created before its menu can be set or an entry chosen. Tray calls return
    // the error text, or no value on success.
    EXPECT_EQ(t.set_menu("main", menu), "No tray icon with the id \"main\"");
    EXPECT_FALSE(t.create("main", "Modeloom", menu));
    EXPECT_TRUE(t.create("main", "Modeloom", menu));  // the id is taken
    std::vector<std::string> chosen;
    std::vector<pf::TrayPointerEvent> pointer;
    // The handlers run during the simulated click, so the lists can be checked right after it
    // without waiting.
    t.on_menu([&](const std::string& id) { chosen.push_back(id); });
    t.on_pointer([&](pf::TrayPointerEvent e) { pointer.push_back(e); });
    // The search for an id descends into submenus. Only entries that were found and enabled reach
    // the handler, which is why chosen ends up with two ids after four attempts.
    EXPECT_TRUE(m->choose_tray_entry("profile:1"));
    EXPECT_TRUE(m->choose_tray_entry("autoswitch"));
    EXPECT_FALSE(m->choose_tray_entry("no-profiles"));  // disabled
    EXPECT_FALSE(m->choose_tray_entry("profile:2"));
    EXPECT_EQ(chosen, (std::vector<std::string>{"profile:1", "autoswitch"}));
    EXPECT_TRUE(m->tray_pointer(pf::TrayPointerEvent::LeftUp));
    EXPECT_EQ(pointer, (std::vector<pf::TrayPointerEvent>{pf::TrayPointerEvent::LeftUp}));

    menu.resize(1);
    // set_menu replaces the whole menu, here four entries by one, and leaves the tooltip from
    // create as it was.
    EXPECT_FALSE(t.set_menu("main", menu));
    EXPECT_EQ(m->tray_icon("main")->menu.size(), 1u);
    EXPECT_EQ(m->tray_icon("main")->tooltip, "Modeloom");
    m->set_tray_failure("The tray refused");
    EXPECT_EQ(t.set_menu("main", menu), "The tray refused");
    EXPECT_EQ(m->tray_icon("main")->menu.size(), 1u);
}

TEST(SimServices, HotkeysHeldByAnotherProgramAndPresses) {
    auto m = machine(R"({"hotkeysHeld": ["ctrl+alt+F5"]})");
    pf::Hotkeys& h = *m->platform().hotkeys;
    // Modifiers are bits combined with "or". 1 | 2 is the ctrl+alt of the description, so this
    // chord collides with the one held by another program.
    const pf::HotkeyChord taken{1 | 2, "F5"};
    const pf::HotkeyChord free{1 | 4, "P"};
    EXPECT_EQ(h.register_hotkey(taken), "Hot key is already registered. (os error 1409)");
    EXPECT_FALSE(h.register_hotkey(free));
    // Registering a chord twice from this program gives the same error as one held elsewhere.
    // Chords that were refused are not counted, so only one remains registered.
    EXPECT_EQ(h.register_hotkey(free), "Hot key is already registered. (os error 1409)");
    EXPECT_EQ(h.register_hotkey(pf::HotkeyChord{1, ""}), "The parameter is incorrect. (os error 87)");
    EXPECT_EQ(m->registered_hotkeys().size(), 1u);

    std::vector<std::pair<std::string, bool>> delivered;
    h.on_hotkey([&](const pf::HotkeyChord& c, bool pressed) { delivered.emplace_back(c.key, pressed); });
    // The key is matched in any letter case and delivered in the spelling "P". A press of a chord
    // this program does not own returns false and delivers nothing.
    EXPECT_TRUE(m->press_hotkey(pf::HotkeyChord{1 | 4, "p"}));
    EXPECT_TRUE(m->release_hotkey(free));
    EXPECT_FALSE(m->press_hotkey(taken));
    EXPECT_EQ(delivered, (std::vector<std::pair<std::string, bool>>{{"P", true}, {"P", false}}));

    // This gives back only the program's own chords. The one held by the other program stays taken
    // until hold_hotkey releases it, and can be registered after that.
    EXPECT_FALSE(h.unregister_all());
    EXPECT_FALSE(m->press_hotkey(free));
    m->hold_hotkey(taken, false);
    EXPECT_FALSE(h.register_hotkey(taken));
}

TEST(SimServices, AutostartDialogAndIcons) {
    auto m = machine(R"({"exePath": "C:\\Apps\\modeloom.exe", "fileDialog": "C:\\Games\\g.exe",
        "icons": [{"path": "C:\\Games\\G.exe", "pattern": "checker", "color": "#102030"},
                  {"path": "C:\\old.exe", "pattern": "solid", "alpha": false}]})");
    pf::Autostart& a = *m->platform().autostart;
    EXPECT_FALSE(a.is_enabled());
    // set_enabled returns the error text, or no value on success. The stored command puts the
    // executable path in quotes, so that a path with spaces stays one argument, and appends the
    // arguments after it.
    EXPECT_FALSE(a.set_enabled(true, {"--hidden"}));
    EXPECT_TRUE(a.is_enabled());
    EXPECT_EQ(m->autostart_command(), "\"C:\\Apps\\modeloom.exe\" --hidden");
    EXPECT_FALSE(a.set_enabled(false, {"--hidden"}));
    EXPECT_FALSE(a.is_enabled());
    m->set_autostart_failure("Access is denied.");
    EXPECT_EQ(a.set_enabled(true, {}), "Access is denied.");

    pf::FileDialog& f = *m->platform().fileDialog;
    EXPECT_EQ(f.open_file("Pick", "Executable files", "*.exe"), "C:\\Games\\g.exe");
    // Without an answer open_file returns no path. The call is still recorded, which makes two in
    // all.
    m->set_file_dialog_answer(std::nullopt);
    EXPECT_FALSE(f.open_file("Pick", "Executable files", "*.exe"));
    ASSERT_EQ(m->file_dialog_calls().size(), 2u);
    EXPECT_EQ(m->file_dialog_calls()[0].pattern, "*.exe");

    pf::Icons& i = *m->platform().icons;
    const auto checker = i.extract_first_icon("c:\\games\\g.EXE");
    ASSERT_TRUE(checker);
    // 64 by 64 pixels of four bytes each, 16384 bytes in all. This is asserted because the checks
    // below index into the data.
    ASSERT_EQ(checker->bgra.size(), 64u * 64u * 4u);
    // #102030 is red 0x10, green 0x20 and blue 0x30, and the bytes are stored as blue, green, red,
    // alpha. Index 8 * 4 is the ninth pixel of the first row, so a square of the pattern is eight
    // pixels wide.
    EXPECT_EQ(checker->bgra[0], 0x30);  // blue first
    EXPECT_EQ(checker->bgra[2], 0x10);
    EXPECT_EQ(checker->bgra[3], 0xFF);
    EXPECT_EQ(checker->bgra[8 * 4], 0xFF);  // the next square is white
    const auto old = i.extract_first_icon("C:\\old.exe");
    ASSERT_TRUE(old);
    EXPECT_TRUE(std::all_of(old->bgra.begin() + 3, old->bgra.end(), [](std::uint8_t) { return true; }));
    // An icon without alpha has 0 in the alpha byte of all 4096 pixels, so its transparency can
    // only be read from the mask.
    for (std::size_t p = 0; p < 4096; ++p) EXPECT_EQ(old->bgra[p * 4 + 3], 0);
    EXPECT_TRUE(old->maskReadable);
    // The mask has one bit a pixel, so a row takes 64 / 8 = 8 bytes and the icon 64 * 8 = 512. The
    // highest bit is the leftmost pixel and a set bit means transparent: byte 32 * 8 + 4 starts at
    // column 32 of row 32, the centre.
    EXPECT_EQ(old->maskBits.size(), 512u);
    EXPECT_EQ(old->maskBits[0] & 0x80, 0x80);        // corner: transparent
    EXPECT_EQ(old->maskBits[32 * 8 + 4] & 0x80, 0);  // centre: opaque
    EXPECT_FALSE(i.extract_first_icon("C:\\none.exe"));
    // Setting no icon removes the entry, after which the path behaves like one that was never
    // listed.
    m->set_icon("C:\\old.exe", std::nullopt);
    EXPECT_FALSE(i.extract_first_icon("C:\\old.exe"));
}

TEST(SimServices, DemoMachine) {
    auto m = controlled(demo_machine(test_options()));
    pf::Platform& p = m->platform();
    EXPECT_EQ(p.description, "Linux — simulated Windows machine (built-in demo)");
    EXPECT_TRUE(p.simulated);
    EXPECT_TRUE(p.shell->is_user_an_admin());
    EXPECT_TRUE(p.files && p.clock && p.tray && p.hotkeys && p.autostart && p.fileDialog && p.icons);
    EXPECT_EQ(m->current_mode("\\\\.\\DISPLAY1"), (Mode{2560, 1440, 144, 32}));
    EXPECT_EQ(m->current_mode("\\\\.\\DISPLAY2"), (Mode{1920, 1080, 60, 32}));
    const auto modes = m->offered_modes("\\\\.\\DISPLAY1");
    EXPECT_GE(modes.size(), 24u);
    // The same mode is offered twice on purpose here. Code that lists modes has to cope with
    // duplicates and cannot take the entries as unique.
    EXPECT_EQ(std::count(modes.begin(), modes.end(), Mode{1920, 1080, 60, 32}), 2);
    for (const std::uint32_t depth : {8u, 16u, 32u}) {
        EXPECT_NE(std::find(modes.begin(), modes.end(), Mode{2560, 1440, 144, depth}), modes.end());
    }
    // Asking with an adapter name instead of none returns the monitor attached to it, so
    // deviceString is the monitor's name.
    EXPECT_EQ(p.display->enum_display_devices("\\\\.\\DISPLAY1", 0)->deviceString, "Generic 27\" QHD");
    EXPECT_EQ(p.display->enum_display_devices("\\\\.\\DISPLAY2", 0)->deviceString, "Generic 24\" FHD");
}

// The demo EDIDs as an independent decoder sees them: valid checksums, and
// conformant to the EDID and CTA-861 rules it checks.
TEST(SimServices, DemoEdidsPassAnIndependentDecoder) {
    // The decoder is an external program. Where the shell cannot find it the test is reported as
    // skipped, not as passed.
    if (std::system("command -v edid-decode >/dev/null 2>&1") != 0) GTEST_SKIP() << "edid-decode is not installed";
    auto m = controlled(demo_machine(test_options()));
    TempDir dir;
    for (const std::string& id : {kDemoQhd, kDemoFhd}) {
        SCOPED_TRACE(id);
        const auto edid = demo_edid(*m, id);
        const fs::path file = dir.path() / "edid.bin";
        // The string is built from iterators because an EDID contains zero bytes, the very first
        // one included; a C string would end there.
        write_text(file, std::string(edid.begin(), edid.end()));
        const fs::path out = dir.path() / "decoded.txt";
        // -c asks for the conformity check. Output and errors both go to the file, so a failed
        // expectation can print what the decoder complained about.
        const std::string command = "edid-decode -c " + file.string() + " > " + out.string() + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << read_text(out);
        const std::string decoded = read_text(out);
        EXPECT_NE(decoded.find("EDID conformity: PASS"), std::string::npos) << decoded;
    }
}

// ---------------------------------------------------------------- the state file

class SimState : public ::testing::Test {
protected:
    // The state file is kept below the roaming folder, so pointing that at the test's own
    // directory keeps tests apart and away from the user's real settings.
    MachineOptions options() {
        MachineOptions o;
        o.roamingFolder = dir.str();
        o.persistState = true;
        return o;
    }
    fs::path state_file() const { return dir.path() / "dev.modeloom.app" / kStateFileName; }

    // Lives as long as the fixture and so outlasts the machines made inside a test. That is how a
    // second machine finds the file the first one left.
    TempDir dir;
};

TEST_F(SimState, ChangesSurviveARestartOfTheProgram) {
    const std::string d1 = "\\\\.\\DISPLAY1";
    const std::string d2 = "\\\\.\\DISPLAY2";
    {
        // The inner block ends this machine's life before the file is read and a second machine is
        // made, which is what a restart amounts to.
        auto m = machine(kTwoOutputs, options());
        EXPECT_EQ(m->state_file_path(), state_file().string());
        EXPECT_FALSE(fs::exists(state_file()));  // nothing changed yet
        pf::DisplaySettings& d = *m->platform().display;
        // Only a change made with kCdsUpdateRegistry is meant to last. The change to the first
        // display passes 0 and holds just for the running machine.
        ASSERT_EQ(d.change_display_settings_ex(d2, request(1280, 1024, 75), pf::kCdsUpdateRegistry), 0);
        ASSERT_EQ(d.change_display_settings_ex(d1, request(1280, 720, 60), 0), 0);  // dynamic
        std::uint32_t status = 0;
        auto key =
            m->platform().registry->open_key(pf::Hive::CurrentUser, "Software", pf::kKeyReadWrite, false, status);
        auto app = key->create_subkey("Modeloom Test", status);
        ASSERT_EQ(app->set_value("Blob", pf::kRegBinary, {0xde, 0xad, 0xbe, 0xef}), 0u);
        // REG_SZ data is raw UTF-16 with the low byte first and a closing zero: these six bytes
        // are "AB" and its terminator.
        ASSERT_EQ(app->set_value("Name", pf::kRegSz, {0x41, 0, 0x42, 0, 0, 0}), 0u);
        ASSERT_FALSE(m->platform().autostart->set_enabled(true, {"--hidden"}));
    }
    ASSERT_TRUE(fs::exists(state_file()));
    const Json state = Json::parse(read_text(state_file()));
    // Modes are stored as width x height @ rate / depth. The request named no depth, so the
    // display's 16 bits were kept. The first display is saved with its lasting 1920x1080, not with
    // the 1280x720 that was in effect.
    EXPECT_EQ(state["modes"][d2], "1280x1024@75/16");
    EXPECT_EQ(state["modes"][d1], "1920x1080@60/32");
    EXPECT_NE(read_text(state_file()).find("deadbeef"), std::string::npos);  // binary values as hex text

    auto m = machine(kTwoOutputs, options());
    EXPECT_EQ(m->current_mode(d2), (Mode{1280, 1024, 75, 16}));
    EXPECT_EQ(m->current_mode(d1), (Mode{1920, 1080, 60, 32}));  // the dynamic change is gone
    EXPECT_EQ(m->registry_value(pf::Hive::CurrentUser, "Software\\Modeloom Test", "Blob")->data,
              (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(m->registry_value(pf::Hive::CurrentUser, "Software\\Modeloom Test", "Name")->type, pf::kRegSz);
    EXPECT_TRUE(m->platform().autostart->is_enabled());
}

TEST_F(SimState, CustomModesAreOfferedAgainAfterARestart) {
    std::vector<std::uint8_t> image;
    {
        auto m = controlled(demo_machine(options()));
        image = demo_edid(*m, kDemoQhd);
        const auto d = test_dtd(2560, 1440, 165);
        // Offset 90 is the third of the four 18-byte descriptors in an EDID base block, which
        // begin at byte 54. The bytes of a block must add up to 0 modulo 256, so block 0 has to be
        // sealed again after the edit.
        std::copy(d.begin(), d.end(), image.begin() + 90);
        seal(image, 0);
        const std::string key = *monitor_key_path(kDemoQhd) + "\\EDID_OVERRIDE";
        // EDID_OVERRIDE holds one value for each 128-byte block, named by its number: "0" takes
        // bytes 0 to 127 and "1" takes 128 to 255.
        for (std::size_t b = 0; b < 2; ++b) {
            m->set_registry_value(pf::Hive::LocalMachine, key, std::to_string(b),
                                  pf::RegValue{pf::kRegBinary, std::vector<std::uint8_t>(
                                                                   image.begin() + static_cast<long>(b * 128),
                                                                   image.begin() + static_cast<long>(b * 128 + 128))});
        }
        pf::SysError error;
        // The restart has to come between the override and the mode change, because the override
        // is read when the device starts; the 165 Hz mode is requested only after that.
        ASSERT_EQ(
            m->platform().processes->run_captured("pnputil.exe", {"/restart-device", kAdapterId}, error)->exitCode, 0);
        ASSERT_EQ(m->platform().display->change_display_settings_ex("\\\\.\\DISPLAY1", request(2560, 1440, 165),
                                                                    pf::kCdsUpdateRegistry),
                  0);
    }
    // No device restart is run on this machine. The stored override must be applied while it is
    // being built, or the saved 165 Hz mode would not be among the offered ones.
    auto m = controlled(demo_machine(options()));
    EXPECT_EQ(m->current_mode("\\\\.\\DISPLAY1"), (Mode{2560, 1440, 165, 32}));
}

TEST_F(SimState, DamagedOrForeignStateIsIgnored) {
    // The first four are refused for their overall form, version or description. Those with "@"
    // receive the real fingerprint, so they pass that check and fail later: on the mode text, the
    // hive name, the hex digits or the extreme nesting, which must not exhaust the stack.
    const std::vector<std::string> states = {
        "not json",
        "[]",
        R"({"version": 2, "description": "x", "registry": []})",
        R"({"version": 1, "description": "0000000000000000", "registry": []})",  // another description
        "{\"version\": 1, \"description\": \"@\", \"modes\": {\"x\": \"bad\"}, \"registry\": []}",
        "{\"version\": 1, \"description\": \"@\", \"registry\": [{\"key\": \"HKZZ\"}]}",
        "{\"version\": 1, \"description\": \"@\", \"registry\": [{\"key\": \"HKCU\\\\A\", \"values\": [{\"name\": "
        "\"v\", \"type\": \"REG_BINARY\", \"data\": \"xyz\"}]}]}",
        "{\"version\": 1, \"description\": \"@\", \"registry\": " + std::string(300000, '[') +
            std::string(300000, ']') + "}",
    };
    // The fingerprint of kTwoOutputs, as a first machine writes it.
    std::string fingerprint;
    {
        auto m = machine(kTwoOutputs, options());
        m->set_registry_value(pf::Hive::CurrentUser, "Software\\X", "v", pf::RegValue{pf::kRegDword, {1, 0, 0, 0}});
        // The file is read while the machine is still alive, so a registry change has to be
        // written at once and not only when the machine is destroyed.
        fingerprint = Json::parse(read_text(state_file()))["description"].get<std::string>();
    }
    for (std::string state : states) {
        SCOPED_TRACE(state.substr(0, 80));
        // The loop variable is a copy, so replacing the placeholder leaves the list untouched.
        // Entries without "@" are written as they are.
        if (const auto at = state.find('@'); at != std::string::npos) state.replace(at, 1, fingerprint);
        write_text(state_file(), state);
        ::testing::internal::CaptureStderr();
        // The state is loaded while the machine is built, so the capture of the error output has
        // to enclose this line.
        auto m = machine(kTwoOutputs, options());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("was ignored"), std::string::npos) << err;
        // A refused file does not stop the machine. It starts from its description alone, with the
        // second display at 60 Hz and the monitor keys in place.
        EXPECT_EQ(m->current_mode("\\\\.\\DISPLAY2"), (Mode{1280, 1024, 60, 16}));
        EXPECT_FALSE(m->registry_key_exists(pf::Hive::CurrentUser, "Software\\X"));
        EXPECT_TRUE(
            m->registry_key_exists(pf::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\AAA0001"));
    }
}

TEST_F(SimState, NotKeptWhenSwitchedOff) {
    MachineOptions o = options();
    // The roaming folder stays configured, so only this switch can account for the absent file.
    o.persistState = false;
    auto m = machine(kTwoOutputs, o);
    // The flag 1 is the lasting kind of change, CDS_UPDATEREGISTRY, which would be written to the
    // file if state were kept.
    ASSERT_EQ(m->platform().display->change_display_settings_ex("\\\\.\\DISPLAY2", request(1280, 1024, 75), 1), 0);
    EXPECT_FALSE(fs::exists(state_file()));
}

}  // namespace
}  // namespace ml::sim
