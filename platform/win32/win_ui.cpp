/*
 * Runs tray icons, their menus and global hotkeys on one window thread and hands the resulting
 * events out through MainDelivery. A call that touches a window goes through WindowThread::invoke,
 * which starts the thread when needed, queues a job, posts a message to the control window and
 * waits until the job has run. Window messages come the other way: window_proc finds the sink
 * stored with the window, and the sink turns the message into a handler call. The icon and hotkey
 * maps belong to the window thread and have no lock; the job queue and the handlers cross threads
 * and are guarded by mutexes.
 */
#include "platform/win32/win_ui.hpp"

#include <shellapi.h>

#include <algorithm>

#include "platform/win32/hotkey_keys.hpp"
#include "platform/win32/win_icons.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace pf = platform;

namespace {

// One class serves the control, tray and hotkey windows; they differ in the sink passed at
// creation.
constexpr const wchar_t* kWindowClass = L"ModeloomServiceWindow";
// The control window's "jobs are queued" message. It carries nothing: the jobs
// themselves stay in this process's memory, out of reach of other programs.
constexpr UINT kRunJobsMessage = WM_APP + 100;
constexpr UINT_PTR kReleaseTimer = 1;
// Held hotkeys are looked at this often, so a release is reported some 30 ms late at worst under
// normal timer delivery.
constexpr UINT kReleasePollMs = 30;
// Menu command ids stay below the range of system commands.
constexpr UINT kLastCommandId = 0xEFFF;
// RegisterHotKey leaves an application the ids up to 0xBFFF; those above are meant for DLLs.
constexpr int kLastHotkeyId = 0xBFFF;
// The top menu has depth 0, so submenus may nest 16 deep and a list at depth 17 is refused. This
// also bounds the recursion in append.
constexpr int kMaxMenuDepth = 16;

// Each message is offered to the sink first and falls to DefWindowProcW when the sink leaves it
// unhandled. WM_NCCREATE needs that default too, since its answer lets the creation go on.
// Messages that arrive before it find no sink and get the default. The window holds a plain
// pointer, so a sink must outlive its window.
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* sink = reinterpret_cast<WindowSink*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (sink != nullptr) {
        bool handled = false;
        const LRESULT result = sink->on_message(window, message, wParam, lParam, handled);
        if (handled) return result;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

bool register_window_class(DWORD& error) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    if (::RegisterClassExW(&wc) != 0) return true;
    error = ::GetLastError();
    // The class belongs to the process and is not unregistered here, so a second WindowThread
    // finds it in place and can use it as it is.
    return error == ERROR_CLASS_ALREADY_EXISTS;
}

// Menu texts: "&" would underline the next letter and a tab would start the
// accelerator column, so both are written as they are meant.
std::wstring menu_text(const std::string& text) {
    std::wstring out;
    for (const wchar_t c : widen(text)) {
        if (c == L'&') {
            out += L"&&";
        } else if (c == L'\t') {
            out.push_back(L' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A tooltip cut to the 127 units szTip holds, never between two halves of a pair.
void copy_tip(const std::string& tooltip, wchar_t (&tip)[128]) {
    std::wstring text = widen(tooltip);
    if (text.size() > 127) {
        text.resize(127);
        // The 128th unit is for the NUL. If the 127th is a high surrogate, its low half has just
        // been cut off, so it goes as well and 126 units remain.
        if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
    }
    std::fill(std::begin(tip), std::end(tip), L'\0');
    std::copy(text.begin(), text.end(), tip);
}

}  // namespace

// ---------------------------------------------------------------- delivery

void MainDelivery::set_poster(MainPoster poster) {
    // deliver calls the poster under this same lock, so once this returns no other thread is still
    // inside the old one. An empty poster makes deliver run its tasks directly.
    const std::lock_guard lock(mutex_);
    poster_ = std::move(poster);
}

void MainDelivery::deliver(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (poster_) {
        poster_(std::move(task));  // only queues the task: cheap under the lock
        return;
    }
    // Without a poster the task runs on the calling thread. The lock is given up first, so the
    // task may itself call deliver or set_poster without waiting for its own caller.
    lock.unlock();
    task();
}

// ---------------------------------------------------------------- window thread

class WindowThread::Control final : public WindowSink {
public:
    explicit Control(WindowThread& owner) : owner_(owner) {}
    LRESULT on_message(HWND window, UINT message, WPARAM, LPARAM, bool& handled) override {
        switch (message) {
            case kRunJobsMessage:
                owner_.run_jobs();
                handled = true;
                return 0;
            // The end of the thread runs through here: WM_CLOSE destroys the window, WM_DESTROY
            // posts the quit message, GetMessageW then answers 0 and the loop in run ends.
            case WM_CLOSE:
                ::DestroyWindow(window);
                handled = true;
                return 0;
            case WM_DESTROY:
                ::PostQuitMessage(0);
                handled = true;
                return 0;
            default:
                return 0;
        }
    }

private:
    WindowThread& owner_;
};

WindowThread::WindowThread() = default;

WindowThread::~WindowThread() {
    // A joinable thread has a control window, because start joins one that failed to make it. The
    // close is posted and not done here, since a window can be destroyed only by the thread that
    // created it. The tray and hotkey objects refer to this thread and have to be gone first.
    if (!thread_.joinable()) return;
    ::PostMessageW(control_, WM_CLOSE, 0, 0);
    thread_.join();
}

bool WindowThread::running() {
    // start holds this lock until the new thread has answered, so a caller here waits for a start
    // in progress and then sees its outcome.
    const std::lock_guard lock(startMutex_);
    return thread_.joinable();
}

// The id stays 0 until run has made the control window, and 0 is no thread's id.
bool WindowThread::on_window_thread() const { return threadId_ != 0 && ::GetCurrentThreadId() == threadId_; }

bool WindowThread::start(std::string& error) {
    // Held through the whole start, so that callers arriving together wait for one thread instead
    // of each making its own. Later calls find it joinable and return at once.
    const std::lock_guard lock(startMutex_);
    if (thread_.joinable()) return true;
    // Made before the thread, because run passes it to the control window.
    controlSink_ = std::make_unique<Control>(*this);
    // Shared with the thread, which may still be inside set_value when the
    // answer is already read here.
    auto started = std::make_shared<std::promise<std::string>>();
    auto result = started->get_future();
    try {
        thread_ = std::thread([this, started] { run(started); });
    } catch (const std::system_error& e) {
        error = sys_error(static_cast<std::uint32_t>(e.code().value())).format();
        return false;
    }
    // Blocks until run has either made its window or failed. An empty string means success, any
    // other is the error text.
    error = result.get();
    if (!error.empty()) {
        // On an error run returns right after its answer, so this wait is short. The join also
        // leaves thread_ not joinable, so a later call can try again.
        thread_.join();
        return false;
    }
    return true;
}

void WindowThread::run(const std::shared_ptr<std::promise<std::string>>& started) {
    DWORD code = 0;
    if (!register_window_class(code)) {
        started->set_value(sys_error(code).format());
        return;
    }
    // Has to be created on this thread, because messages go to the queue of the thread that made
    // the window. HWND_MESSAGE gives a window that is never shown and only receives messages.
    control_ = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 ::GetModuleHandleW(nullptr), controlSink_.get());
    if (control_ == nullptr) {
        started->set_value(last_error().format());
        return;
    }
    threadId_ = ::GetCurrentThreadId();
    // Comes after control_ and threadId_ are set: the caller of start goes on from here and uses
    // both.
    started->set_value({});
    MSG msg{};
    // GetMessageW answers 0 for the quit message and -1 for an error; the comparison ends the loop
    // on both, while a plain truth test would go on with -1.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    run_jobs();  // nobody waits forever for a job queued at the very end
}

void WindowThread::run_jobs() {
    for (;;) {
        Job job{};
        {
            // The lock covers only the taking of one job, so others can queue while a task runs.
            // One message may empty the whole queue; the messages posted for the other jobs then
            // find nothing and return.
            const std::lock_guard lock(jobsMutex_);
            if (jobs_.empty()) return;
            job = jobs_.front();
            jobs_.pop_front();
        }
        try {
            (*job.task)();
        } catch (...) {
            // A job that fails still ends: its caller is waiting.
        }
        // Has to be the last use of the job: its task and promise live on the stack of invoke,
        // which may return as soon as this is set.
        job.done->set_value();
    }
}

bool WindowThread::invoke(const std::function<void()>& task, std::string* error) {
    // The window thread would wait for itself if it queued a job here, so it runs the task
    // directly. Sinks and handlers on that thread can therefore call in as well.
    if (on_window_thread()) {
        task();
        return true;
    }
    std::string startError;
    if (!start(startError)) {
        if (error != nullptr) *error = startError;
        return false;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    {
        const std::lock_guard lock(jobsMutex_);
        // Pointers to this call's locals are enough, because it does not return before the job has
        // run or has been taken out of the queue again.
        jobs_.push_back(Job{&task, &done});
    }
    if (!::PostMessageW(control_, kRunJobsMessage, 0, 0)) {
        const pf::SysError e = last_error();
        const std::lock_guard lock(jobsMutex_);
        // The address of the local promise tells this job from the others. If it is still queued,
        // removing it under the lock keeps run_jobs from reaching into this frame after the
        // return.
        const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.done == &done; });
        if (it != jobs_.end()) {
            jobs_.erase(it);
            if (error != nullptr) *error = e.format();
            return false;
        }
        // Already taken by the thread: wait for it below.
    }
    finished.wait();
    // True means that the task has ended, not that it succeeded: run_jobs swallows an exception,
    // so tasks report through the variables they capture.
    return true;
}

// Must be called on the window thread, which then receives the window's messages. The tray needs a
// real window, because broadcasts such as TaskbarCreated do not reach message-only ones and its
// menu needs a window that can come to the front. It stays unseen without WS_VISIBLE, and the tool
// style keeps it off the taskbar.
HWND WindowThread::create_window(bool messageOnly, WindowSink* sink, DWORD& error) {
    HWND window =
        ::CreateWindowExW(messageOnly ? 0 : WS_EX_TOOLWINDOW, kWindowClass, L"Modeloom", messageOnly ? 0 : WS_POPUP, 0,
                          0, 0, 0, messageOnly ? HWND_MESSAGE : nullptr, nullptr, ::GetModuleHandleW(nullptr), sink);
    if (window == nullptr) error = ::GetLastError();
    return window;
}

// ---------------------------------------------------------------- tray

class WinTray::Sink final : public WindowSink {
public:
    Sink(WindowThread& thread, MainDelivery& delivery) : thread_(thread), delivery_(delivery) {}

    // The map leads from the command id that Windows reports to the id of the entry. Both parts
    // are built together and replaced together, as the numbers mean something only for their own
    // handle.
    struct Menu {
        UniqueMenu handle;
        std::map<UINT, std::string> commands;
    };

    // Keeps what is needed to add the icon again when the taskbar is created anew.
    struct Icon {
        UINT number = 0;
        std::string tooltip;
        Menu menu;
        std::optional<Menu> pending;  // a replacement that came while the menu was open
        // Whether the taskbar accepted version 4 for this icon, which decides how its messages are
        // read.
        bool version4 = false;
    };

    // ---- on the window thread

    bool ensure_window(std::string& error) {
        if (window_) return true;
        // Explorer broadcasts this registered message when it creates a taskbar. A 0 means that
        // the registration failed; on_message then skips the comparison.
        if (taskbarCreated_ == 0) taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
        DWORD code = 0;
        window_.reset(thread_.create_window(false, this, code));
        if (!window_) {
            error = sys_error(code).format();
            return false;
        }
        // Running elevated, the program would not hear the taskbar's announcement
        // from Explorer (which runs unelevated) without letting it through.
        if (taskbarCreated_ != 0) {
            (void)::ChangeWindowMessageFilterEx(window_.get(), taskbarCreated_, MSGFLT_ALLOW, nullptr);
        }
        return true;
    }

    std::optional<std::string> create(const std::string& id, const std::string& tooltip,
                                      const std::vector<pf::TrayMenuEntry>& entries) {
        std::string error;
        if (!ensure_window(error)) return "the tray window could not be created: " + error;
        if (icons_.count(id) != 0) return "A tray icon with the id \"" + id + "\" already exists";
        auto menu = build_menu(entries, error);
        if (!menu) return error;
        if (!smallIcon_) {
            // One image serves all icons and is loaded once, in the system's size for small icons.
            smallIcon_.reset(static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconId),
                                                             IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                             ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR)));
            if (!smallIcon_) return "the application icon could not be loaded: " + last_error().format();
        }
        Icon icon;
        icon.number = nextIconNumber_++;
        icon.tooltip = tooltip;
        icon.menu = std::move(*menu);
        // The icon enters the map only after the taskbar has taken it, so a refusal leaves no
        // entry behind and the same id can be tried again. Its number is spent all the same.
        if (!add_to_taskbar(icon)) return std::string("the system refused the tray icon (Shell_NotifyIconW)");
        icons_.emplace(id, std::move(icon));
        return std::nullopt;
    }

    std::optional<std::string> set_menu(const std::string& id, const std::vector<pf::TrayMenuEntry>& entries) {
        const auto it = icons_.find(id);
        if (it == icons_.end()) return "No tray icon with the id \"" + id + "\"";
        std::string error;
        auto menu = build_menu(entries, error);
        if (!menu) return error;
        // A job can arrive here while a menu is open, because TrackPopupMenuEx dispatches messages
        // itself. Replacing the menu would destroy the handle it is showing. The flag does not
        // tell which icon's menu is open, so a change to any icon waits; a second change replaces
        // the first.
        if (tracking_) {
            it->second.pending = std::move(*menu);  // the open menu stays until it closes
        } else {
            it->second.menu = std::move(*menu);
        }
        return std::nullopt;
    }

    void remove_all() {
        // The icons go before the window, since NIM_DELETE names each by window and number.
        // Without it they would linger in the notification area. The shared image goes last.
        for (auto& [id, icon] : icons_) {
            NOTIFYICONDATAW nid = base_data(icon);
            ::Shell_NotifyIconW(NIM_DELETE, &nid);
        }
        icons_.clear();
        window_.reset();
        smallIcon_.reset();
    }

    LRESULT on_message(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
        if (message == kCallbackMessage) {
            handled = true;
            on_icon_message(window, wParam, lParam);
            return 0;
        }
        // A zero high word marks a menu command and not an accelerator. show_menu gets its choice
        // as a return value, so this branch serves a WM_COMMAND that reaches the window by another
        // way.
        if (message == WM_COMMAND && HIWORD(wParam) == 0) {
            handled = true;
            choose(LOWORD(wParam));
            return 0;
        }
        if (taskbarCreated_ != 0 && message == taskbarCreated_) {
            // The taskbar is there (again): its notification area may know none of
            // the icons, so each is added again (one it still knows is updated).
            for (auto& [id, icon] : icons_) {
                if (!add_to_taskbar(icon)) (void)modify_on_taskbar(icon);
            }
            deliver_taskbar_created();
            handled = true;
            return 0;
        }
        return 0;
    }

    HWND window() const { return window_.get(); }

    std::optional<UINT> icon_number(const std::string& id) {
        const auto it = icons_.find(id);
        if (it == icons_.end()) return std::nullopt;
        return it->second.number;
    }

    HMENU menu_handle(const std::string& id) {
        const auto it = icons_.find(id);
        return it == icons_.end() ? nullptr : it->second.menu.handle.get();
    }

    // ---- from any thread

    void set_menu_handler(std::function<void(const std::string&)> handler) {
        const std::lock_guard lock(handlersMutex_);
        menuHandler_ = std::move(handler);
    }

    void set_pointer_handler(std::function<void(pf::TrayPointerEvent)> handler) {
        const std::lock_guard lock(handlersMutex_);
        pointerHandler_ = std::move(handler);
    }

    void set_taskbar_handler(std::function<void()> handler) {
        const std::lock_guard lock(handlersMutex_);
        taskbarHandler_ = std::move(handler);
    }

