// The contract between the program and a shell that shows its pages: the window
// it makes, the window operations the program asks of it, the loop it runs, and
// what a shell needs of the program (page calls, the close request, events).
//
// Every shell offers the pages the same script object, `window.__MODELOOM_BRIDGE__`:
//   invoke(name, args) → a promise of the command's answer (rejected with its message),
//   listen(event, handler) → a promise of a function that ends the subscription,
//   window.{minimize, toggleMaximize, close, startDragging}() → promises,
//   shell: "browser" (a browser tab) or "window" (the program's own window).
// Elements marked `data-drag-region` move a frameless window when dragged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ml {
class MainQueue;
}

namespace ml::platform {

// The one window "main", as the program describes it to a shell.
struct WindowDescription {
    std::string label = "main";
    std::string title = "Modeloom";
    std::string content = "index.html";
    // Logical pixels.
    int width = 1120;
    int height = 760;
    int minWidth = 920;
    int minHeight = 620;
    bool centered = true;
    // The page draws the title bar, its buttons and the drag area.
    bool systemFrame = false;
    bool resizable = true;
    // False when the program starts with "--hidden": the window is made but not shown.
    bool visible = true;
    // Reverse-domain identifier: names the per-user folder of the page's local storage.
    std::string applicationId = "dev.modeloom.app";
    // Driven by a WebDriver (the program started with "--automation"): the web view
    // accepts an automation session.
    bool automation = false;
};

// Window operations for the window "main". Each returns false when it failed, the
// window does not exist or the shell cannot do it (a browser tab cannot be hidden).
class WindowShell {
public:
    virtual ~WindowShell() = default;
    virtual bool exists() = 0;
    virtual bool show() = 0;
    virtual bool hide() = 0;
    virtual bool unminimize() = 0;
    virtual bool focus() = 0;
    virtual bool minimize() { return false; }
    virtual bool toggle_maximize() { return false; }
    // Asks the window to close as its close button does: the program's close request
    // decides whether it hides (to the tray) or the program ends.
    virtual bool close() { return false; }
};

// A shell the program runs: it shows the pages, carries their calls to the program
// and the program's events to them, and runs the main thread's loop.
class PageShell : public WindowShell {
public:
    // Makes the window (or starts serving) after the program's set-up.
    [[nodiscard]] virtual Status start() = 0;
    // Runs the main thread's loop, with the main queue's tasks, until the queue is
    // stopped (the program's exit). Called on the main thread after start().
    virtual void run(MainQueue& queue) = 0;
    // Ends what start() began: the window goes, connections close. Idempotent.
    virtual void stop() = 0;
    // Where a browser opens the pages (carrying the session's secret); empty for a window.
    [[nodiscard]] virtual std::string address() const { return {}; }
    // "browser" or "window": as the pages' bridge reports it.
    [[nodiscard]] virtual std::string kind() const = 0;
};

// The program as a shell sees it.
class ShellClient {
public:
    using Reply = std::function<void(Result<Json>)>;
    // An answer as its compact JSON text (what dump_compact gives for the JSON answer).
    using JsonText = std::shared_ptr<const std::string>;
    using TextReply = std::function<void(Result<JsonText>)>;
    using EventHandler = std::function<void(const std::string& name, const Json& payload)>;

    virtual ~ShellClient() = default;
    // A page call: `reply` is called exactly once, on whichever thread finished the work.
    virtual void call(const std::string& name, const Json& args, Reply reply) = 0;
    // The same call answered with the answer's text, byte for byte the compact form
    // of what `call` answers; a program may keep the texts of answers that seldom change.
    virtual void call_text(const std::string& name, const Json& args, TextReply reply) {
        call(name, args, [reply = std::move(reply)](Result<Json> result) {
            if (!result) {
                reply(result.failure());
                return;
            }
            reply(std::make_shared<const std::string>(dump_compact(result.value())));
        });
    }
    // The window "main" was asked to close (its close button, the system's close);
    // `done` is called once the program decided. When the program keeps running (the
    // window went to the tray) the shell keeps the window; otherwise the program ends.
    virtual void request_close(std::function<void()> done) = 0;
    // Program events for the page, from subscription until unsubscription.
    virtual std::uint64_t subscribe(EventHandler handler) = 0;
    virtual void unsubscribe(std::uint64_t id) = 0;
};

}  // namespace ml::platform
