// A Wayland server of the tests' own that offers zwlr_output_manager_v1 with heads
// and mode lists the test describes, and answers each configuration as the test
// says (applied, failed, cancelled once, or never); what the configurations asked
// for is kept as lines to read. Served on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_global;

namespace ml::testing::wlroots {

struct ScriptedMode {
    std::int32_t width = 0, height = 0, milliHertz = 0;
    bool preferred = false;
};

struct ScriptedHead {
    std::string name, description, make, model, serial;
    bool enabled = true;
    std::vector<ScriptedMode> modes;
    int current = 0;  // index into modes; -1 = none (a custom mode)
    std::int32_t x = 0, y = 0, transform = 0;
};

// ProtocolError: the configuration is answered with a protocol error (as a compositor
// does for a head left out of it), which ends the client's connection.
enum class Answer { Apply, Fail, CancelOnce, Never, ProtocolError };

class ScriptedCompositor {
public:
    ScriptedCompositor(std::string socketPath, std::vector<ScriptedHead> heads);
    ~ScriptedCompositor();
    ScriptedCompositor(const ScriptedCompositor&) = delete;
    ScriptedCompositor& operator=(const ScriptedCompositor&) = delete;

    [[nodiscard]] bool ok() const { return display_ != nullptr; }
    [[nodiscard]] const std::string& socket_path() const { return path_; }

    void answer(Answer a);
    // What the configurations asked for, one line each: "apply", "DP-1 mode 1920x1080@59940",
    // "DP-1 custom 1600x900@60000", "DP-2 enabled", "DP-2 mode …", "DP-3 disabled".
    std::vector<std::string> requests();
    std::vector<ScriptedHead> heads();

    struct State;

private:
    std::string path_;
    wl_display* display_ = nullptr;
    wl_global* global_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::unique_ptr<State> state_;
};

}  // namespace ml::testing::wlroots
