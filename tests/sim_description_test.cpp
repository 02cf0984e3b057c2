// The simulated machine: reading machine descriptions.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/sim_machine_support.hpp"

namespace ml::sim {
namespace {

using namespace simtest;

// ---------------------------------------------------------------- descriptions

struct FaultCase {
    // Passed on byte for byte, so a case may be empty, broken JSON or not even UTF-8.
    std::string json;
    // Looked for anywhere in the message, so it may begin in the middle of a path. An empty text
    // would match every message and test nothing.
    std::string expected;  // part of the message
};

// A fault inside the description is reported with the path to its place, such as
// adapters[0].outputs[1].deviceName, with indices counted from zero. Faults of the text as a
// whole, such as broken JSON or nesting that is too deep, have no path.
TEST(SimDescription, FaultsNameTheFileAndThePlace) {
    // The start shared by the output cases. A case adds its output objects and then ]}]}, which
    // closes the outputs, the adapter, the adapters and the description. Cases with a second
    // top-level field write ]}] and go on after a comma.
    const std::string out = R"({"adapters": [{"outputs": [)";
    // Backslashes are doubled for JSON in the raw strings and for C++ in the expected texts, so
    // both spell \\.\DISPLAY1 alike. Several numbers lie one past a limit: 4294967296 does not fit
    // 32 unsigned bits, 2147483648 does not fit 32 signed ones. A rate of 1000.5 is reported
    // rounded up, as 1001 Hz. The mode 4294967295x4294967295@4294967295 breaks the rules for size
    // and rate, and the size is what gets reported. Names that differ in letter case alone count
    // as duplicates.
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
        {out + R"({"deviceName": "A", "modes": ["0x0@0"]}]}]})",
         "adapters[0].outputs[0].modes[0]: 0x0 is not a display size (320…32767 × 200…32767)"},
        {out + R"({"deviceName": "A", "modes": ["1920x1080@60", "4294967295x4294967295@4294967295"]}]}]})",
         "adapters[0].outputs[0].modes[1]: 4294967295x4294967295 is not a display size (320…32767 × 200…32767)"},
        {out + R"({"deviceName": "A", "modes": ["32768x1080@60"]}]}]})", "modes[0]: 32768x1080 is not a display size"},
        {out + R"({"deviceName": "A", "modes": ["319x200@60"]}]}]})", "modes[0]: 319x200 is not a display size"},
        {out + R"({"deviceName": "A", "modes": ["1920x1080@1001"]}]}]})",
         "modes[0]: 1001 Hz is not a refresh rate (at most 1000 Hz)"},
        {out + R"({"deviceName": "A", "modes": ["1920x1080@1000.5"]}]}]})",
         "modes[0]: 1001 Hz is not a refresh rate (at most 1000 Hz)"},
        {out + R"({"deviceName": "A", "modes": [{"width": 1920, "height": 1080, "frequency": 4294967295}]}]}]})",
         "modes[0]: 4294967295 Hz is not a refresh rate"},
        {out + R"({"deviceName": "A", "current": "4294967295x4294967295@4294967295"}]}]})",
         "adapters[0].outputs[0].current: 4294967295x4294967295 is not a display size"},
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
        // The trace shows at most 200 bytes of the case. Position 0 is valid for substr even in
        // the empty case, so no check is needed.
        SCOPED_TRACE(c.json.substr(0, 200));
        const auto m = machine_from_description(c.json, "test.json", test_options());
        // An accepted description ends the whole test here, with the later cases untried, because
        // the checks below read error() and count on a refusal.
        ASSERT_FALSE(m.ok());
        // The compared prefix stops before the colon: a fault with a path goes on with a colon, a
        // fault of the whole text with "is not valid".
        EXPECT_TRUE(m.error().starts_with("Machine description \"test.json\"")) << m.error();
        EXPECT_NE(m.error().find(c.expected), std::string::npos) << m.error();
    }
}

TEST(SimDescription, OversizedTextIsRefused) {
    // The 17 MiB sit inside one string of well-formed JSON, so no syntax fault can be reported in
    // place of the size.
    const std::string huge = "{\"processes\": [\"" + std::string(17u * 1024u * 1024u, 'a') + "\"]}";
    const auto m = machine_from_description(huge, "big.json", test_options());
    ASSERT_FALSE(m.ok());
    // The whole message is compared, since this refusal has neither a path nor a parser position
    // that could vary.
    EXPECT_EQ(m.error(), "Machine description \"big.json\" is larger than 16 MiB");
}

// `levels` objects and arrays, one inside the other: the outer object holds
// "admin", the rest are arrays.
std::string nested(std::size_t levels) {
    // The object is one level and each bracket another, hence levels - 1 brackets: nested(3) gives
    // {"admin": [[]]}. The argument must be at least 1, because 0 - 1 wraps round to the largest
    // size and std::string throws.
    return "{\"admin\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// The wording of the message tells how far the text got. A path after the file name means that the
// JSON was read and its content judged; "is not valid" means that the reader itself refused it.
TEST(SimDescription, DeeplyNestedTextIsRefusedWhileItIsRead) {
    // Sixty-four levels are read; what they hold is then judged by the description's rules.
    auto m = machine_from_description(nested(64), "deep.json", test_options());
    // The text is one object around 63 arrays. The complaint about admin, which holds an array
    // where a boolean belongs, proves that all 64 levels were read.
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "Machine description \"deep.json\": admin: must be true or false");

    // One more level is refused by the JSON reader itself.
    m = machine_from_description(nested(65), "deep.json", test_options());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "Machine description \"deep.json\" is not valid: nested deeper than 64 levels");

