// Hotkeys and the tray icon under Wine: registration, a synthetic key press and a
// posted WM_HOTKEY reach the handler on the main thread, a second registration of
// a chord is refused with the system's message; the tray icon is created with its
// menu, menu choices and clicks reach their handlers, the menu can be replaced;
// the taskbar's announcement brings back the icons it lost, reaches the main
// thread, and lets the core create an icon the taskbar refused at set-up.
#include <atomic>

#include "app_support.hpp"
#include "base/log.hpp"
#include "controls/context.hpp"
#include "controls/hotkeys.hpp"
#include "controls/tray.hpp"

#include <shellapi.h>

namespace ml::wintest {
namespace {

namespace pf = platform;

struct Press {
    pf::HotkeyChord chord;
    bool pressed;
    DWORD thread;
};

class WinUi : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = win32::make_platform();
        machine_->set_main_poster([this](std::function<void()> task) { main_.post(std::move(task)); });
    }
    void TearDown() override {
        machine_->set_main_poster({});
        machine_.reset();
    }

    std::unique_ptr<win32::WinPlatform> machine_;
    TaskQueue main_;
};

void send_chord(std::initializer_list<WORD> keys) {
    std::vector<INPUT> inputs;
    for (const WORD vk : keys) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = vk;
        inputs.push_back(in);
    }
    for (auto it = keys.end(); it != keys.begin();) {
        --it;
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = *it;
        in.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(in);
    }
    ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

TEST_F(WinUi, HotkeysArriveOnTheMainThreadAndDuplicatesAreRefused) {
    win32::WinHotkeys& hotkeys = machine_->hotkeys();
    std::vector<Press> presses;
    hotkeys.on_hotkey([&](const pf::HotkeyChord& chord, bool pressed) {
        presses.push_back({chord, pressed, ::GetCurrentThreadId()});
    });
    const pf::HotkeyChord chord{1u | 2u, "F9"};  // Ctrl+Alt+F9
    ASSERT_FALSE(hotkeys.register_hotkey(chord));
    ASSERT_FALSE(hotkeys.register_hotkey({4u, "NumAdd"}));  // Shift+NumAdd

    const auto duplicate = hotkeys.register_hotkey(chord);
    ASSERT_TRUE(duplicate);
    EXPECT_TRUE(duplicate->ends_with("(os error 1409)")) << *duplicate;
    EXPECT_GT(duplicate->size(), std::string(" (os error 1409)").size());

    // A synthetic key press.
    send_chord({VK_CONTROL, VK_MENU, VK_F9});
    ASSERT_TRUE(main_.run_until([&] { return presses.size() >= 2; })) << "no press and release";
    EXPECT_EQ(presses[0].chord.key, "F9");
    EXPECT_EQ(presses[0].chord.modifiers, 3u);
    EXPECT_TRUE(presses[0].pressed);
    EXPECT_FALSE(presses[1].pressed);
    EXPECT_EQ(presses[0].thread, ::GetCurrentThreadId());  // delivered through the main queue

    // A WM_HOTKEY as the system posts it.
    presses.clear();
    const auto id = hotkeys.hotkey_id({4u, "NumAdd"});
    ASSERT_TRUE(id);
    ASSERT_TRUE(::PostMessageW(hotkeys.window(), WM_HOTKEY, static_cast<WPARAM>(*id), MAKELPARAM(MOD_SHIFT, VK_ADD)));
    ASSERT_TRUE(main_.run_until([&] { return presses.size() >= 2; }));
    EXPECT_EQ(presses[0].chord.key, "NumAdd");
    EXPECT_TRUE(presses[0].pressed);
    EXPECT_FALSE(presses[1].pressed);

    // After unregistering, the chord is free again.
    ASSERT_FALSE(hotkeys.unregister_all());
    EXPECT_FALSE(hotkeys.hotkey_id(chord));
    EXPECT_FALSE(hotkeys.register_hotkey(chord));
    ASSERT_FALSE(hotkeys.unregister_all());
}

TEST_F(WinUi, AChordHeldByAnotherWindowIsRefused) {
    // Another holder of the chord: a plain registration on a window of this thread.
    HWND other = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(::RegisterHotKey(other, 7, MOD_CONTROL | MOD_SHIFT, 'K'));
    const auto refused = machine_->hotkeys().register_hotkey({1u | 4u, "K"});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->ends_with("(os error 1409)")) << *refused;
    ::UnregisterHotKey(other, 7);
    ::DestroyWindow(other);
    EXPECT_FALSE(machine_->hotkeys().register_hotkey({1u | 4u, "K"}));
}

TEST_F(WinUi, UnknownKeysAreRefused) {
    const auto refused = machine_->hotkeys().register_hotkey({1u, "Esc"});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->ends_with("(os error 87)")) << *refused;
}

