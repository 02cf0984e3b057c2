// The native window's frame: one top-level window without the system's title bar
// and border (its client area is the whole window), which still has the resize
// edges, snapping, and the minimise and maximise animations of a framed window.
// It is sized in logical pixels scaled to its monitor's DPI, keeps its minimum
// size, turns the system's close into a close request, and runs tasks posted from
// any thread on its own thread. The web view fills it, leaving the resize edges
// free while the window is not maximised.
#pragma once

#include "platform/win32/win_api.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/result.hpp"

namespace ml::win32 {

// Sizes of the window "main" in logical pixels (96 DPI).
inline constexpr int kInitialWidth = 1120;
inline constexpr int kInitialHeight = 760;
inline constexpr int kMinimumWidth = 920;
inline constexpr int kMinimumHeight = 620;
// The resize edge inside the window, and the length of a corner along each edge.
inline constexpr int kResizeEdge = 6;
inline constexpr int kResizeCorner = 16;

// A logical length at `dpi`.
int scale_for_dpi(int logical, unsigned dpi);

// The window's size in logical pixels (96 DPI): initial and minimum.
struct FrameSizes {
    int width = kInitialWidth;
    int height = kInitialHeight;
    int minWidth = kMinimumWidth;
    int minHeight = kMinimumHeight;
};

// The window's rectangle when it is created: the initial size at `dpi`, centred in
// `workArea` (and no larger than it).
RECT initial_window_rect(const RECT& workArea, unsigned dpi, const FrameSizes& sizes = {});

// What a point of the window is, as WM_NCHITTEST answers: `point` in client
// coordinates of a window whose client area is `size`; the resize edges (corners
// first) unless maximised, then the caption when the point lies in a drag area of
// the page, else the client.
LRESULT frame_hit_test(POINT point, SIZE size, unsigned dpi, bool maximized, bool inDragArea);

class FrameWindow {
public:
    struct Handlers {
        std::function<void()> closeRequested;      // the system or the user asked to close
        std::function<void(RECT client)> resized;  // the web view's new bounds
        std::function<void()> activated;           // focus came to the window
        std::function<void()> moved;               // the window moved
        std::function<void()> woken;               // after posted tasks ran (see wake())
    };

    FrameWindow();
    ~FrameWindow();
    FrameWindow(const FrameWindow&) = delete;
    FrameWindow& operator=(const FrameWindow&) = delete;

    // Creates the window, centred on the primary monitor's work area, shown or not.
    Status create(const std::wstring& title, HICON icon, Handlers handlers, bool visible, FrameSizes sizes = {});
    [[nodiscard]] HWND handle() const { return window_; }
    // Destroys the window (its thread); tasks not yet run are dropped.
    void destroy();
    [[nodiscard]] unsigned dpi() const;

    // The bounds the web view takes: the client area less the resize edges while
    // the window is neither maximised nor minimised.
    [[nodiscard]] RECT content_bounds() const;

    bool show();
    bool hide();
    bool unminimize();
    bool focus();
    bool minimize();
    bool toggle_maximize();
    // Moves (or, on an edge, resizes) the window with the pointer while the left
    // button is held; false when it is not held or the pointer is not over the window.
    bool start_dragging();

    // Runs `task` on the window's thread (from any thread); false after the window went.
    bool post(std::function<void()> task);
    // Runs the tasks posted so far, then the `woken` handler (the window's thread).
    void run_posted();
    // Makes the window's thread call `woken` soon (from any thread; repeated calls
    // before it ran coalesce). It arrives as a window message, so it also arrives
    // while the system's move, size or menu loop runs.
    void wake();

    static constexpr UINT kRunPosted = WM_APP + 0x31;
    // The window class's procedure.
    static LRESULT CALLBACK procedure_for_class(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    LRESULT on_message(UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = nullptr;
    Handlers handlers_;
    FrameSizes sizes_;
    std::mutex tasksMutex_;
    std::deque<std::function<void()>> tasks_;
    bool wakePosted_ = false;
};

}  // namespace ml::win32
