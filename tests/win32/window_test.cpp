// The program's own window under Wine, which has no WebView2 runtime: what can be
// driven without it. The frame's hit-testing of resize edges and drag areas, its
// size at a DPI, the close request with and without hiding to the tray, a start
// with "--hidden" and the tray's show item; the page bridge fed synthetic messages
// (only the page set's origin is heard); the page set's answers to the web view's
// requests; the missing runtime said in the user's language.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app_support.hpp"
#include "base/lang.hpp"
#include "controls/tray.hpp"
#include "platform/win32/win_text.hpp"
#include "platform/win32/window/bridge.hpp"
#include "platform/win32/window/native_shell.hpp"

namespace ml::wintest {
namespace {

using win32::frame_hit_test;
using win32::NativeWindowShell;
using win32::page_response;
using win32::WindowBridge;

// Runs this thread's window messages and the application's main queue until
// `condition` holds.
bool pump_until(App* app, const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The steady clock keeps the timeout right when the system time is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        MSG msg;
        // A null window takes the messages of all windows of the calling thread and of no other,
        // so the caller must be the thread that created the window.
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        // Runs after the messages, so a task queued by a window procedure is done in the same
        // pass. Tests that need only window messages pass null.
        if (app != nullptr) app->executors.main.run_pending();
        if (condition()) return true;
        // Checked after the condition, so a condition met in the last pass still counts and even a
        // zero timeout gets one full pass. The wait that follows has no handle for the main queue;
        // its limit of 20 ms bounds how long a task posted there can lie unnoticed.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

// Options for a shell with a real frame but no web view. What would go to the page is appended to
// `sent` if one is given.
win32::NativeShellOptions frame_only(std::vector<std::string>* sent = nullptr) {
    win32::NativeShellOptions options;
    options.webView = false;
    // The lambda keeps the raw pointer, so the vector has to outlive the shell; callers declare it
    // first.
    if (sent != nullptr) options.sentToPage = [sent](const std::string& json) { sent->push_back(json); };
    return options;
}

TEST(WindowFrame, HitTestingFindsEdgesCornersAndDragAreas) {
    struct Case {
        POINT point;
        unsigned dpi;
        bool maximized;
        bool drag;
        LRESULT expected;
    };
    // Valid points run from 0 to 1119 across and from 0 to 759 down; one step further on either
    // side is outside the window.
    const SIZE size{1120, 760};
    // At 96 DPI the edge is 6 pixels deep, so x = 5 is on it and x = 6 is not. Corners reach
    // further along an edge than the edge is deep: (1110, 757) lies 9 pixels from the last column,
    // outside the right edge, yet on the bottom edge it counts as the corner. At 192 DPI the depth
    // is 12, so x = 11 still resizes.
    const Case cases[] = {
        {{0, 300}, 96, false, false, HTLEFT},
        {{5, 300}, 96, false, false, HTLEFT},
        {{6, 300}, 96, false, false, HTCLIENT},
        {{1119, 300}, 96, false, false, HTRIGHT},
        {{500, 0}, 96, false, false, HTTOP},
        {{500, 759}, 96, false, false, HTBOTTOM},
        {{0, 0}, 96, false, false, HTTOPLEFT},
        {{15, 2}, 96, false, false, HTTOPLEFT},  // along the top edge near the corner
        {{2, 15}, 96, false, false, HTTOPLEFT},  // along the left edge near the corner
        {{1119, 0}, 96, false, false, HTTOPRIGHT},
        {{0, 759}, 96, false, false, HTBOTTOMLEFT},
        {{1110, 757}, 96, false, false, HTBOTTOMRIGHT},
        {{500, 20}, 96, false, true, HTCAPTION},  // a drag area of the page
        {{3, 20}, 96, false, true, HTLEFT},       // the edge wins over a drag area
        {{500, 300}, 96, false, true, HTCAPTION},
        {{8, 300}, 144, false, false, HTLEFT},  // 6 logical pixels are 9 at 144 DPI
        {{9, 300}, 144, false, false, HTCLIENT},
        {{11, 300}, 192, false, false, HTLEFT},
        {{0, 300}, 96, true, false, HTCLIENT},  // maximised: no resize edges
        {{0, 0}, 96, true, true, HTCAPTION},
        {{-1, 300}, 96, false, false, HTNOWHERE},
        {{1120, 300}, 96, false, false, HTNOWHERE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_hit_test(c.point, size, c.dpi, c.maximized, c.drag), c.expected)
            << "point " << c.point.x << "," << c.point.y << " at " << c.dpi << " DPI"
            << (c.maximized ? " maximised" : "") << (c.drag ? " in a drag area" : "");
    }
}

// The size is 1120 × 760 at 96 DPI and grows by dpi / 96: at 120 DPI that is 1400 × 950.
TEST(WindowFrame, TheWindowSizeFollowsTheDpiAndStaysCentred) {
    // The work area starts at y = 40, as with a bar along the top, so a window centred on the
    // whole monitor would fail the vertical check.
    const RECT work{0, 40, 3840, 2160};
    struct Case {
        unsigned dpi;
        LONG width;
        LONG height;
    };
    for (const Case& c : {Case{96, 1120, 760}, Case{120, 1400, 950}, Case{144, 1680, 1140}, Case{192, 2240, 1520}}) {
        const RECT r = win32::initial_window_rect(work, c.dpi);
        EXPECT_EQ(r.right - r.left, c.width) << c.dpi;
        EXPECT_EQ(r.bottom - r.top, c.height) << c.dpi;
        // Equal margins left and right: at 96 DPI (3840 - 1120) / 2 = 1360 on each side.
        EXPECT_EQ(r.left - work.left, work.right - r.right) << c.dpi;
        // One pixel of difference is accepted, as an odd remainder cannot be split evenly.
        EXPECT_LE(std::abs((r.top - work.top) - (work.bottom - r.bottom)), 1) << c.dpi;
    }
    // Never larger than the work area.
    const RECT small{0, 0, 1280, 720};
    // At 144 DPI the window would be 1680 × 1140, too large in both directions, so each side is
    // cut to the work area.
    const RECT r = win32::initial_window_rect(small, 144);
    EXPECT_EQ(r.right - r.left, 1280);
    EXPECT_EQ(r.bottom - r.top, 720);
    // 920 × 144 / 96 = 1380, and below 620 × 192 / 96 = 1240; these are the minimum sizes the
    // frame test expects.
    EXPECT_EQ(win32::scale_for_dpi(920, 144), 1380);
    EXPECT_EQ(win32::scale_for_dpi(620, 192), 1240);
}

// Holds no state: each test builds its own application, because the options and the shell differ
// from test to test.
class WindowOnWine : public ::testing::Test {
protected:
    static SetupOptions with_tray() {
        SetupOptions options = AppOnWine::quiet_options();
        options.tray = true;
        return options;
    }
};

TEST_F(WindowOnWine, TheFrameAnswersHitTestsAndKeepsItsSizes) {
    AppOnWine wine;
    ASSERT_TRUE(wine.setup_status()) << wine.setup_status().error();
    // Declared after `wine`, so it is destroyed first, while the application it refers to still
    // exists.
    NativeWindowShell shell(wine.app(), platform::WindowDescription{}, frame_only());
    ASSERT_TRUE(shell.start());
    HWND window = shell.frame().handle();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(::IsWindowVisible(window));
    // The sizing style stays although no system frame is drawn, since Windows ties resizing and
    // snapping to it.
    EXPECT_EQ(::GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME, WS_THICKFRAME);

    // The client area is the whole window: no frame of the system's.
    RECT outer{};
    // A client rectangle starts at 0,0, so its right and bottom are the width and height.
    RECT client{};
    ASSERT_TRUE(::GetWindowRect(window, &outer));
    ASSERT_TRUE(::GetClientRect(window, &client));
    const unsigned dpi = shell.frame().dpi();
    EXPECT_EQ(client.right, win32::scale_for_dpi(1120, dpi));
    EXPECT_EQ(client.bottom, win32::scale_for_dpi(760, dpi));
    EXPECT_EQ(outer.right - outer.left, client.right);
    EXPECT_EQ(outer.bottom - outer.top, client.bottom);
    // The web view's place leaves the resize edges free.
    const RECT content = shell.frame().content_bounds();
    // A child window over the edges would receive the mouse itself and the frame would get no hit
    // tests there, hence the inset of 6 logical pixels.
    EXPECT_EQ(content.left, win32::scale_for_dpi(6, dpi));
    EXPECT_EQ(content.right, client.right - win32::scale_for_dpi(6, dpi));

    // WM_NCHITTEST carries screen coordinates, so the window's origin is added. `outer` was read
    // once, which makes this helper valid only until the window moves or is maximised.
    auto hit = [&](LONG x, LONG y) {
        return ::SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(outer.left + x, outer.top + y));
    };
    EXPECT_EQ(hit(1, 300), HTLEFT);
    EXPECT_EQ(hit(client.right - 2, 300), HTRIGHT);
    EXPECT_EQ(hit(500, 1), HTTOP);
    EXPECT_EQ(hit(500, client.bottom - 1), HTBOTTOM);
    EXPECT_EQ(hit(1, 1), HTTOPLEFT);
    EXPECT_EQ(hit(client.right - 1, client.bottom - 1), HTBOTTOMRIGHT);
    EXPECT_EQ(hit(500, 300), HTCLIENT);

    // The minimum size, at the window's DPI.
    MINMAXINFO info{};
    ::SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    // The structure was zeroed and the message sent directly, so these numbers come from the
    // window's own handler.
    EXPECT_EQ(info.ptMinTrackSize.x, win32::scale_for_dpi(920, dpi));
    EXPECT_EQ(info.ptMinTrackSize.y, win32::scale_for_dpi(620, dpi));

    // Maximised, the edges are gone and the window fills its monitor's work area.
    ASSERT_TRUE(shell.toggle_maximize());
    // The state is polled through the pump, because a window manager may apply it only after
    // messages have been handled.
    ASSERT_TRUE(pump_until(nullptr, [&] { return ::IsZoomed(window) != FALSE; }));
    // The window has moved, so the point is converted afresh. One pixel in would be a resize edge
    // in the normal state.
    POINT leftEdge{1, 300};
    ASSERT_TRUE(::ClientToScreen(window, &leftEdge));
    EXPECT_EQ(::SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(leftEdge.x, leftEdge.y)), HTCLIENT);
    ASSERT_TRUE(shell.toggle_maximize());
    ASSERT_TRUE(pump_until(nullptr, [&] { return ::IsZoomed(window) == FALSE; }));
    ASSERT_TRUE(shell.minimize());
    ASSERT_TRUE(pump_until(nullptr, [&] { return ::IsIconic(window) != FALSE; }));
    EXPECT_TRUE(shell.unminimize());
    // Checked without pumping: the window must be restored by the time unminimize() returns.
    EXPECT_FALSE(::IsIconic(window));