    // A million levels (2 MB of text, well within the size limit) are refused the
    // same way: the reader never builds what lies past the limit, so nothing that
    // deep is ever copied, printed or destroyed one level per call.
    m = machine_from_description(nested(1000000), "deep.json", test_options());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "Machine description \"deep.json\" is not valid: nested deeper than 64 levels");

    // Broken JSON is reported as such even when it is also nested too deeply.
    m = machine_from_description(nested(100) + ",", "deep.json", test_options());
    // The comma follows a complete object, so the syntax fault comes at the very end of the text,
    // long after level 65. It is still the one reported, so a depth fault must not end the reading
    // at once.
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().starts_with("Machine description \"deep.json\" is not valid JSON: ")) << m.error();
}

// A NUL byte would end the text for the parser: what follows it is refused, never ignored.
TEST(SimDescription, TextAfterANulByteIsRefused) {
    // The explicit lengths carry the NUL into the string. Built from the pointer alone, the text
    // would end before it, and the first case would be a plain {} with nothing to refuse. The
    // second case counts 15 visible characters and the NUL, 16 in all.
    for (const std::string& text : {std::string("{}\0{\"bogus\": 1}", 15), std::string("{\"admin\": true}\0", 16),
                                    std::string("{\"processes\": [\"a\0b.exe\"]}", 25)}) {
        const auto m = machine_from_description(text, "nul.json", test_options());
        ASSERT_FALSE(m.ok());
        // The column is left open because the NUL stands at a different place in each text. The
        // line is 1 in each, as none holds a line break.
        EXPECT_TRUE(
            m.error().starts_with("Machine description \"nul.json\" is not valid: parse error at line 1, column "))
            << m.error();
        EXPECT_NE(m.error().find("a NUL byte is not allowed"), std::string::npos) << m.error();
    }
}

