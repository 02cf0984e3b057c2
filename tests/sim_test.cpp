// The simulated Windows machine: reading descriptions, the display calls, the
// registry, the adapter restart, the other services, the state file and the
// fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/autostart.hpp"
#include "platform/display_settings.hpp"
#include "platform/errors.hpp"
#include "platform/file_dialog.hpp"
#include "platform/files.hpp"
#include "platform/hotkeys.hpp"
#include "platform/icons.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/shell.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/tray.hpp"
#include "tests/support/scoped.hpp"

namespace ml::sim {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;
namespace pf = platform;

// ---------------------------------------------------------------- helpers

std::string read_text(const fs::path& p) {
    // A path that cannot be opened gives an empty string instead of an error, so a wrong path
    // shows up later, in the caller's own search or parse. Binary mode keeps each byte as it is on
    // disk.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Missing parent folders are created first, because an ofstream does not make them and would then
// write nothing. An existing file is replaced as a whole. Binary mode matters to callers that pass
// raw bytes through the string, as the EDID decoder test does.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// State is switched off by default so that one test's changes cannot turn up in the next test's
// machine. Tests about the state file take their options from the SimState fixture instead.
MachineOptions test_options() {
    MachineOptions o;
    o.persistState = false;
    return o;
}

// Builds a machine from JSON text and records a test failure when the description is refused. It
// uses EXPECT and not ASSERT because ASSERT returns without a value, which a function with a
// result cannot do. On failure the result is null, so a caller that dereferences it at once would
// crash after the message was recorded.
std::unique_ptr<SimMachine> machine(const std::string& json, const MachineOptions& options = test_options()) {
    auto m = machine_from_description(json, "test.json", options);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
    if (!m.ok()) return nullptr;
    return std::move(m.value());
}

// The fields mask tells the driver which members count. With f left at 0 the frequency bit stays
// clear, so the request means "any frequency" and not "0 Hz". The colour depth is left out in both
// cases, which leaves its choice to the display code.
pf::DevModeRequest request(std::uint32_t w, std::uint32_t h, std::uint32_t f = 0) {
    pf::DevModeRequest r;
    r.fields = pf::kDmPelsWidth | pf::kDmPelsHeight;
    r.pelsWidth = w;
    r.pelsHeight = h;
    if (f != 0) {
        r.fields |= pf::kDmDisplayFrequency;
        r.displayFrequency = f;
    }
    return r;
}

// Decodes registry string bytes: two bytes per unit, low byte first, up to the first NUL or the
// end of the data. For example 41 00 42 00 00 00 gives "AB". A string without its NUL is accepted
// too.
std::string utf16_value(const std::vector<std::uint8_t>& data) {
    std::u16string units;
    // Comparing i + 1 with the size, not i with size - 1, keeps empty data from wrapping around to
    // a huge bound. It also drops a lone byte at the end of data with an odd length.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (u == 0) break;
        units.push_back(u);
    }
    return text::utf16_to_utf8(units);
}

// This must spell the same id as the deviceId in kTwoOutputs; there the backslashes are doubled
// for JSON, here for C++. The restart tests also pass it to pnputil for the built-in demo machine,
// so the demo's adapter has to carry this id as well.
const std::string kAdapterId = "PCI\\VEN_10DE&DEV_2786&SUBSYS_51411458&REV_A1";

// Two outputs on one adapter, the second with three modes at two depths.
const std::string kTwoOutputs = R"({
  "adapters": [{
    "deviceString": "Test Adapter",
    "deviceId": "PCI\\VEN_10DE&DEV_2786&SUBSYS_51411458&REV_A1",
    "outputs": [
      {"deviceName": "\\\\.\\DISPLAY1", "stateFlags": ["attached", "primary"],
       "monitor": {"deviceString": "Left", "deviceId": "MONITOR\\AAA0001\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001",
                   "edid": "00 01 02 03"},
       "current": "1920x1080@60/32",
       "modes": ["1920x1080@60/32", "1920x1080@144/32", "1920x1080@120/16", "1280x720@60/32"]},
      {"deviceName": "\\\\.\\DISPLAY2", "stateFlags": 1,
       "monitor": {"deviceString": "Right", "deviceId": "MONITOR\\BBB0002\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002"},
       "current": {"width": 1280, "height": 1024, "frequency": 60, "bitsPerPel": 16},
       "modes": ["1280x1024@60/16", "1280x1024@75/16", "1280x1024@85/32", "1024x768@60/16"]},
      {"deviceName": "\\\\.\\DISPLAY3", "stateFlags": 0}
    ]
  }]
})";

// ---------------------------------------------------------------- descriptions

struct FaultCase {
    // The whole description text given to the parser, broken in one place.
    std::string json;
    std::string expected;  // part of the message
};

// Each description below must be refused, with a message that opens with the file name and
// contains the expected text. The expected texts are mostly a path into the JSON plus the reason,
// so rewording a message or renaming a field in the parser has to be matched here.
TEST(SimDescription, FaultsNameTheFileAndThePlace) {
    // The common opening of a description with one adapter. A case appends its outputs and then
    // closes the array and the objects, so out plus "{}]}]}" reads as one adapter with one empty
    // output.
    const std::string out = R"({"adapters": [{"outputs": [)";
    // Paths count from zero, and a duplicate is reported at its second place: two outputs with the
    // same name give outputs[1]. Several duplicates differ in letter case, which checks that names
    // are compared without it. The last two cases break limits of the text itself: 100 nested
    // arrays against a limit of 64, and the byte 0xFF, which cannot occur in UTF-8.
    const std::vector<FaultCase> cases = {
        {"not json", "is not valid JSON: "},
        {"{\"admin\": true,}", "is not valid JSON: "},
        {"", "is not valid JSON: "},
        {"[]", "the description: must be an object"},
        {"{\"adapters\": {}}", "adapters: must be an array"},
        {"{\"admin\": 1}", "admin: must be true or false"},
        {"{\"bogus\": 1}", "bogus: unknown field"},
        {"{\"admin\": true, \"admin\": false}", "the key \"admin\" appears twice in one object"},
        {out + R"({"deviceName": "\\\\.\\DISPLAY1"}, {"deviceName": "\\\\.\\display1"}]}]})",
         "adapters[0].outputs[1].deviceName: the device name \"\\\\.\\display1\" is used twice"},
        {out + R"({}]}]})", "adapters[0].outputs[0].deviceName: is missing"},
        {out + R"({"deviceName": 7}]}]})", "adapters[0].outputs[0].deviceName: must be a string"},
        {out + R"({"deviceName": "\\\\.\\DISPLAY1234567890123456789012345"}]}]})",
         "deviceName: is longer than 31 UTF-16 units"},
        {out + R"({"deviceName": "A", "monitor": {"edid": "00 0g"}}]}]})",
         "adapters[0].outputs[0].monitor.edid: is not hexadecimal: 'g' at position 4"},
        {out + R"({"deviceName": "A", "monitor": {"edid": "000"}}]}]})",
         "monitor.edid: is not hexadecimal: an odd number"},
        {out + R"({"deviceName": "A", "monitor": {"edid": "0 0"}}]}]})", "a byte is split by white space"},
        {out + R"({"deviceName": "A", "monitor": {"edid": 5}}]}]})", "monitor.edid: must be hexadecimal text"},
        {out + R"({"deviceName": "A", "monitor": {"size": 5}}]}]})", "monitor.size: unknown field"},
        {out +
             R"({"deviceName": "A", "monitor": {"deviceId": "MONITOR\\X\\1"}}, {"deviceName": "B", "monitor": {"deviceId": "monitor\\x\\1"}}]}]})",
         "outputs[1].monitor.deviceId: the monitor id \"monitor\\x\\1\" is used twice"},
        {out + R"({"deviceName": "A", "current": "2560x1440"}]}]})", "current: \"2560x1440\" is not a mode"},
        {out + R"({"deviceName": "A", "modes": ["1x1@1/32x"]}]}]})", "modes[0]: \"1x1@1/32x\" is not a mode"},
        {out + R"({"deviceName": "A", "modes": ["99999999999x1@1"]}]}]})",
         "modes[0]: \"99999999999x1@1\" is not a mode"},
        {out + R"({"deviceName": "A", "modes": [{"width": -1, "height": 1, "frequency": 1}]}]}]})",
         "modes[0].width: must not be negative"},
        {out + R"({"deviceName": "A", "modes": [{"width": 1.5, "height": 1, "frequency": 1}]}]}]})",
         "modes[0].width: must be a whole number"},
        {out + R"({"deviceName": "A", "modes": [{"width": 4294967296, "height": 1, "frequency": 1}]}]}]})",
         "modes[0].width: is larger than 4294967295"},
        {out + R"({"deviceName": "A", "modes": [{"width": 1, "height": 1}]}]}]})", "modes[0].frequency: is missing"},
        {out + R"({"deviceName": "A", "modes": "1x1@1"}]}]})", "modes: must be an array of modes"},
        {out + R"({"deviceName": "A", "stateFlags": ["attached", "shiny"]}]}]})",
         "stateFlags[1]: \"shiny\" is not a flag name"},
        {out + R"({"deviceName": "A", "currentModeFails": "yes"}]}]})", "currentModeFails: must be true or false"},
        {R"({"driverAnswers": [{"device": "\\\\.\\DISPLAY9", "result": -2}]})",
         "driverAnswers[0].device: no output is named \"\\\\.\\DISPLAY9\""},
        {out + R"({"deviceName": "A"}]}], "driverAnswers": [{"device": "a"}]})", "driverAnswers[0].result: is missing"},
        {out + R"({"deviceName": "A"}]}], "driverAnswers": [{"device": "A", "result": 2147483648}]})",
         "driverAnswers[0].result: is outside the 32-bit signed range"},
        {R"({"registry": [{"key": "HKXX\\Software"}]})",
         "registry[0].key: \"HKXX\\Software\" does not start with HKLM"},
        {R"({"registry": [{"key": "HKLM\\A\\\\B"}]})", "has an empty key name"},
        {R"({"registry": [{"values": []}]})", "registry[0].key: is missing"},
        {R"({"registry": [{"key": "HKCU\\A", "values": [{"name": "x", "type": "REG_WHATEVER", "data": 1}]}]})",
         "registry[0].values[0].type: \"REG_WHATEVER\" is not a registry value type"},
        {R"({"registry": [{"key": "HKCU\\A", "values": [{"name": "x", "type": "REG_SZ", "data": "a"}, {"name": "X", "type": "REG_SZ", "data": "b"}]}]})",
         "registry[0].values[1]: the value \"X\" is listed twice"},
        {R"({"registry": [{"key": "HKCU\\A", "values": [{"name": "x", "type": "REG_SZ", "data": "a", "hex": "00"}]}]})",
         "needs exactly one of \"data\" and \"hex\""},
        {R"({"registry": [{"key": "HKCU\\A", "values": [{"name": "x", "type": "REG_DWORD", "data": 4294967296}]}]})",
         "values[0].data: is larger than 4294967295"},
        {R"({"registry": [{"key": "HKCU\\A", "values": [{"name": "x", "type": "REG_BINARY", "data": "zz"}]}]})",
         "values[0].data: is not hexadecimal"},
        {R"({"registry": [{"key": "HKCU\\A", "values": [{"name": "x", "type": "REG_MULTI_SZ", "data": ["a", ""]}]}]})",
         "values[0].data[1]: must not be empty"},
        {R"({"processes": ["ok.exe", ""]})", "processes[1]: must not be empty"},
        {R"({"processes": "game.exe"})", "processes: must be an array"},
        {R"({"hostProcesses": 1})", "hostProcesses: must be true or false"},
        {R"({"icons": [{"path": "C:\\a.exe", "bgra": "00"}]})", "icons[0].bgra: must hold 16384 bytes"},
        {R"({"icons": [{"path": "C:\\a.exe"}]})", "icons[0]: needs exactly one of \"pattern\" and \"bgra\""},
        {R"({"icons": [{"path": "C:\\a.exe", "pattern": "plaid"}]})", "icons[0].pattern: \"plaid\" is not a pattern"},
        {R"({"icons": [{"path": "C:\\a.exe", "pattern": "solid", "color": "red"}]})",
         "icons[0].color: must be a colour"},
        {R"({"icons": [{"path": "C:\\a.exe", "pattern": "solid"}, {"path": "c:\\A.EXE", "pattern": "solid"}]})",
         "icons[1].path: \"c:\\A.EXE\" is listed twice"},
        {R"({"hotkeysHeld": ["Ctrl+Ctrl+F5"]})", "hotkeysHeld[0]: \"Ctrl+Ctrl+F5\" is not a shortcut"},
        {R"({"hotkeysHeld": ["Ctrl+"]})", "hotkeysHeld[0]: \"Ctrl+\" is not a shortcut"},
        {R"({"pnputil": {"stdout": "x"}})", "pnputil.exitCode: is missing"},
        {R"({"steam": {"roots": "/x"}})", "steam.roots: must be an array of folders"},
        {R"({"steam": {"library": "/x"}})", "steam.library: unknown field"},
        {R"({"tray": {"applicationIcon": "no"}})", "tray.applicationIcon: must be true or false"},
        {R"({"fileDialog": 3})", "fileDialog: must be a string"},
        {std::string(100, '[') + std::string(100, ']'), "nested deeper than 64 levels"},
        {"{\"processes\": [\"\xff\"]}", "is not UTF-8 text"},
    };
    for (const FaultCase& c : cases) {
        // Shows which case failed. The text is cut at 200 characters to keep long descriptions
        // from flooding the output.
        SCOPED_TRACE(c.json.substr(0, 200));
        const auto m = machine_from_description(c.json, "test.json", test_options());
        // This has to stop the test, since the next lines read error(), which is meant for a
        // refused description.
        ASSERT_FALSE(m.ok());
        EXPECT_TRUE(m.error().starts_with("Machine description \"test.json\"")) << m.error();
        EXPECT_NE(m.error().find(c.expected), std::string::npos) << m.error();
    }
}

