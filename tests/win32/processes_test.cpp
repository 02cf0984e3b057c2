// Processes under Wine: the snapshot sees a program the test started; child
// programs get their arguments exactly (quotes, spaces, backslashes), their output
// and exit codes come back, both streams are read while they run; the stand-in
// pnputil.exe in the system folder answers the core's adapter restart.
#include <algorithm>

#include "app_support.hpp"
#include "edid/override.hpp"

namespace ml::wintest {
namespace {

namespace pf = platform;

// The name must match exactly, including case. A snapshot that fails also gives false, the same
// answer as "not running".
bool runs(win32::WinProcesses& processes, const std::string& name) {
    const auto names = processes.snapshot_process_names();
    return names && std::find(names->begin(), names->end(), name) != names->end();
}

// Takes both "\n" and "\r\n" endings and keeps empty lines, which matters for an empty argument.
// "a\r\n\r\nb" gives "a", "" and "b"; a newline at the very end adds no extra entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

TEST(WinProcesses, TheSnapshotSeesThisProgramAndAStartedOne) {
    win32::WinProcesses processes;
    const auto names = processes.snapshot_process_names();
    ASSERT_TRUE(names);
    EXPECT_NE(std::find(names->begin(), names->end(), "win32_tests.exe"), names->end());

    (void)kill_processes(L"ml_test_app.exe");
    // A copy left over from another test would satisfy the wait below even if the start did
    // nothing, so none may be running here.
    ASSERT_FALSE(runs(processes, "ml_test_app.exe"));
    ASSERT_FALSE(processes.start_detached(helper_path("ml_test_app.exe"), {"--sleep", "60000"}));
    EXPECT_TRUE(wait_until([&] { return runs(processes, "ml_test_app.exe"); }));
    EXPECT_GE(kill_processes(L"ml_test_app.exe"), 1);
    EXPECT_TRUE(wait_until([&] { return !runs(processes, "ml_test_app.exe"); }));
}

TEST(WinProcesses, ADetachedProgramGetsItsArgumentsExactly) {
    win32::WinProcesses processes;
    TempFolder folder;
    const std::string out = folder.file("args.txt");
    // Each entry strains the quoting differently: a final backslash must not escape the closing
    // quote, an empty argument must not vanish, and backslashes before a quote need doubling. The
    // last one holds two backslashes and a quote, which takes five backslashes before the quote on
    // the command line for CommandLineToArgvW to return it unchanged.
    const std::vector<std::string> args = {"two words", "say \"hi\"", "trailing\\", "C:\\dir with space\\",
                                           "",          "Монитор",    "a\\\\\"b"};
    std::vector<std::string> all = {"--write", out};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_FALSE(processes.start_detached(helper_path("ml_test_app.exe"), all));
    win32::WinFiles files;
    std::optional<std::string> written;
    ASSERT_TRUE(wait_until([&] {
        bool notFound = false;
        pf::SysError error;
        written = files.read_file(out, notFound, error);
        // The file can be seen before its content is complete. The helper ends each argument with
        // a newline and no argument contains one, so seven newlines mean that all have arrived. A
        // failed read simply leads to another try.
        return written && std::count(written->begin(), written->end(), '\n') == static_cast<long>(args.size());
    }));
    EXPECT_EQ(lines(*written), args);
}

TEST(WinProcesses, AMissingProgramIsReportedWithTheSystemsError) {
    win32::WinProcesses processes;
    pf::SysError error;
    // The two ways to start a program report failure differently: run_captured returns nothing and
    // fills error, while start_detached returns the error itself, so there a value means failure.
    EXPECT_FALSE(processes.run_captured("C:\\windows\\system32\\no-such-tool.exe", {"x"}, error));
    EXPECT_EQ(error.code, pf::kErrorFileNotFound);
    EXPECT_FALSE(error.text.empty());
    const auto detached = processes.start_detached("C:\\windows\\system32\\no-such-tool.exe", {});
    ASSERT_TRUE(detached);
    EXPECT_EQ(detached->code, pf::kErrorFileNotFound);
}

TEST(WinProcesses, ThreadPriorityAndNameAreSet) {
    win32::WinProcesses processes;
    int priority = 0;
    std::wstring description;
    // Both setters act on the calling thread. A separate thread takes the changes, so the thread
    // running the tests keeps its own priority and name.
    std::thread worker([&] {
        processes.lower_current_thread_priority();
        processes.set_current_thread_name("modeloom-watcher");
        priority = ::GetThreadPriority(::GetCurrentThread());
        using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        FARPROC proc = ::GetProcAddress(kernel, "GetThreadDescription");
        // The function is looked up at run time, first in kernel32 and then in kernelbase. If
        // neither has it, description stays empty and the last check of this test fails.
        if (proc == nullptr) proc = ::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "GetThreadDescription");
        if (proc != nullptr) {
            GetDescription get = nullptr;
            std::memcpy(&get, &proc, sizeof(get));
            PWSTR text = nullptr;
            // The system allocates the text; it is copied into description before LocalFree
            // releases it.
            if (SUCCEEDED(get(::GetCurrentThread(), &text)) && text != nullptr) {
                description = text;
                ::LocalFree(text);
            }
        }
    });
    // The worker writes priority and description through references, so they may be read only
    // after the join.
    worker.join();
    EXPECT_EQ(priority, THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(description, L"modeloom-watcher");
}

// The stand-in pnputil.exe, copied into the system folder for these tests.
class WinPnputil : public ::testing::Test {
protected:
    // Runs once for the whole suite. The FALSE argument lets the copy replace a file that is
    // already there, such as one left by an interrupted run.
    static void SetUpTestSuite() {
        const std::wstring target = win32::widen(system_folder() + "\\pnputil.exe");
        const std::wstring source = win32::widen(helper_path("pnputil.exe"));
        ASSERT_TRUE(::CopyFileW(source.c_str(), target.c_str(), FALSE)) << win32::last_error().format();
    }
    static void TearDownTestSuite() { (void)::DeleteFileW(win32::widen(system_folder() + "\\pnputil.exe").c_str()); }
};

TEST_F(WinPnputil, ReceivesTheDeviceIdExactlyAndSucceeds) {
    AppOnWine wine;
    const std::string id = "PCI\\VEN_10DE&DEV_2684 \"quoted\" with spaces\\4&2b8260c3&0&0008\\";
    auto result = restart_graphics_device(wine.app().platform, id);
    ASSERT_TRUE(result) << result.error();
    const auto out = lines(*result);
    EXPECT_NE(std::find(out.begin(), out.end(), "arg[1]=/restart-device"), out.end()) << *result;
    EXPECT_NE(std::find(out.begin(), out.end(), "arg[2]=" + id), out.end()) << *result;
    EXPECT_EQ(std::find(out.begin(), out.end(), "arg[3]="), out.end());
    // Trimmed at both ends.
    EXPECT_TRUE(result->starts_with("Stand-in PnP Utility"));
    EXPECT_TRUE(result->ends_with("Device restarted successfully."));
}

TEST_F(WinPnputil, StandardErrorIsPreferredForTheFailureMessage) {
    AppOnWine wine;
    auto result = restart_graphics_device(wine.app().platform, "PCI\\FAIL-STDERR");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Failed to restart the display driver. Run the application as administrator. Failed to restart device: "
              "Access is denied.");
}

TEST_F(WinPnputil, ExitCodesComeBackSigned) {
    AppOnWine wine;
    auto silent = restart_graphics_device(wine.app().platform, "PCI\\FAIL-SILENT");
    ASSERT_FALSE(silent);
    // With both streams empty there is no text to quote, so the exit code takes its place.
    EXPECT_EQ(silent.error(), "Failed to restart the display driver. Run the application as administrator. code 1");
    auto negative = restart_graphics_device(wine.app().platform, "PCI\\FAIL-NEG");
    ASSERT_FALSE(negative);
    // 0xE000020B is 3758096907 unsigned; less 4294967296 it is -536870389, the value a signed
    // 32-bit exit code shows.
    EXPECT_TRUE(negative.error().ends_with(" code -536870389")) << negative.error();
}

TEST_F(WinPnputil, BothStreamsAreReadWhileTheProgramRuns) {
    win32::WinProcesses processes;
    pf::SysError error;
    const auto run =
        processes.run_captured(system_folder() + "\\pnputil.exe", {"/restart-device", "PCI\\FLOOD"}, error);
    ASSERT_TRUE(run) << error.format();
    EXPECT_EQ(run->exitCode, 0);
    // Standard error carries the blocks alone, 256 * 4096 = 1048576 bytes. Standard output also
    // has the banner, the echoed arguments and the closing line, so it must be larger.
    EXPECT_EQ(run->standardError.size(), 256u * 4096u);
    EXPECT_GT(run->standardOutput.size(), 256u * 4096u);
    // run_captured hands the output over as it was written, line endings included; the trimming
    // seen in the restart tests happens in restart_graphics_device.
    EXPECT_TRUE(run->standardOutput.ends_with("Device restarted successfully.\r\n\r\n"));
}

TEST_F(WinPnputil, AWrongCommandLineIsTheToolsOwnAnswer) {
    win32::WinProcesses processes;
    pf::SysError error;
    const auto run = processes.run_captured(system_folder() + "\\pnputil.exe", {"/enum-devices"}, error);
    // A program that ran and ended with an error code is still a successful run: error is for
    // programs that could not be run, and the tool's own verdict is in exitCode.
    ASSERT_TRUE(run) << error.format();
    EXPECT_EQ(run->exitCode, ERROR_INVALID_PARAMETER);
    EXPECT_NE(run->standardOutput.find("arg[1]=/enum-devices"), std::string::npos);
}

}  // namespace
}  // namespace ml::wintest