private:
    // Window and number together name an icon to the shell, so each later call has to give the
    // same pair as the add.
    NOTIFYICONDATAW base_data(const Icon& icon) const {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof(nid);
        nid.hWnd = window_.get();
        nid.uID = icon.number;
        return nid;
    }

    NOTIFYICONDATAW full_data(const Icon& icon) const {
        NOTIFYICONDATAW nid = base_data(icon);
        // Version 4 leaves the standard tooltip out unless NIF_SHOWTIP asks for it.
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        nid.uCallbackMessage = kCallbackMessage;
        nid.hIcon = smallIcon_.get();
        copy_tip(icon.tooltip, nid.szTip);
        return nid;
    }

    bool add_to_taskbar(Icon& icon) {
        NOTIFYICONDATAW nid = full_data(icon);
        if (!::Shell_NotifyIconW(NIM_ADD, &nid)) return false;
        // The version is set after each add, as a new taskbar knows nothing of the earlier choice.
        // A failed add returns before this and leaves version4 as it was.
        nid.uVersion = NOTIFYICON_VERSION_4;
        icon.version4 = ::Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
        return true;
    }

    bool modify_on_taskbar(const Icon& icon) {
        NOTIFYICONDATAW nid = full_data(icon);
        return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
    }

    std::optional<Menu> build_menu(const std::vector<pf::TrayMenuEntry>& entries, std::string& error) {
        Menu menu;
        menu.handle.reset(::CreatePopupMenu());
        if (!menu.handle) {
            error = "the tray menu could not be created: " + last_error().format();
            return std::nullopt;
        }
        // Starts at 1 because TrackPopupMenuEx answers 0 when nothing was chosen. It is passed by
        // reference through the submenus, so no id occurs twice in one icon's menu.
        UINT next = 1;
        if (!append(menu.handle.get(), entries, next, menu.commands, error, 0)) return std::nullopt;
        return menu;
    }

    static bool append(HMENU menu, const std::vector<pf::TrayMenuEntry>& entries, UINT& next,
                       std::map<UINT, std::string>& commands, std::string& error, int depth) {
        using Kind = pf::TrayMenuEntry::Kind;
        if (depth > kMaxMenuDepth) {
            error = "the tray menu is nested too deeply";
            return false;
        }
        for (const pf::TrayMenuEntry& entry : entries) {
            const UINT state = entry.enabled ? MF_ENABLED : MF_GRAYED;
            BOOL appended = FALSE;
            switch (entry.kind) {
                case Kind::Separator:
                    appended = ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
                    break;
                case Kind::Item:
                case Kind::CheckItem: {
                    if (next > kLastCommandId) {
                        error = "the tray menu has too many entries";
                        return false;
                    }
                    UINT flags = MF_STRING | state;
                    if (entry.kind == Kind::CheckItem) flags |= entry.checked ? MF_CHECKED : MF_UNCHECKED;
                    // Separators and submenu titles take no number: an item, a separator, a
                    // submenu of two items and a last item give 1, then 2 and 3 inside the
                    // submenu, then 4.
                    const UINT id = next++;
                    appended = ::AppendMenuW(menu, flags, id, menu_text(entry.text).c_str());
                    if (appended) commands.emplace(id, entry.id);
                    break;
                }
                case Kind::Submenu: {
                    // Owned here until the parent takes it, so an error while filling it frees it.
                    // Once appended, it is destroyed along with the parent, and a second owner
                    // would destroy it twice.
                    UniqueMenu sub(::CreatePopupMenu());
                    // Leaves appended FALSE, so the check after the switch reports the failure.
                    if (!sub) break;
                    if (!append(sub.get(), entry.children, next, commands, error, depth + 1)) return false;
                    appended = ::AppendMenuW(menu, MF_POPUP | MF_STRING | state, reinterpret_cast<UINT_PTR>(sub.get()),
                                             menu_text(entry.text).c_str());
                    if (appended) (void)sub.release();  // the parent menu owns it now
                    break;
                }
            }
            if (!appended) {
                error = "the tray menu could not be built: " + last_error().format();
                return false;
            }
        }
        return true;
    }

    Icon* find_icon(UINT number) {
        for (auto& [id, icon] : icons_) {
            if (icon.number == number) return &icon;
        }
        return nullptr;
    }

    void on_icon_message(HWND window, WPARAM wParam, LPARAM lParam) {
        // Version 4 packs the event and the icon into lParam; older versions
        // send the icon in wParam and the mouse message in lParam.
        UINT event = 0;
        UINT number = 0;
        Icon* icon = nullptr;
        // Tries both layouts and accepts an icon only if it was added with the one at hand. Under
        // version 4 an lParam of 0x0003007B is event 0x7B, WM_CONTEXTMENU, for icon 3. In the
        // older layout wParam is 3 and lParam 0x0205, WM_RBUTTONUP: the first pass reads number 0
        // and finds nothing, the second finds icon 3.
        for (const bool v4 : {true, false}) {
            event = v4 ? LOWORD(lParam) : static_cast<UINT>(lParam);
            number = v4 ? HIWORD(lParam) : static_cast<UINT>(wParam);
            icon = find_icon(number);
            if (icon != nullptr && icon->version4 == v4) break;
            icon = nullptr;
        }
        if (icon == nullptr) return;
        std::optional<pf::TrayPointerEvent> pointer;
        bool showMenu = false;
        switch (event) {
            case WM_LBUTTONDOWN:
                pointer = pf::TrayPointerEvent::LeftDown;
                break;
            case WM_LBUTTONUP:
                pointer = pf::TrayPointerEvent::LeftUp;
                break;
            case WM_LBUTTONDBLCLK:
                pointer = pf::TrayPointerEvent::DoubleClick;
                break;
            case WM_RBUTTONDOWN:
                pointer = pf::TrayPointerEvent::RightDown;
                break;
            case WM_RBUTTONUP:
                pointer = pf::TrayPointerEvent::RightUp;
                // Version 4 sends WM_CONTEXTMENU of its own for a right click, so opening the menu
                // here as well would show it twice.
                showMenu = !icon->version4;
                break;
            case WM_MBUTTONUP:
                pointer = pf::TrayPointerEvent::MiddleUp;
                break;
            case WM_MOUSEMOVE:
                pointer = pf::TrayPointerEvent::Move;
                break;
            case WM_CONTEXTMENU:
                showMenu = true;
                break;
            default:
                break;
        }
        // Goes out before the menu, since show_menu does not return until the menu is closed.
        if (pointer) deliver_pointer(*pointer);
        if (showMenu) show_menu(window, *icon);
    }

    void show_menu(HWND window, Icon& icon) {
        POINT at{};
        ::GetCursorPos(&at);
        // The menu closes when the user clicks elsewhere only if its window is in front.
        ::SetForegroundWindow(window);
        const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        // The call below runs its own message loop, in which jobs still arrive; the flag tells
        // set_menu to hold replacements back.
        tracking_ = true;
        // TPM_RETURNCMD makes the choice the return value and TPM_NONOTIFY holds back the messages
        // about it, so a choice is not delivered a second time through on_message.
        const auto command = static_cast<UINT>(::TrackPopupMenuEx(
            icon.menu.handle.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | align | TPM_BOTTOMALIGN, at.x,
            at.y, window, nullptr));
        tracking_ = false;
        ::PostMessageW(window, WM_NULL, 0, 0);
        // Looked up in the menu that was shown and copied before the replacements below go in:
        // there the same number may stand for another entry, and the old string is gone.
        std::optional<std::string> entry;
        if (const auto it = icon.menu.commands.find(command); command != 0 && it != icon.menu.commands.end()) {
            entry = it->second;
        }
        // Looks at each icon and not just the one whose menu was open, because set_menu holds back
        // changes to all of them meanwhile.
        for (auto& [id, each] : icons_) {
            if (each.pending) {
                each.menu = std::move(*each.pending);
                each.pending.reset();
            }
        }
        if (entry) deliver_menu(*entry);
    }

    void choose(UINT command) {
        for (auto& [id, icon] : icons_) {
            if (const auto it = icon.menu.commands.find(command); it != icon.menu.commands.end()) {
                deliver_menu(it->second);
                return;
            }
        }
    }

    void deliver_menu(const std::string& entry) {
        // Copied under the lock and called without it, so a handler may set a new one from inside
        // its own call.
        std::function<void(const std::string&)> handler;
        {
            const std::lock_guard lock(handlersMutex_);
            handler = menuHandler_;
        }
        // The entry is captured by value, as the task may run later, when the menu that held the
        // string has been replaced.
        if (handler) delivery_.deliver([handler = std::move(handler), entry] { handler(entry); });
    }

    void deliver_pointer(pf::TrayPointerEvent event) {
        std::function<void(pf::TrayPointerEvent)> handler;
        {
            const std::lock_guard lock(handlersMutex_);
            handler = pointerHandler_;
        }
        if (handler) delivery_.deliver([handler = std::move(handler), event] { handler(event); });
    }

    void deliver_taskbar_created() {
        std::function<void()> handler;
        {
            const std::lock_guard lock(handlersMutex_);
            handler = taskbarHandler_;
        }
        if (handler) delivery_.deliver(std::move(handler));
    }

    WindowThread& thread_;
    MainDelivery& delivery_;
    UniqueWindow window_;
    UniqueIcon smallIcon_;
    UINT taskbarCreated_ = 0;
    // Numbers begin at 1, so a 0 read from the wrong message layout matches no icon.
    UINT nextIconNumber_ = 1;
    bool tracking_ = false;
    std::map<std::string, Icon> icons_;

    std::mutex handlersMutex_;
    std::function<void(const std::string&)> menuHandler_;
    std::function<void(pf::TrayPointerEvent)> pointerHandler_;
    std::function<void()> taskbarHandler_;
};