    // Dragging needs the button held; without it nothing moves.
    EXPECT_FALSE(shell.frame().start_dragging());
    shell.stop();
    EXPECT_FALSE(shell.exists());
}

// Drives the three ways to close in turn, the system's, the page's and the one after quitting,
// with hiding on and off. The exit handler only counts, so the window outlives each request and
// the next step can use it.
TEST_F(WindowOnWine, TheCloseRequestHidesToTheTrayOrEndsTheProgram) {
    for (const bool toTray : {true, false}) {
        SCOPED_TRACE(toTray ? "minimizeToTray on" : "minimizeToTray off");
        NativeWindowShell* shellPtr = nullptr;
        // Declared before `wine` and so destroyed after it if left alone; the end of the loop body
        // therefore detaches and resets it by hand.
        std::unique_ptr<NativeWindowShell> shell;
        AppOnWine wine(AppOnWine::quiet_options(), {}, [&](App& app) {
            shell = std::make_unique<NativeWindowShell>(app, platform::WindowDescription{}, frame_only());
            shellPtr = shell.get();
            app.set_window(shellPtr);
        });
        ASSERT_TRUE(wine.setup_status()) << wine.setup_status().error();
        App& app = wine.app();
        app.state().config.with([&](AppConfig& c) { c.settings.minimizeToTray = toTray; });
        std::atomic<int> exits{0};
        // Stands in for the end of the process; without it the first close with hiding off could
        // end the test run.
        app.exitHandler = [&](int status) {
            EXPECT_EQ(status, 0);
            ++exits;
        };
        ASSERT_TRUE(shell->start());
        HWND window = shell->frame().handle();
        ASSERT_TRUE(::IsWindowVisible(window));

        // The system's close (Alt+F4, the taskbar) and the page's close button.
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        // Hiding must keep the window itself, or show() would have nothing to bring back.
        if (toTray) {
            ASSERT_TRUE(pump_until(&app, [&] { return ::IsWindowVisible(window) == FALSE; }));
            EXPECT_EQ(exits.load(), 0);
            EXPECT_TRUE(::IsWindow(window));
            shell->show();
            ASSERT_TRUE(::IsWindowVisible(window));
        } else {
            ASSERT_TRUE(pump_until(&app, [&] { return exits.load() == 1; }));
            // Asking for the exit leaves the window alone; here nothing follows the request, so it
            // is still visible.
            EXPECT_TRUE(::IsWindowVisible(window));
        }
        bool answered = false;
        // The page's button goes through the bridge as a window operation with an id, so the page
        // is owed an answer; the pump below runs until no call is in flight.
        ASSERT_TRUE(shell->bridge()->on_message(win32::kStartPage, R"({"id":7,"window":"close"})"));
        ASSERT_TRUE(pump_until(&app, [&] {
            answered = answered || shell->bridge()->calls_in_flight() == 0;
            return answered;
        }));
        if (toTray) {
            EXPECT_FALSE(::IsWindowVisible(window));
            EXPECT_EQ(exits.load(), 0);
        } else {
            // Two in total: one from WM_CLOSE and one from the page.
            EXPECT_EQ(exits.load(), 2);
        }
        // After the tray's quit, a close is a real close even with hiding on.
        app.state().quitting.store(true);
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        // Read after posting, yet without a race: the message waits in this thread's own queue
        // until the pump runs. The count goes from 0 to 1 with hiding on and from 2 to 3 with it
        // off.
        const int before = exits.load();
        ASSERT_TRUE(pump_until(&app, [&] { return exits.load() == before + 1; }));
        // The application holds a plain pointer to the shell, so it is cleared before the shell is
        // destroyed.
        app.set_window(nullptr);
        shell.reset();
    }
}

TEST_F(WindowOnWine, HiddenStartShowsNoWindowUntilTheTrayShowsIt) {
    struct Start {
        std::vector<std::string> args;
        bool visible;
    };
    // The second case shows that the argument is matched with its case: "--Hidden" is not
    // recognised and the window appears.
    for (const Start& start : {Start{{"--hidden"}, false}, Start{{"--Hidden"}, true}}) {
        SCOPED_TRACE(start.args.empty() ? std::string("no arguments") : start.args[0]);
        std::unique_ptr<NativeWindowShell> shell;
        AppOnWine wine(
            with_tray(), {},
            [&](App& app) {
                shell = std::make_unique<NativeWindowShell>(app, platform::WindowDescription{}, frame_only());
                app.set_window(shell.get());
            },
            start.args);
        ASSERT_TRUE(wine.setup_status()) << wine.setup_status().error();
        App& app = wine.app();
        ASSERT_TRUE(shell->start());
        HWND window = shell->frame().handle();
        EXPECT_EQ(::IsWindowVisible(window) != FALSE, start.visible);
        if (!start.visible) {
            // The tray's "Open Modeloom" (its first item) brings it back, on the main thread.
            win32::WinTray& tray = wine.machine().tray();
            HMENU menu = tray.menu_handle(kTrayIconId);
            ASSERT_NE(menu, nullptr);
            // The command id is looked up by position, so the test does not depend on how the tray
            // numbers its items.
            const UINT show = ::GetMenuItemID(menu, 0);
            ASSERT_TRUE(::PostMessageW(tray.window(), WM_COMMAND, show, 0));
            // The application is passed so that its main queue runs; the tray's window only
            // receives the command, and the handler that shows the frame comes through that queue.
            ASSERT_TRUE(pump_until(&app, [&] { return ::IsWindowVisible(window) != FALSE; }));
            EXPECT_FALSE(::IsIconic(window));
        }
        app.set_window(nullptr);
        shell.reset();
    }
}

// A program as the bridge sees it: calls are recorded and answered at once.
class RecordingClient final : public platform::ShellClient {
public:
    // Replies before returning, so a bridge test can check the answer right after on_message()
    // with no pumping. The name "fails" takes the error path; any other name gets its arguments
    // back under "echo".
    void call(const std::string& name, const Json& args, Reply reply) override {
        calls.push_back(name);
        if (name == "fails") {
            reply(fail("it failed"));
        } else {
            reply(Json{{"echo", args}});
        }
    }
    void request_close(std::function<void()> done) override {
        ++closes;
        done();
    }
    // Keeps one handler: a second subscription would replace the first, and both would get the id
    // 1.
    std::uint64_t subscribe(EventHandler handler) override {
        handler_ = std::move(handler);
        return 1;
    }
    void unsubscribe(std::uint64_t) override { handler_ = nullptr; }
    // Does nothing once the handler is gone, so events after unsubscribe() are dropped.
    void emit(const std::string& name, const Json& payload) {
        if (handler_) handler_(name, payload);
    }

