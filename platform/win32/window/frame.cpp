/*
 * Runs a top-level window whose client area covers its whole frame, so sizing edges, dragging and
 * painting are handled here. The static window procedure finds the object through the window's
 * user data and passes messages to on_message, which answers them or calls the handlers given to
 * create(). Other threads reach the window through post() and wake(): tasks queue under a mutex,
 * and one posted message makes the window's thread run them in a batch. Sizes are kept in logical
 * units and scaled by the window's current DPI at each use. Until create() has succeeded, and
 * again after destroy(), the window operations return false.
 */
#include "platform/win32/window/frame.hpp"

#include <dwmapi.h>

#include <utility>

#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace {

constexpr wchar_t kClassName[] = L"ModeloomMainWindow";
// Tasks waiting for the window's thread; past this many a post is refused.
constexpr std::size_t kMaxPostedTasks = 65536;
// The frame's own colour where the web view leaves the edges (the title bar's).
constexpr COLORREF kEdgeColour = RGB(0x0c, 0x0c, 0x0c);

// The thickness of the frame a maximised window reaches beyond its monitor.
int maximized_overhang(unsigned dpi) {
    // The horizontal metrics serve all four sides in WM_NCCALCSIZE.
    return ::GetSystemMetricsForDpi(SM_CXFRAME, dpi) + ::GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
}

Status register_class() {
    // Registration runs once per process and its result is kept, so after a failure each later
    // create() returns the same error.
    static const Status registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = &FrameWindow::procedure_for_class;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        wc.lpszClassName = kClassName;
        if (::RegisterClassExW(&wc) == 0) {
            return Status(fail("RegisterClassExW: " + last_error().format()));
        }
        return ok_status();
    }();
    return registered;
}

}  // namespace

// 96 DPI is a scale of 100%. MulDiv rounds to the nearest integer: 5 logical pixels at 144 DPI are
// 7.5, which gives 8.
int scale_for_dpi(int logical, unsigned dpi) { return ::MulDiv(logical, static_cast<int>(dpi), 96); }

// The size is capped to the work area, so neither margin can be negative. In a 1920 by 1040 area
// at 96 DPI, a wanted 1200 by 800 lands at left 360, top 120. At 192 DPI it would be 2400 by 1600,
// so it is cut to the area and fills it.
RECT initial_window_rect(const RECT& workArea, unsigned dpi, const FrameSizes& sizes) {
    const int areaWidth = workArea.right - workArea.left;
    const int areaHeight = workArea.bottom - workArea.top;
    const int width = std::min(scale_for_dpi(sizes.width, dpi), areaWidth);
    const int height = std::min(scale_for_dpi(sizes.height, dpi), areaHeight);
    RECT r{};
    r.left = workArea.left + (areaWidth - width) / 2;
    r.top = workArea.top + (areaHeight - height) / 2;
    r.right = r.left + width;
    r.bottom = r.top + height;
    return r;
}

// `point` and `size` are in client pixels. A corner needs the point inside the edge strip on one
// side and within the longer corner distance on the other. With a scaled edge of 8 and corner of
// 16, (12, 3) is the top left corner, while (12, 12) touches no strip and falls through to the
// last line. A maximised window has no sizing edges.
LRESULT frame_hit_test(POINT point, SIZE size, unsigned dpi, bool maximized, bool inDragArea) {
    if (point.x < 0 || point.y < 0 || point.x >= size.cx || point.y >= size.cy) return HTNOWHERE;
    if (!maximized) {
        const int edge = scale_for_dpi(kResizeEdge, dpi);
        const int corner = scale_for_dpi(kResizeCorner, dpi);
        const bool left = point.x < edge;
        const bool right = point.x >= size.cx - edge;
        const bool top = point.y < edge;
        const bool bottom = point.y >= size.cy - edge;
        const bool nearLeft = point.x < corner;
        const bool nearRight = point.x >= size.cx - corner;
        const bool nearTop = point.y < corner;
        const bool nearBottom = point.y >= size.cy - corner;
        if (top) return nearLeft ? HTTOPLEFT : nearRight ? HTTOPRIGHT : HTTOP;
        if (bottom) return nearLeft ? HTBOTTOMLEFT : nearRight ? HTBOTTOMRIGHT : HTBOTTOM;
        if (left) return nearTop ? HTTOPLEFT : nearBottom ? HTBOTTOMLEFT : HTLEFT;
        if (right) return nearTop ? HTTOPRIGHT : nearBottom ? HTBOTTOMRIGHT : HTRIGHT;
    }
    return inDragArea ? HTCAPTION : HTCLIENT;
}

FrameWindow::FrameWindow() = default;

FrameWindow::~FrameWindow() { destroy(); }

// The handle is taken and the queue emptied under the lock, so later posts are refused and waiting
// tasks are dropped without running. DestroyWindow sends messages synchronously, so it runs
// outside the lock; with the user data cleared first, they go to the default procedure and no
// handler is called. Windows requires this call on the thread that created the window. A second
// call does nothing.
void FrameWindow::destroy() {
    HWND window = nullptr;
    {
        const std::lock_guard lock(tasksMutex_);
        window = std::exchange(window_, nullptr);
        tasks_.clear();
    }
    if (window != nullptr) {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        ::DestroyWindow(window);
    }
}

