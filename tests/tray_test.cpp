// The tray menu as a value, the tray icon at set-up, the rebuild after changes,
// and the menu and pointer handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/lang.hpp"
#include "app/lib.hpp"
#include "controls/tray.hpp"
#include "platform/sim/sim_machine.hpp"

namespace ml {
namespace {

namespace pf = platform;
namespace fs = std::filesystem;

class LanguageGuard {
public:
    explicit LanguageGuard(const char* language) { set_language(language); }
    ~LanguageGuard() { reset_language_for_tests(); }
    LanguageGuard(const LanguageGuard&) = delete;
    LanguageGuard& operator=(const LanguageGuard&) = delete;
};

// One line per entry: kind, id, text, state; children indented.
void render(const std::vector<pf::TrayMenuEntry>& menu, std::vector<std::string>& out, const std::string& indent) {
    for (const auto& e : menu) {
        std::string line = indent;
        switch (e.kind) {
            case pf::TrayMenuEntry::Kind::Item:
                line += "item";
                break;
            case pf::TrayMenuEntry::Kind::CheckItem:
                line += "check";
                break;
            case pf::TrayMenuEntry::Kind::Separator:
                line += "separator";
                break;
            case pf::TrayMenuEntry::Kind::Submenu:
                line += "submenu";
                break;
        }
        if (!e.id.empty()) line += " [" + e.id + "]";
        if (!e.text.empty()) line += " " + e.text;
        if (!e.enabled) line += " (disabled)";
        if (e.checked) line += " (checked)";
        out.push_back(line);
        render(e.children, out, indent + "  ");
    }
}

std::vector<std::string> render(const std::vector<pf::TrayMenuEntry>& menu) {
    std::vector<std::string> out;
    render(menu, out, "");
    return out;
}

Profile profile(std::string id, std::string name, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.displayId = "\\\\.\\DISPLAY1";
    p.width = w;
    p.height = h;
    p.refresh = r;
    return p;
}

// ------------------------------------------------------------------ the menu as a value

TEST(TrayMenu, ContentInBothLanguages) {
    AppConfig config;
    config.profiles = {profile("p-1", "Work", 2560, 1440, 144), profile("p-2", "Кино", 1920, 1080, 24),
                       profile("p-3", "", 800, 600, 0)};
    struct Case {
        const char* language;
        bool autoSwitch;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"en",
         true,
         {"item [show] Open Modeloom", "separator", "submenu Profiles",
          "  item [profile:p-1] Work  ·  2560×1440 @ 144 Hz", "  item [profile:p-2] Кино  ·  1920×1080 @ 24 Hz",
          "  item [profile:p-3]   ·  800×600 @ 0 Hz", "check [autoswitch] Auto-switch games (checked)", "separator",
          "item [quit] Exit"}},
        {"ru",
         false,
         {"item [show] Открыть Modeloom", "separator", "submenu Профили",
          "  item [profile:p-1] Work  ·  2560×1440 @ 144 Гц", "  item [profile:p-2] Кино  ·  1920×1080 @ 24 Гц",
          "  item [profile:p-3]   ·  800×600 @ 0 Гц", "check [autoswitch] Автопереключение игр", "separator",
          "item [quit] Выход"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const LanguageGuard language(c.language);
        config.settings.autoSwitchEnabled = c.autoSwitch;
        const auto menu = build_tray_menu(config);
        ASSERT_TRUE(menu.ok());
        EXPECT_EQ(render(*menu), c.expected);
    }
}

TEST(TrayMenu, ListsOnlyTheFirst24ProfilesInConfigurationOrder) {
    const LanguageGuard language("en");
    for (const std::size_t count : {23U, 24U, 25U, 200U}) {
        SCOPED_TRACE(count);
        AppConfig config;
        for (std::size_t i = 0; i < count; ++i) {
            // Reverse alphabetical names: the order is the configuration's, not sorted.
            config.profiles.push_back(profile("id-" + std::to_string(i), "P" + std::to_string(999 - i), 1920, 1080,
                                              static_cast<std::uint32_t>(i)));
        }
        const auto menu = build_tray_menu(config);
        ASSERT_TRUE(menu.ok());
        const auto& submenu = (*menu)[2];
        ASSERT_EQ(submenu.kind, pf::TrayMenuEntry::Kind::Submenu);
        ASSERT_EQ(submenu.children.size(), std::min<std::size_t>(count, 24));
        for (std::size_t i = 0; i < submenu.children.size(); ++i) {
            EXPECT_EQ(submenu.children[i].id, "profile:id-" + std::to_string(i));
            EXPECT_EQ(submenu.children[i].text,
                      "P" + std::to_string(999 - i) + "  ·  1920×1080 @ " + std::to_string(i) + " Hz");
            EXPECT_TRUE(submenu.children[i].enabled);
            EXPECT_EQ(submenu.children[i].kind, pf::TrayMenuEntry::Kind::Item);
        }
    }
}

TEST(TrayMenu, NoProfilesGivesOneDisabledEntry) {
    for (const char* lang : {"en", "ru"}) {
        const LanguageGuard language(lang);
        const auto menu = build_tray_menu(AppConfig{});
        ASSERT_TRUE(menu.ok());
        const std::vector<std::string> expected = {std::string("  item [no-profiles] ") +
                                                   (is_russian() ? "Профилей пока нет" : "No profiles yet") +
                                                   " (disabled)"};
        const auto lines = render(*menu);
        ASSERT_EQ(lines.size(), 7U);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 4), expected);
    }
}

TEST(TrayMenu, HostileProfileTextsAreKeptAsTheyAre) {
    const LanguageGuard language("en");
    AppConfig config;
    const std::string huge(100000, 'x');
    config.profiles = {profile("", "", 0, 0, 0), profile("a:b:c", "Line\nbreak\t&amp;", 4294967295U, 1, 4294967295U),
                       profile(huge, huge, 1, 1, 1)};
    const auto menu = build_tray_menu(config);
    ASSERT_TRUE(menu.ok());
    const auto& items = (*menu)[2].children;
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0].id, "profile:");
    EXPECT_EQ(items[0].text, "  ·  0×0 @ 0 Hz");
    EXPECT_EQ(items[1].id, "profile:a:b:c");
    EXPECT_EQ(items[1].text, "Line\nbreak\t&amp;  ·  4294967295×1 @ 4294967295 Hz");
    EXPECT_EQ(items[2].id, "profile:" + huge);
    EXPECT_EQ(items[2].text, huge + "  ·  1×1 @ 1 Hz");
}

}  // namespace
}  // namespace ml