WinTray::WinTray(WindowThread& thread, MainDelivery& delivery)
    : thread_(thread), sink_(std::make_unique<Sink>(thread, delivery)) {}

WinTray::~WinTray() {
    // Without a running thread there is no icon or window to remove, and invoke would start one
    // just for this. The removal runs on the window thread and ends before sink_ is destroyed,
    // because the window points to it.
    if (thread_.running()) (void)thread_.invoke([this] { sink_->remove_all(); });
}

bool WinTray::has_application_icon() {
    // Loads the resource only to see whether it is there and frees it on return; this needs no
    // window and so no window thread.
    const UniqueIcon icon(static_cast<HICON>(
        ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE)));
    return icon.valid();
}

std::optional<std::string> WinTray::create(const std::string& id, const std::string& tooltip,
                                           const std::vector<pf::TrayMenuEntry>& menu) {
    // Filled in by the window thread through the captured reference, which holds because invoke
    // waits for the job. Empty means success. A thread that did not start is reported apart,
    // through error.
    std::optional<std::string> result;
    std::string error;
    if (!thread_.invoke([&] { result = sink_->create(id, tooltip, menu); }, &error)) {
        return "the tray thread could not be started: " + error;
    }
    return result;
}

std::optional<std::string> WinTray::set_menu(const std::string& id, const std::vector<pf::TrayMenuEntry>& menu) {
    std::optional<std::string> result;
    std::string error;
    if (!thread_.invoke([&] { result = sink_->set_menu(id, menu); }, &error)) {
        return "the tray thread could not be started: " + error;
    }
    return result;
}

