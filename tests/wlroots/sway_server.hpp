// A private headless sway for the wlroots backend's tests: started as a system
// user when the tests run as root (sway refuses root), with a runtime folder of
// its own, ended by its PID; `swaymsg` is the independent view of its outputs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ml::testing::wlroots {

class SwayServer {
public:
    // Why a headless sway cannot run here (no sway or swaymsg, no system user to run it as).
    static std::optional<std::string> missing();

    // Starts sway with `outputs` headless outputs, its runtime folder made under `dir`.
    SwayServer(const std::filesystem::path& dir, int outputs);
    ~SwayServer();
    SwayServer(const SwayServer&) = delete;
    SwayServer& operator=(const SwayServer&) = delete;

    [[nodiscard]] bool ok() const { return !waylandDisplay_.empty() && !ipcSocket_.empty(); }
    // The socket's full path (libwayland takes an absolute WAYLAND_DISPLAY).
    [[nodiscard]] const std::string& wayland_display() const { return waylandDisplay_; }
    [[nodiscard]] const std::filesystem::path& runtime_dir() const { return runtime_; }
    [[nodiscard]] std::string log() const;

    // `swaymsg <args>` against this sway: its exit status and output.
    [[nodiscard]] std::pair<int, std::string> swaymsg(const std::string& args) const;

    struct Output {
        std::string name;
        bool active = false;
        int width = 0, height = 0;
        int refreshMilli = 0;
    };
    // What `swaymsg -t get_outputs` says.
    [[nodiscard]] std::vector<Output> outputs() const;
    [[nodiscard]] std::optional<Output> output(const std::string& name) const;

private:
    std::filesystem::path runtime_;
    int pid_ = -1;
    std::string waylandDisplay_;
    std::string ipcSocket_;
};

}  // namespace ml::testing::wlroots