// The text is well-formed JSON with one process name of 17 MiB, so its size is the one thing to
// object to. The whole message is compared because this refusal carries no path into the document.
TEST(SimDescription, OversizedTextIsRefused) {
    const std::string huge = "{\"processes\": [\"" + std::string(17u * 1024u * 1024u, 'a') + "\"]}";
    const auto m = machine_from_description(huge, "big.json", test_options());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "Machine description \"big.json\" is larger than 16 MiB");
}

// Feeds 300 damaged copies of the demo description to the parser. Either result is allowed for a
// single copy, since a changed byte inside a string may still leave a valid description; what
// counts is that a refusal names the file and that nothing crashes. The fixed seed makes a failing
// round repeat on the next run.
TEST(SimDescription, DamagedDemoDescriptionsNeverCrash) {
    const std::string demo = demo_description();
    std::mt19937 rng(12345);
    int accepted = 0;
    for (int i = 0; i < 300; ++i) {
        std::string text = demo;
        if (i % 3 == 0) {
            // The new length lies between 0 and one less than the full size, so each third text
            // really loses something and may even be empty.
            text.resize(rng() % text.size());  // truncated
        } else {
            // Between one and five bytes are replaced: i = 5 gives 1, i = 4 gives 5. The same
            // position can be hit twice, and a new byte can equal the old one. Values stay below
            // 128, so the damage falls on syntax and content and not on the UTF-8 encoding.
            for (int k = 0; k < 1 + i % 5; ++k) {  // a few bytes replaced
                text[rng() % text.size()] = static_cast<char>(rng() % 128);
            }
        }
        const auto m = machine_from_description(text, "damaged.json", test_options());
        if (m.ok()) {
            ++accepted;
        } else {
            EXPECT_TRUE(m.error().starts_with("Machine description \"damaged.json\"")) << m.error();
        }
    }
    // Guards the test itself: if all 300 texts were accepted, the damage would not be reaching the
    // parser's checks.
    EXPECT_LT(accepted, 300);
}

// The compact form is width, x, height, @, frequency and an optional / with the depth, which
// defaults to 32. Parsing is strict: an upper-case X, a leading space, a plus sign, a trailing
// slash and a third number are each refused. 4294967295 is the largest value that fits in 32 bits,
// so 4294967296 is refused and not wrapped to 0.
TEST(SimDescription, CompactAndObjectModesReadTheSame) {
    const std::vector<std::pair<std::string, std::optional<Mode>>> cases = {
        {"2560x1440@144/32", Mode{2560, 1440, 144, 32}},
        {"2560x1440@144", Mode{2560, 1440, 144, 32}},
        {"640x480@60/8", Mode{640, 480, 60, 8}},
        {"0x0@0/0", Mode{0, 0, 0, 0}},
        {"4294967295x1@1/1", Mode{4294967295u, 1, 1, 1}},
        {"4294967296x1@1/1", std::nullopt},
        {"2560X1440@144", std::nullopt},
        {" 2560x1440@144", std::nullopt},
        {"2560x1440@144/", std::nullopt},
        {"2560x1440@+144", std::nullopt},
        {"2560x1440@144/32/16", std::nullopt},
        {"x1440@144", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [textForm, expected] : cases) {
        SCOPED_TRACE(textForm);
        EXPECT_EQ(parse_mode_text(textForm), expected);
        // A refused text has no mode to print. For the others the printed form must parse back to
        // the same mode, even where the depth was left out: "2560x1440@144" reads as depth 32 and
        // must still do so after printing.
        if (expected) {
            EXPECT_EQ(parse_mode_text(mode_text(*expected)), expected);
        }
    }
}

TEST(SimDescription, RegistryValuesRoundTripThroughJson) {
    // The "hex" entries hold bytes that the typed "data" form could not carry unchanged: a string
    // without its NUL, a string of one byte, a REG_DWORD of two bytes, a numeric type, and an
    // unpaired surrogate (00 d8) before the letter A. A writer that turned these into text would
    // add or lose bytes.
    const std::vector<std::string> values = {
        R"({"name": "a", "type": "REG_SZ", "data": "Grüße, мир"})",
        R"({"name": "b", "type": "REG_EXPAND_SZ", "data": "%HOME%\\x"})",
        R"({"name": "c", "type": "REG_MULTI_SZ", "data": ["one", "two"]})",
        R"({"name": "d", "type": "REG_DWORD", "data": 4294967295})",
        R"({"name": "e", "type": "REG_QWORD", "data": 18446744073709551615})",
        R"({"name": "f", "type": "REG_BINARY", "data": "00ff10"})",
        R"({"name": "g", "type": "REG_SZ", "hex": "4100"})",
        R"({"name": "h", "type": "REG_SZ", "hex": "41"})",
        R"({"name": "i", "type": "REG_DWORD", "hex": "0102"})",
        R"({"name": "j", "type": 12, "hex": "abcd"})",
        R"({"name": "k", "type": "REG_DWORD_BIG_ENDIAN", "data": 258})",
        R"({"name": "l", "type": "REG_SZ", "hex": "00d84100"})",
    };
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        const auto first = registry_value_from_json(Json::parse(v), "v");
        ASSERT_TRUE(first.ok()) << first.error();
        // Writes the value back to JSON and reads that again. Type and bytes are compared, not the
        // JSON text, so the writer is free to choose between "data" and "hex" as long as nothing
        // changes on the way.
        const Json again = registry_value_to_json(first->name, first->value);
        const auto second = registry_value_from_json(again, "v");
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_EQ(second->value.type, first->value.type);
        EXPECT_EQ(second->value.data, first->value.data);
    }
    const auto sz = registry_value_from_json(Json::parse(values[0]), "v");
    EXPECT_EQ(sz->value.data.size(), (10u + 1u) * 2u);  // ten UTF-16 units and the NUL
    // Entry 10 is the big-endian number 258, which is 0x0102, so the bytes must be 00 00 01 02. In
    // the usual little-endian order they would be 02 01 00 00.
    const auto dword = registry_value_from_json(Json::parse(values[10]), "v");
    EXPECT_EQ(dword->value.data, (std::vector<std::uint8_t>{0, 0, 1, 2}));
}

// The example of docs/machine-description.md is a working description.
TEST(SimDescription, DocumentedExampleIsAWorkingDescription) {
    // The test takes the first fenced json block out of the document and runs it, so an edit to
    // that example must keep the displays, Steam folders and held hotkey that are checked below. A
    // document that cannot be read comes back empty and fails at the search for the fence.
    const std::string doc = read_text(fs::path(MODELOOM_SOURCE_DIR) / "docs" / "machine-description.md");
    const auto start = doc.find("```json\n");
    ASSERT_NE(start, std::string::npos);
    const auto end = doc.find("```", start + 8);
    ASSERT_NE(end, std::string::npos);
    // The opening fence with its line break is 8 characters long, so the example starts at start +
    // 8 and is end - start - 8 characters long.
    auto m = machine(doc.substr(start + 8, end - start - 8));
    ASSERT_TRUE(m);
    pf::DisplaySettings& d = *m->platform().display;
    EXPECT_EQ(d.enum_display_devices("\\\\.\\DISPLAY1", 0)->deviceString, "Generic 27\" QHD");
    EXPECT_EQ(d.change_display_settings_ex("\\\\.\\DISPLAY2", request(3840, 2160, 30), 1), pf::kDispChangeBadMode);
    EXPECT_EQ(d.change_display_settings_ex("\\\\.\\DISPLAY2", request(1920, 1080, 60), 1), 0);
    EXPECT_EQ(m->platform().steamRootCandidates(),
              (std::vector<std::string>{"/home/me/.local/share/Steam", "/mnt/games/SteamLibrary"}));
    // 3 is the sum of the modifier bits 1 and 2, the pair that the hotkey test further down uses
    // for ctrl+alt. The failure shows that the example's held shortcut was read.
    EXPECT_EQ(m->platform().hotkeys->register_hotkey(pf::HotkeyChord{3, "F5"}),
              "Hot key is already registered. (os error 1409)");
}

TEST(SimDescription, MachineFromEnvironmentNamesTheFile) {
    TempDir dir;
    // The variable belongs to the whole process. Its value is copied into a string at once,
    // because the pointer from getenv may stop being valid when setenv changes the variable.
    const char* before = std::getenv("MODELOOM_MACHINE");
    const std::string saved = before ? before : "";
    const fs::path file = dir.path() / "desk.json";

    write_text(file, kTwoOutputs);
    ::setenv("MODELOOM_MACHINE", file.c_str(), 1);
    auto good = machine_from_environment(test_options());
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(good.value()->platform().description, "Linux — simulated Windows machine (" + file.string() + ")");
    EXPECT_TRUE(good.value()->platform().simulated);

    // The same path now holds a faulty description, so the error shows that the file is read anew
    // on each call and that its full path is used as the name in the message.
    write_text(file, "{\"adapters\": 3}");
    auto bad = machine_from_environment(test_options());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Machine description \"" + file.string() + "\": adapters: must be an array");

    const fs::path missing = dir.path() / "missing.json";
    ::setenv("MODELOOM_MACHINE", missing.c_str(), 1);
    // For a file that is absent, and for a folder below, just the path is looked for in the
    // message, because the rest of the text is left open here.
    auto absent = machine_from_environment(test_options());
    ASSERT_FALSE(absent.ok());
    EXPECT_NE(absent.error().find(missing.string()), std::string::npos);

    ::setenv("MODELOOM_MACHINE", dir.str().c_str(), 1);  // a folder, not a file
    auto folder = machine_from_environment(test_options());
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().find(dir.str()), std::string::npos);

    ::unsetenv("MODELOOM_MACHINE");
    // Without the variable the result is the built-in demo, and its text in the platform
    // description says so.
    auto demo = machine_from_environment(test_options());
    ASSERT_TRUE(demo.ok());
    EXPECT_EQ(demo.value()->platform().description, "Linux — simulated Windows machine (built-in demo)");
    // When the variable was not set at the start there is nothing to put back, since the last step
    // above has already removed it.
    if (before) ::setenv("MODELOOM_MACHINE", saved.c_str(), 1);
}

