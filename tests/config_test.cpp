// The configuration file: strict reading, repair, exact layout, backups of
// damaged files and safe saving, on the real file system.
#include "config/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/portable/real_clock.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/shell.hpp"
#include "tests/support/scoped.hpp"

namespace fs = std::filesystem;

namespace ml {
namespace {

// ------------------------------------------------------------------ helpers

using testing::read_text;
using testing::TempDir;

// Binary mode keeps line breaks and NUL bytes as given, and truncation drops what the file held
// before. The stream flushes and closes when the function returns, so a load right afterwards sees
// all the bytes. The parent folder must already exist, since opening a stream creates no folders.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Bare names of the direct entries, files and folders alike. The set sorts them, so a test can
// compare it with an expected set although directory order is unspecified. That comparison also
// catches leftovers, such as a temporary file nobody asked about. A folder that does not exist
// makes the iterator throw.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A shell whose one meaningful answer is the roaming folder; the other methods return fixed values
// and touch nothing on the machine. Tests steer load_config through `roaming`: a path makes the
// folder lookup succeed, an empty optional makes it fail with `roamingError`.
class TestShell final : public platform::Shell {
public:
    std::optional<std::string> roaming;
    platform::SysError roamingError{2, "The system cannot find the file specified."};

    bool is_user_an_admin() override { return true; }
    std::optional<std::string> current_exe_path(platform::SysError&) override { return std::nullopt; }
    std::intptr_t shell_execute_runas(const std::string&) override { return 0; }
    // Fills `error` just when there is no folder to return, so on success the caller's error
    // object keeps what it held.
    std::optional<std::string> roaming_app_data(platform::SysError& error) override {
        if (!roaming) error = roamingError;
        return roaming;
    }
    std::string system_directory() override { return {}; }
    std::string windows_directory() override { return {}; }
    bool open_address(const std::string&) override { return false; }
    std::optional<platform::SysError> open_folder(const std::string&) override { return std::nullopt; }
    void exit_process(int) override {}
};

// A clock that stands still until a test writes `seconds`. The names of backup copies are built
// from that number, so a fixed value makes them predictable: 1700000123 gives
// config.corrupt-1700000123.json.
class FixedClock final : public platform::Clock {
public:
    std::int64_t seconds = 1700000000;
    std::int64_t unix_seconds() override { return seconds; }
    std::chrono::steady_clock::time_point steady_now() override { return {}; }
    // Returns at once whatever the duration. The result follows the convention the RealClock tests
    // check: true for a sleep that ran to its end, false for one that a stop request ended.
    bool sleep_for(std::chrono::milliseconds, std::stop_token stop) override { return !stop.stop_requested(); }
};

// A machine with real files under a roaming folder inside a temporary folder.
struct TestMachine {
    // `platform` is given the addresses of members of this same object, so a TestMachine has to
    // stay where it was built: a copy would still point into the original. A `filesOverride` stays
    // owned by the caller and must outlive the machine; without one the real POSIX files are used.
    explicit TestMachine(const fs::path& roamingFolder, platform::Files* filesOverride = nullptr) {
        shell.roaming = roamingFolder.string();
        platform.files = filesOverride != nullptr ? filesOverride : &files;
        platform.shell = &shell;
        platform.clock = &clock;
    }
    platform::posix::PosixFiles files;
    TestShell shell;
    FixedClock clock;
    platform::Platform platform;
};

// The fixture is built anew for each test, so no test sees another's folder or clock. The members
// depend on their order: `tmp` must exist before the paths derived from it, and `roaming` before
// the machine that takes it. None of the derived folders is created here, which lets a test start
// from a machine without any configuration.
class ConfigFileTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path roaming = tmp.path() / "home" / "AppData" / "Roaming";
    fs::path folder = roaming / kAppIdentifier;
    fs::path configPath = folder / "config.json";
    TestMachine machine{roaming};

    // load_config with its standard-error output captured.
    Result<LoadedConfig> load(std::string& stderrText) {
        ::testing::internal::CaptureStderr();
        // The capture is process-wide and has to be ended before the next one starts, so the load
        // stands alone between the two calls. The caller's text is replaced on each call, not
        // appended to, and an empty string means that the load printed nothing.
        auto loaded = load_config(machine.platform);
        stderrText = ::testing::internal::GetCapturedStderr();
        return loaded;
    }
    // Puts `bytes` in place as config.json and loads them. An existing folder is fine and an older
    // config.json is overwritten, but other files stay, so loops that check backup names or folder
    // contents clear the folder themselves first.
    Result<LoadedConfig> load_file(const std::string& bytes, std::string& stderrText) {
        fs::create_directories(folder);
        write_bytes(configPath, bytes);
        return load(stderrText);
    }
};

// A configuration touching every record, optional value and escape.
AppConfig sample_config() {
    // The ids refer to each other on purpose: the hotkey, both bindings and the default profile
    // name one of the two profiles below. Repair on load drops references to missing profiles, so
    // a changed profile id must be changed in all these places, or the tests that load this sample
    // get back less than they saved.
    AppConfig c;
    const std::string monitor = "MONITOR\\GSM5B7F\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";
    c.profiles.push_back(Profile{"0b9f3c1e-5a2d-4c8e-9f1a-2b3c4d5e6f70",
                                 "Игры 144 Гц",
                                 "\\\\.\\DISPLAY1",
                                 monitor,
                                 2560,
                                 1440,
                                 144,
                                 false,
                                 1714000000,
                                 {}});
    // The extremes in one record: a name with quotes, backslashes, control characters and text
    // beyond ASCII, no monitor, the largest unsigned 32-bit width, a height of zero and the
    // smallest signed 64-bit time. A writer that narrows a number or misses an escape changes the
    // output here.
    c.profiles.push_back(Profile{"7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f",
                                 std::string("Quote \" back\\slash / tab\t nl\n cr\r bs\b ff\f ctl\x01\x1f del\x7f "
                                             "nbsp\u00a0 \u2028 \U0001F600"),
                                 "\\\\.\\DISPLAY2",
                                 std::nullopt,
                                 4294967295u,
                                 0,
                                 60,
                                 true,
                                 INT64_MIN,
                                 {}});
    c.customModes.push_back(
        CustomMode{"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", "\\\\.\\DISPLAY1", monitor, 2560, 1440, 165, 0});
    // This binding has both optional values, a path and a Steam id, and its path mixes both kinds
    // of slash, which must come back unchanged. The next one has neither, so both forms of an
    // optional value are written and read.
    c.bindings.push_back(GameBinding{
        "11111111-2222-4333-8444-555555555555", "Counter-Strike 2", "cs2.exe",
        "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Counter-Strike Global Offensive/game/bin/win64/cs2.exe",
        BindingSource::Steam, 730u, "0b9f3c1e-5a2d-4c8e-9f1a-2b3c4d5e6f70", true});
    c.bindings.push_back(GameBinding{"66666666-7777-4888-9999-aaaaaaaaaaaa", "Ведьмак 3", "witcher3.exe", std::nullopt,
                                     BindingSource::Manual, std::nullopt, "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f",
                                     false});
    // This flag, the next one and the language are the opposite of the defaults, so a reader that
    // skipped one of them would leave a visible difference.
    c.settings.autoSwitchEnabled = false;
    c.settings.startWithWindows = true;
    c.settings.minimizeToTray = true;
    // Parsing keeps this value, but loading does not: repair limits the interval to 1000 to 5000,
    // so this would come back as 5000. A test that saves the sample and expects an equal
    // configuration from load_config has to set a value inside that range first.
    c.settings.pollIntervalMs = UINT64_MAX;
    c.settings.language = "ru";
    c.settings.hotkeys.push_back(HotkeyBinding{"hk-1", "Ctrl+Alt+F5", "0b9f3c1e-5a2d-4c8e-9f1a-2b3c4d5e6f70", true});
    // The two entries cover both kinds of key: the monitor's id where it is known, and the
    // display's id where `monitorId` is empty.
    c.desktopModes[monitor] = DesktopMode{"\\\\.\\DISPLAY1", monitor, 2560, 1440, 144};
    c.desktopModes["\\\\.\\DISPLAY2"] = DesktopMode{"\\\\.\\DISPLAY2", std::nullopt, 1920, 1080, 60};
    c.defaultProfileId = "0b9f3c1e-5a2d-4c8e-9f1a-2b3c4d5e6f70";
    return c;
}

// Builds the path from the source folder fixed at compile time, so the tests do not depend on the
// directory they are started from.
std::string golden(const char* name) { return read_text(fs::path(MODELOOM_SOURCE_DIR) / "tests" / "golden" / name); }

// Runs a Python script as a child process with `input` on its standard input.
std::string run_python(const TempDir& dir, const std::string& script, const std::string& input) {
    // The three file names are fixed, so each call overwrites the files of the one before. Several
    // calls may share one TempDir if they run one after another; the output is returned as a
    // string and survives the next call.
    const fs::path scriptPath = dir.path() / "oracle.py";
    const fs::path inPath = dir.path() / "oracle.in";
    const fs::path outPath = dir.path() / "oracle.out";
    write_bytes(scriptPath, script);
    write_bytes(inPath, input);
    // Paths go to the shell in single quotes, so spaces in the temporary folder's name do not
    // split them. Redirected files carry the data both ways, which avoids escaping it for the
    // command line.
    const std::string command =
        "python3 '" + scriptPath.string() + "' < '" + inPath.string() + "' > '" + outPath.string() + "'";
    const int status = std::system(command.c_str());
    // An ASSERT macro needs a function that returns void, so a failed script is recorded here and
    // the run goes on. The caller then compares against whatever output there was.
    EXPECT_EQ(status, 0) << command;
    return read_text(outPath);
}

// ------------------------------------------------------------------ layout

TEST(ConfigLayout, MatchesTheGoldenFileByteForByte) {
    // The golden files fix key order, indentation and escapes as well as the values. The second
    // one is the complete default configuration, which later tests reuse as the expected result of
    // a start-up save.
    EXPECT_EQ(serialize_config(sample_config()), golden("config_layout.json"));
    EXPECT_EQ(serialize_config(AppConfig{}), golden("config_default.json"));
}

// Uses parse_config and not load_config, because parsing alone leaves values as they are written.
// The sample's poll interval of UINT64_MAX would not survive the repair done on load. Writing the
// parsed records again must give the same bytes, so nothing is lost in either direction.
TEST(ConfigLayout, GoldenFileReadsBackToTheSameRecords) {
    auto parsed = parse_config(golden("config_layout.json"));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), sample_config());
    EXPECT_EQ(serialize_config(parsed.value()), golden("config_layout.json"));
}