    std::vector<std::string> calls;
    int closes = 0;

private:
    EventHandler handler_;
};

// The transport only: what the web view hands over from the page set's origin reaches
// the page session (tests/page_session_test.cpp holds the session's own rules), its
// answers and the program's events go back through the post function.
TEST(WindowBridge, OnlyThePageSetsOriginIsHeard) {
    // The client and both vectors come before the bridge, since it refers to them until it is
    // destroyed.
    RecordingClient client;
    std::vector<std::string> posted;
    std::vector<win32::WindowOp> ops;
    WindowBridge bridge(
        client, [&](std::string json) { posted.push_back(std::move(json)); },
        [&](win32::WindowOp op) {
            // Returning true makes the bridge answer the page with ok and a null value.
            ops.push_back(op);
            return true;
        });
    const std::string call = R"({"id":1,"cmd":"get_state","args":{"a":1}})";
    // Near misses of the origin: it as the start of a longer host name, as the user part before an
    // @, with plain http, with a port, or with other letter case. A comparison by prefix or
    // substring would let some of them through.
    for (const char* source : {"https://evil.example/index.html", "https://app.modeloom.invalid.evil.example/",
                               "http://app.modeloom.invalid/index.html", "https://app.modeloom.invalid@evil.example/",
                               "https://app.modeloom.invalid:8443/index.html", "file:///C:/index.html", "about:blank",
                               "", "https://APP.modeloom.invalid/index.html"}) {
        EXPECT_FALSE(bridge.on_message(source, call)) << source;
    }
    // A refused source gets no answer at all, not even an error, and the program never sees the
    // call.
    EXPECT_TRUE(client.calls.empty());
    EXPECT_TRUE(posted.empty());

    ASSERT_TRUE(bridge.on_message("https://app.modeloom.invalid/index.html", call));
    ASSERT_EQ(client.calls, std::vector<std::string>{"get_state"});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], R"({"id":1,"ok":true,"value":{"echo":{"a":1}}})");
    // The id here is a string and must come back as one; the error text travels in "error" in
    // place of "value".
    ASSERT_TRUE(bridge.on_message("https://app.modeloom.invalid/", R"({"id":"x","cmd":"fails"})"));
    EXPECT_EQ(posted.back(), R"({"id":"x","ok":false,"error":"it failed"})");

    // Window operations reach the window; a message without an id is dropped.
    ASSERT_TRUE(bridge.on_message(win32::kStartPage, R"({"id":2,"window":"toggleMaximize"})"));
    ASSERT_TRUE(bridge.on_message(win32::kStartPage, R"({"id":3,"window":"startDragging"})"));
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0], win32::WindowOp::ToggleMaximize);
    EXPECT_EQ(ops[1], win32::WindowOp::StartDragging);
    EXPECT_EQ(posted.back(), R"({"id":3,"ok":true,"value":null})");
    const std::size_t before = posted.size();
    // The origin is right this time, but without an id no answer could be matched to the call, so
    // it is neither run nor answered.
    EXPECT_FALSE(bridge.on_message(win32::kStartPage, R"({"cmd":"get_state"})"));
    EXPECT_EQ(posted.size(), before);
    // Only "get_state" and "fails" were counted; window operations go to the other callback and
    // bypass the client.
    EXPECT_EQ(client.calls.size(), 2u);

    // Events reach the page.
    client.emit("toast", Json{{"kind", "info"}});
    EXPECT_EQ(posted.back(), R"({"event":"toast","payload":{"kind":"info"}})");
}

