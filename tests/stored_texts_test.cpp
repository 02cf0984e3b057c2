// What the configuration keeps is always what the program reads back: every text a
// command stores has its limit, and a change whose file would pass the reading limit
// is refused. A refused change leaves the configuration in memory and on disk as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/files.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

using testing::read_text;
using testing::SimApp;
using testing::SimAppOptions;

const char* const kSecondary = "\\\\.\\DISPLAY2";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

Json profile_args(const std::string& name) {
    return Json{{"name", name}, {"displayId", kSecondary}, {"width", 1280}, {"height", 720}, {"refresh", 60}};
}

Json settings_with_hotkey(const std::string& id, const std::string& shortcut, const std::string& profileId) {
    return Json{
        {"settings",
         Json{{"autoSwitchEnabled", true},
              {"startWithWindows", false},
              {"minimizeToTray", true},
              {"pollIntervalMs", 1500},
              {"language", "en"},
              {"hotkeys",
               Json::array({Json{{"id", id}, {"shortcut", shortcut}, {"profileId", profileId}, {"enabled", true}}})}}}};
}

Json binding_args(const std::string& profileId, const std::string& name, const Json& exeName, const Json& exePath) {
    return Json{
        {"name", name}, {"exeName", exeName}, {"exePath", exePath}, {"source", "manual"}, {"profileId", profileId}};
}

// A command that stores one text: its arguments with the text in its place, the
// longest text kept, and the refusal of one character (or byte) more.
struct StoredText {
    const char* name;
    const char* command;
    std::function<Json(const std::string& profileId, const std::string& text)> args;
    std::string longest;
    std::string longer;
    const char* english;
    const char* russian;
};

std::vector<StoredText> stored_texts() {
    // Names count characters, not bytes: 256 two-byte letters fit.
    const std::string name = repeat("ж", kMaxNameChars);
    const platform::PathLimit limit = platform::path_limit();
    EXPECT_FALSE(limit.utf16);
    EXPECT_EQ(limit.length, 4096U);  // Linux: PATH_MAX
    const std::string path = "/games/" + std::string(limit.length - 7 - 9, 'p') + "/game.exe";
    const std::string longerPath = "/games/" + std::string(limit.length - 7 - 8, 'p') + "/game.exe";
    return {
        {"profile name", "create_profile", [](const std::string&, const std::string& t) { return profile_args(t); },
         name, name + "ж", "A profile name is longer than 256 characters", "Имя профиля длиннее 256 символов"},
        {"binding name", "add_binding",
         [](const std::string& p, const std::string& t) { return binding_args(p, t, "game.exe", nullptr); }, name,
         name + "ж", "A game binding's name is longer than 256 characters", "Имя привязки к игре длиннее 256 символов"},
        {"executable name", "add_binding",
         [](const std::string& p, const std::string& t) { return binding_args(p, "Game", t, nullptr); }, name,
         name + "ж", "An executable's name is longer than 256 characters",
         "Имя исполняемого файла длиннее 256 символов"},
        {"executable name taken from the path", "add_binding",
         [](const std::string& p, const std::string& t) { return binding_args(p, "Game", nullptr, "/games/" + t); },
         name, name + "ж", "An executable's name is longer than 256 characters",
         "Имя исполняемого файла длиннее 256 символов"},
        {"executable path", "add_binding",
         [](const std::string& p, const std::string& t) { return binding_args(p, "Game", nullptr, t); }, path,
         longerPath, "An executable's path is longer than 4096 bytes, the system's limit",
         "Путь к исполняемому файлу длиннее 4096 байт — предела системы"},
        {"shortcut", "save_settings",
         [](const std::string& p, const std::string& t) { return settings_with_hotkey("hk", t, p); }, name, name + "ж",
         "A shortcut is longer than 256 characters", "Сочетание клавиш длиннее 256 символов"},
        {"shortcut's id", "save_settings",
         [](const std::string& p, const std::string& t) { return settings_with_hotkey(t, "Ctrl+F9", p); }, name,
         name + "ж", "A shortcut's id is longer than 256 characters",
         "Идентификатор сочетания клавиш длиннее 256 символов"},
    };
}

