// The browser shell: serves the page set on a loopback port and carries commands,
// events and window operations over a WebSocket, for machines without a desktop
// web view and for the end-to-end tests.
//
// Safety: it listens on 127.0.0.1 only; a random per-run secret (256 bits from the
// system's random source) reaches the page in the URL fragment and must open every
// WebSocket session (compared in constant time); requests with a foreign Host or
// Origin, oversized bodies or messages, and paths outside the page set are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/window_shell.hpp"

namespace ml::browser {

struct ShellOptions {
    std::uint16_t port = 0;                 // 0 = any free port
    std::size_t maxMessageBytes = 1 << 20;  // largest request body or WebSocket message
};

class BrowserShell final : public platform::WindowShell {
public:
    BrowserShell(platform::ShellClient& client, ShellOptions options = {});
    ~BrowserShell() override;
    BrowserShell(const BrowserShell&) = delete;
    BrowserShell& operator=(const BrowserShell&) = delete;

    // Binds the port and starts serving on a thread of its own.
    Status start();
    // Stops serving and closes every session.
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    // The address to open, secret in the fragment.
    [[nodiscard]] std::string url() const;
    [[nodiscard]] const std::string& secret() const;

    // The window "main" is the page in the browser: it always exists; hiding and
    // showing only change what the shell remembers.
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
