// The web view through the WebView2 SDK's COM interfaces, with handler objects of
// our own (no WRL): each is a small reference-counted class around a function.
#include "platform/win32/window/webview.hpp"

#include <objbase.h>
#include <shlwapi.h>

// The SDK's interfaces, like every COM interface, have no virtual destructor: their
// objects end through Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#include <WebView2.h>

#include <atomic>
#include <utility>

#include "base/lang.hpp"
#include "platform/win32/win_text.hpp"
#include "platform/win32/window/bridge.hpp"
#include "webview2_iids.hpp"

namespace ml::win32 {

namespace {

using webview2::IidOf;

// An owned COM reference.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference the caller already holds.
    static ComRef adopt(T* p) {
        ComRef r;
        r.p_ = p;
        return r;
    }
    ~ComRef() { reset(); }
    ComRef(const ComRef& other) : p_(other.p_) {
        // A copy is a second owner and needs its own count, because both destructors call Release.
        if (p_ != nullptr) p_->AddRef();
    }
    ComRef& operator=(const ComRef& other) {
        if (this != &other) {
            // The new reference is taken before the old one is dropped, so the object's count
            // cannot fall to zero in between.
            if (other.p_ != nullptr) other.p_->AddRef();
            reset();
            p_ = other.p_;
        }
        return *this;
    }
    // A move hands over the count without AddRef; the source is left null and releases nothing.
    ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    // Keeps its own reference to `p`.
    static ComRef share(T* p) {
        // For pointers lent to a handler for the length of its call: without AddRef the object
        // could be gone once the handler returns.
        if (p != nullptr) p->AddRef();
        return adopt(p);
    }
    void reset() {
        // The member is cleared before Release, so code that Release sets off sees an empty
        // reference, and a second reset() does nothing.
        if (T* old = std::exchange(p_, nullptr)) old->Release();
    }
    // For calls that store an already counted reference. The old one is released first because the
    // callee simply overwrites the pointer.
    T** out() {
        reset();
        return &p_;
    }
    [[nodiscard]] T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A string the runtime allocated with CoTaskMemAlloc.
class CoString {
public:
    CoString() = default;
    ~CoString() { ::CoTaskMemFree(p_); }
    CoString(const CoString&) = delete;
    CoString& operator=(const CoString&) = delete;
    // Does not free an earlier string, so a CoString is filled once in its life.
    LPWSTR* out() { return &p_; }
    // Null gives an empty string, so a getter that failed reads as empty text.
    [[nodiscard]] std::string text() const { return p_ == nullptr ? std::string() : narrow(p_); }

private:
    LPWSTR p_ = nullptr;
};

// A handler object for one of the SDK's handler interfaces: its Invoke calls `fn`.
template <typename Interface, typename Invoke = decltype(&Interface::Invoke)>
class Handler;

// Matching on the type of Invoke extracts its parameter list, so one template serves the differing
// handler interfaces. For an Invoke taking (HRESULT, ICoreWebView2Environment*), Fn becomes a
// function of those two arguments returning HRESULT.
template <typename Interface, typename... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public Interface {
public:
    using Fn = std::function<HRESULT(Args...)>;

    // The count starts at 1 and the returned ComRef owns that one. Callers pass `.get()` of a
    // temporary, which lives until the end of the full call; the runtime takes its own reference
    // during the call, and that keeps the handler alive afterwards.
    static ComRef<Interface> make(Fn fn) {
        // The object owns itself from here: its last Release destroys it.
        return ComRef<Interface>::adopt(std::make_unique<Handler>(std::move(fn)).release());
    }
    explicit Handler(Fn fn) : fn_(std::move(fn)) {}
    virtual ~Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        // Only the identities this object really has are granted, and a granted pointer carries a
        // new reference that the caller must release.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IidOf<Interface>::value)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        // fetch_sub returns the count before the subtraction: 1 gives `left` 0, and the temporary
        // unique_ptr destroys the object at the end of its statement. `left` is a local, so
        // returning it touches no member of the destroyed object.
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) std::unique_ptr<Handler>{this};
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

private:
    std::atomic<ULONG> refs_{1};
    Fn fn_;
};

#pragma GCC diagnostic pop

// Lets call sites name the interface and pass a lambda, which is converted to the matching
// std::function.
template <typename Interface, typename Fn>
ComRef<Interface> handler(Fn fn) {
    return Handler<Interface>::make(std::move(fn));
}

std::string hresult_text(HRESULT hr) {
    char code[16];
    // Always ten characters, so 16 bytes are enough. For 0x80004005 the result is "<system text>
    // (0x80004005)", or the bare code when the system has no text for it.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    const std::string text = error_text(static_cast<std::uint32_t>(hr));
    return text.empty() ? std::string(code) : text + " (" + code + ")";
}

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// WebView2Loader.dll from the executable's folder, loaded once for the process.
struct Loader {
    HMODULE module = nullptr;
    CreateEnvironmentFn create = nullptr;
    VersionFn version = nullptr;
    std::string error;

