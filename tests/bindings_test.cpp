// Game bindings, the executable picker and executable icons.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "games/bindings.hpp"
#include "games/icons.hpp"
#include "platform/icons.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

using testing::SimApp;

// GoogleTest builds a new fixture for each test, so every test starts with its own simulated
// application, one profile and no bindings.
class BindingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = sim.call(
            "create_profile",
            Json{{"name", "p"}, {"displayId", "\\\\.\\DISPLAY1"}, {"width", 1920}, {"height", 1080}, {"refresh", 60}});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // valid profileId.
        ASSERT_TRUE(r.ok()) << r.error();
        profileId = r.value()["profiles"][0]["id"];
    }
    // The names are Json so that a test can pass null as well as text. The profile is read from
    // the member at the time of the call, so changing profileId redirects later calls.
    Result<Json> add(const Json& name, const Json& exePath, const Json& exeName, const std::string& source = "manual",
                     const Json& appId = nullptr) {
        return sim.call("add_binding", Json{{"name", name},
                                            {"exePath", exePath},
                                            {"exeName", exeName},
                                            {"source", source},
                                            {"steamAppId", appId},
                                            {"profileId", profileId}});
    }
    SimApp sim;
    std::string profileId;
};

TEST_F(BindingsTest, DerivesNamesAndSources) {
    struct Case {
        Json name, exePath, exeName;
        std::string source;
        std::string wantName, wantExe, wantSource;
    };
    // A null or blank exeName falls back to the last part of exePath, split at either kind of
    // slash. A blank name falls back to the executable's name without its extension: "bar.x86_64"
    // gives "bar", but ".exe" stays whole, as nothing would be left. A given name is trimmed,
    // while " spaced.exe " keeps its spaces. The source matches "steam" in any letter case, and
    // other text becomes "manual".
    const std::vector<Case> cases = {
        {"", "D:\\Games\\Foo\\foo.exe", nullptr, "manual", "foo", "foo.exe", "manual"},
        {"  Star Harbor  ", nullptr, "star_harbor.exe", "Steam", "Star Harbor", "star_harbor.exe", "steam"},
        {" ", "/home/u/Games/bar.x86_64", "   ", "STEAM", "bar", "bar.x86_64", "steam"},
        {"", nullptr, ".exe", "steamy", ".exe", ".exe", "manual"},
        {"", nullptr, " spaced.exe ", "", " spaced", " spaced.exe ", "manual"},
        {"", "C:\\noext", nullptr, "manual", "noext", "noext", "manual"},
    };
    for (const auto& c : cases) {
        // Just the second case, spelled "Steam", carries an application id; it is looked up at
        // index 1 in the saved file below.
        const auto r = add(c.name, c.exePath, c.exeName, c.source, c.source == "Steam" ? Json(730) : Json(nullptr));
        ASSERT_TRUE(r.ok()) << r.error();
        // New bindings go to the end of the list, so back() is the one just added. The cases share
        // one configuration, so each needs a different executable name or it would be refused as a
        // duplicate.
        const Json& b = r.value()["bindings"].back();
        EXPECT_EQ(b["name"], c.wantName);
        EXPECT_EQ(b["exeName"], c.wantExe);
        EXPECT_EQ(b["source"], c.wantSource);
        EXPECT_EQ(b["enabled"], true);
        EXPECT_EQ(b["id"].get<std::string>().size(), 36U);
    }
    EXPECT_EQ(sim.config_on_disk()["bindings"].size(), cases.size());
    EXPECT_EQ(sim.config_on_disk()["bindings"][1]["steamAppId"], 730);
}

TEST_F(BindingsTest, RefusesWhatCannotBeBound) {
    ASSERT_TRUE(add("", nullptr, "foo.exe").ok());
    // Duplicates are found by executable name, ignoring letter case and folder: "FOO.EXE" from
    // another drive clashes with "foo.exe". The message repeats the new spelling, not the stored
    // one.
    const auto dup = add("Other", "E:\\other\\FOO.EXE", nullptr);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error(), "A binding for FOO.EXE already exists");
    // The language stays set for the calls that follow, so it is put back to English before the
    // next English messages are compared.
    set_language("ru");
    EXPECT_EQ(add("", nullptr, "Foo.Exe").error(), "Для Foo.Exe уже есть привязка");
    EXPECT_EQ(add("", nullptr, nullptr).error(), "Не удалось определить имя .exe. Выберите файл вручную.");
    set_language("en");
    // A path that ends in a separator has an empty last part, so there is no file name to take
    // from it.
    EXPECT_EQ(add("", "C:\\Games\\", nullptr).error(), "Could not determine the .exe name. Pick the file manually.");
    // A name of blank spaces, given or taken from the path, is no name either.
    for (const auto& [exePath, exeName] : std::vector<std::pair<Json, Json>>{
             {"  ", nullptr}, {"C:\\Games\\  ", "  "}, {"/home/u/Games/ \t", nullptr}, {nullptr, " \t "}}) {
        SCOPED_TRACE(dump_compact(exePath) + " " + dump_compact(exeName));
        EXPECT_EQ(add("", exePath, exeName).error(), "Could not determine the .exe name. Pick the file manually.");
    }
    // The executable name is new and valid here, so the unknown profile is what gets the call
    // refused.
    profileId = "missing";
    EXPECT_EQ(add("", nullptr, "bar.exe").error(), "Profile not found");
    // The first add is the one that succeeded; a refused one must not reach the saved file.
    EXPECT_EQ(sim.config_on_disk()["bindings"].size(), 1U);
}