// Handlers go straight to the sink under its lock, so they can be set before the window thread
// exists and do not start it.
void WinTray::on_menu(std::function<void(const std::string&)> handler) { sink_->set_menu_handler(std::move(handler)); }

void WinTray::on_pointer(std::function<void(pf::TrayPointerEvent)> handler) {
    sink_->set_pointer_handler(std::move(handler));
}

void WinTray::on_taskbar_created(std::function<void()> handler) { sink_->set_taskbar_handler(std::move(handler)); }

HWND WinTray::window() const {
    // Read through invoke, since the window belongs to the other thread. Asking starts that thread
    // when it is not running, and the answer is null until create has made the window.
    HWND result = nullptr;
    (void)thread_.invoke([&] { result = sink_->window(); });
    return result;
}

std::optional<UINT> WinTray::icon_number(const std::string& id) {
    std::optional<UINT> result;
    (void)thread_.invoke([&] { result = sink_->icon_number(id); });
    return result;
}

HMENU WinTray::menu_handle(const std::string& id) {
    HMENU result = nullptr;
    (void)thread_.invoke([&] { result = sink_->menu_handle(id); });
    return result;
}

// ---------------------------------------------------------------- hotkeys

class WinHotkeys::Sink final : public WindowSink {
public:
    Sink(WindowThread& thread, MainDelivery& delivery) : thread_(thread), delivery_(delivery) {}