// Python's json module serves as an independent judge of the layout. It receives the compact form
// of the same data, parses it and prints it with an indent of two. Python dictionaries keep
// insertion order, so the key order of the compact form carries over and the texts can be compared
// byte for byte.
TEST(ConfigLayout, MatchesPythonJsonDumpsOnTheSameData) {
    TempDir dir;
    const std::string script =
        "import json, sys\n"
        "data = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
        "sys.stdout.buffer.write(json.dumps(data, indent=2, ensure_ascii=False).encode('utf-8'))\n";
    AppConfig big = sample_config();
    for (std::uint32_t i = 0; i < 30; ++i) {
        big.profiles.push_back(Profile{"id-" + std::to_string(i),
                                       std::string(i, '\\') + "é\x1b" + std::to_string(i),
                                       "\\\\.\\DISPLAY" + std::to_string(i),
                                       std::nullopt,
                                       i * 1000,
                                       i,
                                       i,
                                       i % 2 == 0,
                                       -static_cast<std::int64_t>(i),
                                       {}});
        // A slash and a tab stand in the map key because keys pass through the string writer too:
        // the tab must be escaped and the slash must not.
        big.desktopModes["key/" + std::to_string(i) + "\t"] = DesktopMode{"d", "m", i, i, i};
    }
    for (const AppConfig& config : {AppConfig{}, sample_config(), big}) {
        EXPECT_EQ(serialize_config(config), run_python(dir, script, dump_compact(to_json(config))));
    }
}

TEST(ConfigLayout, StringEscapesMatchPythonForEveryAsciiCharacterAndBadUtf8) {
    // Each string goes to Python as hex bytes; Python decodes it (bad bytes become
    // U+FFFD) and writes one pretty JSON string per line.
    std::vector<std::string> samples;
    // Covers the 128 ASCII characters, NUL included. The constructor taking a count and a
    // character is needed here, since a C string holding NUL would come out empty.
    for (int c = 0; c < 0x80; ++c) samples.emplace_back(1, static_cast<char>(c));
    // First the empty string and valid text of two, three and four bytes per character, then
    // broken forms: a lone continuation byte, sequences cut short at the end or by a bracket, an
    // overlong NUL, an encoded surrogate, a value above U+10FFFF and bytes that never occur in
    // UTF-8. These show how many U+FFFD marks replace each broken run. The literal with \x80 is
    // split because the "b" after it would otherwise be read as a third hex digit.
    samples.insert(samples.end(), {"",
                                   "é",
                                   "Ж",
                                   "\u00a0",
                                   "\u2028\u2029",
                                   "\U0001F600",
                                   "\xef\xbf\xbd",
                                   "a\x80"
                                   "b",
                                   "\xc3",
                                   "\xc3(",
                                   "\xe2\x82",
                                   "\xe2\x82(",
                                   "\xf0\x9f\x98",
                                   "\xf0\x9f\x98(",
                                   "\xc0\x80",
                                   "\xed\xa0\x80",
                                   "\xf4\x90\x80\x80",
                                   "\xff\xfe",
                                   "\xf8\x88\x80\x80\x80",
                                   "ok\xe2"});
    std::string input;
    std::string ours;
    for (const std::string& s : samples) {
        static const char* hex = "0123456789abcdef";
        for (const char ch : s) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative and
            // index outside the digit table. For example 0xC3 gives 0xC3 >> 4 = 12, the digit "c",
            // and 0xC3 & 15 = 3, the digit "3".
            const auto b = static_cast<unsigned char>(ch);
            input += hex[b >> 4];
            input += hex[b & 15];
        }
        input += '\n';
        // One line per sample holds even for samples with a line break in them, because the writer
        // escapes it. The comparison below relies on this to keep both texts in step.
        ours += dump_pretty(Json(s)) + "\n";
    }
    TempDir dir;
    // Each line of input ends with a line break, so the split leaves one empty piece at the end,
    // which [:-1] removes. The empty sample arrives as an empty line in the middle and must be
    // kept: it decodes to an empty string and is written as a pair of quotes.
    const std::string script =
        "import json, sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    text = bytes.fromhex(line).decode('utf-8', errors='replace')\n"
        "    sys.stdout.buffer.write((json.dumps(text, indent=2, ensure_ascii=False) + '\\n').encode('utf-8'))\n";
    const std::string theirs = run_python(dir, script, input);
    std::istringstream a(ours);
    std::istringstream b(theirs);
    std::string la;
    std::string lb;
    // Comparing line by line, not the whole texts, lets a failure name the sample it belongs to.
    for (const std::string& s : samples) {
        std::getline(a, la);
        std::getline(b, lb);
        EXPECT_EQ(la, lb) << "for bytes of length " << s.size() << ": " << dump_compact(Json(s));
    }
}

TEST(ConfigLayout, NoFinalLineBreakAndEmptyContainersOnOneLine) {
    const std::string text = serialize_config(AppConfig{});
    // The last byte must be the closing brace itself; a line break at the end would differ from
    // what the golden files and Python's output contain.
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"profiles\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\"desktopModes\": {},\n"), std::string::npos);
}

// ------------------------------------------------------------------ strict reading

TEST(ConfigParse, AcceptsWhiteSpaceAroundTheValueAndAnEmptyObject) {
    // An empty object is enough because each top-level key may be missing and then takes its
    // default. Inside `settings` the rule is stricter: once that object is present, keys such as
    // `hotkeys` are required.
    for (const char* text : {"{}", " \t\r\n{}\n\n", "\n{ }\t"}) {
        auto parsed = parse_config(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed.value(), AppConfig{});
    }
}

// The keys of `desktopModes` are data, not field names, so a repeated one is no error and the
// later entry replaces the earlier as a whole. A field repeated inside one entry is refused, as
// the damaged-file cases show with `desktopModes.D1.width`.
TEST(ConfigParse, DesktopModeKeyGivenTwiceKeepsTheLaterEntry) {
    auto parsed = parse_config(R"({"desktopModes": {
        "K": {"displayId": "first", "width": 1, "height": 1, "refresh": 1},
        "K": {"displayId": "second", "monitorId": "m", "width": 2, "height": 2, "refresh": 2}}})");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed->desktopModes.size(), 1u);
    EXPECT_EQ(parsed->desktopModes.at("K"), (DesktopMode{"second", "m", 2, 2, 2}));
}

// Only keys the reader knows are checked for repetition, so a file from a program with more
// settings still loads. The known settings given here equal the defaults, which is why the result
// can be compared with an empty AppConfig.
TEST(ConfigParse, UnknownKeysAreIgnoredEvenWhenRepeated) {
    auto parsed = parse_config(R"({"future": 1, "future": {"a": [1, 2.5, -3]}, "settings": {
        "autoSwitchEnabled": true, "startWithWindows": false, "minimizeToTray": true, "pollIntervalMs": 1500,
        "hotkeys": [], "theme": "dark", "theme": null}})");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), AppConfig{});
}

// Numbers at the ends of their ranges are accepted, and so is -0 for an unsigned field. Null
// counts as absent for the optional values. A binding without `source` is manual, and settings
// without `language` use English. The version stays 4294967295 because parsing does not repair;
// loading would turn it into 1.
TEST(ConfigParse, BoundaryNumbersAndNullOptionals) {
    auto parsed = parse_config(R"({"version": 4294967295, "profiles": [{"id": "p", "name": "n", "displayId": "d",
        "monitorId": null, "width": 4294967295, "height": 0, "refresh": -0, "createdAt": -9223372036854775808}],
        "bindings": [{"id": "b", "name": "g", "exeName": "g.exe", "exePath": null, "steamAppId": null,
        "profileId": "p", "enabled": true}],
        "settings": {"autoSwitchEnabled": true, "startWithWindows": false, "minimizeToTray": true,
        "pollIntervalMs": 18446744073709551615, "hotkeys": []}, "defaultProfileId": null})");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->version, 4294967295u);
    EXPECT_EQ(parsed->profiles.at(0).width, 4294967295u);
    EXPECT_EQ(parsed->profiles.at(0).createdAt, INT64_MIN);
    EXPECT_EQ(parsed->bindings.at(0).source, BindingSource::Manual);
    EXPECT_EQ(parsed->settings.pollIntervalMs, UINT64_MAX);
    EXPECT_EQ(parsed->settings.language, "en");
}

