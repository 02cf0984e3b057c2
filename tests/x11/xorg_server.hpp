// A private Xorg with the dummy driver for the X backend's tests and benchmark:
// started with -displayfd (never a fixed display number), ended by its PID; the
// `xrandr` tool as the independent view of what the server shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ml::testing::x11 {

class XorgServer {
public:
    // Why a dummy Xorg cannot run here (not root, no Xorg, no dummy driver, no xrandr); nothing when it can.
    static std::optional<std::string> missing();

    // Starts the server with its configuration and log in `dir`; ok() says whether it came up.
    explicit XorgServer(const std::filesystem::path& dir);
    ~XorgServer();
    XorgServer(const XorgServer&) = delete;
    XorgServer& operator=(const XorgServer&) = delete;

    [[nodiscard]] bool ok() const { return !display_.empty(); }
    [[nodiscard]] const std::string& display() const { return display_; }  // ":N"
    [[nodiscard]] std::string log() const;

private:
    std::filesystem::path dir_;
    int pid_ = -1;
    std::string display_;
};

struct CommandRun {
    int status = -1;
    std::string out;  // standard output and standard error
};

// Runs a command line through /bin/sh.
CommandRun run_command(const std::string& command);
// `xrandr --display <display> <args>`.
CommandRun xrandr(const std::string& display, const std::string& args);

// What xrandr says an output shows: its mode's name and rate ("59.94"), its size and place.
struct ShownMode {
    std::string name;
    std::string rate;
    std::string geometry;  // "1920x1080+0+0"
};
std::optional<ShownMode> shown_mode(const std::string& display, const std::string& output);
// The mode names xrandr lists for an output.
std::vector<std::string> listed_modes(const std::string& display, const std::string& output);
// The screen's current size, "W x H".
std::string screen_size(const std::string& display);

// Sets an output's EDID property (removes it for an empty image); false when the server refused.
bool set_edid(const std::string& display, const std::string& output, const std::vector<std::uint8_t>& edid);

}  // namespace ml::testing::x11