    // ---- on the window thread

    std::optional<std::string> register_hotkey(const pf::HotkeyChord& chord) {
        const auto vk = virtual_key(chord.key);
        const auto modifiers = hotkey_modifiers(chord.modifiers);
        // A key or modifier without a Windows counterpart is refused before a window is made for
        // it.
        if (!vk || !modifiers) return sys_error(ERROR_INVALID_PARAMETER).format();
        if (!window_) {
            DWORD code = 0;
            // A message-only window is enough here, as WM_HOTKEY is posted to the window named at
            // registration and is not a broadcast.
            window_.reset(thread_.create_window(true, this, code));
            if (!window_) return sys_error(code).format();
        }
        int id = 0;
        // nextId_ moves on only after a success, so a refused chord leaves its id for the next
        // one. Past the last id nothing is found, id stays 0 and further chords are refused until
        // unregister_all starts again at 1.
        for (int candidate = nextId_; candidate <= kLastHotkeyId; ++candidate) {
            if (registered_.count(candidate) == 0) {
                id = candidate;
                break;
            }
        }
        if (id == 0) return sys_error(ERROR_NOT_ENOUGH_QUOTA).format();
        if (!::RegisterHotKey(window_.get(), id, *modifiers, *vk)) {
            const DWORD code = ::GetLastError();
            // A refusal that left no error code gets a fitting one; code 0 would be worded as a
            // success.
            return sys_error(code != 0 ? code : ERROR_HOTKEY_ALREADY_REGISTERED).format();
        }
        // WM_HOTKEY is handled on this same thread, so it cannot be looked up before the entry is
        // in the map.
        registered_.emplace(id, Registered{chord, *vk});
        nextId_ = id + 1;
        return std::nullopt;
    }