TEST_F(BindingsTest, EditsAndDeletesByIdUnknownIdsChangeNothing) {
    const std::string id = add("", nullptr, "foo.exe").value()["bindings"][0]["id"];
    const Json before = sim.config_on_disk();
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"delete_binding", Json{{"bindingId", "nope"}}},
             {"set_binding_enabled", Json{{"bindingId", "nope"}, {"enabled", false}}},
             {"set_binding_profile", Json{{"bindingId", "nope"}, {"profileId", profileId}}}}) {
        const auto r = sim.call(cmd, args);
        ASSERT_TRUE(r.ok()) << cmd << r.error();
        // These commands answer with the whole configuration, so comparing it with the earlier
        // file shows that an unknown binding id succeeds without changing anything.
        EXPECT_EQ(r.value(), before) << cmd;
    }
    // A known binding with an unknown profile is an error, in contrast to the unknown binding
    // above: a binding must not point to a profile that does not exist.
    EXPECT_EQ(sim.call("set_binding_profile", Json{{"bindingId", id}, {"profileId", "x"}}).error(),
              "Profile not found");
    EXPECT_EQ(
        sim.call("set_binding_enabled", Json{{"bindingId", id}, {"enabled", false}}).value()["bindings"][0]["enabled"],
        false);
    EXPECT_EQ(sim.config_on_disk()["bindings"][0]["enabled"], false);
    EXPECT_TRUE(sim.call("delete_binding", Json{{"bindingId", id}}).value()["bindings"].empty());
}

TEST_F(BindingsTest, PickerAsksWithTitleAndFilter) {
    sim.machine->set_file_dialog_answer(std::string("C:\\Games\\Chosen\\chosen.exe"));
    EXPECT_EQ(sim.call("pick_exe").value(), "C:\\Games\\Chosen\\chosen.exe");
    // No answer stands for a closed dialog. The command then succeeds with null instead of
    // failing.
    sim.machine->set_file_dialog_answer(std::nullopt);
    EXPECT_EQ(sim.call("pick_exe").value(), Json(nullptr));
    // The closed dialog is recorded too, so two calls are expected.
    const auto calls = sim.machine->file_dialog_calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].title, "Pick the game executable");
    EXPECT_EQ(calls[0].filterName, "Executable files");
}

// Decodes a data URL's PNG with Python's own zlib and reports "w h colourtype rgba-hex-of-some-pixels".
std::string decode_with_python(const std::string& dataUrl) {
    testing::TempDir dir;
    testing::write_text(dir.path() / "url.txt", dataUrl);
    // The raw string keeps the Python backslashes as they are. A failed assert, such as a wrong
    // signature or chunk checksum, ends the script before its print, so the caller compares with
    // empty output and fails. Undoing the row filters assumes 4 bytes a pixel, which holds for
    // depth 8 and colour type 6; both are printed so that the caller checks them. The last sample
    // needs an image of at least 64 by 64.
    const std::string script = R"PY(
import base64, sys, zlib, struct
url = open(sys.argv[1]).read()
assert url.startswith('data:image/png;base64,')
png = base64.b64decode(url[len('data:image/png;base64,'):], validate=True)
assert png[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, ihdr = 8, b'', None
while pos < len(png):
    n, kind = struct.unpack('>I4s', png[pos:pos+8]); data = png[pos+8:pos+8+n]
    assert zlib.crc32(kind + data) == struct.unpack('>I', png[pos+8+n:pos+12+n])[0]
    if kind == b'IHDR': ihdr = struct.unpack('>IIBBBBB', data)
    if kind == b'IDAT': idat += data
    pos += 12 + n
w, h, depth, ctype = ihdr[0], ihdr[1], ihdr[2], ihdr[3]
raw = zlib.decompress(idat); stride = w * 4; rows = []; prev = bytearray(stride)
for y in range(h):
    f = raw[y*(stride+1)]; line = bytearray(raw[y*(stride+1)+1:(y+1)*(stride+1)])
    for x in range(stride):
        a = line[x-4] if x >= 4 else 0; b = prev[x]; c = prev[x-4] if x >= 4 else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p-a), abs(p-b), abs(p-c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
px = lambda x, y: rows[y][x*4:x*4+4].hex()
print(w, h, depth, ctype, px(0, 0), px(32, 32), px(63, 63))
)PY";
    testing::write_text(dir.path() / "decode.py", script);
    const std::string cmd =
        "python3 '" + (dir.path() / "decode.py").string() + "' '" + (dir.path() / "url.txt").string() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 256> buf{};
    while (fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) out += buf.data();
    pclose(pipe);
    return out;
}

