/*
 * Binds and listens on a Unix socket at the given path, hands the descriptor to a new wl_display
 * and runs its event loop on a thread until destruction. No global is created, so a client can
 * connect but finds nothing to bind. A failed setup step leaves display_ null, which is what ok()
 * reports.
 */
#include "tests/wlroots/bare_compositor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <cstring>

namespace ml::testing::wlroots {

BareCompositor::BareCompositor(std::string socketPath) : path_(std::move(socketPath)) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
        ::close(fd);
        return;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    display_ = wl_display_create();
    if (display_ == nullptr || wl_display_add_socket_fd(display_, fd) != 0) {
        ::close(fd);
        if (display_ != nullptr) wl_display_destroy(display_);
        display_ = nullptr;
        return;
    }
    thread_ = std::thread([this] {
        wl_event_loop* loop = wl_display_get_event_loop(display_);
        while (!stop_) {
            wl_display_flush_clients(display_);
            // The 50 ms timeout bounds an idle wait, so a set stop_ is noticed soon and the
            // destructor's join returns.
            wl_event_loop_dispatch(loop, 50);
        }
    });
}

BareCompositor::~BareCompositor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) {
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }
    ::unlink(path_.c_str());
}

}  // namespace ml::testing::wlroots
