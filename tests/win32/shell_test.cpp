// Shell, folders, files, start at sign-in, the file-open dialog and Steam's
// fallback folders under Wine.
#include <algorithm>

#include "app_support.hpp"
#include "platform/win32/handles.hpp"

namespace ml::wintest {
namespace {

namespace pf = platform;

// Runs the shell, file, autostart, Steam and file-dialog wrappers against the system and compares
// the results with known paths and contents. File operations that only act return an error or
// nothing, so ASSERT_FALSE on them means success, while reading calls return their data on
// success. Files go into a TempFolder that removes them, but the autostart test changes the user's
// own Run value and has to switch it off again. Some paths are compared in lower case, A to Z
// only, because Windows paths ignore letter case.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    return s;
}

TEST(WinShell, AnswersTheAdminCheckAndTheFolders) {
    win32::WinShell shell;
    EXPECT_TRUE(shell.is_user_an_admin());  // Wine runs every program as an administrator
    EXPECT_EQ(lower(shell.system_directory()), "c:\\windows\\system32");
    EXPECT_EQ(lower(shell.windows_directory()), "c:\\windows");

    pf::SysError error;
    const auto roaming = shell.roaming_app_data(error);
    ASSERT_TRUE(roaming) << error.format();
    EXPECT_TRUE(lower(*roaming).starts_with("c:\\users\\")) << *roaming;
    EXPECT_TRUE(roaming->ends_with("\\AppData\\Roaming")) << *roaming;

    const auto exe = shell.current_exe_path(error);
    ASSERT_TRUE(exe) << error.format();
    EXPECT_TRUE(exe->ends_with("\\win32_tests.exe")) << *exe;
}

TEST(WinShell, StartsAnExecutableElevated) {
    win32::WinShell shell;
    // Wine asks nothing: the start succeeds at once (the program ends by itself).
    EXPECT_GT(shell.shell_execute_runas(helper_path("ml_test_app.exe")), 32);
    // ShellExecute reports success as a value above 32 and errors as 32 or less, so a missing
    // program has to land in the lower range.
    EXPECT_LE(shell.shell_execute_runas(helper_path("no-such-program.exe")), 32);
}

TEST(WinFiles, ListsFoldersTellsStatusAndReadsRegularFilesWithinALimit) {
    TempFolder folder;
    win32::WinFiles files;
    const std::string base = folder.file("list");
    // The base folder doesn't exist yet either, so this one call has to make both levels.
    ASSERT_FALSE(files.create_directories(base + "\\Папка"));
    ASSERT_FALSE(files.write_file_flushed(base + "\\game.exe", std::string(20000, 'x')));

    pf::SysError error;
    const auto entries = files.list_directory(base, 100, error);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    // The order of a listing isn't fixed, so entries are told apart by name. Any unexpected name
    // ends up in the else branch and fails there.
    for (const pf::DirectoryEntry& entry : *entries) {
        if (entry.name == "game.exe") {
            EXPECT_EQ(entry.kind, pf::FileKind::File);
            EXPECT_EQ(entry.size, 20000u);
        } else {
            EXPECT_EQ(entry.name, "Папка");
            EXPECT_EQ(entry.kind, pf::FileKind::Directory);
        }
    }
    // Reaching the limit shortens the list, here to one of two entries, and is not an error.
    EXPECT_EQ(files.list_directory(base, 1, error)->size(), 1u);
    EXPECT_FALSE(files.list_directory(base + "\\missing", 100, error));
    EXPECT_FALSE(files.list_directory(base + "\\game.exe", 100, error));

    const pf::FileStatus exe = files.file_status(base + "\\game.exe");
    EXPECT_TRUE(exe.exists);
    EXPECT_EQ(exe.kind, pf::FileKind::File);
    EXPECT_EQ(exe.size, 20000u);
    EXPECT_EQ(files.file_status(base + "\\Папка").kind, pf::FileKind::Directory);
    EXPECT_FALSE(files.file_status(base + "\\missing").exists);

    EXPECT_EQ(files.read_regular_file(base + "\\game.exe", 20000, error), std::string(20000, 'x'));
    // The limit is inclusive: a file of 20000 bytes is read at 20000, and at 19999 the call fails
    // instead of returning a shortened file.
    EXPECT_FALSE(files.read_regular_file(base + "\\game.exe", 19999, error));
    EXPECT_FALSE(files.read_regular_file(base + "\\Папка", 20000, error));
}

TEST(WinFiles, WritesReadsReplacesAndCopies) {
    TempFolder folder;
    win32::WinFiles files;
    const std::string nested = folder.file("a\\b c\\Папка");
    ASSERT_FALSE(files.create_directories(nested));
    ASSERT_FALSE(files.create_directories(nested + "\\"));  // already there
    const std::string target = nested + "\\config.json";
    const std::string temp = nested + "\\config.json.tmp";

    const std::string first = "{\"version\": 1}\n";
    ASSERT_FALSE(files.write_file_flushed(target, first));
    // Starts as true, so the check below shows that a successful read sets it to false.
    bool notFound = true;
    pf::SysError error;
    EXPECT_EQ(files.read_file(target, notFound, error), first);
    EXPECT_FALSE(notFound);

    // The null byte at the front and the length of 300000 would expose a read or write that stops
    // at a null or handles only one small buffer.
    std::string second(300000, 'x');
    second[0] = '\0';
    ASSERT_FALSE(files.write_file_flushed(temp, second));
    // Unlike the copy and the move further down, this call is meant to overwrite: the target takes
    // on the new content and the temporary name disappears.
    ASSERT_FALSE(files.replace_file(temp, target));
    EXPECT_EQ(files.read_file(target, notFound, error), second);
    EXPECT_FALSE(files.read_file(temp, notFound, error));
    EXPECT_TRUE(notFound);
    EXPECT_EQ(error.code, pf::kErrorFileNotFound);

    ASSERT_FALSE(files.copy_file(target, nested + "\\copy.json"));
    EXPECT_EQ(files.read_file(nested + "\\copy.json", notFound, error), second);
    // Writes and copies make new files only: what is there stays as it is.
    const auto written = files.write_file_flushed(nested + "\\copy.json", first);
    ASSERT_TRUE(written);
    EXPECT_TRUE(pf::is_already_there(*written)) << written->format();
    const auto copied = files.copy_file(nested + "\\copy.json", target);
    ASSERT_TRUE(copied);
    EXPECT_TRUE(pf::is_already_there(*copied)) << copied->format();
    EXPECT_EQ(files.read_file(target, notFound, error), second);
    // The limit of 400000 lies above the 300000 bytes of the file, so all of it has to come back.
    EXPECT_EQ(files.read_own_file(target, 400000, error), second);

    // Moved aside, never over anything.
    const auto moved = files.move_aside(nested + "\\copy.json", target);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(pf::is_already_there(*moved)) << moved->format();
    ASSERT_FALSE(files.move_aside(nested + "\\copy.json", nested + "\\aside.json"));
    EXPECT_EQ(files.read_file(nested + "\\aside.json", notFound, error), second);

    EXPECT_FALSE(files.read_file(folder.file("missing\\x.json"), notFound, error));
    EXPECT_TRUE(notFound);
    // A file where a folder should be.
    const auto blocked = files.create_directories(target + "\\sub");
    // The path leads through config.json, which is a file, so the call has to fail with a real
    // error code and not pass as a folder that already exists.
    ASSERT_TRUE(blocked);
    EXPECT_NE(blocked->code, 0u);
}

TEST(WinAutostart, TheRunValueAppearsAndDisappears) {
    win32::WinAutostart autostart;
    // Begins from the off state whatever an earlier run left; switching off without a value
    // present must succeed.
    ASSERT_FALSE(autostart.set_enabled(false, {}));
    EXPECT_FALSE(autostart.is_enabled());

    ASSERT_FALSE(autostart.set_enabled(true, {"--hidden"}));
    EXPECT_TRUE(autostart.is_enabled());
    DWORD type = 0;
    DWORD size = 0;
    // The first call asks only for the size in bytes, and the second fills a string of that size.
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, win32::kRunKeyPath, win32::kRunValueName, RRF_RT_REG_SZ, &type, nullptr,
                             &size),
              ERROR_SUCCESS);
    std::wstring value(size / sizeof(wchar_t), L'\0');
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, win32::kRunKeyPath, win32::kRunValueName, RRF_RT_REG_SZ, &type,
                             value.data(), &size),
              ERROR_SUCCESS);
    // The size counts bytes and includes the terminating null, so one character is taken off: a
    // two-letter value takes 6 bytes, and 6 / 2 - 1 = 2.
    value.resize(size / sizeof(wchar_t) - 1);
    EXPECT_EQ(type, static_cast<DWORD>(pf::kRegSz));
    DWORD error = 0;
    const auto exe = win32::module_path(error);
    ASSERT_TRUE(exe);
    // The path has to be in quotes, or a folder name with a space would split the command line at
    // the wrong place. The arguments follow outside them.
    EXPECT_EQ(value, L"\"" + *exe + L"\" --hidden");

    ASSERT_FALSE(autostart.set_enabled(false, {"--hidden"}));
    EXPECT_FALSE(autostart.is_enabled());
    // Accepts any type, so a value left behind under a different type would be noticed as well.
    EXPECT_NE(::RegGetValueW(HKEY_CURRENT_USER, win32::kRunKeyPath, win32::kRunValueName, RRF_RT_ANY, nullptr, nullptr,
                             nullptr),
              ERROR_SUCCESS);
    ASSERT_FALSE(autostart.set_enabled(false, {}));  // already off
}