platform::IconImage classic_icon() {
    // Opaque blue square without alpha; the mask makes the corner pixel (0,0) transparent.
    platform::IconImage image;
    image.bgra.assign(64 * 64 * 4, 0);
    // Pixels are stored blue, green, red, alpha. Only byte 0 of each is set, so the alpha in byte
    // 3 stays 0 throughout, which is what marks the icon as having no alpha of its own.
    for (std::size_t i = 0; i < 64 * 64; ++i) image.bgra[i * 4] = 200;  // blue
    image.maskWidth = 64;
    image.maskHeight = 128;  // AND and XOR halves
    // One bit a pixel: 64 pixels make 8 bytes a row, times 128 rows for both halves.
    image.maskBits.assign(8 * 128, 0);
    // The highest bit belongs to the leftmost pixel, so 0x80 in the first byte marks pixel (0,0)
    // alone. A set bit in the AND half means transparent.
    image.maskBits[0] = 0x80;
    image.maskReadable = true;
    return image;
}

TEST_F(BindingsTest, IconsArePngDataUrlsMadeOnceAndCached) {
    const std::string path = "C:\\Games\\Foo\\Foo.exe";
    sim.machine->set_icon(path, classic_icon());
    const auto first = sim.call("get_exe_icon", Json{{"exePath", path}});
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first.value().is_string());
    // Red and blue exchanged for RGBA; the masked corner transparent, the rest opaque.
    EXPECT_EQ(decode_with_python(first.value()), "64 64 8 6 0000c800 0000c8ff 0000c8ff\n");

    sim.machine->set_icon(path, std::nullopt);  // changed on disk: the old icon stays for this run
    // The path differs in letter case alone and still finds the cached icon, so the cache ignores
    // case. Without the cache the answer would be null, as the machine has no icon for it any
    // more.
    EXPECT_EQ(sim.call("get_exe_icon", Json{{"exePath", "c:\\games\\foo\\FOO.EXE"}}).value(), first.value());

    // An icon that cannot be had is a null answer, not an error. The same goes for a blank path
    // and for one of 3 + 300 + 4 = 307 characters.
    EXPECT_EQ(sim.call("get_exe_icon", Json{{"exePath", "C:\\no-icon.exe"}}).value(), Json(nullptr));
    EXPECT_EQ(sim.call("get_exe_icon", Json{{"exePath", "   "}}).value(), Json(nullptr));
    EXPECT_EQ(sim.call("get_exe_icon", Json{{"exePath", "C:\\" + std::string(300, 'a') + ".exe"}}).value(),
              Json(nullptr));
}

TEST(Icons, AlphaIsRepairedOnlyForOpaqueColouredIcons) {
    platform::IconImage withAlpha = classic_icon();
    // A single non-zero alpha byte shows that the icon has its own alpha, so the repair must leave
    // all pixels alone. Pixel 5 is checked through its alpha at byte 4 * 5 + 3 = 23.
    withAlpha.bgra[3] = 10;
    repair_icon_alpha(withAlpha);
    EXPECT_EQ(withAlpha.bgra[4 * 5 + 3], 0);  // left as drawn

    platform::IconImage black = classic_icon();
    std::fill(black.bgra.begin(), black.bgra.end(), 0);
    repair_icon_alpha(black);
    EXPECT_EQ(black.bgra[3], 0);

    platform::IconImage unreadable = classic_icon();
    unreadable.maskReadable = false;
    repair_icon_alpha(unreadable);
    // Byte 7 is the alpha of the second pixel, which a readable mask would have made opaque. The
    // masked corner would be 0 either way and prove nothing.
    EXPECT_EQ(unreadable.bgra[7], 0);

    platform::IconImage shortMask = classic_icon();
    // Three bytes cover the first 24 pixels of the top row, out of the 1024 bytes a full mask has.
    // The repair must not read past them, and the corner's bit is still there to keep it
    // transparent.
    shortMask.maskBits.resize(3);  // damaged: stops where the bits end
    repair_icon_alpha(shortMask);
    EXPECT_EQ(shortMask.bgra[3], 0);
}

TEST(Icons, Base64MatchesTheStandardAlphabet) {
    // Inputs of 1, 2 and 3 bytes give two, one and no padding signs. The last one holds a zero
    // byte, so its length is passed explicitly, or the string would end after two bytes. Its
    // leading ff fe also yields the value 63 twice, written as "/".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="}};
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

}  // namespace
}  // namespace ml