    std::optional<std::string> unregister_all() {
        std::optional<std::string> firstError;
        for (const auto& [id, entry] : registered_) {
            // Goes on after a failure and keeps only the first error, so one bad entry does not
            // leave the others registered.
            if (!::UnregisterHotKey(window_.get(), id) && !firstError) firstError = last_error().format();
        }
        registered_.clear();
        // A hotkey that is down at this moment is forgotten here, so no release is delivered for
        // it.
        held_.clear();
        nextId_ = 1;
        if (window_) ::KillTimer(window_.get(), kReleaseTimer);
        return firstError;
    }

    // The hotkeys go first, since unregistering them names the window.
    void destroy() {
        (void)unregister_all();
        window_.reset();
    }

    LRESULT on_message(HWND window, UINT message, WPARAM wParam, LPARAM, bool& handled) override {
        if (message == WM_HOTKEY) {
            handled = true;
            const auto it = registered_.find(static_cast<int>(wParam));
            // A message queued before unregister_all can still arrive afterwards; its id is no
            // longer known and it is dropped.
            if (it == registered_.end()) return 0;
            deliver(it->second.chord, true);
            // A repeated press adds nothing to the set, and SetTimer with the same number restarts
            // the one timer that serves all held keys.
            held_.insert(it->first);
            ::SetTimer(window, kReleaseTimer, kReleasePollMs, nullptr);
            return 0;
        }
        if (message == WM_TIMER && wParam == kReleaseTimer) {
            handled = true;
            // Windows reports no release of a hotkey: the key's own state tells.
            for (auto it = held_.begin(); it != held_.end();) {
                const auto entry = registered_.find(*it);
                if (entry == registered_.end()) {
                    it = held_.erase(it);
                } else if ((::GetAsyncKeyState(static_cast<int>(entry->second.vk)) & 0x8000) == 0) {
                    // The high bit is clear, so the key is up. Only the main key counts: with
                    // Ctrl+A, letting go of Ctrl while A stays down does not yet report a release.
                    deliver(entry->second.chord, false);
                    it = held_.erase(it);
                } else {
                    ++it;
                }
            }
            // Stops the polling until the next press.
            if (held_.empty()) ::KillTimer(window, kReleaseTimer);
            return 0;
        }
        return 0;
    }