// ---------------------------------------------------------------- displays

TEST(SimDisplay, EnumeratesOutputsAndMonitorsByIndex) {
    auto m = machine(kTwoOutputs);
    pf::DisplaySettings& d = *m->platform().display;
    // An empty device name lists the outputs by index; the name of an output lists the monitors on
    // it. The two levels return the same structure, so a caller tells them apart by what it asked
    // for.
    const auto first = d.enum_display_devices("", 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->deviceName, "\\\\.\\DISPLAY1");
    EXPECT_EQ(first->deviceString, "Test Adapter");
    EXPECT_EQ(first->deviceId, kAdapterId);
    EXPECT_EQ(first->stateFlags, pf::kDisplayDeviceAttachedToDesktop | pf::kDisplayDevicePrimaryDevice);
    // A detached output still has its place in the list, with no flags set, so the index of the
    // outputs after it would not shift. Index 3 lies past the three outputs and gives nothing,
    // which is how a caller knows that it has reached the end.
    EXPECT_EQ(d.enum_display_devices("", 2)->stateFlags, 0u);
    EXPECT_FALSE(d.enum_display_devices("", 3));

    const auto monitor = d.enum_display_devices("\\\\.\\display2", 0);  // letter case ignored
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->deviceName, "\\\\.\\DISPLAY2\\Monitor0");
    EXPECT_EQ(monitor->deviceString, "Right");
    EXPECT_EQ(monitor->deviceId, "MONITOR\\BBB0002\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002");
    EXPECT_EQ(monitor->stateFlags, 3u);
    EXPECT_FALSE(d.enum_display_devices("\\\\.\\DISPLAY2", 1));
    EXPECT_FALSE(d.enum_display_devices("\\\\.\\DISPLAY3", 0));  // nothing plugged in
    EXPECT_FALSE(d.enum_display_devices("\\\\.\\DISPLAY9", 0));
    // A monitor's own name is not an output name, so there is no third level below it.
    EXPECT_FALSE(d.enum_display_devices("\\\\.\\DISPLAY2\\Monitor0", 0));
}

TEST(SimDisplay, EnumeratesSettings) {
    auto m = machine(kTwoOutputs);
    pf::DisplaySettings& d = *m->platform().display;
    const auto current = d.enum_display_settings("\\\\.\\DISPLAY2", pf::kEnumCurrentSettings);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->pelsWidth, 1280u);
    EXPECT_EQ(current->displayFrequency, 60u);
    EXPECT_EQ(current->bitsPerPel, 16u);
    // Mode indexes count from zero, so index 2 is the third entry of DISPLAY2, the one mode there
    // with depth 32. Index 4 is the first one past its four modes.
    const auto third = d.enum_display_settings("\\\\.\\DISPLAY2", 2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->displayFrequency, 85u);
    EXPECT_EQ(third->bitsPerPel, 32u);
    EXPECT_FALSE(d.enum_display_settings("\\\\.\\DISPLAY2", 4));
    EXPECT_FALSE(d.enum_display_settings("\\\\.\\DISPLAY9", 0));
    EXPECT_FALSE(d.enum_display_settings("\\\\.\\DISPLAY3", pf::kEnumCurrentSettings));  // not attached
    // Before any change the stored mode is the one that the description gives as current.
    const auto stored = d.enum_display_settings("\\\\.\\DISPLAY1", ENUM_REGISTRY_SETTINGS_INDEX);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pelsWidth, 1920u);
    // An empty device name means the primary output.
    EXPECT_EQ(d.enum_display_settings("", pf::kEnumCurrentSettings)->pelsWidth, 1920u);

    // The switch affects reading the current mode and leaves the mode list readable, the case in
    // which a program can offer modes but cannot tell which one is active. The result says whether
    // the output exists, hence false for DISPLAY9.
    EXPECT_TRUE(m->set_current_mode_read_fails("\\\\.\\DISPLAY1", true));
    EXPECT_FALSE(d.enum_display_settings("\\\\.\\DISPLAY1", pf::kEnumCurrentSettings));
    EXPECT_TRUE(d.enum_display_settings("\\\\.\\DISPLAY1", 0));  // the list still reads
    EXPECT_FALSE(m->set_current_mode_read_fails("\\\\.\\DISPLAY9", true));
}

// One call on a fresh kTwoOutputs machine, together with the answer and the mode expected after
// it.
struct ChangeCase {
    std::string name;
    std::string device;
    pf::DevModeRequest request;
    std::uint32_t flags;
    // The answers are the Windows DISP_CHANGE codes: 0 success, -1 failed, -2 bad mode, -4 bad
    // flags and -5 bad parameter.
    std::int32_t answer;
    // Left empty where no current mode can be expected, for an unknown output or one that is not
    // attached; the check is then skipped.
    std::optional<Mode> currentAfter;  // of the device, when it exists
};

// A refused request must leave the current mode alone, so the cases with a negative answer on an
// attached output expect the starting mode: 1920x1080@60/32 on the first output, 1280x1024@60/16
// on the second.
TEST(SimDisplay, ChangeDisplaySettingsAnswersAsDocumented) {
    const std::string d1 = "\\\\.\\DISPLAY1";
    const std::string d2 = "\\\\.\\DISPLAY2";
    // Fields that a request leaves out are filled from the current mode. On the second output a
    // width of 1024 therefore asks for 1024x1024, which is not offered even though 1024x768 is,
    // while a frequency of 75 asks for 1280x1024@75 and succeeds.
    pf::DevModeRequest widthOnly;
    widthOnly.fields = pf::kDmPelsWidth;
    widthOnly.pelsWidth = 1024;
    pf::DevModeRequest frequencyOnly;
    frequencyOnly.fields = pf::kDmDisplayFrequency;
    frequencyOnly.displayFrequency = 75;
    // Without a frequency the highest one at the current depth wins. The second output runs at
    // depth 16, so 1280x1024 gives 75 Hz, and the 85 Hz mode at depth 32 is passed over. Asking
    // for 85 Hz by number does reach it and switches the depth to 32. In the flags, 1 stores the
    // mode, 2 only tests it, and 0x10000001 stores it without applying it.
    const std::vector<ChangeCase> cases = {
        {"offered mode", d1, request(1920, 1080, 144), 1, 0, Mode{1920, 1080, 144, 32}},
        {"other letter case", "\\\\.\\display1", request(1920, 1080, 144), 1, 0, Mode{1920, 1080, 144, 32}},
        {"frequency not offered", d1, request(1920, 1080, 75), 1, -2, Mode{1920, 1080, 60, 32}},
        {"size not offered", d1, request(2560, 1440, 60), 1, -2, Mode{1920, 1080, 60, 32}},
        {"any frequency: highest at the current depth", d1, request(1920, 1080), 1, 0, Mode{1920, 1080, 144, 32}},
        {"any frequency, current depth 16", d2, request(1280, 1024), 0, 0, Mode{1280, 1024, 75, 16}},
        {"only at another depth", d2, request(1280, 1024, 85), 0, 0, Mode{1280, 1024, 85, 32}},
        {"width only keeps the height (1024x1024)", d2, widthOnly, 0, -2, Mode{1280, 1024, 60, 16}},
        {"frequency only keeps the size", d2, frequencyOnly, 0, 0, Mode{1280, 1024, 75, 16}},
        {"unknown device", "\\\\.\\DISPLAY9", request(1920, 1080, 60), 1, -5, std::nullopt},
        {"not attached", "\\\\.\\DISPLAY3", request(1920, 1080, 60), 1, -1, std::nullopt},
        {"unknown flag", d1, request(1920, 1080, 144), 0x800, -4, Mode{1920, 1080, 60, 32}},
        {"CDS_GLOBAL without CDS_UPDATEREGISTRY", d1, request(1920, 1080, 144), 0x8, -4, Mode{1920, 1080, 60, 32}},
        {"CDS_GLOBAL with CDS_UPDATEREGISTRY", d1, request(1920, 1080, 144), 0x9, 0, Mode{1920, 1080, 144, 32}},
        {"CDS_TEST only checks", d1, request(1920, 1080, 144), 0x2, 0, Mode{1920, 1080, 60, 32}},
        {"CDS_TEST of a bad mode", d1, request(1920, 1080, 75), 0x2, -2, Mode{1920, 1080, 60, 32}},
        {"CDS_NORESET stores only", d1, request(1280, 720, 60), 0x10000001, 0, Mode{1920, 1080, 60, 32}},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own machine, so a mode that was set by one case cannot become the
        // starting point of the next.
        auto m = machine(kTwoOutputs);
        EXPECT_EQ(m->platform().display->change_display_settings_ex(c.device, c.request, c.flags), c.answer);
        if (c.currentAfter) {
            EXPECT_EQ(m->current_mode(c.device), c.currentAfter);
        }
        // Refused and test-only calls are recorded as well. The device is kept in the caller's
        // spelling, so the case with "display1" in small letters expects exactly that text back.
        const auto calls = m->change_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].device, c.device);
        EXPECT_EQ(calls[0].flags, c.flags);
        EXPECT_EQ(calls[0].answer, c.answer);
        EXPECT_EQ(calls[0].request.pelsWidth, c.request.pelsWidth);
        EXPECT_EQ(calls[0].request.fields, c.request.fields);
    }
}

// Follows the current and the stored mode separately. With flags 0 only the current mode moves to
// 1280x720; with kCdsUpdateRegistry both move to 1920x1080@144. The stored mode is what the later
// tests see come back when a machine starts again or a mode disappears.
TEST(SimDisplay, RegistryFlagDecidesWhatIsStored) {
    auto m = machine(kTwoOutputs);
    pf::DisplaySettings& d = *m->platform().display;
    const std::string d1 = "\\\\.\\DISPLAY1";
    ASSERT_EQ(d.change_display_settings_ex(d1, request(1280, 720, 60), 0), 0);
    EXPECT_EQ(m->current_mode(d1), (Mode{1280, 720, 60, 32}));
    EXPECT_EQ(m->registry_mode(d1), (Mode{1920, 1080, 60, 32}));  // dynamic: not stored
    ASSERT_EQ(d.change_display_settings_ex(d1, request(1920, 1080, 144), pf::kCdsUpdateRegistry), 0);
    EXPECT_EQ(m->registry_mode(d1), (Mode{1920, 1080, 144, 32}));
    EXPECT_EQ(d.enum_display_settings(d1, ENUM_REGISTRY_SETTINGS_INDEX)->displayFrequency, 144u);
}

