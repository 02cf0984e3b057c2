// Helpers of the Windows integration tests: where the helper programs are, the
// Wine session's files, waiting for a condition, and a main-thread queue.
#pragma once

#include "platform/win32/win_api.hpp"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win_services.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::wintest {

// The folder of the running test program, with a trailing backslash.
inline std::wstring module_folder() {
    DWORD error = 0;
    const auto path = win32::module_path(error);
    if (!path) return {};
    return path->substr(0, path->find_last_of(L'\\') + 1);
}

inline std::string helper_path(const std::string& exeName) { return win32::narrow(module_folder()) + exeName; }

inline std::string system_folder() {
    win32::WinShell shell;
    return shell.system_directory();
}

// A fresh folder under the Windows temporary folder, removed with its files.
class TempFolder {
public:
    TempFolder() {
        wchar_t base[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH + 1, base);
        path_ = std::wstring(base) + L"modeloom-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter()++);
        ::CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempFolder() { remove_tree(path_); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    [[nodiscard]] std::string str() const { return win32::narrow(path_); }
    [[nodiscard]] std::string file(const std::string& name) const { return str() + "\\" + name; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    static void remove_tree(const std::wstring& folder) {
        WIN32_FIND_DATAW data{};
        HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring full = folder + L"\\" + name;
                if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    remove_tree(full);
                } else {
                    ::DeleteFileW(full.c_str());
                }
            } while (::FindNextFileW(find, &data));
            ::FindClose(find);
        }
        ::RemoveDirectoryW(folder.c_str());
    }

    std::wstring path_;
};

// Polls `condition` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Ends every process with that executable name (letter case ignored); how many.
inline int kill_processes(const std::wstring& exeName) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    int killed = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (::_wcsicmp(entry.szExeFile, exeName.c_str()) != 0) continue;
        HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        if (::TerminateProcess(process, 1)) {
            ::WaitForSingleObject(process, 5000);
            ++killed;
        }
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return killed;
}

// A file of the Wine session (ML_WINE_DIR, a Unix folder seen through drive Z:).
inline std::optional<std::string> session_file(const std::string& name) {
    const char* dir = std::getenv("ML_WINE_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    std::string path = std::string("Z:") + dir + "/" + name;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

// Tasks posted from other threads, run by the test's own thread.
class TaskQueue {
public:
    void post(std::function<void()> task) {
        {
            const std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }
    // Runs queued tasks until `condition` holds or `timeout` passes.
    bool run_until(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (condition()) return true;
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return condition();
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace ml::wintest