// Almost 16 MiB of arrays nested 64 deep, with one more level at the very end: the
// whole text is refused without building any of it (built, it would take over 600 MB;
// here the address space allows far less).
TEST(SimDescription, ADeeplyNestedDescriptionIsRefusedBeforeItIsBuilt) {
    // With the object and the processes array around it, a unit of 62 arrays reaches exactly 64
    // levels, the deepest nesting that is still read. Each unit is 125 bytes long, comma included.
    const std::string unit = std::string(62, '[') + std::string(62, ']') + ",";
    // The loop below adds units while at least 200 bytes stay free for the ending, so the finished
    // text remains under the size limit.
    std::string text = "{\"processes\": [";
    while (text.size() + unit.size() + 200 < kMaxDescriptionBytes) text += unit;
    // These 63 arrays reach level 65, one too many. They also give the last comma a value to
    // follow it, so the JSON stays well formed and depth is its one fault. The ending takes 128
    // bytes of the 200 kept free.
    text += std::string(63, '[') + std::string(63, ']') + "]}";
    // A text above the limit would be refused for its size, and the depth check would not be
    // reached.
    ASSERT_LE(text.size(), kMaxDescriptionBytes);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Returns from the test before the address space is limited.
    GTEST_SKIP() << "a sanitizer reserves address space beyond any such limit";
#endif
    // Room for what a refusal needs, not for the value.
    std::ifstream statm("/proc/self/statm");
    // The first number in statm is the size of the whole address space in pages, the same quantity
    // that RLIMIT_AS bounds. The resident size next to it would be too small a base for the limit.
    std::size_t pages = 0;
    statm >> pages;
    // Turns pages into bytes: 50,000 pages of 4096 bytes are 204,800,000 bytes. The text is
    // already built at this point, so its almost 16 MiB are part of the sum.
    const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    // The copy keeps rlim_max as it is. Lowering the soft limit alone can be undone by any
    // process, while a lowered hard limit could not be raised again without privileges.
    rlimit tight = before;
    // Leaves 256 MiB beyond what is in use now, well under the 600 MB that the built value would
    // take.
    tight.rlim_cur = used + (256u << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const auto m = machine_from_description(text, "deep.json", test_options());
    // The limit holds for the whole process, so it is lifted before the result is judged: a failed
    // ASSERT returns at once and would leave the later tests short of memory.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "Machine description \"deep.json\" is not valid: nested deeper than 64 levels");
}

// Twenty thousand keys side by side under one key: each is found by name at once.
TEST(SimDescription, TwentyThousandRegistryKeys) {
    std::string text = "{\"registry\": [";
    for (int i = 0; i < 20000; ++i) {
        if (i > 0) text += ",";
        // Four backslashes here are two in the JSON text and one in the key path, as in
        // HKLM\SOFTWARE\Many\Key7. The data is the number of the key, which lets the checks below
        // tell one key from another.
        text += "{\"key\": \"HKLM\\\\SOFTWARE\\\\Many\\\\Key" + std::to_string(i) +
                "\", \"values\": [{\"name\": \"n\", \"type\": \"REG_DWORD\", \"data\": " + std::to_string(i) + "}]}";
    }
    text += "]}";
    auto m = machine(text);
    std::uint32_t status = 99;
    // The first, a middle and the last key, so a lookup that loses either end of the list shows.
    for (const int i : {0, 9999, 19999}) {
        // The path is asked for in other letter case than it was written in, and so is the value
        // name below: both must be found all the same.
        auto key =
            open(*m, pf::Hive::LocalMachine, "software\\MANY\\key" + std::to_string(i), pf::kKeyRead, false, status);
        ASSERT_TRUE(key) << i;
        std::vector<std::uint8_t> buffer(4);
        const auto answer = key->query_value("N", buffer);
        EXPECT_EQ(answer.status, 0u);
        // The data is stored lowest byte first, and two bytes are enough because each number is
        // below 65536: 19999 is 0x4E1F, read from the bytes 1F 4E.
        EXPECT_EQ(buffer[0] | (buffer[1] << 8), i & 0xFFFF);
    }
    EXPECT_FALSE(open(*m, pf::Hive::LocalMachine, "SOFTWARE\\Many\\Key20000", pf::kKeyRead, false, status));
}

TEST(SimDescription, DamagedDemoDescriptionsNeverCrash) {
    const std::string demo = demo_description();
    // With a fixed seed mt19937 gives the same numbers on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(12345);
    int accepted = 0;
    for (int i = 0; i < 300; ++i) {
        std::string text = demo;
        if (i % 3 == 0) {
            // The new length lies between 0 and one less than the old, so at least one byte is
            // lost, and the text may end up empty.
            text.resize(rng() % text.size());  // truncated
        } else {
            for (int k = 0; k < 1 + i % 5; ++k) {  // a few bytes replaced
                // The right side is evaluated first, so the byte is drawn before its position;
                // swapping them would change all later rounds. Values stay below 128 but include
                // NUL and control characters. A round may hit one place twice or write the byte
                // that was there.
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
    // Some damage leaves a valid description, such as a changed letter in a name, so acceptance is
    // no failure. At least one of the 300 texts must be refused, though.
    EXPECT_LT(accepted, 300);
}

// The modes a description may list are those a change may ask for: the bounds themselves are taken.
TEST(SimDescription, ModesAtTheBoundsAreListed) {
    // The size range 320…32767 by 200…32767 includes both ends, and a frequency of 0 is accepted
    // as well. The last mode is written as an object to show that the same bounds apply to that
    // form.
    auto m = machine(R"({"adapters": [{"outputs": [{"deviceName": "A", "current": "320x200@0",
        "modes": ["320x200@0", "32767x32767@1000/32", "1920x1080@999.999", {"width": 32767, "height": 200, "frequency": 1}]}]}]})");
    ASSERT_TRUE(m);
    pf::DisplaySettings& d = *m->platform().display;
    EXPECT_EQ(d.enum_display_settings("A", 1)->pelsWidth, 32767U);
    EXPECT_EQ(d.enum_display_settings("A", 1)->displayFrequency, 1000U);
    // The fraction survives in the millihertz field: 999.999 Hz is 999999, just under the limit of
    // 1000 Hz.
    EXPECT_EQ(d.enum_display_settings("A", 2)->displayFrequencyMilli, 999999U);
    EXPECT_EQ(d.enum_display_settings("A", 3)->pelsHeight, 200U);
}