TEST(WinSteam, FallbackRootsAreTheProgramFilesFolders) {
    const auto roots = win32::steam_fallback_roots();
    // Fixes the order of the first two folders, with the x86 one in front, and allows more to
    // follow.
    ASSERT_GE(roots.size(), 2u);
    EXPECT_EQ(lower(roots[0]), "c:\\program files (x86)\\steam");
    EXPECT_EQ(lower(roots[1]), "c:\\program files\\steam");
}

// Plays the user's part in the file dialog: waits for the dialog with `title`,
// types `answer` as the file name and presses Open (or Cancel without one).
void answer_dialog(const std::wstring& title, const std::optional<std::wstring>& answer) {
    HWND dialog = nullptr;
    (void)wait_until([&] {
        // #32770 is the window class of Windows dialog boxes, so another kind of window with the
        // same title isn't taken for the dialog.
        dialog = ::FindWindowW(L"#32770", title.c_str());
        return dialog != nullptr;
    });
    // The wait gives up after ten seconds. Going on with a null window would post the message to
    // this thread's own queue, where nobody reads it.
    if (dialog == nullptr) return;
    if (!answer) {
        ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return;
    }
    // The file name box: a combo box (cmb13) in the Explorer-style dialog, an
    // edit field (edt1) in the older one.
    HWND box = ::GetDlgItem(dialog, 0x47C);
    if (box == nullptr) box = ::GetDlgItem(dialog, 0x480);
    ::SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(answer->c_str()));
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

TEST(WinFileDialog, ReturnsTheChosenFileOrNothing) {
    TempFolder folder;
    win32::WinFiles files;
    const std::string game = folder.file("Game Launcher.exe");
    ASSERT_FALSE(files.write_file_flushed(game, "MZ"));
    win32::WinFileDialog dialog;

    // open_file returns only when the dialog is closed, so the answer has to come from a second
    // thread that is started beforehand.
    std::thread user([&] { answer_dialog(L"Pick a game", win32::widen(game)); });
    const auto chosen = dialog.open_file("Pick a game", "Programs", "*.exe");
    // Joined before the assertion, because a failing ASSERT returns from the test at once, and
    // destroying a thread that is still joinable terminates the whole program.
    user.join();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(lower(*chosen), lower(game));

    std::thread cancel([&] { answer_dialog(L"Выберите игру", std::nullopt); });
    EXPECT_FALSE(dialog.open_file("Выберите игру", "Программы", "*.exe"));
    cancel.join();
}

}  // namespace
}  // namespace ml::wintest
