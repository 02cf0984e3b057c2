// A private session bus and a headless GNOME compositor on it for the GNOME
// backend's tests: each started in its own folder (runtime folder, home,
// configuration) and ended by its PID.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace ml::testing::gnome {

// Why the compositor or the bus cannot run here; nothing when they can.
std::optional<std::string> missing();

// A dbus-daemon with the session configuration listening in `dir`.
class SessionBus {
public:
    explicit SessionBus(const std::filesystem::path& dir);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] std::string log() const;

private:
    std::filesystem::path dir_;
    std::string address_;
    std::unique_ptr<Child> daemon_;
    bool ok_ = false;
};

// `mutter --headless --wayland --no-x11` with virtual monitors, on `bus`; ok() once
// its display configuration answers.
class Compositor {
public:
    Compositor(const std::filesystem::path& dir, const std::string& busAddress,
               const std::vector<std::string>& virtualMonitors);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::string log() const;
    [[nodiscard]] const std::filesystem::path& home() const { return home_; }
    [[nodiscard]] const std::filesystem::path& runtime() const { return runtime_; }
    // Where the compositor keeps a persistent configuration.
    [[nodiscard]] std::filesystem::path monitors_xml() const { return home_ / ".config" / "monitors.xml"; }

private:
    std::filesystem::path dir_, home_, runtime_;
    std::unique_ptr<Child> mutter_;
    bool ok_ = false;
};

}  // namespace ml::testing::gnome
