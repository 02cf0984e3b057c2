// The window-side services: a thread of their own with a message loop that owns
// the hidden tray window and the message-only hotkey window; the tray icon with
// its popup menu; global hotkeys. Their handlers are handed to the program's
// main thread through a poster (the main queue) set once the program exists.
#pragma once

#include "platform/win32/win_api.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotkeys.hpp"
#include "platform/tray.hpp"
#include "platform/win32/handles.hpp"

namespace ml::win32 {

// Posts a task to the main thread.
using MainPoster = std::function<void(std::function<void()>)>;

// Where handler calls go: the main thread's queue when a poster is set, else
// straight to the caller (the window thread).
class MainDelivery {
public:
    void set_poster(MainPoster poster);
    void deliver(std::function<void()> task);

private:
    std::mutex mutex_;
    MainPoster poster_;
};

// Receives the messages of one window of the window thread.
class WindowSink {
public:
    virtual ~WindowSink() = default;
    virtual LRESULT on_message(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool& handled) = 0;
};

// The window thread: started on first use, ended by the destructor.
class WindowThread {
public:
    WindowThread();
    ~WindowThread();
    WindowThread(const WindowThread&) = delete;
    WindowThread& operator=(const WindowThread&) = delete;

    // Runs `task` on the window thread and waits for it; false when the
    // thread could not be started (`error` then says why).
    bool invoke(const std::function<void()>& task, std::string* error = nullptr);
    // On the window thread: a window whose messages go to `sink`. Message-only
    // windows have no place on the desktop; the others stay hidden.
    HWND create_window(bool messageOnly, WindowSink* sink, DWORD& error);
    [[nodiscard]] bool on_window_thread() const;
    // Whether the thread has been started (and not ended).
    [[nodiscard]] bool running();

    class Control;

private:
    struct Job {
        const std::function<void()>* task;
        std::promise<void>* done;
    };

    bool start(std::string& error);
    void run(const std::shared_ptr<std::promise<std::string>>& started);
    void run_jobs();

    std::mutex startMutex_;
    std::thread thread_;
    std::atomic<DWORD> threadId_{0};
    HWND control_ = nullptr;  // receives the wake-up for queued jobs; destroyed by its thread
    std::unique_ptr<Control> controlSink_;
    std::mutex jobsMutex_;
    std::deque<Job> jobs_;
};

class WinTray final : public platform::Tray {
public:
    WinTray(WindowThread& thread, MainDelivery& delivery);
    ~WinTray() override;
    WinTray(const WinTray&) = delete;
    WinTray& operator=(const WinTray&) = delete;

    bool has_application_icon() override;
    std::optional<std::string> create(const std::string& id, const std::string& tooltip,
                                      const std::vector<platform::TrayMenuEntry>& menu) override;
    std::optional<std::string> set_menu(const std::string& id,
                                        const std::vector<platform::TrayMenuEntry>& menu) override;
    void on_menu(std::function<void(const std::string& entryId)> handler) override;
    void on_pointer(std::function<void(platform::TrayPointerEvent)> handler) override;
    void on_taskbar_created(std::function<void()> handler) override;

    // For tests and diagnosis: the window that receives the icon's messages,
    // the message it uses, an icon's number and its current menu.
    [[nodiscard]] HWND window() const;
    static constexpr UINT kCallbackMessage = WM_APP + 1;
    [[nodiscard]] std::optional<UINT> icon_number(const std::string& id);
    [[nodiscard]] HMENU menu_handle(const std::string& id);

    class Sink;

private:
    WindowThread& thread_;
    std::unique_ptr<Sink> sink_;
};

class WinHotkeys final : public platform::Hotkeys {
public:
    WinHotkeys(WindowThread& thread, MainDelivery& delivery);
    ~WinHotkeys() override;
    WinHotkeys(const WinHotkeys&) = delete;
    WinHotkeys& operator=(const WinHotkeys&) = delete;

    std::optional<std::string> register_hotkey(const platform::HotkeyChord& chord) override;
    std::optional<std::string> unregister_all() override;
    void on_hotkey(std::function<void(const platform::HotkeyChord&, bool pressed)> handler) override;

    // For tests: the message-only window that receives WM_HOTKEY, and the id
    // of a registered chord.
    [[nodiscard]] HWND window() const;
    [[nodiscard]] std::optional<int> hotkey_id(const platform::HotkeyChord& chord);

    class Sink;

private:
    WindowThread& thread_;
    std::unique_ptr<Sink> sink_;
};

}  // namespace ml::win32