TEST(SimDisplay, DriverAnswersWinAndCanRunOut) {
    // Scripted answers are matched before the driver decides. A field that is left out matches any
    // request, refresh 0 matches a request without a frequency, and "times" limits how often an
    // answer is used. The second answer has no height, so it applies to each height at width 1280.
    const std::string json = R"({"adapters": [{"outputs": [
        {"deviceName": "\\\\.\\DISPLAY1", "current": "1920x1080@60", "modes": ["1920x1080@60", "1280x720@60"]}]}],
      "driverAnswers": [
        {"device": "\\\\.\\display1", "width": 1280, "height": 720, "refresh": 60, "result": -1, "times": 1},
        {"device": "\\\\.\\DISPLAY1", "width": 1280, "refresh": 0, "result": 1},
        {"device": "\\\\.\\DISPLAY1", "width": 3000, "height": 2000, "result": 0}]})";
    auto m = machine(json);
    pf::DisplaySettings& d = *m->platform().display;
    const std::string d1 = "\\\\.\\DISPLAY1";
    // The first answer fits this request and may be used once. The same request on the next line
    // finds it spent, the second answer wants no frequency and the third wants another size, so
    // the ordinary mode check accepts 1280x720@60.
    EXPECT_EQ(d.change_display_settings_ex(d1, request(1280, 720, 60), 1), -1);
    EXPECT_EQ(d.change_display_settings_ex(d1, request(1280, 720, 60), 1), 0);  // used up: the driver decides
    EXPECT_EQ(d.change_display_settings_ex(d1, request(1280, 720), 1), 1);      // no frequency: refresh 0 matches
    // An answer of 0 takes the request as it is, offered or not.
    EXPECT_EQ(d.change_display_settings_ex(d1, request(3000, 2000, 50), 1), 0);
    // The mode is not in the list, but a scripted 0 forces it through. The depth was not requested
    // and stays at the current 32.
    EXPECT_EQ(m->current_mode(d1), (Mode{3000, 2000, 50, 32}));
    // An injected answer comes before the description's.
    m->inject_driver_answer(DriverAnswer{"\\\\.\\DISPLAY1", 3000, std::nullopt, std::nullopt, std::nullopt, -6, 1});
    EXPECT_EQ(d.change_display_settings_ex(d1, request(3000, 2000, 50), 1), -6);
    // This drops the description's answers along with the injected ones. The very request that a
    // scripted 0 let through now meets the real mode list and is refused as a bad mode.
    m->clear_driver_answers();
    EXPECT_EQ(d.change_display_settings_ex(d1, request(3000, 2000, 50), 1), -2);
    // All six calls since the machine was built are in the record, including those that a scripted
    // answer decided.
    EXPECT_EQ(m->change_calls().size(), 6u);
    m->clear_change_calls();
    EXPECT_TRUE(m->change_calls().empty());
}

// An output that is unplugged while the program runs keeps its place in the enumeration but loses
// its flags and its readable mode, and a mode change fails even for a mode that it offers.
// Attaching it again brings the mode back without any further call.
TEST(SimDisplay, DetachedOutputCannotBeRead) {
    auto m = machine(kTwoOutputs);
    pf::DisplaySettings& d = *m->platform().display;
    ASSERT_TRUE(m->set_output_attached("\\\\.\\DISPLAY2", false));
    EXPECT_EQ(d.enum_display_devices("", 1)->stateFlags, 0u);
    EXPECT_FALSE(d.enum_display_settings("\\\\.\\DISPLAY2", pf::kEnumCurrentSettings));
    EXPECT_EQ(d.change_display_settings_ex("\\\\.\\DISPLAY2", request(1280, 1024, 75), 1), pf::kDispChangeFailed);
    ASSERT_TRUE(m->set_output_attached("\\\\.\\DISPLAY2", true));
    EXPECT_TRUE(d.enum_display_settings("\\\\.\\DISPLAY2", pf::kEnumCurrentSettings));
}

// ---------------------------------------------------------------- registry

std::unique_ptr<pf::RegKey> open(SimMachine& m, pf::Hive hive, const std::string& path, std::uint32_t access,
                                 bool wow64, std::uint32_t& status) {
    // On failure the result is null and status holds the Windows error code. The wow64 argument
    // chooses the 32-bit view of the registry for this one call.
    return m.platform().registry->open_key(hive, path, access, wow64, status);
}

TEST(SimRegistry, QueryGrowsWithMoreDataAndMissingValuesAreError2) {
    // 6000 hexadecimal digits make 3000 bytes of 0xAA, chosen to be larger than the buffer of 2048
    // bytes that the first query offers.
    const std::string json = R"({"registry": [{"key": "HKLM\\SOFTWARE\\Test", "values": [
        {"name": "Big", "type": "REG_BINARY", "data": ")" +
                             std::string(6000, 'a') + R"("},
        {"name": "Empty", "type": "REG_BINARY", "data": ""}]}]})";
    auto m = machine(json);
    // Starting from 99 shows that a successful open really writes 0 and does not just leave the
    // variable alone.
    std::uint32_t status = 99;
    auto key = open(*m, pf::Hive::LocalMachine, "software\\TEST", pf::kKeyRead, false, status);
    ASSERT_TRUE(key);
    EXPECT_EQ(status, 0u);
    std::vector<std::uint8_t> buffer(2048);
    // The query protocol: a buffer that is too small gives kErrorMoreData together with the size
    // needed, here 3000, and the caller resizes and asks again. The last byte is then checked to
    // show that the whole value arrived.
    auto answer = key->query_value("big", buffer);
    EXPECT_EQ(answer.status, pf::kErrorMoreData);
    EXPECT_EQ(answer.size, 3000u);
    EXPECT_EQ(answer.type, pf::kRegBinary);
    buffer.resize(answer.size);
    answer = key->query_value("Big", buffer);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.size, 3000u);
    EXPECT_EQ(buffer[2999], 0xAA);
    // A value of zero length is found even with an empty buffer, so size 0 with status 0 means
    // "there, but empty", unlike the status for a missing name.
    std::vector<std::uint8_t> none;
    answer = key->query_value("Empty", none);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.size, 0u);
    EXPECT_EQ(key->query_value("Missing", buffer).status, pf::kErrorFileNotFound);
    EXPECT_FALSE(open(*m, pf::Hive::LocalMachine, "SOFTWARE\\Nothing", pf::kKeyRead, false, status));
    EXPECT_EQ(status, pf::kErrorFileNotFound);
    // The doubled separator makes an empty key name in the middle of the path. It is not folded
    // into one separator, so no key is found.
    EXPECT_FALSE(open(*m, pf::Hive::LocalMachine, "SOFTWARE\\\\Test", pf::kKeyRead, false, status));
    EXPECT_EQ(status, pf::kErrorFileNotFound);
}

TEST(SimRegistry, ThirtyTwoBitViewSeesWow6432Node) {
    // Two different install paths are set up under the same key name: the steam block fills the
    // 32-bit view, and the registry block fills the native one. With linuxRoots off, the list of
    // Steam folders below depends on nothing from the real home folder.
    const std::string json =
        R"({"steam": {"installPath": "/games/steam", "steamPath": "/home/u/.steam", "linuxRoots": false},
        "registry": [{"key": "HKLM\\SOFTWARE\\Valve\\Steam", "values": [{"name": "InstallPath", "type": "REG_SZ", "data": "/native64"}]}]})";
    auto m = machine(json);
    std::uint32_t status = 0;
    std::vector<std::uint8_t> buffer(512);
    // Reads one string and turns a failure into text such as "<no key 2>", so a mismatch shows why
    // the read failed. The buffer is shared between calls and keeps old bytes, so just the first
    // a.size of them are decoded.
    auto read = [&](pf::Hive hive, const std::string& path, bool wow64, const std::string& name) -> std::string {
        auto key = open(*m, hive, path, pf::kKeyRead, wow64, status);
        if (!key) return "<no key " + std::to_string(status) + ">";
        const auto a = key->query_value(name, buffer);
        if (a.status != 0) return "<error " + std::to_string(a.status) + ">";
        return utf16_value(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + a.size));
    };
    // In the 32-bit view SOFTWARE\Valve leads to SOFTWARE\WOW6432Node\Valve, and a path that
    // already names WOW6432Node is not redirected a second time. The native view reaches the
    // 32-bit key by its full path and otherwise finds its own value. The user hive gives the same
    // Steam key in both views.
    EXPECT_EQ(read(pf::Hive::LocalMachine, "SOFTWARE\\Valve\\Steam", true, "InstallPath"), "/games/steam");
    EXPECT_EQ(read(pf::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", true, "InstallPath"), "/games/steam");
    EXPECT_EQ(read(pf::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", false, "InstallPath"),
              "/games/steam");
    EXPECT_EQ(read(pf::Hive::LocalMachine, "SOFTWARE\\Valve\\Steam", false, "InstallPath"), "/native64");
    EXPECT_EQ(read(pf::Hive::CurrentUser, "Software\\Valve\\Steam", true, "SteamPath"), "/home/u/.steam");
    EXPECT_EQ(read(pf::Hive::CurrentUser, "Software\\Valve\\Steam", false, "SteamPath"), "/home/u/.steam");

    // The Steam roots the program tries: registry values first, then the description's.
    const auto roots = m->platform().steamRootCandidates();
    // The user's SteamPath comes first, then the 32-bit install path, then the native one.
    EXPECT_EQ(roots, (std::vector<std::string>{"/home/u/.steam", "/games/steam", "/native64"}));
}

TEST(SimRegistry, SteamRootsIncludeTheLinuxOnesByDefault) {
    auto m = machine(R"({"steam": {"roots": ["/mnt/lib"]}})");
    const auto roots = m->platform().steamRootCandidates();
    // The expected folders are built from the real HOME, so the test needs that variable. The
    // folders from the description come before the three usual Linux places.
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    EXPECT_EQ(roots, (std::vector<std::string>{
                         "/mnt/lib", std::string(home) + "/.local/share/Steam", std::string(home) + "/.steam/steam",
                         std::string(home) + "/.var/app/com.valvesoftware.Steam/.local/share/Steam"}));
}

// Follows one key from creation to deletion, with several handles open on it, to show what each of
// them answers afterwards.
TEST(SimRegistry, WritesCreatesAndDeletes) {
    auto m = machine("{}");
    std::uint32_t status = 0;
    auto software = open(*m, pf::Hive::CurrentUser, "Software", pf::kKeyReadWrite, false, status);
    ASSERT_TRUE(software);
    // One call creates both levels, Vendor and App.
    auto app = software->create_subkey("Vendor\\App", status);
    ASSERT_TRUE(app);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(app->set_value("B", pf::kRegBinary, {1, 2}), 0u);
    EXPECT_EQ(app->set_value("a", pf::kRegDword, {1, 0, 0, 0}), 0u);
    EXPECT_EQ(app->set_value("b", pf::kRegBinary, {3}), 0u);  // same value, other letter case
    // Writing "b" replaced the data of "B" but kept the first spelling and its place in the order.
    // The list therefore has two names, and the stored data is the single byte 3.
    EXPECT_EQ(app->value_names(), (std::vector<std::string>{"B", "a"}));
    EXPECT_EQ(m->registry_value(pf::Hive::CurrentUser, "software\\vendor\\app", "B")->data,
              (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(app->delete_value("A"), 0u);
    EXPECT_EQ(app->delete_value("A"), pf::kErrorFileNotFound);

    auto sub = app->create_subkey("Sub", status);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->set_value("x", pf::kRegSz, {0x41, 0, 0, 0}), 0u);
    // The rights belong to the handle and not to the key: this one is opened for reading and may
    // not write, although sub, a handle to the same key, just did.
    auto again = app->open_subkey("SUB", pf::kKeyRead, status);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->set_value("y", pf::kRegSz, {}), pf::kErrorAccessDenied);  // opened for reading only
    EXPECT_FALSE(app->open_subkey("Nope", pf::kKeyRead, status));
    EXPECT_EQ(status, pf::kErrorFileNotFound);

    // Removes App and Sub along with Vendor while app, sub and again still point into the tree.
    // Deleting it a second time reports that there is nothing to delete.
    EXPECT_EQ(software->delete_subkey_tree("Vendor"), 0u);
    EXPECT_FALSE(m->registry_key_exists(pf::Hive::CurrentUser, "Software\\Vendor\\App\\Sub"));
    EXPECT_EQ(software->delete_subkey_tree("Vendor"), pf::kErrorFileNotFound);
    // Handles of deleted keys answer ERROR_KEY_DELETED.
    std::vector<std::uint8_t> buffer(16);
    EXPECT_EQ(sub->query_value("x", buffer).status, ERROR_KEY_DELETED_CODE);
    EXPECT_EQ(sub->set_value("x", pf::kRegSz, {}), ERROR_KEY_DELETED_CODE);
    EXPECT_FALSE(sub->create_subkey("z", status));
    EXPECT_EQ(status, ERROR_KEY_DELETED_CODE);
    // Listing names has no status to return, so a deleted key simply gives an empty list.
    EXPECT_TRUE(sub->value_names().empty());
}

// Without administrator rights the machine hive can be read but not written, while the user hive
// stays writable. A readOnly key refuses writing even there, and the refusal also covers creating
// a key below it and deleting it.
TEST(SimRegistry, AccessIsDeniedWithoutAdminAndOnReadOnlyKeys) {
    auto m = machine(R"({"admin": false, "registry": [
        {"key": "HKLM\\SOFTWARE\\Machine", "values": [{"name": "v", "type": "REG_DWORD", "data": 1}]},
        {"key": "HKCU\\Software\\Locked", "readOnly": true}]})");
    std::uint32_t status = 0;
    // The refusal comes at opening, as soon as write access is requested. Opening the same key for
    // reading works, and the write is then refused at the handle.
    EXPECT_FALSE(open(*m, pf::Hive::LocalMachine, "SOFTWARE\\Machine", pf::kKeyReadWrite, false, status));
    EXPECT_EQ(status, pf::kErrorAccessDenied);
    auto readable = open(*m, pf::Hive::LocalMachine, "SOFTWARE\\Machine", pf::kKeyRead, false, status);
    ASSERT_TRUE(readable);
    EXPECT_EQ(readable->set_value("v", pf::kRegDword, {2, 0, 0, 0}), pf::kErrorAccessDenied);

    auto user = open(*m, pf::Hive::CurrentUser, "Software", pf::kKeyReadWrite, false, status);
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->create_subkey("Mine", status));
    EXPECT_FALSE(open(*m, pf::Hive::CurrentUser, "Software\\Locked", pf::kKeyWrite, false, status));
    EXPECT_EQ(status, pf::kErrorAccessDenied);
    EXPECT_FALSE(user->create_subkey("Locked\\Below", status));
    EXPECT_EQ(status, pf::kErrorAccessDenied);
    EXPECT_EQ(user->delete_subkey_tree("Locked"), pf::kErrorAccessDenied);

    // The change applies to the next open; the machine does not have to be built again.
    m->set_admin(true);
    EXPECT_TRUE(open(*m, pf::Hive::LocalMachine, "SOFTWARE\\Machine", pf::kKeyReadWrite, false, status));
}