// parse_mode_text judges the notation alone. It reads 0x0@0/0 without complaint, although a
// description that lists 0x0@0 is refused for its size.
TEST(SimDescription, CompactAndObjectModesReadTheSame) {
    // No value means that the text is not a mode. A missing depth is read as 32. 4294967296 is
    // refused rather than wrapped round to 0, and a capital X, a leading space or a sign is not
    // tolerated.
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
        if (expected) {
            // Modes are compared here, not texts, because 2560x1440@144 and 2560x1440@144/32 are
            // two spellings of one mode.
            EXPECT_EQ(parse_mode_text(mode_text(*expected)), expected);
        }
    }
}

TEST(SimDescription, RegistryValuesRoundTripThroughJson) {
    // The "hex" entries hold bytes that do not form a proper value of their type, and these must
    // survive too: 41 is half a UTF-16 unit, 0102 is too short for a REG_DWORD, and 00d84100
    // starts with the lone surrogate D800. The REG_QWORD is the largest 64-bit number, which a
    // signed or floating-point step would spoil.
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
        const Json again = registry_value_to_json(first->name, first->value);
        const auto second = registry_value_from_json(again, "v");
        ASSERT_TRUE(second.ok()) << second.error();
        // Type and bytes must match, while the JSON between them may be written differently from
        // the original.
        EXPECT_EQ(second->value.type, first->value.type);
        EXPECT_EQ(second->value.data, first->value.data);
    }
    // In UTF-8 this text takes 15 bytes, so the 22 expected here show a real conversion to UTF-16
    // and not a byte-by-byte widening.
    const auto sz = registry_value_from_json(Json::parse(values[0]), "v");
    EXPECT_EQ(sz->value.data.size(), (10u + 1u) * 2u);  // ten UTF-16 units and the NUL
    // 258 is 0x00000102. This type keeps the highest byte first, so the bytes are 0, 0, 1, 2,
    // where a plain REG_DWORD would hold 2, 1, 0, 0.
    const auto dword = registry_value_from_json(Json::parse(values[10]), "v");
    EXPECT_EQ(dword->value.data, (std::vector<std::uint8_t>{0, 0, 1, 2}));
}