TEST_F(WinUi, TheCoreRegistersTheConfiguredShortcuts) {
    AppOnWine wine;
    ASSERT_TRUE(wine.setup_status());
    std::vector<HotkeyBinding> bindings = {
        {"h1", "Ctrl+Alt+F10", "p1", true}, {"h2", "Ctrl+Alt+F10", "p2", true}, {"h3", "Ctrl+Shift+Nope", "p3", true}};
    const auto errors = register_hotkeys(wine.app().controls(), bindings);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with("Ctrl+Alt+F10: could not be registered (")) << errors[0];
    EXPECT_NE(errors[0].find("(os error 1409))"), std::string::npos) << errors[0];
    EXPECT_TRUE(errors[1].starts_with("Ctrl+Shift+Nope: not a valid shortcut")) << errors[1];
    EXPECT_TRUE(wine.machine().hotkeys().hotkey_id({3u, "F10"}));
}

std::vector<pf::TrayMenuEntry> sample_menu() {
    using Kind = pf::TrayMenuEntry::Kind;
    pf::TrayMenuEntry open{Kind::Item, "show", "Open Modeloom", true, false, {}};
    pf::TrayMenuEntry separator{Kind::Separator, "", "", true, false, {}};
    pf::TrayMenuEntry profile{Kind::Item, "profile:1", "Fish & Chips  ·  1920×1080 @ 144 Hz", true, false, {}};
    pf::TrayMenuEntry none{Kind::Item, "none", "No profiles yet", false, false, {}};
    pf::TrayMenuEntry profiles{Kind::Submenu, "", "Profiles", true, false, {profile, none}};
    pf::TrayMenuEntry autoswitch{Kind::CheckItem, "autoswitch", "Auto-switch games", true, true, {}};
    pf::TrayMenuEntry quit{Kind::Item, "quit", "Exit", true, false, {}};
    return {open, separator, profiles, autoswitch, separator, quit};
}

std::wstring item_text(HMENU menu, UINT position) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 255;
    ::GetMenuItemInfoW(menu, position, TRUE, &info);
    return text;
}

UINT item_id(HMENU menu, UINT position) { return ::GetMenuItemID(menu, static_cast<int>(position)); }

TEST_F(WinUi, TheTrayIconCarriesItsMenuAndReportsChoicesAndClicks) {
    win32::WinTray& tray = machine_->tray();
    ASSERT_TRUE(tray.has_application_icon());
    std::vector<std::string> chosen;
    std::vector<pf::TrayPointerEvent> pointer;
    tray.on_menu([&](const std::string& id) { chosen.push_back(id); });
    tray.on_pointer([&](pf::TrayPointerEvent e) { pointer.push_back(e); });

    ASSERT_FALSE(tray.create("main", "Modeloom", sample_menu()));
    const auto again = tray.create("main", "Modeloom", sample_menu());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "A tray icon with the id \"main\" already exists");

    HMENU menu = tray.menu_handle("main");
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(::GetMenuItemCount(menu), 6);
    EXPECT_EQ(item_text(menu, 0), L"Open Modeloom");
    EXPECT_NE(::GetMenuState(menu, 1, MF_BYPOSITION) & MF_SEPARATOR, 0u);
    HMENU sub = ::GetSubMenu(menu, 2);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(item_text(menu, 2), L"Profiles");
    EXPECT_EQ(item_text(sub, 0), L"Fish && Chips  ·  1920×1080 @ 144 Hz");
    EXPECT_NE(::GetMenuState(sub, 1, MF_BYPOSITION) & MF_GRAYED, 0u);
    EXPECT_NE(::GetMenuState(menu, 3, MF_BYPOSITION) & MF_CHECKED, 0u);

    HWND window = tray.window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(::PostMessageW(window, WM_COMMAND, item_id(sub, 0), 0));
    ASSERT_TRUE(::PostMessageW(window, WM_COMMAND, item_id(menu, 5), 0));
    ASSERT_TRUE(main_.run_until([&] { return chosen.size() >= 2; }));
    EXPECT_EQ(chosen[0], "profile:1");
    EXPECT_EQ(chosen[1], "quit");

    // A left click, in the form of both callback versions (one of them matches the icon's).
    const auto number = tray.icon_number("main");
    ASSERT_TRUE(number);
    ::PostMessageW(window, win32::WinTray::kCallbackMessage, 0, MAKELPARAM(WM_LBUTTONUP, *number));
    ::PostMessageW(window, win32::WinTray::kCallbackMessage, *number, WM_LBUTTONUP);
    ASSERT_TRUE(main_.run_until([&] { return !pointer.empty(); }));
    ASSERT_FALSE(main_.run_until([&] { return pointer.size() > 1; }, std::chrono::milliseconds(300)));
    EXPECT_EQ(pointer[0], pf::TrayPointerEvent::LeftUp);

    // A new menu replaces the old one.
    auto smaller = sample_menu();
    smaller.resize(2);
    ASSERT_FALSE(tray.set_menu("main", smaller));
    EXPECT_EQ(::GetMenuItemCount(tray.menu_handle("main")), 2);
    const auto missing = tray.set_menu("other", smaller);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "No tray icon with the id \"other\"");
}

