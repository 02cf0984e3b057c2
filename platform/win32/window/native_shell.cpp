/*
 * Builds the program's window on one thread, runs that thread's message loop and takes the window
 * down again. start() sets up the COM apartment, the hidden frame, the bridge and the web view in
 * that order, and stop() undoes them in reverse, since the later parts lean on the earlier ones.
 * Page messages reach the bridge through the web view's callback; window operations come back
 * through on_window_op() to the frame, and JSON for the page goes through send_to_page(), which
 * hops to the window's thread. start() comes before run(), and stop() belongs on the same thread
 * because it closes that thread's apartment.
 */
#include "platform/win32/window/native_shell.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <utility>

#include "base/executors.hpp"
#include "base/lang.hpp"
#include "base/log.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace {

// The application icon (the first icon group of the executable); shared, never destroyed.
HICON application_icon() {
    // Zero width and height together with LR_DEFAULTSIZE ask for the system's icon size, not the
    // size stored in the resource.
    return static_cast<HICON>(
        ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
}

void open_in_default_browser(const std::string& address) {
    const std::wstring wide = widen(address);
    ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace

// The reason lands in mid-sentence and a full stop is added after it, so it should start in lower
// case and bring no full stop of its own.
std::string unavailable_message(const std::string& reason) {
    return tr("Modeloom cannot show its own window: ", "Modeloom не может показать своё окно: ") + reason +
           tr(". Install the WebView2 runtime from ", ". Установите среду выполнения WebView2 со страницы ") +
           kWebViewRuntimeAddress +
           tr("; until then Modeloom opens in the browser.", "; до тех пор Modeloom открывается в браузере.");
}

Result<std::wstring> webview_data_folder(const std::string& applicationId) {
    PWSTR local = nullptr;
    // KF_FLAG_CREATE makes the local application-data folder itself if it is absent; the two
    // levels appended below are not created here.
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
    // The buffer has to be freed after a failed call too, and CoTaskMemFree accepts null, so both
    // ways out free it.
    if (FAILED(hr) || local == nullptr) {
        ::CoTaskMemFree(local);
        return fail(
            tr("The local application-data folder is unknown: ", "Локальная папка данных приложений неизвестна: ") +
            error_text(static_cast<std::uint32_t>(hr)));
    }
    std::wstring folder = std::wstring(local) + L"\\" + widen(applicationId) + L"\\WebView2";
    ::CoTaskMemFree(local);
    return folder;
}

NativeWindowShell::NativeWindowShell(platform::ShellClient& client, platform::WindowDescription description,
                                     NativeShellOptions options)
    : client_(client), description_(std::move(description)), options_(std::move(options)) {}

NativeWindowShell::~NativeWindowShell() { stop(); }

Status NativeWindowShell::start() {
    if (started_) return ok_status();
    std::wstring dataFolder;
    if (options_.webView) {
        // Said before anything is made: the program then serves its pages to the browser.
        if (auto missing = webview_unavailable()) return fail(unavailable_message(*missing));
        auto folder = webview_data_folder(description_.applicationId);
        if (!folder) return folder.failure();
        dataFolder = std::move(folder.value());
        // The web view lives in this thread's single-threaded apartment.
        const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // S_FALSE, the answer when the thread already has such an apartment, counts as success and
        // still needs its own CoUninitialize, so comReady_ is set for it as well. A thread in a
        // multithreaded apartment fails here.
        if (FAILED(com)) {
            return fail(tr("Modeloom's window cannot start here: ", "Окно Modeloom не может запуститься: ") +
                        error_text(static_cast<std::uint32_t>(com)));
        }
        comReady_ = true;
    }

    // The handlers capture `this` and can run while the frame is being created, before the web
    // view exists; hence the null checks on webView_ and queue_.
    FrameWindow::Handlers handlers;
    handlers.closeRequested = [this] { client_.request_close([] {}); };
    handlers.resized = [this](RECT bounds) {
        if (webView_) webView_->set_bounds(bounds);
    };
    handlers.activated = [this] {
        if (webView_) webView_->focus();
    };
    handlers.moved = [this] {
        if (webView_) webView_->parent_moved();
    };
    handlers.woken = [this] {
        if (queue_ != nullptr) queue_->run_pending();
    };
    FrameSizes sizes;
    sizes.width = description_.width;
    sizes.height = description_.height;
    sizes.minWidth = description_.minWidth;
    sizes.minHeight = description_.minHeight;
    // Created hidden: the frame is shown at the end of start(), so a web view that fails leaves no
    // empty window flashing up.
    if (auto made = frame_.create(widen(description_.title), application_icon(), std::move(handlers), false, sizes);
        !made) {
        return made.failure();
    }
    // The bridge exists before the web view, so the page's first message already finds a receiver.
    bridge_ = std::make_unique<WindowBridge>(
        client_, [this](std::string json) { send_to_page(std::move(json)); },
        [this](WindowOp op) { return on_window_op(op); });

    if (options_.webView) {
        struct Outcome {
            bool ready = false;
            std::optional<std::string> failed;
        };
        // Shared with the callbacks, which live as long as the web view and so outlast this
        // function's locals.
        auto outcome = std::make_shared<Outcome>();
        WebViewCallbacks callbacks;
        callbacks.message = [this](const std::string& source, const std::string& json) {
            if (bridge_) (void)bridge_->on_message(source, json);
        };
        callbacks.openExternal = options_.openExternal ? options_.openExternal : open_in_default_browser;
        callbacks.ready = [outcome] { outcome->ready = true; };
        callbacks.failed = [this, outcome](const std::string& reason) {
            // Before `ready` a failure ends the wait below and becomes start()'s error; afterwards
            // start() has long returned, so it can only be logged.
            if (!outcome->ready) {
                outcome->failed = reason;
                return;
            }
            // The runtime went away while the window was in use.
            log::warning("Modeloom: " + reason);
        };
        std::string error;
        webView_ = start_webview(frame_.handle(), dataFolder, std::move(callbacks), error);
        if (!webView_) outcome->failed = error;
        // The runtime answers through this thread's messages: they are run until the web
        // view exists, fails, or the time is up.
        const auto deadline = std::chrono::steady_clock::now() + options_.webViewTimeout;
        // The 100 ms limit on each wait lets the loop notice the deadline even when no message
        // arrives. `ready` and `failed` are set by callbacks that run inside DispatchMessageW.
        while (!outcome->ready && !outcome->failed && std::chrono::steady_clock::now() < deadline) {
            ::MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
        }
        if (!outcome->ready) {
            const std::string reason =
                outcome->failed ? *outcome->failed
                                : tr("the web view did not start in time", "веб-представление не запустилось вовремя");
            webView_.reset();
            bridge_.reset();
            frame_.destroy();
            return fail(unavailable_message(reason));
        }
        // The web view began with the whole client area; this shrinks it so that the resize edges
        // receive the pointer.
        webView_->set_bounds(frame_.content_bounds());
    }
    started_ = true;
    if (description_.visible) {
        frame_.show();
        frame_.focus();
    }
    return ok_status();
}

void NativeWindowShell::run(MainQueue& queue) {
    queue_ = &queue;
    // The waker posts a window message whose handler is `woken`, so queued tasks also run inside
    // the system's modal move and menu loops, where this loop is not turning.
    queue.set_waker([this] { frame_.wake(); });
    while (!queue.stopped()) {
        // Run before the first wait, since tasks queued before the waker was set have posted no
        // message.
        queue.run_pending();
        if (queue.stopped()) break;
        // A stop request from a signal wakes nothing: it is seen within 200 ms.
        ::MsgWaitForMultipleObjectsEx(0, nullptr, 200, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                queue.stop();
                break;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    queue.set_waker({});
    // From here `woken` does nothing, so a wake message still under way cannot touch a queue that
    // may be gone.
    queue_ = nullptr;
}

void NativeWindowShell::stop() {
    if (stopped_) return;
    stopped_ = true;
    // The web view goes while its parent window and the apartment still exist; its COM references
    // must be released before CoUninitialize.
    webView_.reset();
    bridge_.reset();
    frame_.destroy();
    if (comReady_) {
        ::CoUninitialize();
        comReady_ = false;
    }
}

bool NativeWindowShell::exists() { return !stopped_ && (!started_ || frame_.handle() != nullptr); }

bool NativeWindowShell::show() {
    if (!started_) {
        // start() reads this flag at its end to decide whether to show the window.
        description_.visible = true;
        return !stopped_;
    }
    // The view is switched on before the frame appears, and hide() switches it off after the frame
    // has gone, so the frame is not on screen with its view turned off.
    if (webView_) webView_->set_visible(true);
    return frame_.show();
}

bool NativeWindowShell::hide() {
    if (!started_) {
        description_.visible = false;
        return !stopped_;
    }
    const bool hidden = frame_.hide();
    if (webView_) webView_->set_visible(false);
    return hidden;
}

bool NativeWindowShell::unminimize() { return started_ && frame_.unminimize(); }
bool NativeWindowShell::focus() { return started_ && frame_.focus(); }
bool NativeWindowShell::minimize() { return started_ && frame_.minimize(); }
bool NativeWindowShell::toggle_maximize() { return started_ && frame_.toggle_maximize(); }

bool NativeWindowShell::close() {
    if (!started_ || frame_.handle() == nullptr) return false;
    // True means that the message was queued, not that the window closed: the frame turns WM_CLOSE
    // into closeRequested, and the client decides.
    return ::PostMessageW(frame_.handle(), WM_CLOSE, 0, 0) != FALSE;
}

bool NativeWindowShell::on_window_op(WindowOp op) {
    switch (op) {
        case WindowOp::Minimize:
            frame_.minimize();
            return true;
        case WindowOp::ToggleMaximize:
            frame_.toggle_maximize();
            return true;
        case WindowOp::StartDragging:
            frame_.start_dragging();
            return true;
        // Close is not done here: false tells the bridge so, while the other operations answer
        // true whatever the frame returned.
        case WindowOp::Close:
            break;
    }
    return false;
}

void NativeWindowShell::send_to_page(std::string json) {
    // From any thread: the web view takes messages on the window's thread.
    frame_.post([this, json = std::move(json)] {
        // Runs later on the window's thread, so webView_ is tested then and not when the message
        // was sent. Without a web view the text still reaches sentToPage.
        if (options_.sentToPage) options_.sentToPage(json);
        if (webView_) webView_->post_json(json);
    });
}

}  // namespace ml::win32