// The example of docs/machine-description.md is a working description.
TEST(SimDescription, DocumentedExampleIsAWorkingDescription) {
    const std::string doc = read_text(fs::path(MODELOOM_SOURCE_DIR) / "docs" / "machine-description.md");
    const auto start = doc.find("```json\n");
    ASSERT_NE(start, std::string::npos);
    // The opening fence with its line break is 8 characters long. The search has to start behind
    // it, or it would find the opening fence again.
    const auto end = doc.find("```", start + 8);
    ASSERT_NE(end, std::string::npos);
    auto m = machine(doc.substr(start + 8, end - start - 8));
    ASSERT_TRUE(m);
    pf::DisplaySettings& d = *m->platform().display;
    // The values from here on are those of the documented example, so a change to the example
    // needs a matching change here.
    EXPECT_EQ(d.enum_display_devices("\\\\.\\DISPLAY1", 0)->deviceString, "Generic 27\" QHD");
    EXPECT_EQ(d.change_display_settings_ex("\\\\.\\DISPLAY2", request(3840, 2160, 30), 1), pf::kDispChangeBadMode);
    EXPECT_EQ(d.change_display_settings_ex("\\\\.\\DISPLAY2", request(1920, 1080, 60), 1), 0);
    EXPECT_EQ(m->platform().steamRootCandidates(),
              (std::vector<std::string>{"/home/me/.local/share/Steam", "/mnt/games/SteamLibrary"}));
    // The call reports a failure through its returned text, so the documented machine must already
    // hold this chord.
    EXPECT_EQ(m->platform().hotkeys->register_hotkey(pf::HotkeyChord{3, "F5"}),
              "Hot key is already registered. (os error 1409)");
}

TEST(SimDescription, MachineFromEnvironmentNamesTheFile) {
    TempDir dir;
    const char* before = std::getenv("MODELOOM_MACHINE");
    // The text is copied because a later setenv may invalidate the pointer from getenv. After this
    // line the pointer serves merely as a sign that the variable was set.
    const std::string saved = before ? before : "";
    const fs::path file = dir.path() / "desk.json";

    write_text(file, kTwoOutputs);
    ::setenv("MODELOOM_MACHINE", file.c_str(), 1);
    auto good = machine_from_environment(test_options());
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(good.value()->platform().description, "Linux — simulated Windows machine (" + file.string() + ")");
    EXPECT_TRUE(good.value()->platform().simulated);

    // The variable still names the same file and just the content changes, so a result kept from
    // the first call would be noticed.
    write_text(file, "{\"adapters\": 3}");
    auto bad = machine_from_environment(test_options());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Machine description \"" + file.string() + "\": adapters: must be an array");

    const fs::path missing = dir.path() / "missing.json";
    ::setenv("MODELOOM_MACHINE", missing.c_str(), 1);
    auto absent = machine_from_environment(test_options());
    ASSERT_FALSE(absent.ok());
    // The reason given by the system is not compared, just that the message names the path.
    EXPECT_NE(absent.error().find(missing.string()), std::string::npos);

    ::setenv("MODELOOM_MACHINE", dir.str().c_str(), 1);  // a folder, not a file
    // Opening a folder for reading can succeed on Linux and fail at the first read, so this takes
    // another way to failure than a missing file.
    auto folder = machine_from_environment(test_options());
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().find(dir.str()), std::string::npos);

    // "demo" names the built-in machine, as an unset variable does.
    for (const char* demoName : {"demo", static_cast<const char*>(nullptr)}) {
        // The null entry stands for the unset variable, as setenv cannot take a null value. Its
        // cast in the list gives both entries one type, without which the loop would not compile.
        if (demoName) {
            ::setenv("MODELOOM_MACHINE", demoName, 1);
        } else {
            ::unsetenv("MODELOOM_MACHINE");
        }
        auto demo = machine_from_environment(test_options());
        ASSERT_TRUE(demo.ok());
        EXPECT_EQ(demo.value()->platform().description, "Linux — simulated Windows machine (built-in demo)");
    }
    // If the variable was unset at the start, nothing is left to do: the last round of the loop
    // has removed it.
    if (before) ::setenv("MODELOOM_MACHINE", saved.c_str(), 1);
}

}  // namespace
}  // namespace ml::sim