TEST_F(WinUi, TheCoreCreatesTheTrayAndItsHandlersRunOnTheMainThread) {
    SetupOptions options = AppOnWine::quiet_options();
    options.tray = true;
    AppOnWine wine(options);
    ASSERT_TRUE(wine.setup_status()) << wine.setup_status().error();
    win32::WinTray& tray = wine.machine().tray();
    HMENU menu = tray.menu_handle(kTrayIconId);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(item_text(menu, 0), L"Open Modeloom");

    // The auto-switch item toggles the setting (on the main thread, through the queue).
    const bool before = wine.app().state().config.with([](const AppConfig& c) { return c.settings.autoSwitchEnabled; });
    ASSERT_TRUE(::PostMessageW(tray.window(), WM_COMMAND, item_id(menu, 3), 0));
    ASSERT_TRUE(wait_until([&] {
        wine.app().executors.main.run_pending();
        return wine.app().state().config.with([](const AppConfig& c) { return c.settings.autoSwitchEnabled; }) !=
               before;
    }));
}

// The notification-area identity of icon `number` of the tray window.
NOTIFYICONDATAW icon_identity(HWND window, UINT number) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = window;
    nid.uID = number;
    return nid;
}

// Explorer's broadcast when it starts (again), sent to the tray window only; it
// returns once the window thread has handled it.
void announce_taskbar(HWND window) {
    const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    ASSERT_NE(taskbarCreated, 0u);
    DWORD_PTR result = 0;
    ASSERT_NE(::SendMessageTimeoutW(window, taskbarCreated, 0, 0, SMTO_NORMAL, 10000, &result), 0);
}

TEST_F(WinUi, TheTaskbarsAnnouncementAddsTheIconAgainAndReachesTheMainThread) {
    win32::WinTray& tray = machine_->tray();
    std::vector<DWORD> announced;
    tray.on_taskbar_created([&] { announced.push_back(::GetCurrentThreadId()); });
    ASSERT_FALSE(tray.create("main", "Modeloom", sample_menu()));
    const auto number = tray.icon_number("main");
    ASSERT_TRUE(number);
    HWND window = tray.window();
    NOTIFYICONDATAW nid = icon_identity(window, *number);

    // A new Explorer knows no icons: the first announcement follows a loss, the
    // second comes while the taskbar still knows the icon.
    ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &nid));
    ASSERT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &nid));
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        announce_taskbar(window);
        EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &nid));
        ASSERT_TRUE(main_.run_until([&] { return announced.size() >= round; }));
        EXPECT_EQ(announced.back(), ::GetCurrentThreadId());  // delivered through the main queue
        EXPECT_EQ(tray.icon_number("main"), number);
    }
    EXPECT_EQ(::GetMenuItemCount(tray.menu_handle("main")), 6);
}

// The taskbar refuses the core's icon at set-up (the icon's place in the
// notification area is taken, so Shell_NotifyIconW fails as it does before the
// taskbar is ready); set-up goes on, and the announcement brings the icon.
TEST_F(WinUi, AnIconRefusedAtSetupComesWithTheTaskbarsAnnouncement) {
    SetupOptions options = AppOnWine::quiet_options();
    options.tray = true;
    HWND window = nullptr;
    const log::Capture capture;
    AppOnWine wine(options, [&](win32::WinPlatform& services) {
        // A first icon makes the tray window; the core's will be the next number.
        ASSERT_FALSE(services.tray().create("first", "first", sample_menu()));
        window = services.tray().window();
        NOTIFYICONDATAW squatter = icon_identity(window, *services.tray().icon_number("first") + 1);
        ASSERT_TRUE(::Shell_NotifyIconW(NIM_ADD, &squatter));
    });
    ASSERT_TRUE(wine.setup_status()) << wine.setup_status().error();
    ASSERT_NE(window, nullptr);
    win32::WinTray& tray = wine.machine().tray();
    EXPECT_FALSE(tray.icon_number(kTrayIconId));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text,
              "Modeloom: the tray icon could not be created (the system refused the tray icon (Shell_NotifyIconW)); "
              "trying again");

    // The place is free again and the taskbar announces itself.
    NOTIFYICONDATAW squatter = icon_identity(window, *tray.icon_number("first") + 1);
    ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &squatter));
    announce_taskbar(window);
    ASSERT_TRUE(wait_until([&] {
        wine.app().executors.main.run_pending();
        return tray.icon_number(kTrayIconId).has_value();
    }));
    NOTIFYICONDATAW nid = icon_identity(window, *tray.icon_number(kTrayIconId));
    EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &nid));
    HMENU menu = tray.menu_handle(kTrayIconId);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(item_text(menu, 0), L"Open Modeloom");
    EXPECT_EQ(item_text(menu, 5), L"Exit");
}

}  // namespace
}  // namespace ml::wintest