TEST(SimRegistry, EveryMonitorHasItsDeviceParametersKey) {
    auto m = machine(kTwoOutputs);
    // The key path is made from the monitor's deviceId: the leading MONITOR is replaced by the
    // Enum\DISPLAY branch, and Device Parameters is added at the end.
    const auto edid = m->registry_value(pf::Hive::LocalMachine,
                                        "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\AAA0001\\"
                                        "{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001\\Device Parameters",
                                        "EDID");
    ASSERT_TRUE(edid);
    EXPECT_EQ(edid->type, pf::kRegBinary);
    EXPECT_EQ(edid->data, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    // A monitor without EDID bytes has the key but no EDID value.
    const std::string second =
        "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\BBB0002\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002\\Device "
        "Parameters";
    EXPECT_TRUE(m->registry_key_exists(pf::Hive::LocalMachine, second));
    EXPECT_FALSE(m->registry_value(pf::Hive::LocalMachine, second, "EDID"));

    // A path needs the prefix MONITOR, in any letter case, and at least two further parts. Another
    // prefix, a single part after it, a part that is just a space, or an empty id gives no path.
    const std::vector<std::pair<std::string, std::optional<std::string>>> ids = {
        {"MONITOR\\ABC1234\\X\\0001", "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\ABC1234\\X\\0001\\Device Parameters"},
        {"monitor\\ABC1234\\X", "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\ABC1234\\X\\Device Parameters"},
        {"DISPLAY\\ABC1234\\X", std::nullopt},
        {"MONITOR\\ABC1234", std::nullopt},
        {"MONITOR\\ \\X", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, path] : ids) EXPECT_EQ(monitor_key_path(id), path) << id;
}

// ---------------------------------------------------------------- EDID timings and the adapter restart

// A detailed timing descriptor whose refresh rounds to `refresh`.
std::array<std::uint8_t, 18> test_dtd(std::uint32_t w, std::uint32_t h, std::uint32_t refresh) {
    // The narrow blanking keeps the clock small enough for its 16-bit field. Both values are below
    // 256, so the high blanking bits that share bytes 4 and 7 can stay zero.
    const std::uint32_t hBlank = 80, vBlank = 40;
    const std::uint64_t total = static_cast<std::uint64_t>(w + hBlank) * (h + vBlank);
    // The pixel clock is stored in units of 10 kHz, and adding 5000 rounds to the nearest unit.
    // For 2560x1440 at 165 Hz: 2640 * 1480 = 3907200 pixels per frame, times 165 is 644688000,
    // which gives 64469. That is just under the limit of 65535 and, divided back, still rounds to
    // 165.
    const auto clock = static_cast<std::uint32_t>((total * refresh + 5000) / 10000);
    std::array<std::uint8_t, 18> d{};
    d[0] = static_cast<std::uint8_t>(clock & 0xFF);
    d[1] = static_cast<std::uint8_t>(clock >> 8);
    // Sizes are split into a low byte and a high nibble that goes into the upper half of a shared
    // byte. 2560 is 0xA00, so byte 2 is 0x00 and byte 4 is 0xA0. This holds for widths and heights
    // below 4096.
    d[2] = static_cast<std::uint8_t>(w & 0xFF);
    d[3] = static_cast<std::uint8_t>(hBlank);
    d[4] = static_cast<std::uint8_t>((w >> 8) << 4);
    d[5] = static_cast<std::uint8_t>(h & 0xFF);
    d[6] = static_cast<std::uint8_t>(vBlank);
    d[7] = static_cast<std::uint8_t>((h >> 8) << 4);
    // Sync offsets and widths, then the flags byte. Its top bit is clear, which marks the timing
    // as progressive; an interlaced timing is not turned into a mode.
    d[8] = 48;
    d[9] = 32;
    d[10] = 0x35;
    d[17] = 0x1A;
    return d;
}

// Sets the last byte of a 128-byte block so that all its bytes add up to a multiple of 256. If the
// first 127 bytes leave 0x30, the last becomes 0xD0; if they leave 0, the outer mask turns 256
// into 0. It must run after each edit of the block, or the reader rejects the block for its
// checksum.
void seal(std::vector<std::uint8_t>& image, std::size_t block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum += image[block * 128 + i];
    image[block * 128 + 127] = static_cast<std::uint8_t>((256 - (sum & 0xFF)) & 0xFF);
}

// Reads the monitor's EDID from the simulated registry. Both the key path and the value are used
// without a check, so the id has to belong to a monitor that has EDID bytes.
std::vector<std::uint8_t> demo_edid(SimMachine& m, const std::string& monitorId) {
    return m.registry_value(pf::Hive::LocalMachine, *monitor_key_path(monitorId), "EDID")->data;
}

const std::string kDemoQhd = "MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";
const std::string kDemoFhd = "MONITOR\\MLM2401\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002";

TEST(SimEdid, TimingsOfTheDemoMonitors) {
    auto m = demo_machine(test_options());
    const auto qhd = demo_edid(*m, kDemoQhd);
    const auto fhd = demo_edid(*m, kDemoFhd);
    // The first monitor has a base block and one extension block, the second a base block alone.
    // The damage tests and the block-wise overrides rely on the 256 bytes.
    ASSERT_EQ(qhd.size(), 256u);
    ASSERT_EQ(fhd.size(), 128u);
    EXPECT_EQ(
        edid_timing_modes(qhd),
        (std::vector<Mode>{{2560, 1440, 144, 32}, {2560, 1440, 60, 32}, {1920, 1080, 144, 32}, {2560, 1440, 120, 32}}));
    EXPECT_EQ(edid_timing_modes(fhd), (std::vector<Mode>{{1920, 1080, 60, 32}}));
    // Every timing the EDIDs give is already in the driver's list: nothing extra.
    EXPECT_EQ(m->offered_modes("\\\\.\\DISPLAY1").size(), 3u * 22u + 1u);
    EXPECT_EQ(m->offered_modes("\\\\.\\DISPLAY2").size(), 3u * 23u);
}

TEST(SimEdid, DamagedImagesGiveWhatIsSound) {
    auto m = demo_machine(test_options());
    // A sound image of two blocks. Each copy below is damaged in one way, and where the damage
    // should be found by something other than the checksum, the block is sealed again first.
    const auto qhd = demo_edid(*m, kDemoQhd);
    // What the base block alone gives: the first two of the monitor's four timings. The other two
    // come from the extension.
    const std::vector<Mode> base = {{2560, 1440, 144, 32}, {2560, 1440, 60, 32}};

    auto badBase = qhd;
    // One flipped bit without a new checksum spoils the base block, and without a sound base block
    // nothing is read, not even the intact extension.
    badBase[20] ^= 1;
    EXPECT_TRUE(edid_timing_modes(badBase).empty());
    auto badHeader = qhd;
    badHeader[0] = 1;
    seal(badHeader, 0);
    EXPECT_TRUE(edid_timing_modes(badHeader).empty());
    // Byte 200 lies in the second block, so the damage costs only the extension's timings.
    auto badExtension = qhd;
    badExtension[200] ^= 1;
    EXPECT_EQ(edid_timing_modes(badExtension), base);
    auto noCount = qhd;
    noCount[126] = 0;  // the base block says there is no extension
    seal(noCount, 0);
    EXPECT_EQ(edid_timing_modes(noCount), base);
    // 200 bytes hold the whole base block and part of the extension. The incomplete block is left
    // out and not read past its end.
    auto truncated = qhd;
    truncated.resize(200);
    EXPECT_EQ(edid_timing_modes(truncated), base);
    EXPECT_TRUE(edid_timing_modes({}).empty());
    EXPECT_TRUE(edid_timing_modes(std::vector<std::uint8_t>(127, 0)).empty());
    auto offsetPastEnd = qhd;
    // Byte 2 of the extension tells where its timings start. 0xFF points beyond the 128 bytes of
    // the block, so the extension gives no timings although its checksum is right.
    offsetPastEnd[128 + 2] = 0xFF;
    seal(offsetPastEnd, 1);
    EXPECT_EQ(edid_timing_modes(offsetPastEnd), base);
    auto interlaced = qhd;
    // The first timing descriptor begins at byte 54 and its flags are at offset 17. With the top
    // bit set the timing counts as interlaced and is skipped, so the 60 Hz timing moves to the
    // front.
    interlaced[54 + 17] |= 0x80;
    seal(interlaced, 0);
    EXPECT_EQ(edid_timing_modes(interlaced).front(), (Mode{2560, 1440, 60, 32}));

    // Random images never break the reader.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // One to four blocks of random bytes.
        std::vector<std::uint8_t> image(128u * (1 + rng() % 4));
        for (auto& b : image) b = static_cast<std::uint8_t>(rng());
        // Plain noise is nearly always refused at the header. Every second image therefore gets
        // the real 8-byte header and right checksums, which lets its random descriptors through to
        // the timing code. The header goes in first because its bytes count towards the checksum
        // of block 0.
        if (i % 2 == 0) {
            std::copy(qhd.begin(), qhd.begin() + 8, image.begin());
            for (std::size_t b = 0; b < image.size() / 128; ++b) seal(image, b);
        }
        for (const Mode& mode : edid_timing_modes(image)) EXPECT_GT(mode.width, 0u);
    }
}

// Gives each test a fresh demo machine and an EDID override that adds a 165 Hz mode. The override
// is only prepared here: a test writes it to the registry with write_blocks, calls restart to make
// the driver read it, and asks offers for the result.
class SimRestart : public ::testing::Test {
protected:
    void SetUp() override {
        m = demo_machine(test_options());
        qhdKey = *monitor_key_path(kDemoQhd);
        // The override: the monitor's EDID with a 2560×1440 165 Hz timing in
        // place of the range limits, as one value per block.
        override = demo_edid(*m, kDemoQhd);
        const auto d = test_dtd(2560, 1440, 165);
        // The descriptors of a base block are 18 bytes long and start at 54, 72, 90 and 108, so 90
        // replaces the third and leaves the two real timings before it alone. The checksum has to
        // be renewed afterwards.
        std::copy(d.begin(), d.end(), override.begin() + 90);
        seal(override, 0);
    }

