// The application object: platform, executors, events, commands, the shared state
// once set-up has made it, and the window handlers.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "base/events.hpp"
#include "base/executors.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/thread_group.hpp"
#include "base/version.hpp"  // kVersion
#include "platform/platform.hpp"
#include "platform/window_shell.hpp"

namespace ml {

inline constexpr const char* kProductName = "Modeloom";
inline constexpr const char* kHiddenArg = "--hidden";
// Lets a WebDriver drive the program's window (its web view accepts an automation session).
inline constexpr const char* kAutomationArg = "--automation";

using platform::WindowShell;

struct SetupOptions {
    bool tray = true;
    bool hotkeys = true;
    bool watcher = true;
};

struct DisplayContext;
struct ControlsContext;
struct GamesContext;
struct EdidContext;

class App final : public platform::ShellClient {
public:
    explicit App(platform::Platform& platform);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::Platform& platform;
    Executors executors;
    EventBus events;
    CommandTable commands;

    // The shared state; exists from set-up step 5 on.
    [[nodiscard]] AppState& state() { return *state_; }
    [[nodiscard]] bool has_state() const { return state_ != nullptr; }

    // What each subsystem works with; exist from set-up step 5 on.
    [[nodiscard]] DisplayContext& displays();
    [[nodiscard]] ControlsContext& controls();
    [[nodiscard]] GamesContext& games();
    [[nodiscard]] EdidContext& edid();

    // The ordered set-up. `args` are the process arguments after the program name.
    Status setup(const std::vector<std::string>& args, const SetupOptions& options = {});

    // Close request for the window "main": true when the close is cancelled
    // (the window was hidden instead).
    bool on_close_requested();

    // Show, un-minimise and focus the window "main"; failures ignored.
    void show_main_window();

    // Ends the program with `status` (the shell's exit).
    void exit(int status);

    // Ends the application's work, in order, once the main loop has ended and the
    // shell takes no more calls, while the shell's objects still live: the change
    // nobody confirmed is reverted, the application's threads, the Steam scanner (its
    // callers answered) and both pools end, and what the main queue still holds is
    // dropped unrun (the replies it carries go with it, before the connections they
    // answer). Idempotent; the destructor does it for an application that did not.
    void finish();

    void set_window(WindowShell* window) { window_ = window; }
    [[nodiscard]] WindowShell* window() const { return window_; }

    // Runs `fn` on a thread that the application stops (stop token) and joins
    // before it is destroyed, so no thread outlives the state it touches.
    void spawn(std::function<void(std::stop_token)> fn) { threads_.spawn(std::move(fn)); }

    // Emits an event to every listener.
    void emit(const std::string& name, const Json& payload) { events.emit(name, payload); }

    // What a shell asks of the program.
    void call(const std::string& name, const Json& args, Reply reply) override;
    void call_text(const std::string& name, const Json& args, TextReply reply) override;
    void request_close(std::function<void()> done) override;
    std::uint64_t subscribe(EventHandler handler) override { return events.subscribe(std::move(handler)); }
    void unsubscribe(std::uint64_t id) override { events.unsubscribe(id); }

    // What set-up found for the user (a change left pending by a process that ended),
    // handed over once.
    std::vector<std::string> take_startup_notices();
    // Adds one for the first page that asks for the state.
    void add_startup_notice(std::string notice);

    // Test and tool hook: how the program ends (defaults to the platform's exit).
    std::function<void(int)> exitHandler;

private:
    struct Contexts;
    void install_handlers();
    void remove_handlers();

    WindowShell* window_ = nullptr;
    bool finished_ = false;
    std::unique_ptr<AppState> state_;
    std::unique_ptr<Contexts> contexts_;
    ThreadGroup threads_;
    Guarded<std::vector<std::string>> startupNotices_;
};

// Calls a command and waits for its answer, driving the main queue meanwhile
// (for the command-line tool and tests running on the main thread).
Result<Json> call_and_wait(App& app, const std::string& name, const Json& args);

}  // namespace ml