// The settings object is read on its own here, so paths in the messages start inside it:
// `hotkeys[0].shortcut`, where the same fault in a whole file is reported as
// `settings.hotkeys[0].shortcut`. `language` may be missing, as in the good object, but null is
// refused.
TEST(ConfigParse, SettingsFromJsonFollowsTheSameRules) {
    const Json good = Json::parse(R"({"autoSwitchEnabled": false, "startWithWindows": true, "minimizeToTray": false,
        "pollIntervalMs": 2000, "hotkeys": [{"id": "h", "shortcut": "Ctrl+F1", "profileId": "p", "enabled": false}]})");
    auto s = settings_from_json(good);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->language, "en");
    EXPECT_EQ(s->pollIntervalMs, 2000u);
    EXPECT_EQ(s->hotkeys, (std::vector<HotkeyBinding>{{"h", "Ctrl+F1", "p", false}}));
    EXPECT_EQ(to_json(s.value())["hotkeys"], good["hotkeys"]);

    struct Case {
        // Changes a valid object in one place, so the expected message can have one cause only.
        std::function<void(Json&)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](Json& j) { j.erase("hotkeys"); }, "missing key `hotkeys`"},
        {[](Json& j) { j.erase("minimizeToTray"); }, "missing key `minimizeToTray`"},
        {[](Json& j) { j["pollIntervalMs"] = 1500.5; },
         "`pollIntervalMs`: expected an unsigned 64-bit integer, found 1500.5"},
        {[](Json& j) { j["pollIntervalMs"] = -1; }, "`pollIntervalMs`: expected an unsigned 64-bit integer, found -1"},
        {[](Json& j) { j["autoSwitchEnabled"] = "yes"; }, "`autoSwitchEnabled`: expected a boolean, found a string"},
        {[](Json& j) { j["language"] = nullptr; }, "`language`: expected a string, found null"},
        {[](Json& j) { j["hotkeys"][0].erase("shortcut"); }, "missing key `hotkeys[0].shortcut`"},
        {[](Json& j) { j["hotkeys"][0]["enabled"] = 1; }, "`hotkeys[0].enabled`: expected a boolean, found 1"},
        {[](Json& j) { j["hotkeys"] = Json::object(); }, "`hotkeys`: expected an array, found an object"},
        {[](Json& j) { j = Json::array(); }, "expected an object, found an array"},
        {[](Json& j) { j = nullptr; }, "expected an object, found null"},
    };
    for (const Case& c : cases) {
        // A new copy for each case, so the damage of one case does not carry over into the next.
        Json damaged = good;
        c.damage(damaged);
        auto r = settings_from_json(damaged);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

// ------------------------------------------------------------------ damaged files

std::string with_profile(const std::string& profileBody) {
    // The body is pasted straight after a comma, so it must hold at least one key and end without
    // a comma. `id`, `name` and `displayId` are already there, which is how a body with a second
    // "name" produces a duplicate key.
    return R"({"profiles": [{"id": "p", "name": "n", "displayId": "d", )" + profileBody + "}]}";
}
// The same scheme for a binding. `enabled` is left out of the fixed part although it is required,
// so each caller has to supply it unless its absence is the fault under test.
std::string with_binding(const std::string& extra) {
    return R"({"profiles": [], "bindings": [{"id": "b", "name": "g", "exeName": "g.exe", "profileId": "p", )" + extra +
           "}]}";
}

struct Damaged {
    const char* name;
    // A std::string and not a C string, since several cases contain NUL bytes that have to reach
    // the file.
    std::string bytes;
    std::string fault;            // part of the message that names the fault
    // English unless a case says otherwise. A case sets it when the damage lies elsewhere and the
    // language can still be read from the file, as in the settings without `hotkeys` that name
    // "ru".
    const char* language = "en";  // the one the file still names, and the line's
};

std::vector<Damaged> damaged_files() {
    const std::string size = R"("width": 1, "height": 2, "refresh": 3)";
    // Each case pairs the damage with the part of the message that identifies it, down to the path
    // of the value. Number fields take integers as written: 1920.0 and 1e3 are refused although
    // their values are whole, and 4294967296 is one more than 32 bits can hold. Literals with NUL
    // bytes are given with their length, because the conversion from a C string would stop at the
    // first NUL.
    std::vector<Damaged> cases = {
        {"not json", "hello", "syntax error"},
        {"empty file", "", "unexpected end of input"},
        {"only white space", " \n\t", "unexpected end of input"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
        {"top-level array", "[]", "the configuration must be a JSON object, found an array"},
        {"top-level null", "null", "the configuration must be a JSON object, found null"},
        {"duplicate top-level key", R"({"version": 1, "version": 1})", "duplicate key `version`"},
        {"duplicate key in a profile", with_profile(size + R"(, "name": "again")"), "duplicate key `profiles[0].name`"},
        {"duplicate key in settings",
         R"({"settings": {"autoSwitchEnabled": true, "startWithWindows": false, "minimizeToTray": true,
            "pollIntervalMs": 1500, "language": "en", "language": "ru", "hotkeys": []}})",
         "duplicate key `settings.language`"},
        {"duplicate key in a hotkey",
         R"({"settings": {"autoSwitchEnabled": true, "startWithWindows": false, "minimizeToTray": true,
            "pollIntervalMs": 1500, "hotkeys": [{"id": "h", "shortcut": "F1", "shortcut": "F2", "profileId": "p",
            "enabled": true}]}})",
         "duplicate key `settings.hotkeys[0].shortcut`"},
        {"duplicate key in a desktop mode",
         R"({"desktopModes": {"D1": {"displayId": "d", "width": 1, "width": 1, "height": 1, "refresh": 1}}})",
         "duplicate key `desktopModes.D1.width`"},
        {"fraction", with_profile(R"("width": 1920.5, "height": 2, "refresh": 3)"),
         "`profiles[0].width`: expected an unsigned 32-bit integer, found 1920.5"},
        {"integral fraction", with_profile(R"("width": 1920.0, "height": 2, "refresh": 3)"),
         "`profiles[0].width`: expected an unsigned 32-bit integer, found 1920.0"},
        {"exponent", with_profile(R"("width": 1e3, "height": 2, "refresh": 3)"), "`profiles[0].width`"},
        {"negative", with_profile(R"("width": 1, "height": 2, "refresh": -60)"),
         "`profiles[0].refresh`: expected an unsigned 32-bit integer, found -60"},
        {"out of range u32", with_profile(R"("width": 4294967296, "height": 2, "refresh": 3)"),
         "`profiles[0].width`: expected an unsigned 32-bit integer, found 4294967296"},
        {"out of range u64", R"({"settings": {"autoSwitchEnabled": true, "startWithWindows": false,
            "minimizeToTray": true, "pollIntervalMs": 18446744073709551616, "hotkeys": []}})",
         "`settings.pollIntervalMs`: expected an unsigned 64-bit integer"},
        {"out of range i64", with_profile(size + R"(, "createdAt": 9223372036854775808)"),
         "`profiles[0].createdAt`: expected a signed 64-bit integer, found 9223372036854775808"},
        {"negative version", R"({"version": -1})", "`version`: expected an unsigned 32-bit integer, found -1"},
        {"steam app id out of range", with_binding(R"("enabled": true, "steamAppId": 4294967296)"),
         "`bindings[0].steamAppId`: expected an unsigned 32-bit integer or null"},
        {"settings without hotkeys", R"({"settings": {"autoSwitchEnabled": true, "startWithWindows": false,
            "minimizeToTray": true, "pollIntervalMs": 1500, "language": "ru"}})",
         "missing key `settings.hotkeys`", "ru"},
        {"settings null", R"({"settings": null})", "`settings`: expected an object, found null"},
        {"profile without width", with_profile(R"("height": 2, "refresh": 3)"), "missing key `profiles[0].width`"},
        {"custom mode without monitor", R"({"customModes": [{"id": "c", "displayId": "d", "monitorId": null,
            "width": 1, "height": 1, "refresh": 1}]})",
         "`customModes[0].monitorId`: expected a string, found null"},
        {"bad source", with_binding(R"("enabled": true, "source": "Steam")"),
         "`bindings[0].source`: expected \"manual\" or \"steam\", found \"Steam\""},
        {"source not a string", with_binding(R"("enabled": true, "source": 1)"), "`bindings[0].source`"},
        {"binding without enabled", with_binding(R"("source": "steam")"), "missing key `bindings[0].enabled`"},
        {"string for a boolean", with_binding(R"("enabled": "true")"),
         "`bindings[0].enabled`: expected a boolean, found a string"},
        {"profiles not an array", R"({"profiles": {}})", "`profiles`: expected an array, found an object"},
        {"profiles null", R"({"profiles": null})", "`profiles`: expected an array, found null"},
        {"profile not an object", R"({"profiles": [1]})", "`profiles[0]`: expected an object, found 1"},
        {"language null", R"({"settings": {"autoSwitchEnabled": true, "startWithWindows": false,
            "minimizeToTray": true, "pollIntervalMs": 1500, "language": null, "hotkeys": []}})",
         "`settings.language`: expected a string, found null"},
        {"default profile id a number", R"({"defaultProfileId": 5})", "`defaultProfileId`: expected a string or null"},
        {"trailing garbage", "{} x", "expected end of input"},
        {"two values", "{}{}", "expected end of input"},
        {"trailing NUL byte", std::string("{}\0", 3), "NUL byte"},
        {"NUL byte inside", std::string("{\"a\0\": 1}", 9), "NUL byte"},
        {"comment", "{} // note", "expected end of input"},
        {"single quotes", "{'version': 1}", "syntax error"},
        {"trailing comma", R"({"version": 1,})", "syntax error"},
        {"lone surrogate escape", R"({"defaultProfileId": "\ud800"})", "surrogate"},
        {"raw control character in a string", "{\"defaultProfileId\": \"a\tb\"}", "control character"},
        {"invalid UTF-8 in a string", "{\"defaultProfileId\": \"caf\xE9\"}", "not valid UTF-8"},
        {"invalid UTF-8 outside strings", "{}\xFF", "not valid UTF-8"},
        {"UTF-16 text", std::string("\xFF\xFE{\0}\0", 6), "not valid UTF-8"},
        {"encoded surrogate", "{\"defaultProfileId\": \"\xED\xA0\x80\"}", "not valid UTF-8"},
        {"deeply nested", R"({"future": )" + std::string(200000, '[') + std::string(200000, ']') + "}",
         "nesting deeper than 128 levels"},
        {"huge unterminated string", R"({"future": ")" + std::string(1u << 20, 'a'), "missing closing quote"},
    };
    // A valid file cut short.
    const std::string full = serialize_config(sample_config());
    // The place of the cut depends on the length of the sample, so a change to sample_config moves
    // it and may bring a different fault to the front, for instance if the cut falls inside a
    // string.
    cases.push_back({"truncated file", full.substr(0, full.size() / 2), "syntax error"});
    return cases;
}