    HWND window() const { return window_.get(); }

    std::optional<int> id_of(const pf::HotkeyChord& chord) const {
        for (const auto& [id, entry] : registered_) {
            if (entry.chord.modifiers == chord.modifiers && entry.chord.key == chord.key) return id;
        }
        return std::nullopt;
    }

    // ---- from any thread

    void set_handler(std::function<void(const pf::HotkeyChord&, bool)> handler) {
        const std::lock_guard lock(handlerMutex_);
        handler_ = std::move(handler);
    }

private:
    // The chord is what the handler is given; the key code is kept so that the timer can ask for
    // its state without translating again.
    struct Registered {
        pf::HotkeyChord chord;
        std::uint32_t vk = 0;
    };

    void deliver(const pf::HotkeyChord& chord, bool pressed) {
        std::function<void(const pf::HotkeyChord&, bool)> handler;
        {
            const std::lock_guard lock(handlerMutex_);
            handler = handler_;
        }
        // The chord is captured by value, because its entry may have been erased by the time the
        // task runs.
        if (handler) delivery_.deliver([handler = std::move(handler), chord, pressed] { handler(chord, pressed); });
    }

    WindowThread& thread_;
    MainDelivery& delivery_;
    UniqueWindow window_;
    std::map<int, Registered> registered_;
    // Ids whose press was delivered and whose release was not yet.
    std::set<int> held_;
    int nextId_ = 1;

