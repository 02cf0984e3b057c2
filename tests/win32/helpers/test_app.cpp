// ml_test_app.exe: a program of the Windows tests with an icon resource.
//   (no arguments)          ends at once
//   --sleep MILLISECONDS    runs that long (the tests end it earlier)
//   --write FILE ARGS...    writes each of ARGS (as CommandLineToArgvW splits the
//                           command line) on a line of its own into FILE, as UTF-8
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

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return 10;
    int status = 0;
    if (argc >= 3 && std::wcscmp(argv[1], L"--sleep") == 0) {
        ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    } else if (argc >= 3 && std::wcscmp(argv[1], L"--write") == 0) {
        std::string text;
        for (int i = 3; i < argc; ++i) text += utf8(argv[i]) + "\n";
        HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            status = 11;
        } else {
            DWORD written = 0;
            if (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) status = 12;
            ::CloseHandle(file);
        }
    }
    ::LocalFree(argv);
    return status;
}