TEST(StoredTexts, EveryCommandRefusesATextBeyondItsLimitAndChangesNothing) {
    for (const StoredText& c : stored_texts()) {
        for (const char* language : {"en", "ru"}) {
            SCOPED_TRACE(std::string(c.name) + " " + language);
            SimApp s;
            const auto made = s.call("create_profile", profile_args("Work"));
            ASSERT_TRUE(made.ok()) << made.error();
            const std::string profileId = (*made)["profiles"][0]["id"];
            set_language(language);
            const std::string diskBefore = read_text(s.config_path());
            const AppConfig memoryBefore = s.app->state().config.copy();

            const auto refused = s.call(c.command, c.args(profileId, c.longer));
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error(), std::string(language) == "ru" ? c.russian : c.english);
            EXPECT_EQ(read_text(s.config_path()), diskBefore);
            EXPECT_EQ(s.app->state().config.copy(), memoryBefore);

            // The longest text is kept, and the file holding it reads back.
            const auto kept = s.call(c.command, c.args(profileId, c.longest));
            ASSERT_TRUE(kept.ok()) << kept.error();
            const std::string disk = read_text(s.config_path());
            EXPECT_NE(disk.find(c.longest), std::string::npos);
            auto reread = parse_config(disk);
            ASSERT_TRUE(reread.ok()) << reread.error();
            EXPECT_EQ(reread.value(), s.app->state().config.copy());
        }
    }
}

// A settings save that cannot be written puts start at sign-in back as it was.
TEST(StoredTexts, ARefusedSettingsSaveLeavesStartAtSignInAsItWas) {
    SimApp s;
    const AppConfig before = s.app->state().config.copy();
    // A folder that is not empty where the file is: the save cannot replace it.
    std::filesystem::remove(s.config_path());
    std::filesystem::create_directories(s.config_path() / "x");
    Json args = settings_with_hotkey("hk", "Ctrl+F9", "none");
    args["settings"]["hotkeys"] = Json::array();
    args["settings"]["startWithWindows"] = true;
    const auto r = s.call("save_settings", args);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(s.config_path().string()), std::string::npos) << r.error();
    EXPECT_FALSE(s.machine->autostart_command().has_value());
    EXPECT_EQ(s.app->state().config.copy(), before);
}

// Names of a megabyte each, again and again: every one is refused and the file stays small.
TEST(StoredTexts, HugeNamesNeverReachTheFile) {
    SimApp s;
    const std::string huge(1u << 20, 'n');
    for (int i = 0; i < 5; ++i) {
        const auto r = s.call("create_profile", profile_args(huge));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "A profile name is longer than 256 characters");
    }
    EXPECT_LT(read_text(s.config_path()).size(), 4096U);
    EXPECT_TRUE(s.app->state().config.copy().profiles.empty());
}

// A configuration a hundred bytes short of the reading limit (less than a profile
// takes): a change that would pass it is refused, memory and disk stay as they were,
// and a change that shrinks it is saved.
TEST(StoredTexts, AChangeThatWouldPassTheReadingLimitIsRefused) {
    SimApp s;
    // One profile whose display id fills the configuration (put in memory directly:
    // reading and writing a file that large takes long under the sanitizers).
    s.app->state().config.with([](AppConfig& c) {
        c.profiles.push_back(Profile{"filler", "Filler", "", std::nullopt, 1280, 720, 60, false, 0, {}});
        // Plain letters are written as they are: the file grows by one byte per letter.
        c.profiles.back().displayId.assign(kMaxConfigBytes - serialize_config(c).size() - 100, 'd');
    });
    const std::string diskBefore = read_text(s.config_path());

    // (The Russian text: ConfigFileTest.AFileAtTheReadingLimit….)
    const auto r = s.call("create_profile", profile_args("One more"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "The change was not saved: the configuration would be larger than 64 MiB, the most the program reads");
    const AppConfig after = s.app->state().config.copy();
    ASSERT_EQ(after.profiles.size(), 1U);
    EXPECT_EQ(after.profiles[0].id, "filler");
    EXPECT_EQ(read_text(s.config_path()), diskBefore);

    const auto deleted = s.call("delete_profile", Json{{"profileId", "filler"}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_TRUE(s.app->state().config.copy().profiles.empty());
    EXPECT_TRUE(parse_config(read_text(s.config_path()))->profiles.empty());
}

}  // namespace
}  // namespace ml