    // Failure does not throw: it leaves a message in `error` and the function pointers null, which
    // is what the callers test.
    Loader() {
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            // A result equal to the buffer size means that the path was cut off, so the buffer
            // doubles, from 260 to 520 characters and so on, until the result is smaller than the
            // buffer.
            const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
            if (n == 0) {
                error = "GetModuleFileNameW: " + last_error().format();
                return;
            }
            if (n < path.size()) {
                path.resize(n);
                break;
            }
            path.resize(path.size() * 2);
        }
        // Keeps the trailing backslash: for C:\App\a.exe the cut is at index 6, and the first 7
        // characters, C:\App\, get the DLL's name appended.
        const auto cut = path.find_last_of(L'\\');
        path = (cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1)) + L"WebView2Loader.dll";
        // Only this file, never one found on the search path; what it needs comes from
        // its own folder or the system's.
        module =
            ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) {
            error = narrow(path) + ": " + last_error().format();
            return;
        }
        // The detour through void* avoids the compiler's warning about casting between unlike
        // function types.
        create = reinterpret_cast<CreateEnvironmentFn>(
            reinterpret_cast<void*>(::GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
        version = reinterpret_cast<VersionFn>(
            reinterpret_cast<void*>(::GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
        if (create == nullptr || version == nullptr) error = narrow(path) + ": not the WebView2 loader";
    }
    ~Loader() {
        if (module != nullptr) ::FreeLibrary(module);
    }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
};

Loader& loader() {
    // Built by the first caller, with the language guarding against two threads building it at
    // once. A failed load is remembered too, so it is not tried again in this process.
    static Loader instance;
    return instance;
}

bool is_web_address(const std::string& uri) {
    // rfind with position 0 matches only at the start of the text, so this is a prefix test, and
    // it is case-sensitive. It limits what reaches openExternal, whose default would launch files
    // and other schemes as well.
    return uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0 || uri.rfind("mailto:", 0) == 0;
}

class WebView2Host final : public WebViewHost {
public:
    // Owned by the host, while the runtime's handlers hold weak references. A callback that
    // arrives after the host has gone finds nothing to lock and returns without acting.
    struct State {
        HWND frame = nullptr;
        WebViewCallbacks callbacks;
        ComRef<ICoreWebView2Environment> environment;
        ComRef<ICoreWebView2Controller> controller;
        ComRef<ICoreWebView2> view;
        RECT bounds{};
        bool failed = false;

        void fail(const std::string& reason) {
            // Latched: the first reason is reported and later ones are dropped, so the owner hears
            // of one failure per web view.
            if (failed) return;
            failed = true;
            if (callbacks.failed) callbacks.failed(reason);
        }
    };

    explicit WebView2Host(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~WebView2Host() override {
        // Close shuts the web view down explicitly; releasing our references alone would leave
        // that to whoever else still holds one.
        if (state_->controller) state_->controller->Close();
        state_->view.reset();
        state_->controller.reset();
        state_->environment.reset();
        // A handler now running may still hold the State, so the callbacks are emptied here to let
        // go of what they captured.
        state_->callbacks = {};
    }
    WebView2Host(const WebView2Host&) = delete;
    WebView2Host& operator=(const WebView2Host&) = delete;

    void set_bounds(RECT bounds) override {
        // Remembered because the controller is made later: on_controller() applies the latest
        // value, so a resize during start-up is not lost.
        state_->bounds = bounds;
        if (state_->controller) state_->controller->put_Bounds(bounds);
    }
    void focus() override {
        if (state_->controller) state_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    void post_json(const std::string& json) override {
        // A message sent before the view exists is dropped, not queued.
        if (state_->view) state_->view->PostWebMessageAsJson(widen(json).c_str());
    }
    void parent_moved() override {
        // The runtime does not see the top-level window move by itself, and it needs the new
        // position to place its own popups.
        if (state_->controller) state_->controller->NotifyParentWindowPositionChanged();
    }
    void set_visible(bool visible) override {
        if (state_->controller) state_->controller->put_IsVisible(visible ? TRUE : FALSE);
    }

    static HRESULT on_controller(const std::weak_ptr<State>& weak, HRESULT result, ICoreWebView2Controller* made);

private:
    std::shared_ptr<State> state_;
};

HRESULT answer_request(const std::weak_ptr<WebView2Host::State>& weak,
                       ICoreWebView2WebResourceRequestedEventArgs* args) {
    auto state = weak.lock();
    // Returning without a response leaves the request to the runtime's ordinary loading.
    if (!state || !state->environment || args == nullptr) return S_OK;
    ComRef<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.out())) || !request) return S_OK;
    CoString uri;
    CoString method;
    request->get_Uri(uri.out());
    request->get_Method(method.out());
    const PageResponse page = page_response(method.text(), uri.text());
    ComRef<IStream> content;
    std::wstring headers;
    // Other statuses go out with no body and no headers, just the code and its reason.
    if (page.status == 200) {
        // SHCreateMemStream copies the bytes, so the stream may outlive `page`. It returns a
        // reference that is already counted, hence adopt and not share.
        content = ComRef<IStream>::adopt(::SHCreateMemStream(reinterpret_cast<const BYTE*>(page.bytes.data()),
                                                             static_cast<UINT>(page.bytes.size())));
        // The pages come from memory, so a cached copy would save nothing and could show the pages
        // of an earlier build.
        headers = L"Content-Type: " + widen(page.mime) + L"\r\nCache-Control: no-store";
    }
    ComRef<ICoreWebView2WebResourceResponse> response;
    const HRESULT made = state->environment->CreateWebResourceResponse(
        content.get(), page.status, widen(page.reason).c_str(), headers.c_str(), response.out());
    if (SUCCEEDED(made)) args->put_Response(response.get());
    return S_OK;
}

// Second and last asynchronous step of start_webview(). The settings, filter and handlers are put
// in place before Navigate, so that they already apply to the start page; `ready` is called last.
HRESULT WebView2Host::on_controller(const std::weak_ptr<State>& weak, HRESULT result, ICoreWebView2Controller* made) {
    auto state = weak.lock();
    if (!state) return S_OK;
    if (FAILED(result) || made == nullptr) {
        state->fail(tr("the web view could not be made: ", "не удалось создать веб-представление: ") +
                    hresult_text(result));
        return S_OK;
    }
    // The pointer is only lent for this call, so the State takes its own reference; without one
    // the controller would close.
    state->controller = ComRef<ICoreWebView2Controller>::share(made);
    if (FAILED(made->get_CoreWebView2(state->view.out())) || !state->view) {
        state->fail(tr("the web view could not be made", "не удалось создать веб-представление"));
        return S_OK;
    }
    ComRef<ICoreWebView2Controller2> controller2;
    // Controller2 is a later addition to the interface. A runtime without it refuses the query,
    // and the default background simply stays.
    if (SUCCEEDED(made->QueryInterface(IidOf<ICoreWebView2Controller2>::value,
                                       reinterpret_cast<void**>(controller2.out()))) &&
        controller2) {
        // The fields are alpha, red, green and blue: an opaque near-black, seen until the page
        // paints.
        controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 0x0a, 0x0a, 0x0a});
    }
    ComRef<ICoreWebView2Settings> settings;
    if (SUCCEEDED(state->view->get_Settings(settings.out())) && settings) {
        // The bridge depends on web messages; with host objects off, they are the page's channel
        // to the program.
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
    }
    ICoreWebView2* view = state->view.get();
    // Overwritten by each registration below and not used to unregister: the handlers stay for the
    // life of the view.
    EventRegistrationToken token{};
    // The page set, from memory, for its origin only.
    const std::wstring filter = widen(kPageOrigin) + L"/*";
    // WebResourceRequested fires just for addresses matching a filter, so without this line the
    // start page would be looked for on the network.
    view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    view->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>([weak](
                                                                   ICoreWebView2*,
                                                                   ICoreWebView2WebResourceRequestedEventArgs* args) {
            return answer_request(weak, args);
        }).get(),
        &token);
    // Nothing but the page set is shown in the window: other addresses go to the default browser.
    view->add_NavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler>([weak](ICoreWebView2*,
                                                                    ICoreWebView2NavigationStartingEventArgs* args) {
            CoString uri;
            if (args == nullptr || FAILED(args->get_Uri(uri.out()))) return S_OK;
            const std::string address = uri.text();
            // Navigation within the page set goes on, and answer_request() supplies its content.
            if (is_page_origin(address)) return S_OK;
            // Cancelled before the State is locked, so a foreign page is stopped even when the
            // host has gone or the address is not one to hand on.
            args->put_Cancel(TRUE);
            auto s = weak.lock();
            if (s && is_web_address(address) && s->callbacks.openExternal) {
                s->callbacks.openExternal(address);
            }
            return S_OK;
        }).get(),
        &token);
    view->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler>([weak](ICoreWebView2*,
                                                                    ICoreWebView2NewWindowRequestedEventArgs* args) {
            CoString uri;
            if (args == nullptr) return S_OK;
            // Marked as handled before the address is read, so the runtime opens no window of its
            // own even if reading it fails.
            args->put_Handled(TRUE);
            if (FAILED(args->get_Uri(uri.out()))) return S_OK;
            const std::string address = uri.text();
            auto s = weak.lock();
            if (s && is_web_address(address) && s->callbacks.openExternal) {
                s->callbacks.openExternal(address);
            }
            return S_OK;
        }).get(),
        &token);
    view->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler>([weak](ICoreWebView2*,
                                                                    ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto s = weak.lock();
            if (!s || args == nullptr || !s->callbacks.message) return S_OK;
            CoString source;
            CoString json;
            // A message needs both its source and its JSON, because the receiver judges the two
            // together; if either cannot be read, it is dropped.
            if (FAILED(args->get_Source(source.out())) || FAILED(args->get_WebMessageAsJson(json.out()))) {
                return S_OK;
            }
            s->callbacks.message(source.text(), json.text());
            return S_OK;
        }).get(),
        &token);
    view->add_ProcessFailed(
        handler<ICoreWebView2ProcessFailedEventHandler>([weak](ICoreWebView2* sender,
                                                               ICoreWebView2ProcessFailedEventArgs* args) {
            auto s = weak.lock();
            if (!s || args == nullptr) return S_OK;
            // Starts as the gravest kind, so if the getter fails the event is treated as the end
            // of the browser process.
            COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
            args->get_ProcessFailedKind(&kind);
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                // Nothing is left to reload once the browser process has ended, so this is
                // reported as a failure. The shell logs it if the view was already running.
                s->fail(tr("the web view's browser process ended", "процесс браузера веб-представления завершился"));
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                       kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
                // The browser process is still there, so a reload brings the page back in a
                // working renderer. Kinds not named here are left to the runtime.
                if (sender != nullptr) sender->Reload();
            }
            return S_OK;
        }).get(),
        &token);
    // Either the last set_bounds() value or, if there was none, the client area measured in
    // start_webview().
    made->put_Bounds(state->bounds);
    made->put_IsVisible(TRUE);
    view->Navigate(widen(kStartPage).c_str());
    // Tells the owner that the view exists and the start page was asked for, not that the page has
    // loaded.
    if (state->callbacks.ready) state->callbacks.ready();
    return S_OK;
}

}  // namespace

