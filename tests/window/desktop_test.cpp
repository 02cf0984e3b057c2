// The desktop services' rules that need no display: which pages may call, the
// autostart entry on disk, key names, the per-user data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/gtk/glib_support.hpp"
#include "platform/gtk/main_window.hpp"
#include "platform/gtk/x11_hotkeys.hpp"
#include "platform/gtk/xdg_autostart.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/shortcut.hpp"
#include "support/scoped.hpp"

namespace ml::gtk {
namespace {

// The expected rule is an exact, case-sensitive match on the scheme, the double slash and the host
// "app"; path and query are free. The refused cases each break one part of it: another host, no
// slashes, a longer scheme that merely starts alike, upper case.
TEST(WindowPages, OnlyTheProgramsOwnSchemeMayCall) {
    struct Case {
        const char* uri;
        bool own;
    };
    const std::vector<Case> cases = {
        {"modeloom://app/index.html", true},
        {"modeloom://app/", true},
        {"modeloom://app/scripts/core/backend.js?x=1", true},
        {"modeloom://other/index.html", false},
        {"modeloom:app/index.html", false},
        {"modeloom-evil://app/index.html", false},
        {"MODELOOM://app/index.html", false},
        {"http://127.0.0.1:8080/", false},
        {"https://modeloom.example/", false},
        {"file:///usr/share/index.html", false},
        {"about:blank", false},
        {"data:text/html,<p>hi</p>", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
}

TEST(WindowPages, TheBridgeScriptOffersTheSameObjectAsEveryShell) {
    const std::string_view script = window_bridge_script();
    // The script is only searched as text, never run, so renaming or even respacing one of these
    // parts in it fails the test though the behaviour may be unchanged.
    for (const char* part : {"__MODELOOM_BRIDGE__", "invoke:", "listen:", "minimize:", "toggleMaximize:", "close:",
                             "startDragging:", "bridgeObject(post, listeners, 'window')", "messageHandlers"}) {
        EXPECT_NE(script.find(part), std::string_view::npos) << part;
    }
}

TEST(XdgAutostart, ExecLineQuotesAsTheDesktopEntryFormatAsks) {
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        std::string line;
    };
    // Below the C++ escaping, a space, dollar sign, quote or backslash puts the whole word in
    // double quotes, and the last three also get a backslash in front. A percent sign starts a
    // field code in Exec lines, so it is doubled, which alone needs no quotes. An empty argument
    // must stay visible as a pair of quotes or it would vanish from the command.
    const std::vector<Case> cases = {
        {"/usr/bin/modeloom", {"--hidden"}, "/usr/bin/modeloom --hidden"},
        {"/opt/Mode Loom/modeloom", {"--hidden"}, "\"/opt/Mode Loom/modeloom\" --hidden"},
        {"/home/a$b/modeloom", {}, "\"/home/a\\$b/modeloom\""},
        {"/home/q\"t/m", {}, "\"/home/q\\\"t/m\""},
        {"/home/back\\slash/m", {}, "\"/home/back\\\\slash/m\""},
        {"/home/100%/m", {}, "/home/100%%/m"},
        {"/x/m", {""}, "/x/m \"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop_exec_line(c.exe, c.args), c.line) << c.exe;
}

TEST(XdgAutostart, EntryIsWrittenAndRemovedInTheConfigurationHome) {
    testing::TempDir home;
    auto files = platform::posix::make_files();
    // The space in the path makes the quoted form reach the disk, which the Exec check below
    // relies on.
    const std::string exe = "/opt/Mode Loom/modeloom";
    auto autostart = make_xdg_autostart(*files, home.str() + "/config", home.str(), exe);
    const auto entry = home.path() / "config" / "autostart" / kAutostartFileName;
    EXPECT_FALSE(autostart->is_enabled());
    // An empty optional means success; a value carries the error. ASSERT stops here on failure
    // because the file is read next.
    ASSERT_EQ(autostart->set_enabled(true, {"--hidden"}), std::nullopt);
    EXPECT_TRUE(autostart->is_enabled());
    const std::string text = testing::read_text(entry);
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" check: the group header has to be the first line.
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Modeloom\n", 0), 0U) << text;
    // The Exec value is a string of the format: its backslashes are escaped once more.
    EXPECT_NE(text.find("\nExec=\"/opt/Mode Loom/modeloom\" --hidden\n"), std::string::npos) << text;
    ASSERT_EQ(autostart->set_enabled(false, {"--hidden"}), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Switching off what is not there is no failure.
    EXPECT_EQ(autostart->set_enabled(false, {"--hidden"}), std::nullopt);
}

TEST(XdgAutostart, WithoutConfigurationHomeTheEntryGoesUnderHome) {
    testing::TempDir home;
    auto files = platform::posix::make_files();
    // A relative configuration home does not count as set, so the entry lands in .config under the
    // home folder.
    auto autostart = make_xdg_autostart(*files, "relative/ignored", home.str(), "/usr/bin/modeloom");
    ASSERT_EQ(autostart->set_enabled(true, {"--hidden"}), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".config" / "autostart" / kAutostartFileName));
    // With neither folder known there is no place to write: switching on must report an error, and
    // the state must still read as off.
    auto nowhere = make_xdg_autostart(*files, "", "", "/usr/bin/modeloom");
    EXPECT_NE(nowhere->set_enabled(true, {"--hidden"}), std::nullopt);
    EXPECT_FALSE(nowhere->is_enabled());
}

TEST(X11Keys, EveryKeyNameOfTheShortcutsHasAnXKey) {
    // Going through the list itself means that a shortcut name added without an X key fails here.
    for (const std::string_view name : shortcut_key_names()) EXPECT_TRUE(keysym_of(name).has_value()) << name;
    // Function keys are consecutive keysyms: F24 is 0xffbe + 23 = 0xffd5. Letters map to the
    // lower-case keysym, so "A" gives 0x61.
    EXPECT_EQ(keysym_of("F1"), 0xffbeUL);
    EXPECT_EQ(keysym_of("F24"), 0xffd5UL);
    EXPECT_EQ(keysym_of("A"), 0x61UL);
    EXPECT_EQ(keysym_of("Num5"), 0xffb5UL);
    EXPECT_EQ(keysym_of("NumEnter"), 0xff8dUL);
    // These sit just outside each accepted range (F0, F25, Num10) or have the wrong form: names
    // are case-sensitive, and a modifier alone is no key.
    for (const char* bad : {"F0", "F25", "F100", "a", "Num", "Num10", "", "Ctrl"}) EXPECT_FALSE(keysym_of(bad)) << bad;
}

TEST(X11Keys, WithoutAnXServerRegistrationSaysShortcutsAreUnavailable) {
    auto hotkeys = make_unavailable_hotkeys();
    const auto error = hotkeys->register_hotkey({1, "F5"});
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("not available"), std::string::npos) << *error;
    EXPECT_EQ(hotkeys->unregister_all(), std::nullopt);
}

TEST(DesktopFolders, TheDataFolderFollowsXdgDataHome) {
    EXPECT_EQ(user_data_folder("dev.modeloom.app", "/data", "/home/u"), "/data/dev.modeloom.app");
    EXPECT_EQ(user_data_folder("dev.modeloom.app", "", "/home/u"), "/home/u/.local/share/dev.modeloom.app");
    // A relative data home is treated like an empty one, and with no home folder either the result
    // is an empty string instead of a path relative to the working directory.
    EXPECT_EQ(user_data_folder("dev.modeloom.app", "relative", "/home/u"), "/home/u/.local/share/dev.modeloom.app");
    EXPECT_EQ(user_data_folder("dev.modeloom.app", "", ""), "");
}

}  // namespace
}  // namespace ml::gtk