    // Runs the simulated pnputil by its full path. An exit code other than 0 still counts as a
    // run; only a program that could not be started fails the expectation, and the caller then
    // gets an empty result instead of a crash.
    pf::CapturedRun restart(const std::string& id, pf::SysError* errorOut = nullptr) {
        pf::SysError error;
        auto run = m->platform().processes->run_captured(m->platform().shell->system_directory() + "\\pnputil.exe",
                                                         {"/restart-device", id}, error);
        if (errorOut) *errorOut = error;
        EXPECT_TRUE(run);
        return run.value_or(pf::CapturedRun{});
    }

    // Stores each 128-byte block as a binary value named by its number, so 256 bytes become the
    // values "0" and "1". Values from an earlier, longer image are not removed; a test that wants
    // block "0" alone has to delete "1" itself.
    void write_blocks(const std::vector<std::uint8_t>& image) {
        for (std::size_t b = 0; b < image.size() / 128; ++b) {
            m->set_registry_value(pf::Hive::LocalMachine, qhdKey + "\\EDID_OVERRIDE", std::to_string(b),
                                  pf::RegValue{pf::kRegBinary, std::vector<std::uint8_t>(
                                                                   image.begin() + static_cast<long>(b * 128),
                                                                   image.begin() + static_cast<long>(b * 128 + 128))});
        }
    }

    // Also compares the machine's own list with the one read through the display calls, so each
    // use checks that the two agree in content and order.
    bool offers(const Mode& mode) {
        const auto modes = m->offered_modes("\\\\.\\DISPLAY1");
        // The driver lists the same modes one index at a time.
        std::vector<Mode> listed;
        // The end of the list is the first index without an answer, the way a Windows program
        // reads it too.
        for (std::uint32_t i = 0;; ++i) {
            const auto d = m->platform().display->enum_display_settings("\\\\.\\DISPLAY1", i);
            if (!d) break;
            listed.push_back(Mode{d->pelsWidth, d->pelsHeight, d->displayFrequency, d->bitsPerPel});
        }
        EXPECT_EQ(listed, modes);
        return std::find(modes.begin(), modes.end(), mode) != modes.end();
    }

    std::unique_ptr<SimMachine> m;
    std::string qhdKey;
    // The word override has a special meaning only after a member function's declaration, so it is
    // a valid name for a member.
    std::vector<std::uint8_t> override;
    const Mode k165{2560, 1440, 165, 32};
};

TEST_F(SimRestart, OverrideBlocksBecomeModesAfterARestart) {
    write_blocks(override);
    EXPECT_FALSE(offers(k165));  // not before the adapter restarts
    const auto run = restart(kAdapterId);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.standardOutput.find("Device restarted successfully."), std::string::npos);
    EXPECT_TRUE(offers(k165));
    // Modes from the override are added behind the driver's own.
    EXPECT_EQ(m->offered_modes("\\\\.\\DISPLAY1").back(), k165);
    // Flag 1 stores the 165 Hz mode as well, so once the mode is gone there is no usable stored
    // mode to return to.
    EXPECT_EQ(m->platform().display->change_display_settings_ex("\\\\.\\DISPLAY1", request(2560, 1440, 165), 1), 0);

    // The reset: the override goes, the mode goes, the display falls back to the stored mode… which was 165 Hz,
    // so to the first offered mode.
    std::uint32_t status = 0;
    auto key =
        m->platform().registry->open_key(pf::Hive::LocalMachine, qhdKey, pf::kKeyReadWrite, false, status);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->delete_subkey_tree("EDID_OVERRIDE"), 0u);
    EXPECT_EQ(restart(kAdapterId).exitCode, 0);
    EXPECT_FALSE(offers(k165));
    const auto current = m->current_mode("\\\\.\\DISPLAY1");
    ASSERT_TRUE(current);
    EXPECT_NE(*current, k165);
    // Only the two restarts count as program starts. The record keeps the arguments as a list,
    // without joining them into a command line.
    EXPECT_EQ(m->program_starts().size(), 2u);
    EXPECT_EQ(m->program_starts()[0].args, (std::vector<std::string>{"/restart-device", kAdapterId}));
}

TEST_F(SimRestart, StoredModeComesBackWhenTheCustomModeGoes) {
    write_blocks(override);
    restart(kAdapterId);
    // With flags 0 the 165 Hz mode is active but not stored. When it disappears, the display
    // returns to the stored 2560x1440 at 144 Hz and does not need the first offered mode.
    EXPECT_EQ(m->platform().display->change_display_settings_ex("\\\\.\\DISPLAY1", request(2560, 1440, 165), 0), 0);
    std::uint32_t status = 0;
    auto key =
        m->platform().registry->open_key(pf::Hive::LocalMachine, qhdKey, pf::kKeyReadWrite, false, status);
    ASSERT_EQ(key->delete_subkey_tree("EDID_OVERRIDE"), 0u);
    restart(kAdapterId);
    EXPECT_EQ(m->current_mode("\\\\.\\DISPLAY1"), (Mode{2560, 1440, 144, 32}));
}

TEST_F(SimRestart, FlatOverrideValueIsNotRead) {
    // Here EDID_OVERRIDE is a value in the monitor's key, holding all 256 bytes, and not a subkey
    // with one value per block. The restart succeeds, but the driver does not look at a value of
    // that name.
    m->set_registry_value(pf::Hive::LocalMachine, qhdKey, "EDID_OVERRIDE", pf::RegValue{pf::kRegBinary, override});
    EXPECT_EQ(restart(kAdapterId).exitCode, 0);
    EXPECT_FALSE(offers(k165));
}

TEST_F(SimRestart, DamagedOrPartialBlocksFallBack) {
    auto damaged = override;
    damaged[10] ^= 0xFF;  // base block checksum broken: the override is unusable
    write_blocks(damaged);
    restart(kAdapterId);
    EXPECT_FALSE(offers(k165));
    // Block "0" as kRegSz: no override, the EDID counts.
    m->set_registry_value(
        pf::Hive::LocalMachine, qhdKey + "\\EDID_OVERRIDE", "0",
        pf::RegValue{pf::kRegSz, std::vector<std::uint8_t>(override.begin(), override.begin() + 128)});
    // The bytes in "0" are right this time and only the type is wrong, so this shows that the type
    // is checked as well as the content.
    restart(kAdapterId);
    EXPECT_FALSE(offers(k165));
    // The base block alone (no block "1"): its own timings count.
    write_blocks(std::vector<std::uint8_t>(override.begin(), override.begin() + 128));
    std::uint32_t status = 0;
    auto key = m->platform().registry->open_key(pf::Hive::LocalMachine, qhdKey + "\\EDID_OVERRIDE",
                                                pf::kKeyReadWrite, false, status);
    ASSERT_TRUE(key);
    // The value "1" is left over from the first write_blocks call. Without this line the override
    // would be complete again, and the case of a missing extension would not be tested.
    EXPECT_EQ(key->delete_value("1"), 0u);
    restart(kAdapterId);
    EXPECT_TRUE(offers(k165));
}

TEST_F(SimRestart, AnswersOfTheTool) {
    // A device id in other letter case is the same device.
    EXPECT_EQ(restart(text::ascii_lower(kAdapterId)).exitCode, 0);

    // An unknown device is an answer of the tool and not a failure to run it: there is a result
    // with a nonzero exit code, and the output names the id that was asked for.
    const auto missing = restart("PCI\\VEN_FFFF&DEV_0000");
    EXPECT_EQ(missing.exitCode, -536870389);
    EXPECT_NE(missing.standardOutput.find("PCI\\VEN_FFFF&DEV_0000"), std::string::npos);

    m->set_admin(false);
    // These values are set through the machine's own control, which works without administrator
    // rights. They stay in the registry through the refused restart and become modes at the first
    // one that succeeds, near the end of the test.
    write_blocks(override);
    const auto denied = restart(kAdapterId);
    EXPECT_EQ(denied.exitCode, 5);
    EXPECT_NE(denied.standardOutput.find("Access is denied."), std::string::npos);
    EXPECT_FALSE(offers(k165));
    m->set_admin(true);

    pf::SysError error;
    // The bare program name works as well as the full path. An argument other than a restart gives
    // exit code 87.
    auto usage = m->platform().processes->run_captured("pnputil.exe", {"/enum-devices"}, error);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->exitCode, 87);

    m->set_pnputil_answer(PnputilAnswer{1, "", "broken"});
    const auto injected = restart(kAdapterId);
    EXPECT_EQ(injected.exitCode, 1);
    EXPECT_EQ(injected.standardError, "broken");
    EXPECT_FALSE(offers(k165));  // a failed restart changes nothing
    // A prepared answer replaces the tool's output but not its effect: with exit code 0 the
    // adapter really restarts and the waiting override is read, while the exit code 1 above left
    // the modes alone.
    m->set_pnputil_answer(PnputilAnswer{0, "done", ""});
    EXPECT_EQ(restart(kAdapterId).standardOutput, "done");
    EXPECT_TRUE(offers(k165));

    // Any other program cannot be run for its output: there is no result, and the error says why.
    auto other = m->platform().processes->run_captured("C:\\Windows\\System32\\notepad.exe", {}, error);
    EXPECT_FALSE(other);
    EXPECT_EQ(error.code, pf::kErrorFileNotFound);
    EXPECT_EQ(error.format(), "The system cannot find the file specified. (os error 2)");
}

// ---------------------------------------------------------------- processes, shell and the rest