// The contract for a file that cannot be used: the load succeeds with defaults, the damaged file
// stays in place, an exact copy is put beside it and one line on standard error says why. Only the
// later save replaces the file. The folder is cleared for each case, so the backup gets its plain
// name without a counter.
TEST_F(ConfigFileTest, DamagedFilesAreBackedUpByteForByteAndDefaultsUsed) {
    for (const Damaged& c : damaged_files()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        machine.clock.seconds = 1700000123;
        std::string err;
        auto loaded = load_file(c.bytes, err);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        AppConfig defaults;
        // Defaults in all but the language: a language the damaged file still names readably is
        // carried over, and the line on standard error is written in it.
        defaults.settings.language = c.language;
        EXPECT_EQ(loaded->config, defaults);
        EXPECT_EQ(loaded->path, configPath.string());

        const fs::path backup = folder / "config.corrupt-1700000123.json";
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"config.json", "config.corrupt-1700000123.json"}));
        // Compared as a bool because a failing EXPECT_EQ would print both texts, and some cases
        // hold hundreds of thousands of bytes.
        EXPECT_TRUE(read_text(backup) == c.bytes) << "backup differs";
        EXPECT_TRUE(read_text(configPath) == c.bytes) << "loading must not touch the file";

        const bool russian = std::string(c.language) == "ru";
        const std::string prefix =
            russian ? "Modeloom: не удалось прочитать конфиг (" : "Modeloom: could not read the configuration (";
        const std::string suffix = (russian ? "). Резервная копия: " : "). Backup copy: ") + backup.string() + "\n";
        // Must hold before the substr calls below: with a shorter message the unsigned subtraction
        // for the suffix would wrap around and substr would throw.
        ASSERT_GE(err.size(), prefix.size() + suffix.size()) << err;
        EXPECT_EQ(err.substr(0, prefix.size()), prefix);
        EXPECT_EQ(err.substr(err.size() - suffix.size()), suffix);
        // Exactly one line break, the final one. Several damaged files contain line breaks of
        // their own, and none of them may split the message.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.fault), std::string::npos) << "message: " << err.substr(0, 400);
        // The bound also applies to the case with a string of 1 MiB, where quoting the faulty text
        // in full would exceed it by far.
        EXPECT_LT(err.size(), 1000u) << "the message must not echo the file";

        // The start-up save replaces the damaged file; the backup stays.
        ASSERT_TRUE(save_config(machine.platform, loaded->path, loaded->config).ok());
        // The golden file holds the English defaults, so the case that keeps "ru" is compared with
        // a freshly written text instead.
        EXPECT_EQ(read_text(configPath), russian ? serialize_config(defaults) : golden("config_default.json"));
        EXPECT_TRUE(read_text(backup) == c.bytes);
    }
}

// A time before 1970 is counted as 0 in the name. config.corrupt-0.json is taken already, so the
// first backup of this test gets the suffix -2 and the second -3: the counter starts at 2 and goes
// on until a free name is found.
TEST_F(ConfigFileTest, BackupsOfOneSecondNeverOverwriteEachOtherAndABrokenClockCountsAsZero) {
    fs::create_directories(folder);
    write_bytes(folder / "config.corrupt-0.json", "older backup");
    machine.clock.seconds = -86400;
    for (const char* bytes : {"{broken", "{broken again"}) {
        std::string err;
        ASSERT_TRUE(load_file(bytes, err).ok());
    }
    EXPECT_EQ(read_text(folder / "config.corrupt-0.json"), "older backup");
    EXPECT_EQ(read_text(folder / "config.corrupt-0-2.json"), "{broken");
    EXPECT_EQ(read_text(folder / "config.corrupt-0-3.json"), "{broken again");
}

// Loading clears away two forms of temporary name: the one with a suffix of 32 hex digits that
// saves pick, and the plain config.json.tmp. A file with an unrelated name in the same folder must
// survive this.
TEST_F(ConfigFileTest, TemporaryFilesOfKilledSavesAreRemovedAtTheNextLoadAndOthersStay) {
    fs::create_directories(folder);
    write_bytes(folder / "config.json.tmp-0123456789abcdef0123456789abcdef", "half");
    write_bytes(folder / "config.json.tmp", "half");
    write_bytes(folder / "notes.txt", "mine");
    std::string err;
    ASSERT_TRUE(load_file("{}", err).ok());
    EXPECT_FALSE(fs::exists(folder / "config.json.tmp-0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(fs::exists(folder / "config.json.tmp"));
    EXPECT_EQ(read_text(folder / "notes.txt"), "mine");
}

TEST_F(ConfigFileTest, UnreadableFileIsReportedAndDefaultsUsedWhenEvenTheCopyFails) {
    // A folder where the file should be: it exists but cannot be read as a file.
    fs::create_directories(configPath / "inside");
    std::string err;
    auto loaded = load(err);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->config, AppConfig{});
    // Only a regular file is copied: the line says that no backup was made.
    EXPECT_EQ(err,
              "Modeloom: could not read the configuration (Is a directory (os error 21)). No backup copy was made "
              "(only a regular file is copied)\n");
    // The clock still stands at the fixture's 1700000000, so this is the name a backup would have
    // had.
    EXPECT_FALSE(fs::exists(folder / "config.corrupt-1700000000.json"));
}

// What may stand in the configuration file's place and must neither be waited on
// nor read without end (nor followed, for a link): each is refused like a damaged file
// (defaults, the one standard-error line), nothing is copied but a regular file, and the
// start-up save puts a regular file there.
TEST_F(ConfigFileTest, PipesDevicesAndOversizedFilesInItsPlaceAreRefusedAtOnce) {
    struct Case {
        // The name is more than a label: the check below derives from its first words whether a
        // backup copy is expected.
        const char* name;
        std::function<void()> make;
        std::string fault;
    };
    // The pipe lies outside the configuration folder because that folder is deleted before each
    // case. It also lets the end of the test check that neither load nor save touched what a link
    // points to.
    const fs::path fifo = tmp.path() / "elsewhere.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<Case> cases = {
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(configPath.c_str(), 0600), 0); },
         "it is no regular file but a pipe, a device or a socket"},
        {"a link to a pipe", [&] { fs::create_symlink(fifo, configPath); },
         "it is a symbolic link, which is never followed"},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", configPath); },
         "it is a symbolic link, which is never followed"},
        {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", configPath); },
         "it is a symbolic link, which is never followed"},
        {"a link to a file",
         [&] {
             write_bytes(tmp.path() / "elsewhere.json", "{}");
             fs::create_symlink(tmp.path() / "elsewhere.json", configPath);
         },
         "it is a symbolic link, which is never followed"},
        {"a file of 65 MiB",
         [&] {
             write_bytes(configPath, "{}");
             // Growing a file this way adds zero bytes without writing them one by one. 65 << 20
             // is 68,157,440 bytes, and the limit of 64 MiB is 67,108,864, so the size alone must
             // lead to the refusal.
             fs::resize_file(configPath, 65u << 20);
         },
         "the file is larger than 64 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make();
        machine.clock.seconds = 1700000123;
        std::string err;
        // A load that waited on a pipe would never come back: give it a writer after a while.
        auto loading = std::async(std::launch::async, [&] { return load(err); });
        // The wait has a limit because get() on a stuck load would hang the whole test run. If the
        // limit passes, opening the path for writing lets a reader blocked on the pipe continue,
        // and closing it again gives that reader the end of the file. The failure is already
        // recorded by then.
        if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the load waits on what is in the file's place";
            std::ofstream unblock(configPath);
        }
        auto loaded = loading.get();
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(loaded->config, AppConfig{});
        // True for "a file of 65 MiB" alone: "a link to a file" begins differently, and a link is
        // not copied even if its target is a regular file. Renaming a case can therefore change
        // what is expected of it.
        const bool regular = std::string(c.name).starts_with("a file");
        EXPECT_EQ(err, "Modeloom: could not read the configuration (" + c.fault + "). " +
                           (regular ? "Backup copy: " + (folder / "config.corrupt-1700000123.json").string()
                                    : std::string("No backup copy was made (only a regular file is copied)")) +
                           "\n");
        EXPECT_EQ(fs::exists(folder / "config.corrupt-1700000123.json"), regular);
        ASSERT_TRUE(save_config(machine.platform, loaded->path, loaded->config).ok());
        // symlink_status looks at the path itself. The plain status call would follow a link and
        // accept one that is still there, while the save has to have replaced the link with a real
        // file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(configPath)));
        EXPECT_EQ(read_text(configPath), golden("config_default.json"));
    }
    // What the links named is as it was.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(read_text(tmp.path() / "elsewhere.json"), "{}");
}

