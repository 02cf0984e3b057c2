// Every command with damaged, hostile and oversized arguments: each call answers
// (a value or one readable message), nothing escapes as an exception, and the
// application and its configuration file stay whole afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "config/config.hpp"
#include "platform/display_settings.hpp"
#include "support/sim_app.hpp"

namespace ml {
namespace {

using testing::SimApp;
using namespace std::chrono_literals;

const char* kDisplay = R"(\\.\DISPLAY1)";

// A valid argument object for each command on the demo machine.
std::map<std::string, Json> valid_arguments(const Json& settings) {
    const Json mode = {{"displayId", kDisplay}, {"width", 1920}, {"height", 1080}, {"refresh", 60}};
    Json profile = mode;
    profile["name"] = "Sweep";
    return {
        {"get_state", Json::object()},
        {"refresh_displays", Json::object()},
        {"save_settings", {{"settings", settings}}},
        {"open_config_folder", Json::object()},
        {"relaunch_as_admin", Json::object()},
        {"apply_mode", mode},
        {"confirm_display_change", {{"pendingId", 1}}},
        {"revert_display_change", {{"pendingId", 1}}},
        {"create_profile", profile},
        {"delete_profile", {{"profileId", "p"}}},
        {"set_default_profile", {{"profileId", nullptr}}},
        {"apply_profile", {{"profileId", "p"}}},
        {"capture_desktop_default", {{"displayId", kDisplay}}},
        {"create_custom_mode", {{"displayId", kDisplay}, {"width", 2560}, {"height", 1080}, {"refresh", 75}}},
        {"delete_custom_mode", {{"modeId", "m"}}},
        {"reset_display_edid", {{"displayId", kDisplay}}},
        {"add_binding",
         {{"name", "Game"},
          {"exePath", R"(C:\Games\game.exe)"},
          {"exeName", "game.exe"},
          {"source", "manual"},
          {"steamAppId", nullptr},
          {"profileId", "p"}}},
        {"delete_binding", {{"bindingId", "b"}}},
        {"set_binding_enabled", {{"bindingId", "b"}, {"enabled", true}}},
        {"set_binding_profile", {{"bindingId", "b"}, {"profileId", "p"}}},
        {"pick_exe", Json::object()},
        {"get_exe_icon", {{"exePath", R"(C:\Games\game.exe)"}}},
        {"list_steam_games", Json::object()},
    };
}

// Values that no key expects, or that stretch what it expects.
std::vector<Json> hostile_values() {
    Json deep = Json::array();
    for (int i = 0; i < 2000; ++i) deep = Json::array({deep});
    return {
        Json(""),
        Json(std::string(256 * 1024, 'A')),
        Json(std::string("\\\\.\\DISPLAY1\0tail", 17)),
        Json(R"(..\..\Windows\System32\pnputil.exe)"),
        Json("\"; DROP TABLE x; --\n\r\t\u007f"),
        Json("Дисплей 🎮 \u202e"),
        Json(-1),
        Json(0),
        Json(4294967296LL),
        Json(18446744073709551615ULL),
        Json(-9223372036854775807LL - 1),
        Json(1e308),
        Json(0.5),
        Json(true),
        Json(nullptr),
        Json::array(),
        Json::object(),
        deep,
    };
}

// Runs one command while virtual time passes, so pauses and rollback timers end.
Result<Json> call_with_time(SimApp& s, const std::string& name, const Json& args) {
    auto answer = std::async(std::launch::async, [&] { return s.call(name, args); });
    while (answer.wait_for(1ms) != std::future_status::ready) s.clock.advance(500ms);
    return answer.get();
}

TEST(CommandSweep, EveryCommandAnswersHostileArgumentsAndLeavesTheApplicationWhole) {
    SimApp s;
    const auto state = s.call("get_state");
    ASSERT_TRUE(state.ok()) << state.error();
    const auto valid = valid_arguments(state.value()["config"]["settings"]);

    // The table covers every registered command, so a new one is swept too.
    std::set<std::string> registered;
    for (const auto& name : build_command_table().names()) registered.insert(name);
    std::set<std::string> covered;
    for (const auto& [name, args] : valid) covered.insert(name);
    EXPECT_EQ(covered, registered);

    const std::vector<Json> values = hostile_values();
    std::size_t calls = 0;
    std::size_t failures = 0;
    auto check = [&](const std::string& name, const Json& args) {
        const auto answer = call_with_time(s, name, args);
        ++calls;
        if (answer.ok()) return;
        ++failures;
        const std::string& message = answer.error();
        const std::string shown = message.substr(0, 200);
        EXPECT_FALSE(message.empty()) << name;
        // A message of the command, not an exception caught by the dispatcher
        // or a library's error text, and not an echo of a huge input.
        EXPECT_NE(message.rfind("command " + name + " failed", 0), 0U) << shown;
        EXPECT_EQ(message.find("[json.exception"), std::string::npos) << name << ": " << shown;
        EXPECT_LT(message.size(), 300U * 1024U) << name;
    };

    for (const auto& [name, good] : valid) {
        SCOPED_TRACE(name);
        for (const Json& whole :
             {Json(nullptr), Json::array({1}), Json("args"), Json(7), Json{{"unknown", values[1]}}}) {
            check(name, whole);
        }
        for (const auto& item : good.items()) {
            Json without = good;
            without.erase(item.key());
            check(name, without);
            for (const Json& value : values) {
                Json changed = good;
                changed[item.key()] = value;
                check(name, changed);
            }
        }
    }
    EXPECT_GT(failures, calls / 2) << "most of these arguments must be refused";

    // The application still answers and its file is still a valid configuration.
    const auto after = s.call("get_state");
    ASSERT_TRUE(after.ok()) << after.error();
    const auto onDisk = parse_config(testing::read_text(s.config_path()));
    EXPECT_TRUE(onDisk.ok()) << onDisk.error();
}

}  // namespace
}  // namespace ml