TEST(SimServices, ProcessSnapshotAndControls) {
    auto m = machine(R"({"processes": ["explorer.exe", "Game.EXE"]})");
    pf::Processes& p = *m->platform().processes;
    EXPECT_EQ(p.snapshot_process_names(), (std::vector<std::string>{"explorer.exe", "Game.EXE"}));
    m->start_process("other.exe");
    // Names are compared without letter case, so "game.exe" ends "Game.EXE". The second call finds
    // no such process and says so.
    EXPECT_TRUE(m->stop_process("game.exe"));
    EXPECT_FALSE(m->stop_process("game.exe"));
    EXPECT_EQ(p.snapshot_process_names(), (std::vector<std::string>{"explorer.exe", "other.exe"}));
    m->set_snapshot_fails(true);
    // A failed snapshot is an empty option and not an empty list, so a caller can tell "could not
    // look" from "nothing is running".
    EXPECT_FALSE(p.snapshot_process_names());
    p.lower_current_thread_priority();
    p.set_current_thread_name("modeloom-watcher");
    EXPECT_EQ(m->priority_lowered_count(), 1);
    EXPECT_EQ(m->thread_names(), (std::vector<std::string>{"modeloom-watcher"}));

    // The result is the error, if there is one, so false means that the program started. Both
    // attempts are recorded, and the started flag tells them apart.
    EXPECT_FALSE(p.start_detached("C:\\Windows\\explorer.exe", {"/home/u/.config/dev.modeloom.app"}));
    const auto missing = p.start_detached("C:\\nothing.exe", {});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code, 2u);
    const auto starts = m->program_starts();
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
    // By the rule of ShellExecute, values above 32 mean success. 42 therefore stands for an
    // accepted request, and the 5 set below for a refused one.
    EXPECT_EQ(s.shell_execute_runas("C:\\x.exe"), 42);
    m->set_runas_answer(5);
    EXPECT_EQ(s.shell_execute_runas("C:\\y.exe"), 5);
    EXPECT_EQ(m->runas_calls(), (std::vector<std::string>{"C:\\x.exe", "C:\\y.exe"}));
    m->set_exe_path(std::nullopt);
    EXPECT_FALSE(s.current_exe_path(error));
    EXPECT_EQ(error.code, 2u);

    int exited = -1;
    // The hook receives the exit code in place of a real end of the process, which lets the test
    // go on and look at the recorded call.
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
    // The XDG rules ignore a relative path, so the variable counts only when it starts with a
    // slash; otherwise ~/.config is expected.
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
    // The two flags of an entry are enabled and checked, in that order. The submenu holds one
    // entry that can be chosen and one that is disabled.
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
    // The tray calls return an error text, or nothing on success. A menu can be set only for an
    // icon that exists, and an id can be created only once.
    EXPECT_EQ(t.set_menu("main", menu), "No tray icon with the id \"main\"");
    EXPECT_FALSE(t.create("main", "Modeloom", menu));
    EXPECT_TRUE(t.create("main", "Modeloom", menu));  // the id is taken
    std::vector<std::string> chosen;
    std::vector<pf::TrayPointerEvent> pointer;
    t.on_menu([&](const std::string& id) { chosen.push_back(id); });
    t.on_pointer([&](pf::TrayPointerEvent e) { pointer.push_back(e); });
    // The entry is found by its id inside the submenu as well, and choosing it calls the handler
    // set with on_menu. Disabled and unknown ids return false and do not reach the handler, which
    // the list of chosen ids confirms.
    EXPECT_TRUE(m->choose_tray_entry("profile:1"));
    EXPECT_TRUE(m->choose_tray_entry("autoswitch"));
    EXPECT_FALSE(m->choose_tray_entry("no-profiles"));  // disabled
    EXPECT_FALSE(m->choose_tray_entry("profile:2"));
    EXPECT_EQ(chosen, (std::vector<std::string>{"profile:1", "autoswitch"}));
    EXPECT_TRUE(m->tray_pointer(pf::TrayPointerEvent::LeftUp));
    EXPECT_EQ(pointer, (std::vector<pf::TrayPointerEvent>{pf::TrayPointerEvent::LeftUp}));

    // Replaces the menu with its first entry alone; the tooltip given at creation stays.
    menu.resize(1);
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
    // The chord that the description lists as held by another program. The description writes the
    // modifiers in small letters, which must not matter.
    const pf::HotkeyChord taken{1 | 2, "F5"};
    const pf::HotkeyChord free{1 | 4, "P"};
    EXPECT_EQ(h.register_hotkey(taken), "Hot key is already registered. (os error 1409)");
    EXPECT_FALSE(h.register_hotkey(free));
    // A chord that this program already holds is refused in the same way as one held by another,
    // and the failed attempts leave one registration in the count below.
    EXPECT_EQ(h.register_hotkey(free), "Hot key is already registered. (os error 1409)");
    EXPECT_EQ(h.register_hotkey(pf::HotkeyChord{1, ""}), "The parameter is incorrect. (os error 87)");
    EXPECT_EQ(m->registered_hotkeys().size(), 1u);

    std::vector<std::pair<std::string, bool>> delivered;
    h.on_hotkey([&](const pf::HotkeyChord& c, bool pressed) { delivered.emplace_back(c.key, pressed); });
    // The press uses "p" while "P" was registered. It still matches, and the handler gets the
    // registered spelling.
    EXPECT_TRUE(m->press_hotkey(pf::HotkeyChord{1 | 4, "p"}));
    EXPECT_TRUE(m->release_hotkey(free));
    EXPECT_FALSE(m->press_hotkey(taken));
    EXPECT_EQ(delivered, (std::vector<std::pair<std::string, bool>>{{"P", true}, {"P", false}}));

    EXPECT_FALSE(h.unregister_all());
    EXPECT_FALSE(m->press_hotkey(free));
    // The other program gives up the chord, and the registration refused at the start now
    // succeeds.
    m->hold_hotkey(taken, false);
    EXPECT_FALSE(h.register_hotkey(taken));
}

TEST(SimServices, AutostartDialogAndIcons) {
    auto m = machine(R"({"exePath": "C:\\Apps\\modeloom.exe", "fileDialog": "C:\\Games\\g.exe",
        "icons": [{"path": "C:\\Games\\G.exe", "pattern": "checker", "color": "#102030"},
                  {"path": "C:\\old.exe", "pattern": "solid", "alpha": false}]})");
    pf::Autostart& a = *m->platform().autostart;
    EXPECT_FALSE(a.is_enabled());
    EXPECT_FALSE(a.set_enabled(true, {"--hidden"}));
    EXPECT_TRUE(a.is_enabled());
    // The executable path is put in quotation marks, and the arguments follow outside them.
    EXPECT_EQ(m->autostart_command(), "\"C:\\Apps\\modeloom.exe\" --hidden");
    EXPECT_FALSE(a.set_enabled(false, {"--hidden"}));
    EXPECT_FALSE(a.is_enabled());
    m->set_autostart_failure("Access is denied.");
    EXPECT_EQ(a.set_enabled(true, {}), "Access is denied.");

    pf::FileDialog& f = *m->platform().fileDialog;
    EXPECT_EQ(f.open_file("Pick", "Executable files", "*.exe"), "C:\\Games\\g.exe");
    // An empty answer stands for a user who closes the dialog without choosing. The call is
    // recorded all the same, hence two calls.
    m->set_file_dialog_answer(std::nullopt);
    EXPECT_FALSE(f.open_file("Pick", "Executable files", "*.exe"));
    ASSERT_EQ(m->file_dialog_calls().size(), 2u);
    EXPECT_EQ(m->file_dialog_calls()[0].pattern, "*.exe");

    pf::Icons& i = *m->platform().icons;
    const auto checker = i.extract_first_icon("c:\\games\\g.EXE");
    ASSERT_TRUE(checker);
    ASSERT_EQ(checker->bgra.size(), 64u * 64u * 4u);
    // The colour #102030 is stored as blue, green, red, alpha, so the first pixel is 30 20 10 FF.
    // The squares are 8 pixels wide: pixel 8 of the first row, at byte 8 * 4, belongs to the white
    // one.
    EXPECT_EQ(checker->bgra[0], 0x30);  // blue first
    EXPECT_EQ(checker->bgra[2], 0x10);
    EXPECT_EQ(checker->bgra[3], 0xFF);
    EXPECT_EQ(checker->bgra[8 * 4], 0xFF);  // the next square is white
    const auto old = i.extract_first_icon("C:\\old.exe");
    ASSERT_TRUE(old);
    EXPECT_TRUE(std::all_of(old->bgra.begin() + 3, old->bgra.end(), [](std::uint8_t) { return true; }));
    // With "alpha": false, all 64 * 64 = 4096 alpha bytes are zero. A reader that trusted them
    // would see a fully transparent icon and has to use the mask instead.
    for (std::size_t p = 0; p < 4096; ++p) EXPECT_EQ(old->bgra[p * 4 + 3], 0);
    EXPECT_TRUE(old->maskReadable);
    // One bit per pixel: 64 * 64 / 8 = 512 bytes, 8 for each row.
    EXPECT_EQ(old->maskBits.size(), 512u);
    EXPECT_EQ(old->maskBits[0] & 0x80, 0x80);        // corner: transparent
    // Row 32 starts at byte 32 * 8, and byte 4 of a row begins at pixel 32. The highest bit is the
    // leftmost pixel, and a set bit means transparent.
    EXPECT_EQ(old->maskBits[32 * 8 + 4] & 0x80, 0);  // centre: opaque
    EXPECT_FALSE(i.extract_first_icon("C:\\none.exe"));
    m->set_icon("C:\\old.exe", std::nullopt);
    EXPECT_FALSE(i.extract_first_icon("C:\\old.exe"));
}

TEST(SimServices, DemoMachine) {
    auto m = demo_machine(test_options());
    pf::Platform& p = m->platform();
    EXPECT_EQ(p.description, "Linux — simulated Windows machine (built-in demo)");
    EXPECT_TRUE(p.simulated);
    EXPECT_TRUE(p.shell->is_user_an_admin());
    EXPECT_TRUE(p.files && p.clock && p.tray && p.hotkeys && p.autostart && p.fileDialog && p.icons);
    EXPECT_EQ(m->current_mode("\\\\.\\DISPLAY1"), (Mode{2560, 1440, 144, 32}));
    EXPECT_EQ(m->current_mode("\\\\.\\DISPLAY2"), (Mode{1920, 1080, 60, 32}));
    const auto modes = m->offered_modes("\\\\.\\DISPLAY1");
    EXPECT_GE(modes.size(), 24u);
    // The demo lists this mode twice on purpose of the check here, so code that reads the modes
    // has to cope with duplicates.
    EXPECT_EQ(std::count(modes.begin(), modes.end(), Mode{1920, 1080, 60, 32}), 2);
    // The same mode is offered at three depths, so a program that shows sizes and frequencies must
    // merge entries that differ in depth alone.
    for (const std::uint32_t depth : {8u, 16u, 32u}) {
        EXPECT_NE(std::find(modes.begin(), modes.end(), Mode{2560, 1440, 144, depth}), modes.end());
    }
    EXPECT_EQ(p.display->enum_display_devices("\\\\.\\DISPLAY1", 0)->deviceString, "Generic 27\" QHD");
    EXPECT_EQ(p.display->enum_display_devices("\\\\.\\DISPLAY2", 0)->deviceString, "Generic 24\" FHD");
}

// The demo EDIDs as an independent decoder sees them: valid checksums, and
// conformant to the EDID and CTA-861 rules it checks.
TEST(SimServices, DemoEdidsPassAnIndependentDecoder) {
    // The external tool is optional; without it the test is reported as skipped and not as failed.
    if (std::system("command -v edid-decode >/dev/null 2>&1") != 0) GTEST_SKIP() << "edid-decode is not installed";
    auto m = demo_machine(test_options());
    TempDir dir;
    for (const std::string& id : {kDemoQhd, kDemoFhd}) {
        SCOPED_TRACE(id);
        const auto edid = demo_edid(*m, id);
        const fs::path file = dir.path() / "edid.bin";
        // The bytes travel through a string built from iterators, so zero bytes do not end it
        // early, and write_text stores them unchanged.
        write_text(file, std::string(edid.begin(), edid.end()));
        const fs::path out = dir.path() / "decoded.txt";
        // Both output streams go to the file, so the decoder's complaints can be printed when the
        // check fails.
        const std::string command = "edid-decode -c " + file.string() + " > " + out.string() + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << read_text(out);
        const std::string decoded = read_text(out);
        EXPECT_NE(decoded.find("EDID conformity: PASS"), std::string::npos) << decoded;
    }
}

// ---------------------------------------------------------------- the state file

class SimState : public ::testing::Test {
protected:
    // Puts the state file into the fixture's temporary folder. Two machines built one after the
    // other with these options share that file, and this is how the tests play a program that is
    // closed and started again.
    MachineOptions options() {
        MachineOptions o;
        o.roamingFolder = dir.str();
        o.persistState = true;
        return o;
    }
    fs::path state_file() const { return dir.path() / "dev.modeloom.app" / kStateFileName; }

    // Each test has its own fixture object and so its own folder, and starts without a state file.
    TempDir dir;
};