// A first start is no fault, so nothing is printed. The load makes the folder and its parents but
// writes no file into it; config.json appears with the first save.
TEST_F(ConfigFileTest, MissingFileGivesDefaultsSilentlyAndCreatesTheFolderWithParents) {
    std::string err;
    auto loaded = load(err);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->config, AppConfig{});
    EXPECT_EQ(loaded->path, configPath.string());
    EXPECT_EQ(err, "");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(ConfigFileTest, FolderErrorsUseTheRussianStartUpTexts) {
    // Without a folder there is no place to load from or save to later, so the load returns an
    // error here and does not fall back to defaults. The text includes the shell's own error and
    // its code, 2.
    machine.shell.roaming.reset();
    std::string err;
    auto noFolder = load(err);
    ASSERT_FALSE(noFolder.ok());
    EXPECT_EQ(noFolder.error(),
              "Не удалось определить папку конфигурации: The system cannot find the file specified. (os error 2)");

    // The roaming folder is a plain file, so the folder cannot be made.
    fs::create_directories(roaming.parent_path());
    // A plain file stands where the roaming folder should be. Its parent is real, so the failure
    // comes from the attempt to make a folder below a file, which the system reports as error 20.
    write_bytes(roaming, "x");
    machine.shell.roaming = roaming.string();
    auto blocked = load(err);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(),
              "Не удалось создать папку конфигурации " + folder.string() + ": Not a directory (os error 20)");
    // These failures reach the caller as a result and are not printed as well. The text checked is
    // that of the last load, since each load replaces it.
    EXPECT_EQ(err, "");
}

// ------------------------------------------------------------------ repair

struct Repair {
    const char* name;
    std::string json;
    // Receives the configuration after load_config has parsed and repaired it.
    std::function<void(const AppConfig&)> check;
};

// `poll` and `language` are pasted as raw JSON, so a language needs its own quotes and a caller
// can also pass a number to get a value of the wrong kind. An empty `language` leaves the key out
// altogether, which is different from passing an empty JSON string.
std::string settings_json(const std::string& poll, const std::string& language, const std::string& hotkeys = "[]") {
    return R"("settings": {"autoSwitchEnabled": true, "startWithWindows": false, "minimizeToTray": true,
        "pollIntervalMs": )" +
           poll + (language.empty() ? "" : R"(, "language": )" + language) + R"(, "hotkeys": )" + hotkeys + "}";
}

// Ids are pasted without escaping, so they must not contain quotes or backslashes. The same id may
// be given twice; one of the repair cases depends on that.
std::string profiles_json(std::initializer_list<const char*> ids) {
    std::string out = R"("profiles": [)";
    bool first = true;
    for (const char* id : ids) {
        out += std::string(first ? "" : ", ") + R"({"id": ")" + id +
               R"(", "name": "n", "displayId": "d", "width": 1, "height": 1, "refresh": 1})";
        first = false;
    }
    return out + "]";
}

std::vector<Repair> repairs() {
    std::vector<Repair> cases;
    // The interval is limited to 1000 to 5000, both ends included: 999 becomes 1000, 1001 stays,
    // 5001 becomes 5000. The last row shows that the largest 64-bit value is reduced and not
    // refused, since it is a valid number for the field.
    for (const auto& [poll, expected] :
         std::vector<std::pair<std::string, std::uint64_t>>{{"0", 1000},
                                                            {"1", 1000},
                                                            {"999", 1000},
                                                            {"1000", 1000},
                                                            {"1001", 1001},
                                                            {"4999", 4999},
                                                            {"5000", 5000},
                                                            {"5001", 5000},
                                                            {"99999", 5000},
                                                            {"18446744073709551615", 5000}}) {
        // `expected` is captured by value because the check runs long after this loop's variables
        // are gone.
        cases.push_back({"poll interval", "{" + settings_json(poll, "") + "}",
                         [expected](const AppConfig& c) { EXPECT_EQ(c.settings.pollIntervalMs, expected); }});
    }
    // White space at both ends is removed, including U+00A0 and U+3000, and case is ignored. What
    // remains must then be exactly "ru"; "ru-RU", "russian" and "r u" fall back to English like an
    // unknown language. The escapes stand in raw literals, so the JSON reader decodes them and not
    // the compiler.
    for (const auto& [language, expected] :
         std::vector<std::pair<std::string, std::string>>{{R"("ru")", "ru"},
                                                          {R"("RU")", "ru"},
                                                          {R"("rU")", "ru"},
                                                          {R"("  ru\t\n")", "ru"},
                                                          {R"("\u00a0Ru\u3000")", "ru"},
                                                          {R"("en")", "en"},
                                                          {R"("EN")", "en"},
                                                          {R"("")", "en"},
                                                          {R"("   ")", "en"},
                                                          {R"("de")", "en"},
                                                          {R"("r u")", "en"},
                                                          {R"("russian")", "en"},
                                                          {R"("ru-RU")", "en"},
                                                          {"", "en"}}) {
        cases.push_back({"language", "{" + settings_json("1500", language) + "}",
                         [expected](const AppConfig& c) { EXPECT_EQ(c.settings.language, expected); }});
    }
    // Two of the ten hotkeys survive. A shortcut or profile id that is blank, also in Unicode
    // white space, removes the entry, and a profile id must match exactly: "P1" and "p1 " both
    // miss "p1". Trimming serves only the test for blankness, so the shortcut " F7 " of the last
    // entry is kept with its spaces.
    cases.push_back({"hotkeys: blank, dangling and case-different profiles dropped, order kept",
                     "{" + profiles_json({"p1", "p2"}) + ", " + settings_json("1500", R"("en")", R"([
            {"id": "a", "shortcut": "F1", "profileId": "p2", "enabled": true},
            {"id": "b", "shortcut": "   ", "profileId": "p1", "enabled": true},
            {"id": "c", "shortcut": "", "profileId": "p1", "enabled": true},
            {"id": "d", "shortcut": "\u2003\t", "profileId": "p1", "enabled": true},
            {"id": "e", "shortcut": "F2", "profileId": " ", "enabled": true},
            {"id": "f", "shortcut": "F3", "profileId": "", "enabled": true},
            {"id": "g", "shortcut": "F4", "profileId": "gone", "enabled": true},
            {"id": "h", "shortcut": "F5", "profileId": "P1", "enabled": true},
            {"id": "i", "shortcut": "F6", "profileId": "p1 ", "enabled": false},
            {"id": "j", "shortcut": " F7 ", "profileId": "p1", "enabled": false}])") +
                         "}",
                     [](const AppConfig& c) {
                         std::vector<std::string> ids;
                         for (const HotkeyBinding& h : c.settings.hotkeys) ids.push_back(h.id);
                         EXPECT_EQ(ids, (std::vector<std::string>{"a", "j"}));
                         EXPECT_EQ(c.settings.hotkeys.at(1).shortcut, " F7 ");
                     }});
    // Profile ids are compared exactly here too, so "P2" does not find "p2". Binding 4 is kept
    // although it is disabled: only the missing profile counts as a reason to drop one.
    cases.push_back({"bindings of missing or case-different profiles dropped, order kept",
                     "{" + profiles_json({"p1", "p2"}) + R"(, "bindings": [
            {"id": "1", "name": "a", "exeName": "a.exe", "profileId": "p2", "enabled": true},
            {"id": "2", "name": "b", "exeName": "b.exe", "profileId": "P2", "enabled": true},
            {"id": "3", "name": "c", "exeName": "c.exe", "profileId": "gone", "enabled": true},
            {"id": "4", "name": "d", "exeName": "d.exe", "profileId": "p1", "enabled": false}]})",
                     [](const AppConfig& c) {
                         std::vector<std::string> ids;
                         for (const GameBinding& b : c.bindings) ids.push_back(b.id);
                         EXPECT_EQ(ids, (std::vector<std::string>{"1", "4"}));
                     }});
    cases.push_back({"default profile kept", "{" + profiles_json({"p1"}) + R"(, "defaultProfileId": "p1"})",
                     [](const AppConfig& c) { EXPECT_EQ(c.defaultProfileId, "p1"); }});
    cases.push_back({"dangling default profile cleared", "{" + profiles_json({"p1"}) + R"(, "defaultProfileId": "p2"})",
                     [](const AppConfig& c) { EXPECT_EQ(c.defaultProfileId, std::nullopt); }});
    cases.push_back({"case-different default profile cleared",
                     "{" + profiles_json({"p1"}) + R"(, "defaultProfileId": "P1"})",
                     [](const AppConfig& c) { EXPECT_EQ(c.defaultProfileId, std::nullopt); }});
    cases.push_back({"version 7 becomes 1", R"({"version": 7})", [](const AppConfig& c) { EXPECT_EQ(c.version, 1u); }});
    cases.push_back({"version 0 becomes 1", R"({"version": 0})", [](const AppConfig& c) { EXPECT_EQ(c.version, 1u); }});
    // Repair leaves these three lists alone even where the values look odd: two profiles with one
    // id, sizes of zero, an empty map key and a display that does not exist.
    cases.push_back({"profiles, custom modes and desktop modes are left alone",
                     "{" + profiles_json({"p1", "p1"}) + R"(, "customModes": [{"id": "c", "displayId": "gone",
            "monitorId": "", "width": 0, "height": 0, "refresh": 0}], "desktopModes": {"": {"displayId": "",
            "width": 0, "height": 0, "refresh": 0}}})",
                     [](const AppConfig& c) {
                         EXPECT_EQ(c.profiles.size(), 2u);
                         EXPECT_EQ(c.customModes.size(), 1u);
                         EXPECT_EQ(c.desktopModes.count(""), 1u);
                     }});
    // Texts beyond their limits, as a file written by hand or before the limits may hold.
    std::string longName;
    // Each of these letters takes two bytes in UTF-8, so 300 of them make 600 bytes. The expected
    // result keeps 256 letters, which is 512 bytes; a limit counted in bytes would stop at 128.
    for (int i = 0; i < 300; ++i) longName += "ж";
    // 4097 bytes with the slash, one more than is kept. The second binding uses the same text
    // without its first character, which is exactly 4096 and must pass.
    const std::string longPath = "/" + std::string(4096, 'p');
    // Three treatments for texts that are too long. Names are cut, because a shortened name is
    // still usable. A path is cleared, since a shortened one would name another file. A hotkey is
    // dropped whole if its shortcut or its id has 257 characters, while one with 256 stays.
    cases.push_back({"names cut to 256 characters, a path beyond the system's limit and such shortcuts left out",
                     R"({"profiles": [{"id": "p1", "name": ")" + longName +
                         R"(", "displayId": "d", "width": 1, "height": 1, "refresh": 1}], "bindings": [
            {"id": "1", "name": ")" +
                         longName + R"(", "exeName": ")" + longName + R"(", "exePath": ")" + longPath +
                         R"(", "profileId": "p1", "enabled": true},
            {"id": "2", "name": "b", "exeName": "b.exe", "exePath": ")" +
                         longPath.substr(1) + R"(", "profileId": "p1", "enabled": true}], )" +
                         settings_json("1500", R"("en")",
                                       R"([
            {"id": "a", "shortcut": ")" + std::string(257, 'F') +
                                           R"(", "profileId": "p1", "enabled": true},
            {"id": ")" + std::string(257, 'i') +
                                           R"(", "shortcut": "F2", "profileId": "p1", "enabled": true},
            {"id": "c", "shortcut": ")" + std::string(256, 'F') +
                                           R"(", "profileId": "p1", "enabled": true}])") +
                         "}",
                     [](const AppConfig& c) {
                         std::string cut;
                         for (int i = 0; i < 256; ++i) cut += "ж";
                         EXPECT_EQ(c.profiles.at(0).name, cut);
                         EXPECT_EQ(c.bindings.at(0).name, cut);
                         EXPECT_EQ(c.bindings.at(0).exeName, cut);
                         EXPECT_EQ(c.bindings.at(0).exePath, std::nullopt);
                         EXPECT_EQ(c.bindings.at(1).exePath, std::string(4096, 'p'));
                         ASSERT_EQ(c.settings.hotkeys.size(), 1u);
                         EXPECT_EQ(c.settings.hotkeys.at(0).id, "c");
                         // What repair leaves has to satisfy check_stored_texts as well, so the
                         // two must agree on their limits. Changing a limit in one place only
                         // would show up here.
                         EXPECT_TRUE(check_stored_texts(c).ok());
                     }});
    return cases;
}