    std::mutex handlerMutex_;
    std::function<void(const pf::HotkeyChord&, bool)> handler_;
};

WinHotkeys::WinHotkeys(WindowThread& thread, MainDelivery& delivery)
    : thread_(thread), sink_(std::make_unique<Sink>(thread, delivery)) {}

WinHotkeys::~WinHotkeys() {
    // Hotkeys can be unregistered only by the thread that registered them, so this goes through
    // invoke. It ends before sink_ is destroyed, to which the window still points.
    if (thread_.running()) (void)thread_.invoke([this] { sink_->destroy(); });
}

std::optional<std::string> WinHotkeys::register_hotkey(const pf::HotkeyChord& chord) {
    std::optional<std::string> result;
    std::string error;
    if (!thread_.invoke([&] { result = sink_->register_hotkey(chord); }, &error)) {
        return "the hotkey thread could not be started: " + error;
    }
    return result;
}

std::optional<std::string> WinHotkeys::unregister_all() {
    std::optional<std::string> result;
    std::string error;
    if (!thread_.invoke([&] { result = sink_->unregister_all(); }, &error)) {
        return "the hotkey thread could not be started: " + error;
    }
    return result;
}

void WinHotkeys::on_hotkey(std::function<void(const pf::HotkeyChord&, bool)> handler) {
    sink_->set_handler(std::move(handler));
}

HWND WinHotkeys::window() const {
    HWND result = nullptr;
    (void)thread_.invoke([&] { result = sink_->window(); });
    return result;
}

std::optional<int> WinHotkeys::hotkey_id(const pf::HotkeyChord& chord) {
    // Empty when the chord is not registered, and also when the thread could not be started, as
    // the answer of invoke is dropped.
    std::optional<int> result;
    (void)thread_.invoke([&] { result = sink_->id_of(chord); });
    return result;
}

}  // namespace ml::win32
