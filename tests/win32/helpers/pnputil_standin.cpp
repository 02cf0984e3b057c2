// A stand-in for the system's pnputil.exe, installed into the Wine prefix's
// system folder by the tests (Wine has no pnputil). It checks its command line
// the way the real tool is called ("/restart-device" and one device id), echoes
// every argument it received, and answers according to markers in the id:
//   FAIL-STDERR  text on both streams, exit code 5
//   FAIL-SILENT  no output, exit code 1
//   FAIL-NEG     no output, exit code 0xE000020B (negative as a signed number)
//   FLOOD        1 MiB on each stream, written alternately, then success
//   anything else: success
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

void put(DWORD stream, const std::string& text) {
    HANDLE handle = ::GetStdHandle(stream);
    std::size_t offset = 0;
    while (offset < text.size()) {
        DWORD written = 0;
        if (!::WriteFile(handle, text.data() + offset, static_cast<DWORD>(text.size() - offset), &written, nullptr) ||
            written == 0) {
            return;
        }
        offset += written;
    }
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return 10;
    std::string echo;
    for (int i = 1; i < argc; ++i) echo += "arg[" + std::to_string(i) + "]=" + utf8(argv[i]) + "\r\n";
    if (argc != 3 || ::_wcsicmp(argv[1], L"/restart-device") != 0) {
        put(STD_OUTPUT_HANDLE, "Stand-in PnP Utility\r\n" + echo + "Invalid command line arguments.\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring id = argv[2];
    ::LocalFree(argv);
    if (id.find(L"FAIL-SILENT") != std::wstring::npos) return 1;
    if (id.find(L"FAIL-NEG") != std::wstring::npos) return static_cast<int>(0xE000020Bu);
    put(STD_OUTPUT_HANDLE, "\r\n  Stand-in PnP Utility\r\n" + echo);
    if (id.find(L"FAIL-STDERR") != std::wstring::npos) {
        put(STD_ERROR_HANDLE, "  Failed to restart device: Access is denied.\r\n");
        return 5;
    }
    if (id.find(L"FLOOD") != std::wstring::npos) {
        const std::string block(4096, 'x');
        for (int i = 0; i < 256; ++i) {
            put(STD_ERROR_HANDLE, block);
            put(STD_OUTPUT_HANDLE, block);
        }
    }
    put(STD_OUTPUT_HANDLE, "Device restarted successfully.\r\n\r\n");
    return 0;
}