TEST_F(ConfigFileTest, RepairOnLoad) {
    for (const Repair& c : repairs()) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.json.substr(0, 200));
        std::string err;
        auto loaded = load_file(c.json, err);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        // Repair is silent: the file was readable, so no line is printed, unlike for a damaged
        // file.
        EXPECT_EQ(err, "");
        c.check(loaded->config);
        // Repair is idempotent.
        AppConfig again = loaded->config;
        // A second pass must change nothing. Otherwise a configuration would drift a little with
        // each load and save.
        normalize_config(again);
        EXPECT_EQ(again, loaded->config);
    }
}

// The line about a damaged file is written before the message language is set: it is
// in the language the damaged file still names, which the program then goes on in, and
// in the default language when the file names none it can read.
TEST_F(ConfigFileTest, TheDamagedFileLineIsInTheLanguageTheFileNames) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* language;
    };
    // A number where the profile list belongs makes the file unusable while its settings stay
    // readable, so the language can still be found.
    const std::string broken = R"("profiles": 5, )";
    // The language goes through the same trimming and case rules as in a healthy file, which is
    // why " RU " counts as Russian. It is not taken if the file is no valid JSON, even though the
    // text shows it, nor if the key occurs twice, even with equal values.
    const std::vector<Case> cases = {
        {"Russian, a record damaged", "{" + broken + settings_json("1500", R"(" RU ")") + "}", "ru"},
        {"English, a record damaged", "{" + broken + settings_json("1500", R"("en")") + "}", "en"},
        {"no language", "{" + broken + settings_json("1500", "") + "}", "en"},
        {"a language of another kind", "{" + broken + settings_json("1500", "7") + "}", "en"},
        {"not JSON", R"({"settings": {"language": "ru")", "en"},
        {"named twice", R"({"settings": {"language": "ru", "language": "ru"}})", "en"},
        {"settings of another kind", R"({"settings": ["language", "ru"], "version": -1})", "en"},
    };
    for (const Case& c : cases) {
        // Each case runs under both process languages because the line must depend on the file
        // alone: with the process set to Russian, a file that names no language still gets the
        // English line.
        for (const char* processLanguage : {"en", "ru"}) {
            SCOPED_TRACE(std::string(c.name) + ", process language " + processLanguage);
            fs::remove_all(folder);
            machine.clock.seconds = 1700000123;
            // Declared inside the loop so that it lasts for one round and the next begins with its
            // own language.
            const testing::LanguageGuard guard(processLanguage);
            std::string err;
            auto loaded = load_file(c.bytes, err);
            ASSERT_TRUE(loaded.ok()) << loaded.error();
            AppConfig expected;
            expected.settings.language = c.language;
            EXPECT_EQ(loaded->config, expected);
            const std::string backup = (folder / "config.corrupt-1700000123.json").string();
            const bool russian = std::string(c.language) == "ru";
            // rfind with a start position of 0 can match at the beginning only, so this tests for
            // a prefix without searching the rest of the text.
            EXPECT_EQ(err.rfind(russian ? "Modeloom: не удалось прочитать конфиг ("
                                        : "Modeloom: could not read the "
                                          "configuration (",
                                0),
                      0U)
                << err;
            EXPECT_TRUE(
                err.ends_with(russian ? "). Резервная копия: " + backup + "\n" : "). Backup copy: " + backup + "\n"))
                << err;
        }
    }
}

TEST_F(ConfigFileTest, EmptyObjectLoadsAsDefaultsAndIsRewrittenInFull) {
    std::string err;
    auto loaded = load_file("{}", err);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->config, AppConfig{});
    // The file on disk is still "{}" at this point; the save is what writes out each key with its
    // default.
    ASSERT_TRUE(save_config(machine.platform, loaded->path, loaded->config).ok());
    EXPECT_EQ(read_text(configPath), golden("config_default.json"));
}

// The file is rebuilt from the records in memory, so a key without a field there cannot survive,
// neither at the top level nor inside an entry. Version 7 is written back as 1 because the load
// has already repaired it.
TEST_F(ConfigFileTest, UnknownKeysAreLostOnTheNextSave) {
    std::string err;
    auto loaded = load_file(R"({"theme": "dark", "version": 7, )" + settings_json("1500", R"("ru")") +
                                R"(, "desktopModes": {"k": {"displayId": "d", "width": 1, "height": 2, "refresh": 3,
                                "hdr": true}}})",
                            err);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(save_config(machine.platform, loaded->path, loaded->config).ok());
    const std::string text = read_text(configPath);
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_EQ(text.find("hdr"), std::string::npos);
    EXPECT_NE(text.find("\"version\": 1,"), std::string::npos);
    AppConfig expected;
    expected.settings.language = "ru";
    expected.desktopModes["k"] = DesktopMode{"d", std::nullopt, 1, 2, 3};
    EXPECT_EQ(text, serialize_config(expected));
}