TEST_F(SimState, ChangesSurviveARestartOfTheProgram) {
    const std::string d1 = "\\\\.\\DISPLAY1";
    const std::string d2 = "\\\\.\\DISPLAY2";
    {
        // The first machine lives only inside this block, so it is gone before the second one
        // reads the file.
        auto m = machine(kTwoOutputs, options());
        EXPECT_EQ(m->state_file_path(), state_file().string());
        EXPECT_FALSE(fs::exists(state_file()));  // nothing changed yet
        pf::DisplaySettings& d = *m->platform().display;
        // One change with the registry flag and one without. Only the first may outlast the
        // machine, so the file must show 75 Hz for the second output and the untouched
        // 1920x1080@60 for the first.
        ASSERT_EQ(d.change_display_settings_ex(d2, request(1280, 1024, 75), pf::kCdsUpdateRegistry), 0);
        ASSERT_EQ(d.change_display_settings_ex(d1, request(1280, 720, 60), 0), 0);  // dynamic
        std::uint32_t status = 0;
        auto key = m->platform().registry->open_key(pf::Hive::CurrentUser, "Software", pf::kKeyReadWrite, false,
                                                    status);
        auto app = key->create_subkey("Modeloom Test", status);
        ASSERT_EQ(app->set_value("Blob", pf::kRegBinary, {0xde, 0xad, 0xbe, 0xef}), 0u);
        ASSERT_EQ(app->set_value("Name", pf::kRegSz, {0x41, 0, 0x42, 0, 0, 0}), 0u);
        ASSERT_FALSE(m->platform().autostart->set_enabled(true, {"--hidden"}));
    }
    ASSERT_TRUE(fs::exists(state_file()));
    const Json state = Json::parse(read_text(state_file()));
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
        auto m = demo_machine(options());
        image = demo_edid(*m, kDemoQhd);
        const auto d = test_dtd(2560, 1440, 165);
        std::copy(d.begin(), d.end(), image.begin() + 90);
        seal(image, 0);
        const std::string key = *monitor_key_path(kDemoQhd) + "\\EDID_OVERRIDE";
        // The demo image has two blocks, written as the values "0" and "1" as the driver expects
        // them.
        for (std::size_t b = 0; b < 2; ++b) {
            m->set_registry_value(pf::Hive::LocalMachine, key, std::to_string(b),
                                  pf::RegValue{pf::kRegBinary, std::vector<std::uint8_t>(
                                                                   image.begin() + static_cast<long>(b * 128),
                                                                   image.begin() + static_cast<long>(b * 128 + 128))});
        }
        pf::SysError error;
        // The order matters: the blocks must be in the registry before the restart, and the
        // restart must come before the mode change, because the 165 Hz mode is not offered until
        // then.
        ASSERT_EQ(
            m->platform().processes->run_captured("pnputil.exe", {"/restart-device", kAdapterId}, error)->exitCode, 0);
        ASSERT_EQ(m->platform().display->change_display_settings_ex("\\\\.\\DISPLAY1", request(2560, 1440, 165),
                                                                    pf::kCdsUpdateRegistry),
                  0);
    }
    auto m = demo_machine(options());
    // No pnputil run is needed on the second machine. It offers the override's modes at start-up,
    // so the stored 165 Hz mode is still valid and becomes the current one.
    EXPECT_EQ(m->current_mode("\\\\.\\DISPLAY1"), (Mode{2560, 1440, 165, 32}));
}

TEST_F(SimState, DamagedOrForeignStateIsIgnored) {
    // The @ stands for the fingerprint of the description and is filled in below. Those entries
    // pass the check that the state belongs to this machine and then fail on their contents: a bad
    // mode, an unknown hive, bad hexadecimal text and extreme nesting. The ones before it fail as
    // JSON, by shape, by version or by fingerprint.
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
        // Any stored change makes the machine write its file. The file is read while the machine
        // still exists, so it must be complete when this call returns.
        m->set_registry_value(pf::Hive::CurrentUser, "Software\\X", "v", pf::RegValue{pf::kRegDword, {1, 0, 0, 0}});
        fingerprint = Json::parse(read_text(state_file()))["description"].get<std::string>();
    }
    // Each text is taken as a copy because the fingerprint is put into it.
    for (std::string state : states) {
        SCOPED_TRACE(state.substr(0, 80));
        if (const auto at = state.find('@'); at != std::string::npos) state.replace(at, 1, fingerprint);
        write_text(state_file(), state);
        ::testing::internal::CaptureStderr();
        auto m = machine(kTwoOutputs, options());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("was ignored"), std::string::npos) << err;
        // Ignoring the state means falling back to the description as a whole: its mode, its
        // registry keys, and nothing of what the file held. A state that fails halfway must not
        // leave some of its parts behind.
        EXPECT_EQ(m->current_mode("\\\\.\\DISPLAY2"), (Mode{1280, 1024, 60, 16}));
        EXPECT_FALSE(m->registry_key_exists(pf::Hive::CurrentUser, "Software\\X"));
        EXPECT_TRUE(
            m->registry_key_exists(pf::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\AAA0001"));
    }
}

TEST_F(SimState, NotKeptWhenSwitchedOff) {
    MachineOptions o = options();
    o.persistState = false;
    auto m = machine(kTwoOutputs, o);
    // The flag asks for the mode to be stored, and on the other machines of this fixture that
    // would create the file.
    ASSERT_EQ(m->platform().display->change_display_settings_ex("\\\\.\\DISPLAY2", request(1280, 1024, 75), 1), 0);
    EXPECT_FALSE(fs::exists(state_file()));
}

// ---------------------------------------------------------------- the fake clock

TEST(FakeClockThreads, SleepersWakeInDeadlineOrder) {
    // The argument is the Unix time in seconds at which the clock starts. Elapsed time starts at
    // zero and moves when advance is called.
    FakeClock clock(1000);
    EXPECT_EQ(clock.unix_seconds(), 1000);
    std::mutex mu;
    std::vector<int> order;
    // Indexed like durations, so seen[1] belongs to the 100 ms sleeper, while order records who
    // woke first. Both are guarded by mu while the threads run.
    std::vector<std::int64_t> seen(3, -1);
    std::vector<std::jthread> threads;
    const std::vector<int> durations = {300, 100, 200};
    for (std::size_t i = 0; i < durations.size(); ++i) {
        // The index is captured by value because the loop variable changes while the threads
        // start. A jthread passes its own stop token as the first argument.
        threads.emplace_back([&, i](std::stop_token stop) {
            EXPECT_TRUE(clock.sleep_for(std::chrono::milliseconds(durations[i]), stop));
            const std::lock_guard lock(mu);
            seen[i] = clock.elapsed_ms();
            order.push_back(durations[i]);
        });
    }
    // All three must be asleep before time moves. A thread that began its sleep after the first
    // advance would count its deadline from the later time, and the order would be lost.
    ASSERT_TRUE(clock.wait_for_sleepers(3));
    // Waits until n threads have written down their wake-up. The count of sleepers would not be
    // enough, since a thread leaves its sleep before it takes the lock and records itself.
    auto woken = [&](std::size_t n) {
        for (;;) {
            {
                const std::lock_guard lock(mu);
                if (order.size() >= n) return;
            }
            std::this_thread::yield();
        }
    };
    clock.advance(std::chrono::milliseconds(150));  // only the 100 ms sleeper
    woken(1);
    EXPECT_EQ(clock.sleeper_count(), 2u);
    // Time is now exactly 200 ms, which shows that a deadline counts as reached when the clock is
    // equal to it.
    clock.advance(std::chrono::milliseconds(50));  // exactly the 200 ms deadline
    woken(2);
    EXPECT_EQ(clock.sleeper_count(), 1u);
    clock.advance(std::chrono::milliseconds(1000));
    // Destroying the threads requests a stop and joins them. The last deadline has passed by then,
    // so that sleep must still report success. After the join, order and seen can be read without
    // the lock.
    threads.clear();
    EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
    // The first sleeper recorded its time before the second advance, so the value lies between its
    // deadline and 150.
    EXPECT_GE(seen[1], 100);
    EXPECT_LE(seen[1], 150);
    EXPECT_GE(seen[0], 300);  // every sleeper sees at least its deadline
    // 150 + 50 + 1000 = 1200 ms. The Unix time counts whole seconds, so 1000 plus 1.2 s reads as
    // 1001.
    EXPECT_EQ(clock.elapsed_ms(), 1200);
    EXPECT_EQ(clock.unix_seconds(), 1001);
    const auto before = clock.steady_now();
    clock.advance(std::chrono::milliseconds(2500));
    EXPECT_EQ(clock.steady_now() - before, std::chrono::milliseconds(2500));
}

TEST(FakeClockThreads, StopTokenEndsASleepEarly) {
    FakeClock clock;
    // -1 means that the sleep has not returned yet; 0 and 1 stand for its result.
    std::atomic<int> result{-1};
    std::jthread sleeper(
        [&](std::stop_token stop) { result = clock.sleep_for(std::chrono::seconds(10), stop) ? 1 : 0; });
    // Without this wait the stop could arrive before the sleep begins, and the test would not show
    // that a sleep already under way is interrupted.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(clock.sleeper_count(), 0u);
    std::stop_source stopped;
    stopped.request_stop();
    // Time does not move here, so a sleep that ignored the stopped token would wait without end. A
    // sleep of zero needs no advance either and counts as completed.
    EXPECT_FALSE(clock.sleep_for(std::chrono::milliseconds(5), stopped.get_token()));
    EXPECT_TRUE(clock.sleep_for(std::chrono::milliseconds(0), {}));
    // Nobody is asleep, so the wait gives up after its timeout and reports failure instead of
    // hanging the test.
    EXPECT_FALSE(clock.wait_for_sleepers(1, std::chrono::milliseconds(10)));
}

TEST(FakeClockThreads, RepeatedSleepsFollowVirtualTime) {
    FakeClock clock;
    std::atomic<int> ticks{0};
    // Declared after clock and ticks, so it is destroyed first: its destructor stops and joins the
    // loop while both still exist.
    std::jthread loop([&](std::stop_token stop) {
        while (clock.sleep_for(std::chrono::milliseconds(1500), stop)) ++ticks;
    });
    // Each round waits until the loop is asleep, moves time by one period and waits for the tick.
    // Skipping the first wait could move time before the next sleep has begun, and that tick would
    // then never come.
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(std::chrono::milliseconds(1500));
        while (ticks.load() < i) std::this_thread::yield();
    }
    EXPECT_EQ(clock.elapsed_ms(), 7500);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // The sixth deadline is at 7500 + 1500 = 9000 ms and the clock stops at 8999, so no further
    // tick may follow.
    clock.advance(std::chrono::milliseconds(1499));  // not yet
    EXPECT_EQ(ticks.load(), 5);
}

// ---------------------------------------------------------------- threads

TEST(SimMachineConcurrent, ServicesFromManyThreads) {
    auto m = demo_machine(test_options());
    // Takes the process list from the simulation alone, so the programs of the host cannot change
    // the count at the end.
    m->set_host_processes(false);
    pf::Platform& p = m->platform();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value. It gives each thread its own registry value, v0
        // to v3, while all of them read v0; a read that comes before the first write simply finds
        // nothing.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                (void)p.display->enum_display_devices("", static_cast<std::uint32_t>(i % 5));
                (void)p.display->enum_display_settings("\\\\.\\DISPLAY1", static_cast<std::uint32_t>(i % 70));
                (void)p.display->change_display_settings_ex("\\\\.\\DISPLAY2", request(1280, 1024, i % 2 ? 60 : 75), 0);
                std::uint32_t status = 0;
                if (auto key = p.registry->open_key(pf::Hive::CurrentUser, "Software", pf::kKeyReadWrite, false,
                                                    status)) {
                    (void)key->set_value("v" + std::to_string(t), pf::kRegDword, {1, 0, 0, 0});
                    std::vector<std::uint8_t> buffer(4);
                    (void)key->query_value("v0", buffer);
                }
                // Each thread adds its process before it removes one of that name, so starts and
                // stops balance, whichever thread's entry a stop removes.
                m->start_process("p.exe");
                (void)p.processes->snapshot_process_names();
                (void)m->stop_process("p.exe");
                // The restart rebuilds the mode list while other threads read it and change modes,
                // which is the mix that the machine's locking has to withstand.
                pf::SysError error;
                (void)p.processes->run_captured("pnputil.exe", {"/restart-device", kAdapterId}, error);
            }
        });
    }
    // Joins all the threads, so the counts below are final.
    threads.clear();
    // Four threads with 200 rounds each make 800 calls. Each one is recorded whatever its answer,
    // so a lost record would point to unguarded shared state.
    EXPECT_EQ(m->change_calls().size(), 800u);
    EXPECT_TRUE(m->process_names().size() >= 14u);
}

}  // namespace
}  // namespace ml::sim
