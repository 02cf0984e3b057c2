// The browser shell: serves the page set on a loopback port and carries commands,
// events and window operations over a WebSocket, for machines without a desktop
// web view and for the end-to-end tests.
//
// Safety: it listens on 127.0.0.1 only; a random per-run secret (256 bits from the
// system's random source) reaches the page in the tab's window name (through the
// program's forward page) or in the URL fragment (which the bridge script removes
// from the address before anything else runs) and must open every
// WebSocket session (compared in constant time); requests with a foreign Host or
// Origin, oversized bodies or messages, and paths outside the page set are refused.
// Nothing a client does can stall or exhaust it: accepting goes on after errors
// (with a pause, so running out of descriptors is waited out), a connection gets a
// few seconds for each request and for the secret, connections without the secret
// are capped (the oldest is closed for a new one), a session's unsent messages are
// bounded (a client that stops reading is disconnected; the page reconnects). Its
// messages after the secret are the page session's (platform/page_session.hpp): the
// calls and window operations, their limits and answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/window_shell.hpp"

namespace ml::browser {

struct ShellOptions {
    std::uint16_t port = 0;                 // 0 = any free port
    std::size_t maxMessageBytes = 1 << 20;  // largest request body or WebSocket message
    // Each HTTP request must arrive whole within this time (an idle connection is closed).
    std::chrono::milliseconds requestTimeout{10'000};
    // A WebSocket must send the secret within this time after its upgrade.
    std::chrono::milliseconds secretTimeout{5'000};
    // Connections that are not (yet) bridge sessions with the secret; a new one closes the oldest.
    std::size_t maxUnauthenticated = 64;
    // Messages waiting to be sent to one session, by count and by bytes; past either
    // (with more than one waiting) the session is disconnected.
    std::size_t maxQueuedMessages = 4096;
    std::size_t maxQueuedBytes = std::size_t{32} << 20;
    // Calls of one connection that wait for their answers; past this many a call is refused at once.
    std::size_t maxCallsInFlight = 256;
    // The pause before accepting again after an accept error (descriptors or memory run out).
    std::chrono::milliseconds acceptPause{250};
};

class BrowserShell final : public platform::PageShell {
public:
    BrowserShell(platform::ShellClient& client, ShellOptions options = {});
    ~BrowserShell() override;
    BrowserShell(const BrowserShell&) = delete;
    BrowserShell& operator=(const BrowserShell&) = delete;

    // Binds the port (reused even while closed connections linger) and starts serving
    // on a thread of its own; fails with one line naming the port when it is taken.
    [[nodiscard]] Status start() override;
    // Runs the main queue until it is stopped (serving goes on on its own thread).
    void run(MainQueue& queue) override;
    // Stops serving and closes every session.
    void stop() override;
    [[nodiscard]] std::string address() const override { return url(); }
    [[nodiscard]] std::string kind() const override { return "browser"; }

    [[nodiscard]] std::uint16_t port() const;
    // The address to open, secret in the fragment.
    [[nodiscard]] std::string url() const;
    [[nodiscard]] const std::string& secret() const;

    // The window "main" is the page in the browser: it always exists; hiding and
    // showing only change what the shell remembers. Minimising and maximising belong
    // to the browser's own window.
    bool exists() override { return true; }
    bool show() override;
    bool hide() override;
    bool unminimize() override { return true; }
    bool focus() override { return true; }

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The page-side bridge script this shell serves as "bridge.js".
std::string_view bridge_script();

// A fresh secret: 32 random bytes from the system's source, as hex.
std::string make_secret();

// Constant-time comparison of two texts of any length.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace ml::browser