TEST_F(ConfigFileTest, LargeValidFileLoads) {
    AppConfig big;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        big.profiles.push_back(Profile{"id-" + std::to_string(i),
                                       std::string(40, 'n'),
                                       "\\\\.\\DISPLAY1",
                                       std::nullopt,
                                       1920,
                                       1080,
                                       i,
                                       false,
                                       i,
                                       {}});
    }
    std::string err;
    auto loaded = load_file(serialize_config(big), err);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(err, "");
    // Equality also shows that repair left all 5000 profiles alone, the first included, whose
    // refresh rate is 0.
    EXPECT_EQ(loaded->config, big);
}

// A hundred thousand desktop modes (one per monitor ever seen) load, repair and save
// in one pass each: no step searches the whole map for every entry.
TEST_F(ConfigFileTest, HundredThousandDesktopModesLoadAndSave) {
    AppConfig big;
    for (std::uint32_t i = 0; i < 100000; ++i) {
        const std::string key = "MONITOR\\M" + std::to_string(i) + "\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";
        big.desktopModes[key] = DesktopMode{"\\\\.\\DISPLAY1", key, 1920, 1080, 60 + i % 100};
    }
    for (std::uint32_t i = 0; i < 2000; ++i) {
        big.profiles.push_back(Profile{"p" + std::to_string(i), "n", "d", std::nullopt, 1920, 1080, 60, false, 0, {}});
        // The bindings name the profiles in reverse order: binding 0 refers to p1999 and binding
        // 1999 to p0. Looking each one up by position would therefore not work, and the order of
        // the bindings must still be kept.
        big.bindings.push_back(GameBinding{"b" + std::to_string(i), "g", "g.exe", std::nullopt, BindingSource::Manual,
                                           std::nullopt, "p" + std::to_string(1999 - i), true});
    }
    big.bindings.push_back(
        GameBinding{"orphan", "g", "g.exe", std::nullopt, BindingSource::Manual, std::nullopt, "gone", true});
    const std::string text = serialize_config(big);
    std::string err;
    auto loaded = load_file(text, err);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(err, "");
    // Taken from the expected value only after the text was written, so the file holds the orphan
    // and the loaded configuration must not. It was added last, which is why pop_back removes the
    // right one.
    big.bindings.pop_back();  // the binding without its profile is dropped
    EXPECT_EQ(loaded->config, big);
    ASSERT_TRUE(save_config(machine.platform, loaded->path, loaded->config).ok());
    EXPECT_EQ(read_text(configPath), serialize_config(big));
}

// ------------------------------------------------------------------ saving

TEST_F(ConfigFileTest, SaveLeavesOnlyTheConfigurationFile) {
    const std::string path = configPath.string();
    for (int round = 0; round < 3; ++round) {
        AppConfig c = sample_config();
        // Replaces the sample's UINT64_MAX with 1000, 1001 and 1002, all within the range that
        // loading keeps. The value also differs in each round, so a save that left the older file
        // in place would be noticed.
        c.settings.pollIntervalMs = static_cast<std::uint64_t>(1000 + round);
        ASSERT_TRUE(save_config(machine.platform, path, c).ok());
        // Checked after each save: the temporary file must be gone, because the rename turned it
        // into config.json. The first round also shows that a save creates the missing folder.
        EXPECT_EQ(names_in(folder), std::set<std::string>{"config.json"});
        EXPECT_EQ(read_text(configPath), serialize_config(c));
        std::string err;
        auto loaded = load(err);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(err, "");
        EXPECT_EQ(loaded->config, c);  // already in repaired form
    }
}

// The program never writes a file it would refuse to read: a configuration whose file
// is exactly as large as the reading limit is written (and passes the reader's size
// check); one byte more is refused, and the file on disk stays as it was.
TEST_F(ConfigFileTest, AFileAtTheReadingLimitIsWrittenAndOneByteMoreIsNot) {
    AppConfig c;
    c.desktopModes["k"] = DesktopMode{"", std::nullopt, 1920, 1080, 60};
    // Plain letters are written as they are: the file grows by one byte per letter.
    c.desktopModes["k"].displayId.assign(kMaxConfigBytes - serialize_config(c).size(), 'd');
    ASSERT_TRUE(save_config(machine.platform, configPath.string(), c).ok());
    EXPECT_EQ(fs::file_size(configPath), kMaxConfigBytes);
    platform::SysError error;
    // The limit is inclusive for the reader as well: a file of exactly kMaxConfigBytes is
    // returned.
    EXPECT_TRUE(machine.files.read_regular_file(configPath.string(), kMaxConfigBytes, error).has_value())
        << error.format();

    // One more letter makes the file one byte larger than the limit.
    c.desktopModes["k"].displayId.push_back('d');
    const testing::LanguageGuard russian("ru");  // the English text: StoredTexts.AChangeThatWouldPass…
    const auto refused = save_config(machine.platform, configPath.string(), c);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "Изменение не сохранено: конфигурация стала бы больше 64 МиБ — больше, чем программа читает");
    // The refusal leaves no temporary file behind, and the size checked next is still that of the
    // earlier save.
    EXPECT_EQ(names_in(folder), std::set<std::string>{"config.json"});
    EXPECT_EQ(fs::file_size(configPath), kMaxConfigBytes);
}

// Nothing below the temporary folder exists yet, so the save has to make three levels of folders
// before it can write.
TEST_F(ConfigFileTest, SaveCreatesMissingFolders) {
    const fs::path deep = tmp.path() / "a" / "b" / "c" / "config.json";
    ASSERT_TRUE(save_config(machine.platform, deep.string(), AppConfig{}).ok());
    EXPECT_EQ(read_text(deep), golden("config_default.json"));
}

TEST_F(ConfigFileTest, SaveFailuresUseTheRussianTextsAndKeepTheOldFile) {
    fs::create_directories(folder);
    write_bytes(configPath, "old");
    const std::string path = configPath.string();

    // Saves never share a temporary file: two saves pick two names beside the file.
    const std::string first = unique_temporary_name(path);
    const std::string second = unique_temporary_name(path);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(path + ".tmp-", 0), 0U);

    // The configuration path is a folder that is not empty: the rename fails.
    fs::remove(configPath);
    // Writing the temporary file beside this path works, so the failure comes from the last step:
    // a file cannot be renamed over a folder.
    fs::create_directories(configPath / "x");
    auto replaceFail = save_config(machine.platform, path, AppConfig{});
    ASSERT_FALSE(replaceFail.ok());
    EXPECT_EQ(replaceFail.error(), "Не удалось сохранить " + path + ": Is a directory (os error 21)");

    // The parent cannot be created.
    write_bytes(tmp.path() / "file", "x");
    // "file" is a plain file, so the folder "sub" cannot be made below it and the save ends before
    // writing anything. The message names the folder, not config.json.
    const std::string under = (tmp.path() / "file" / "sub" / "config.json").string();
    auto folderFail = save_config(machine.platform, under, AppConfig{});
    ASSERT_FALSE(folderFail.ok());
    EXPECT_EQ(folderFail.error(),
              "Не удалось создать " + (tmp.path() / "file" / "sub").string() + ": Not a directory (os error 20)");
}

// Files that only record what they are asked to do.
class RecordingFiles final : public platform::Files {
public:
    // One text per call, in the order made, with the paths exactly as they were passed. This lets
    // a test check Windows paths on a machine that has no such folders.
    std::vector<std::string> calls;
    std::optional<platform::SysError> write_file_flushed(const std::string& path, const std::string&) override {
        calls.push_back("write " + path);
        return std::nullopt;
    }
    std::optional<platform::SysError> replace_file(const std::string& source, const std::string& target) override {
        calls.push_back("replace " + source + " -> " + target);
        return std::nullopt;
    }
    std::optional<platform::SysError> remove_file(const std::string& path) override {
        calls.push_back("remove " + path);
        return std::nullopt;
    }
    std::optional<platform::SysError> create_directories(const std::string& path) override {
        calls.push_back("mkdir " + path);
        return std::nullopt;
    }
    std::optional<platform::SysError> create_private_directories(const std::string& path) override {
        calls.push_back("mkdir private " + path);
        return std::nullopt;
    }
    std::optional<std::string> read_file(const std::string& path, bool& notFound, platform::SysError& error) override {
        calls.push_back("read " + path);
        notFound = true;
        error = platform::SysError{2, "not found"};
        return std::nullopt;
    }
    std::optional<platform::SysError> copy_file(const std::string& source, const std::string& target) override {
        calls.push_back("copy " + source + " -> " + target);
        return std::nullopt;
    }
    std::optional<platform::SysError> move_aside(const std::string& source, const std::string& target) override {
        calls.push_back("move " + source + " -> " + target);
        return std::nullopt;
    }
    std::optional<std::string> read_regular_file(const std::string& path, std::uint64_t,
                                                 platform::SysError& error) override {
        calls.push_back("read " + path);
        error = platform::SysError{2, "not found"};
        return std::nullopt;
    }
    // Reports code 2, as for a file that does not exist. The loads that use this class still
    // succeed and return a path.
    std::optional<std::string> read_own_file(const std::string& path, std::uint64_t,
                                             platform::SysError& error) override {
        calls.push_back("read own " + path);
        error = platform::SysError{2, "not found"};
        return std::nullopt;
    }
    // Listing fails too, and the load carries on with the file itself: looking for leftover
    // temporary files is not a condition for loading.
    std::optional<std::vector<platform::DirectoryEntry>> list_directory(const std::string& path, std::size_t,
                                                                        platform::SysError& error) override {
        calls.push_back("list " + path);
        error = platform::SysError{2, "not found"};
        return std::nullopt;
    }
    platform::FileStatus file_status(const std::string& path) override {
        calls.push_back("status " + path);
        return {};
    }
};