TEST_F(WindowOnWine, ThePagesCallsReachTheProgramThroughTheWindow) {
    std::vector<std::string> sent;
    std::unique_ptr<NativeWindowShell> shell;
    AppOnWine wine(AppOnWine::quiet_options(), {}, [&](App& app) {
        shell = std::make_unique<NativeWindowShell>(app, platform::WindowDescription{}, frame_only(&sent));
        app.set_window(shell.get());
    });
    ASSERT_TRUE(wine.setup_status()) << wine.setup_status().error();
    ASSERT_TRUE(shell->start());
    ASSERT_TRUE(shell->bridge()->on_message(win32::kStartPage, R"({"id":1,"cmd":"get_state","args":{}})"));
    ASSERT_TRUE(pump_until(&wine.app(), [&] { return !sent.empty(); }));
    // Only the start is compared, as the displays and the rest of the state depend on the machine.
    EXPECT_EQ(sent[0].rfind(R"({"id":1,"ok":true,"value":{"displays":)", 0), 0u) << sent[0].substr(0, 200);
    // An event of the program, from another thread, arrives on the window's thread.
    std::thread([&] { wine.app().emit("auto-restore", Json{{"gameName", "Game"}}); }).join();
    // The thread has already been joined, so the event is waiting to be delivered, and pumping on
    // this thread is what brings it to `sent`.
    ASSERT_TRUE(pump_until(&wine.app(), [&] { return sent.size() >= 2; }));
    EXPECT_EQ(sent.back(), R"({"event":"auto-restore","payload":{"gameName":"Game"}})");
    wine.app().set_window(nullptr);
    shell.reset();
}