LRESULT CALLBACK FrameWindow::procedure_for_class(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* self = static_cast<FrameWindow*>(create->lpCreateParams);
        // Stored here because further messages arrive before CreateWindowExW returns, and
        // on_message works through window_.
        self->window_ = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<FrameWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // Some messages, such as WM_GETMINMAXINFO, come before WM_NCCREATE, when no object is attached
    // yet; they get the default handling.
    if (self == nullptr || self->window_ != window) return ::DefWindowProcW(window, message, wParam, lParam);
    return self->on_message(message, wParam, lParam);
}

Status FrameWindow::create(const std::wstring& title, HICON icon, Handlers handlers, bool visible, FrameSizes sizes) {
    if (auto status = register_class(); !status) return status;
    // Both are set before the window is made, since on_message already reads them during
    // CreateWindowExW.
    handlers_ = std::move(handlers);
    sizes_ = sizes;
    // A framed, resizable window (snapping and the system's animations come with the
    // frame's styles); WM_NCCALCSIZE then gives the whole window to the client area.
    const DWORD style = WS_POPUP | WS_THICKFRAME | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    // The size passed here is unscaled and only provisional: the DPI is known once the window
    // exists. Without WS_VISIBLE the window stays hidden until it has been placed.
    HWND made = ::CreateWindowExW(WS_EX_APPWINDOW, kClassName, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                  sizes_.width, sizes_.height, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (made == nullptr) return fail("CreateWindowExW: " + last_error().format());
    if (icon != nullptr) {
        ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }
    // The system's shadow around a window without a frame.
    const MARGINS margins{0, 0, 0, 1};
    (void)::DwmExtendFrameIntoClientArea(window_, &margins);
    // Centred on its monitor's work area at that monitor's DPI.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    // If the monitor can't be queried, the area equals the scaled window size, so both margins
    // come out as 0 and the window goes to the screen's origin.
    RECT work{0, 0, scale_for_dpi(sizes_.width, dpi()), scale_for_dpi(sizes_.height, dpi())};
    if (::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor)) work = monitor.rcWork;
    // SWP_FRAMECHANGED below makes the system send WM_NCCALCSIZE again, so the frame is
    // recalculated even if the size stays the same.
    const RECT r = initial_window_rect(work, dpi(), sizes_);
    ::SetWindowPos(window_, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                   SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    if (visible) {
        ::ShowWindow(window_, SW_SHOWNORMAL);
        ::UpdateWindow(window_);
    }
    return ok_status();
}

unsigned FrameWindow::dpi() const {
    const UINT value = window_ != nullptr ? ::GetDpiForWindow(window_) : 0;
    return value == 0 ? 96U : value;
}

// In a normal window the edge strip is left out of the content, so the pointer there reaches this
// window's own hit test and can size it. Maximised or minimised windows get the full client area.
// The max() calls keep a tiny window from giving an inverted rectangle.
RECT FrameWindow::content_bounds() const {
    RECT r{};
    if (window_ == nullptr) return r;
    ::GetClientRect(window_, &r);
    if (!::IsZoomed(window_) && !::IsIconic(window_)) {
        const int edge = scale_for_dpi(kResizeEdge, dpi());
        r.left += edge;
        r.top += edge;
        r.right = std::max(r.left, r.right - edge);
        r.bottom = std::max(r.top, r.bottom - edge);
    }
    return r;
}

bool FrameWindow::show() {
    if (window_ == nullptr) return false;
    ::ShowWindow(window_, ::IsIconic(window_) ? SW_RESTORE : SW_SHOW);
    // ShowWindow returns the earlier visibility, not success, so the state is asked for
    // afterwards.
    return ::IsWindowVisible(window_) != FALSE;
}

bool FrameWindow::hide() {
    if (window_ == nullptr) return false;
    ::ShowWindow(window_, SW_HIDE);
    return ::IsWindowVisible(window_) == FALSE;
}

bool FrameWindow::unminimize() {
    if (window_ == nullptr) return false;
    if (::IsIconic(window_)) ::ShowWindow(window_, SW_RESTORE);
    return ::IsIconic(window_) == FALSE;
}

bool FrameWindow::focus() {
    if (window_ == nullptr) return false;
    ::SetForegroundWindow(window_);
    // SetFocus returns the window that had the focus before, which is null also when there was
    // none; the second test covers that case.
    return ::SetFocus(window_) != nullptr || ::GetFocus() == window_;
}

bool FrameWindow::minimize() {
    if (window_ == nullptr) return false;
    ::ShowWindow(window_, SW_MINIMIZE);
    return true;
}

bool FrameWindow::toggle_maximize() {
    if (window_ == nullptr) return false;
    ::ShowWindow(window_, ::IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE);
    return true;
}

bool FrameWindow::start_dragging() {
    if (window_ == nullptr) return false;
    // GetAsyncKeyState reports physical buttons, so with swapped buttons the primary one is the
    // right. It must still be down, or the move loop would start without a press to end it.
    const int button = ::GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    if ((::GetAsyncKeyState(button) & 0x8000) == 0) return false;
    POINT screen{};
    if (!::GetCursorPos(&screen)) return false;
    POINT client = screen;
    ::ScreenToClient(window_, &client);
    RECT r{};
    ::GetClientRect(window_, &r);
    // Passing true for the drag area turns any point off the edges into HTCAPTION, which moves the
    // window; a point on an edge sizes it instead.
    const LRESULT hit = frame_hit_test(client, SIZE{r.right, r.bottom}, dpi(), ::IsZoomed(window_) != FALSE, true);
    if (hit == HTNOWHERE || hit == HTCLIENT) return false;
    // The system's own move (or size) loop takes the pointer from here.
    ::ReleaseCapture();
    // Posted rather than sent, so the caller returns before the modal move loop begins. The
    // message carries screen coordinates.
    return ::PostMessageW(window_, WM_NCLBUTTONDOWN, static_cast<WPARAM>(hit), MAKELPARAM(screen.x, screen.y)) != FALSE;
}

bool FrameWindow::post(std::function<void()> task) {
    {
        const std::lock_guard lock(tasksMutex_);
        if (window_ == nullptr || tasks_.size() >= kMaxPostedTasks) return false;
        tasks_.push_back(std::move(task));
    }
    // Called after the lock is released, because wake() takes the same mutex.
    wake();
    return true;
}

void FrameWindow::wake() {
    HWND target = nullptr;
    {
        const std::lock_guard lock(tasksMutex_);
        // One wake-up covers any number of posts: while the flag is set, no further message is
        // posted.
        if (window_ == nullptr || std::exchange(wakePosted_, true)) return;
        target = window_;
    }
    ::PostMessageW(target, kRunPosted, 0, 0);
}

void FrameWindow::run_posted() {
    std::deque<std::function<void()>> batch;
    {
        const std::lock_guard lock(tasksMutex_);
        // Taking the whole queue and clearing the flag in one locked step means a later post sends
        // a new wake-up. The tasks run unlocked, so they may call post() themselves; what they add
        // waits for the next batch.
        batch.swap(tasks_);
        wakePosted_ = false;
    }
    for (auto& task : batch) task();
    if (handlers_.woken) handlers_.woken();
}

LRESULT FrameWindow::on_message(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NCCALCSIZE:
            if (wParam == TRUE) {
                // The client area is the whole window; a maximised window reaches beyond its
                // monitor by the frame's thickness, which is taken back here.
                if (::IsZoomed(window_)) {
                    auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam);
                    const int overhang = maximized_overhang(dpi());
                    params->rgrc[0].left += overhang;
                    params->rgrc[0].top += overhang;
                    params->rgrc[0].right -= overhang;
                    params->rgrc[0].bottom -= overhang;
                }
                return 0;
            }
            break;
        case WM_NCHITTEST: {
            // The casts to short keep the sign: on a monitor left of the primary one, a low word
            // of 0xFFF6 means -10, not 65526.
            POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
            ::ScreenToClient(window_, &point);
            RECT r{};
            ::GetClientRect(window_, &r);
            return frame_hit_test(point, SIZE{r.right, r.bottom}, dpi(), ::IsZoomed(window_) != FALSE, false);
        }
        case WM_NCACTIVATE:
            // No frame to redraw as active or inactive.
            return TRUE;
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            info->ptMinTrackSize.x = scale_for_dpi(sizes_.minWidth, dpi());
            info->ptMinTrackSize.y = scale_for_dpi(sizes_.minHeight, dpi());
            return 0;
        }
        // The system's suggested rectangle is already sized for the new DPI. Applying it leads to
        // WM_SIZE if the size changes, which passes the new content bounds on.
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                           suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (handlers_.resized) handlers_.resized(content_bounds());
            return 0;
        case WM_ACTIVATE:
            if (LOWORD(wParam) != WA_INACTIVE && handlers_.activated) handlers_.activated();
            // The default handling must still run, as it gives the activated window the keyboard
            // focus.
            break;
        case WM_ERASEBKGND:
            // Reports the background as erased; WM_PAINT fills the area itself, which avoids
            // flicker.
            return 1;
        case WM_PAINT: {
            PAINTSTRUCT paint{};
            // BeginPaint also validates the update region; without it the system would keep
            // sending WM_PAINT.
            HDC dc = ::BeginPaint(window_, &paint);
            if (dc != nullptr) {
                HBRUSH brush = ::CreateSolidBrush(kEdgeColour);
                if (brush != nullptr) {
                    ::FillRect(dc, &paint.rcPaint, brush);
                    ::DeleteObject(brush);
                }
            }
            ::EndPaint(window_, &paint);
            return 0;
        }
        case WM_CLOSE:
            // The program decides (hide to the tray or end); the window never destroys itself.
            if (handlers_.closeRequested) handlers_.closeRequested();
            return 0;
        case kRunPosted:
            run_posted();
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace ml::win32