std::optional<std::string> webview_unavailable() {
    Loader& l = loader();
    // Checked first because l.version is called below; l.error then says which step of loading
    // failed.
    if (l.create == nullptr || l.version == nullptr) {
        return tr("its WebView2 loader could not be loaded (", "не удалось загрузить его загрузчик WebView2 (") +
               l.error + ")";
    }
    CoString version;
    // The null folder asks for the runtime installed on the machine. This query starts no browser
    // process, so it can be made before there is any window.
    const HRESULT hr = l.version(nullptr, version.out());
    if (FAILED(hr) || version.text().empty()) {
        return tr("the WebView2 runtime is not installed", "среда выполнения WebView2 не установлена");
    }
    return std::nullopt;
}

// Returns as soon as the runtime accepts the request; the environment and then the controller
// arrive later through this thread's messages. The caller must keep running its message loop until
// `ready` or `failed` is called.
std::unique_ptr<WebViewHost> start_webview(HWND frame, const std::wstring& userDataFolder, WebViewCallbacks callbacks,
                                           std::string& error) {
    Loader& l = loader();
    if (l.create == nullptr) {
        error = l.error;
        return nullptr;
    }
    auto state = std::make_shared<WebView2Host::State>();
    state->frame = frame;
    state->callbacks = std::move(callbacks);
    ::GetClientRect(frame, &state->bounds);
    // The host holds the strong reference, so dropping it while the runtime is still starting
    // turns the pending handlers into no-ops.
    std::weak_ptr<WebView2Host::State> weak = state;
    auto host = std::make_unique<WebView2Host>(state);
    const HRESULT started = l.create(
        nullptr, userDataFolder.c_str(), nullptr,
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>([weak](
                                                                                HRESULT result,
                                                                                ICoreWebView2Environment* environment) {
            auto s = weak.lock();
            if (!s) return S_OK;
            if (FAILED(result) || environment == nullptr) {
                s->fail(tr("the WebView2 runtime did not start: ", "среда выполнения WebView2 не запустилась: ") +
                        hresult_text(result));
                return S_OK;
            }
            // Kept beyond this call because answer_request() needs the environment to create its
            // responses.
            s->environment = ComRef<ICoreWebView2Environment>::share(environment);
            const HRESULT asked = environment->CreateCoreWebView2Controller(
                s->frame, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                              [weak](HRESULT made, ICoreWebView2Controller* controller) {
                                  return WebView2Host::on_controller(weak, made, controller);
                              })
                              .get());
            // An immediate refusal never reaches the completion handler, so it is reported here.
            if (FAILED(asked)) {
                s->fail(tr("the web view could not be made: ", "не удалось создать веб-представление: ") +
                        hresult_text(asked));
            }
            return S_OK;
        }).get());
    // Refused at once: the reason goes back through `error` with a null result, and the host is
    // destroyed on return. Failures after this point arrive through callbacks.failed instead.
    if (FAILED(started)) {
        error = tr("the WebView2 runtime did not start: ", "среда выполнения WebView2 не запустилась: ") +
                hresult_text(started);
        return nullptr;
    }
    return host;
}

}  // namespace ml::win32