// An address is resolved in stages with a status for each: 405 for a method other than GET, 403
// for a foreign origin or a malformed path, 404 for a proper path that names no page, 200 for a
// hit.
TEST(WindowPages, ThePageSetIsServedFromMemoryAndNothingElse) {
    struct Served {
        const char* uri;
        const char* mime;
        const char* contains;
    };
    // The query and the fragment are not part of the name: "index.html?x=1#top" gives the same
    // page as "index.html".
    for (const Served& s : {
             Served{"https://app.modeloom.invalid/", "text/html; charset=utf-8", "<html"},
             Served{"https://app.modeloom.invalid/index.html", "text/html; charset=utf-8", "bridge.js"},
             Served{"https://app.modeloom.invalid/index.html?x=1#top", "text/html; charset=utf-8", "<html"},
             Served{"https://app.modeloom.invalid/styles.css", "text/css; charset=utf-8", "titlebar"},
             // The page scripts are modules: a module served with another type would not run.
             Served{"https://app.modeloom.invalid/scripts/app.js", "text/javascript; charset=utf-8", "import "},
             Served{"https://app.modeloom.invalid/scripts/core/backend.js", "text/javascript; charset=utf-8",
                    "export function invoke"},
             Served{"https://app.modeloom.invalid/favicon.ico", "image/x-icon", ""},
             Served{"https://app.modeloom.invalid/bridge.js", "text/javascript; charset=utf-8", "chrome.webview"},
         }) {
        const win32::PageResponse r = page_response("GET", s.uri);
        EXPECT_EQ(r.status, 200) << s.uri;
        EXPECT_EQ(r.mime, s.mime) << s.uri;
        EXPECT_FALSE(r.bytes.empty()) << s.uri;
        // The icon's expected text is empty, which is found in any content; for it the check for
        // non-empty bytes above is the one that counts.
        EXPECT_NE(r.bytes.find(s.contains), std::string_view::npos) << s.uri;
    }
    EXPECT_NE(win32::window_bridge_script().find("bridgeObject(call, listeners, 'window')"), std::string_view::npos);
    EXPECT_NE(win32::window_bridge_script().find("__MODELOOM_BRIDGE__"), std::string_view::npos);

    struct Refused {
        const char* method;
        const char* uri;
        int status;
    };
    // Parent steps are refused even where the result would exist ("scripts/../index.html") and
    // also in encoded form, %2e being a dot. Backslashes, doubled slashes and drive letters get
    // the same 403, while "scripts/" is well formed and merely absent.
    for (const Refused& r : {
             Refused{"GET", "https://app.modeloom.invalid/missing.html", 404},
             Refused{"GET", "https://app.modeloom.invalid/scripts/", 404},
             Refused{"GET", "https://app.modeloom.invalid/../windows/win.ini", 403},
             Refused{"GET", "https://app.modeloom.invalid/scripts/../index.html", 403},
             Refused{"GET", "https://app.modeloom.invalid/%2e%2e/index.html", 403},
             Refused{"GET", "https://app.modeloom.invalid/scripts\\app.js", 403},
             Refused{"GET", "https://app.modeloom.invalid//index.html", 403},
             Refused{"GET", "https://app.modeloom.invalid/C:/windows/win.ini", 403},
             Refused{"GET", "https://app.modeloom.invalid:8443/index.html", 403},
             Refused{"GET", "https://app.modeloom.invalid.evil.example/index.html", 403},
             Refused{"GET", "https://evil.example/index.html", 403},
             Refused{"GET", "file:///C:/windows/win.ini", 403},
             Refused{"POST", "https://app.modeloom.invalid/index.html", 405},
         }) {
        const win32::PageResponse answer = page_response(r.method, r.uri);
        EXPECT_EQ(answer.status, r.status) << r.method << " " << r.uri;
        // A refusal carries its status only, so a caller must not expect an error page in the
        // body.
        EXPECT_TRUE(answer.bytes.empty()) << r.uri;
    }
}

