// A Wayland server that offers no global at all: a compositor without the output
// management protocol, for the backend's refusal. Served on a thread of its own.
#pragma once

#include <atomic>
#include <string>
#include <thread>

struct wl_display;

namespace ml::testing::wlroots {

class BareCompositor {
public:
    explicit BareCompositor(std::string socketPath);
    ~BareCompositor();
    BareCompositor(const BareCompositor&) = delete;
    BareCompositor& operator=(const BareCompositor&) = delete;

    [[nodiscard]] bool ok() const { return display_ != nullptr; }
    [[nodiscard]] const std::string& socket_path() const { return path_; }

private:
    std::string path_;
    wl_display* display_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ml::testing::wlroots