// The separator follows the style of the roaming path and not the system the test runs on. With
// recorded calls the whole sequence of a load followed by a save can be checked, including its
// order: the new contents go to the temporary file before that file replaces the real one.
TEST(ConfigPaths, WindowsFoldersAreJoinedWithBackslashes) {
    RecordingFiles files;
    TestMachine machine("", &files);
    machine.shell.roaming = "C:\\Users\\Пользователь\\AppData\\Roaming";
    auto loaded = load_config(machine.platform);
    ASSERT_TRUE(loaded.ok());
    const std::string folder = "C:\\Users\\Пользователь\\AppData\\Roaming\\dev.modeloom.app";
    EXPECT_EQ(loaded->path, folder + "\\config.json");
    ASSERT_TRUE(save_config(machine.platform, loaded->path, loaded->config).ok());
    // Has to stop the test if it fails, because the next line reads the sixth entry.
    ASSERT_EQ(files.calls.size(), 7U);
    // Removes the word "write " with its space, six characters, and leaves the path. The name
    // differs from run to run, so the expected list below is built with the one that was used.
    const std::string temporary = files.calls[5].substr(6);
    EXPECT_EQ(temporary.rfind(folder + "\\config.json.tmp-", 0), 0U) << temporary;
    // The first four calls belong to the load and the last three to the save. The load makes the
    // folder with the private variant, while the save uses the ordinary one.
    EXPECT_EQ(files.calls, (std::vector<std::string>{
                               "mkdir private " + folder,
                               "list " + folder,
                               "read own " + folder + "\\config.json",
                               "status " + folder + "\\config.json",
                               "mkdir " + folder,
                               "write " + temporary,
                               "replace " + temporary + " -> " + folder + "\\config.json",
                           }));
}

TEST(ConfigPaths, FolderWithATrailingSeparatorOrMixedSeparators) {
    // A separator already at the end is not doubled. The last path holds both kinds and is
    // continued with a forward slash, while a path with backslashes only gets a backslash.
    for (const auto& [roaming, expected] : std::vector<std::pair<std::string, std::string>>{
             {"/home/me/.config/", "/home/me/.config/dev.modeloom.app/config.json"},
             {"/home/me/.config", "/home/me/.config/dev.modeloom.app/config.json"},
             {"C:\\Roaming\\", "C:\\Roaming\\dev.modeloom.app\\config.json"},
             {"C:/Users\\me", "C:/Users\\me/dev.modeloom.app/config.json"}}) {
        RecordingFiles files;
        TestMachine machine("", &files);
        machine.shell.roaming = roaming;
        auto loaded = load_config(machine.platform);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded->path, expected);
    }
}

// ------------------------------------------------------------------ POSIX services

TEST(PosixFiles, ReadWriteCopyReplaceAndFolders) {
    TempDir tmp;
    platform::posix::PosixFiles files;
    const std::string a = (tmp.path() / "x" / "y" / "a.txt").string();
    const std::string b = (tmp.path() / "x" / "y" / "b.txt").string();

    ASSERT_EQ(files.create_directories((tmp.path() / "x" / "y").string()), std::nullopt);
    ASSERT_EQ(files.create_directories((tmp.path() / "x" / "y").string()), std::nullopt);  // again: fine
    // Joining with an empty part adds a separator at the end of the path, which must be accepted
    // like the plain form.
    ASSERT_EQ(files.create_directories((tmp.path() / "x" / "y" / "").string()), std::nullopt);

    bool notFound = false;
    platform::SysError error;
    EXPECT_EQ(files.read_file(a, notFound, error), std::nullopt);
    EXPECT_TRUE(notFound);
    EXPECT_EQ(error.code, 2u);
    EXPECT_EQ(error.format(), "No such file or directory (os error 2)");

    // The length is passed because the first byte is NUL. The NUL, the line-end pair and the bytes
    // that are not valid UTF-8 would each reveal a write or read that treats the data as text.
    const std::string binary("\0\xff\r\n\x80zz", 7);
    ASSERT_EQ(files.write_file_flushed(a, binary), std::nullopt);
    // A write makes a new file: one already there is refused, never truncated.
    const auto again = files.write_file_flushed(a, "a much longer first text");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(platform::is_already_there(*again)) << again->format();
    EXPECT_EQ(files.read_file(a, notFound, error), binary);
    EXPECT_FALSE(notFound);

    // A copy goes to a new name only.
    ASSERT_EQ(files.write_file_flushed(b, "long old contents of b"), std::nullopt);
    const auto overB = files.copy_file(a, b);
    ASSERT_TRUE(overB.has_value());
    EXPECT_TRUE(platform::is_already_there(*overB)) << overB->format();
    EXPECT_EQ(read_text(b), "long old contents of b");
    const std::string c = (tmp.path() / "x" / "y" / "c.txt").string();
    ASSERT_EQ(files.copy_file(a, c), std::nullopt);
    EXPECT_EQ(read_text(c), binary);

    // `b` has to go first, since writing to an existing name is refused.
    ASSERT_EQ(files.remove_file(b), std::nullopt);
    ASSERT_EQ(files.write_file_flushed(b, "new"), std::nullopt);
    // Unlike a write or a copy, this call is meant to take the place of an existing target. The
    // source name is gone afterwards, as with a rename.
    ASSERT_EQ(files.replace_file(b, a), std::nullopt);
    EXPECT_EQ(read_text(a), "new");
    EXPECT_FALSE(fs::exists(b));

    // With the source missing, the call fails and `a` keeps its contents. The copy below has both
    // a missing source and an existing target, and it is the missing source that is reported.
    const auto missing = files.replace_file(b, a);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->code, 2u);
    const auto copyMissing = files.copy_file(b, a);
    ASSERT_TRUE(copyMissing.has_value());
    EXPECT_EQ(copyMissing->code, 2u);
    EXPECT_EQ(read_text(a), "new");

    const auto overFile = files.create_directories(a + "/sub");
    ASSERT_TRUE(overFile.has_value());
    EXPECT_EQ(overFile->format(), "Not a directory (os error 20)");
    const auto blank = files.create_directories("");
    ASSERT_TRUE(blank.has_value());
}

TEST(PosixFiles, LargeFileRoundTrip) {
    TempDir tmp;
    platform::posix::PosixFiles files;
    std::string data(5u << 20, '\0');
    // Gives neighbouring bytes different values: 0, 16, 32 and 49 for the first four positions.
    // Data of one repeated byte would hide pieces written in the wrong order. The cast keeps the
    // low eight bits.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    const std::string path = (tmp.path() / "big").string();
    ASSERT_EQ(files.write_file_flushed(path, data), std::nullopt);
    bool notFound = false;
    platform::SysError error;
    // Compared as a bool so that a failure does not print 5 MiB twice.
    EXPECT_TRUE(files.read_file(path, notFound, error) == data);
}

// An empty text still leaves the space before the bracket, and the code is printed as an unsigned
// number, so the largest value does not turn into -1.
TEST(SysError, FormatsTextAndCode) {
    EXPECT_EQ((platform::SysError{5, "Access is denied."}.format()), "Access is denied. (os error 5)");
    EXPECT_EQ((platform::SysError{0, ""}.format()), " (os error 0)");
    EXPECT_EQ((platform::SysError{4294967295u, "x"}.format()), "x (os error 4294967295)");
}

TEST(RealClock, ReadsTheSystemClock) {
    platform::posix::RealClock clock;
    // The clock is read between two readings of the system clock that are rounded down to whole
    // seconds in the same way, so the test also holds when a second begins in the middle of it.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::int64_t now = clock.unix_seconds();
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_GE(now, before.count());
    EXPECT_LE(now, after.count());
    const auto t1 = clock.steady_now();
    EXPECT_LE(t1, clock.steady_now());
    // A default token can never be stopped, so the result has to be true, for a sleep of zero as
    // well.
    EXPECT_TRUE(clock.sleep_for(std::chrono::milliseconds(1), std::stop_token{}));
    EXPECT_TRUE(clock.sleep_for(std::chrono::milliseconds(0), std::stop_token{}));
}

TEST(RealClock, ThreadStopEndsALongSleepEarly) {
    platform::posix::RealClock clock;
    std::stop_source already;
    already.request_stop();
    // With the stop requested beforehand, the call has to return without sleeping; a check made
    // only after the wait would take an hour.
    EXPECT_FALSE(clock.sleep_for(std::chrono::hours(1), already.get_token()));

    std::stop_source source;
    // Starts as true so that only the false returned by the interrupted sleep can satisfy the last
    // check. The thread writes it and the test reads it after join(), so the two accesses cannot
    // overlap.
    bool slept = true;
    std::thread sleeper([&] { slept = clock.sleep_for(std::chrono::hours(1), source.get_token()); });
    // Gives the thread time to enter its sleep, so that the stop has to wake it. On a slow machine
    // the stop may come first; the sleep then finds it already requested and the result is the
    // same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.request_stop();
    sleeper.join();  // would hang for an hour if the stop were missed
    EXPECT_FALSE(slept);
}

}  // namespace
}  // namespace ml