// The language is a setting of the whole process, so it is put back to English before the
// remaining checks; otherwise later tests would meet Russian texts.
TEST(WindowRuntime, TheMissingRuntimeIsSaidInTheUsersLanguage) {
    set_language("en");
    const std::string english = win32::unavailable_message("the WebView2 runtime is not installed");
    EXPECT_NE(english.find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos);
    EXPECT_NE(english.find("opens in the browser"), std::string::npos);
    set_language("ru");
    const std::string russian = win32::unavailable_message("x");
    // The download address has to be the same in both languages; only the sentence around it is
    // translated.
    EXPECT_NE(russian.find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos);
    EXPECT_NE(russian.find("открывается в браузере"), std::string::npos);
    set_language("en");
    // The web view's data stays with the user, never beside the executable.
    const auto folder = win32::webview_data_folder("dev.modeloom.app");
    ASSERT_TRUE(folder) << folder.error();
    const std::string path = win32::narrow(folder.value());
    // Searched for as a part of the path, because the profile folder in front of it differs
    // between users.
    EXPECT_NE(path.find("\\AppData\\Local\\dev.modeloom.app\\WebView2"), std::string::npos) << path;
#ifdef MODELOOM_WEBVIEW2
    // Wine has no runtime: the loader beside the program finds none.
    const auto missing = win32::webview_unavailable();
    // A value here is the reason why the web view cannot run, so an empty result would mean a
    // runtime was found.
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "the WebView2 runtime is not installed");
#endif
}

}  // namespace
}  // namespace ml::wintest
