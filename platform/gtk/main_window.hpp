// The program's own window on a Linux desktop: an undecorated GTK window holding a
// WebKitGTK web view that shows the page set, served from memory through the
// program's URI scheme (no network port). The page reaches the program through a
// script message handler (calls and window operations, answered through the
// handler's reply) and hears its events through scripts the window runs in it.
//
// Safety: only pages of the program's own scheme may call; every navigation to
// another address, every new window and every frame of another address is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/window_shell.hpp"

namespace ml::gtk {

// The scheme the page set is served under, and the page's address.
inline constexpr const char* kScheme = "modeloom";
inline constexpr const char* kStartAddress = "modeloom://app/index.html";

struct WindowOptions {
    // Driven by WebKit's WebDriver (the program started with the automation argument).
    bool automation = false;
    // The folder the web view keeps its data in (local storage); the per-user data folder.
    std::string dataFolder;
    // Page events waiting to reach the page; past this many the oldest go.
    std::size_t maxQueuedEvents = 4096;
    // Page calls waiting for their answers; past this many a call is refused at once.
    std::size_t maxCallsInFlight = 256;
};

// Whether a page at `uri` is one of the program's own pages.
bool is_own_page(std::string_view uri);

// The page-side bridge script the window serves as "bridge.js".
std::string_view window_bridge_script();

class MainWindow final : public platform::PageShell {
public:
    // GTK must be set up (gtk_init_check) on the calling thread, which becomes the window's thread.
    MainWindow(platform::ShellClient& client, platform::WindowDescription window, WindowOptions options);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Builds the window from its description and starts loading the page; a visible
    // window is shown when the loop starts.
    [[nodiscard]] Status start() override;
    // Runs the GTK main loop, and the main queue's tasks in it, until the queue is stopped.
    void run(MainQueue& queue) override;
    void stop() override;
    [[nodiscard]] std::string kind() const override { return "window"; }

    bool exists() override;
    bool show() override;
    bool hide() override;
    bool unminimize() override;
    bool focus() override;
    bool minimize() override;
    bool toggle_maximize() override;
    bool close() override;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ml::gtk
