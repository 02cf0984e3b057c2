/*
 * Starts a private dbus-daemon and a headless mutter as child processes and waits until each can
 * be used. Both constructors make their folders, start the child and poll until it is ready, has
 * exited or the time is up; ok_ is set in the first case alone, so a failed start shows through
 * ok() and log(). The bus has to be ready before the compositor, which is given its address. Both
 * destructors end their child through stop().
 */
#include "tests/gnome/gnome_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/gnome/gnome_backend.hpp"

namespace ml::testing::gnome {

namespace {

using namespace std::chrono_literals;

// An unset or empty PATH falls back to three usual folders. Empty entries are skipped, not taken
// as the current folder.
std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // Without a further colon, find gives npos and min turns it into the end of the string. In
        // "/usr/local/bin:/usr/bin" the first entry is 0 to 14 and the next starts at 15; after
        // the last one `start` passes the size and the loop ends.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Accepts null, since a constructor may return before it starts a child. A child that ignores
// SIGTERM for 5 seconds is killed and then waited for.
void stop(std::unique_ptr<Child>& child) {
    if (!child) return;
    child->signal(SIGTERM);
    if (!child->wait_for(5s)) {
        child->signal(SIGKILL);
        (void)child->wait();
    }
    child.reset();
}

}  // namespace

std::optional<std::string> missing() {
    if (!find_program("mutter")) return "no mutter on PATH (Debian: mutter)";
    if (!find_program("dbus-daemon")) return "no dbus-daemon on PATH (Debian: dbus)";
    return std::nullopt;
}

SessionBus::SessionBus(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const auto daemon = find_program("dbus-daemon");
    if (!daemon) return;
    const std::string socket = (dir_ / "bus").string();
    address_ = "unix:path=" + socket;
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{*daemon, "--session", "--nofork", "--nosyslog", "--address=" + address_},
        std::vector<std::string>{}, dir_ / "dbus.out", dir_ / "dbus.err");
    if (!daemon_->started()) return;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ok_ = true;
            return;
        }
        // A wait of 0 ms just asks whether the daemon has exited; then no socket will come, and
        // waiting out the 10 seconds is pointless.
        if (daemon_->wait_for(0ms)) return;
        std::this_thread::sleep_for(20ms);
    }
}

SessionBus::~SessionBus() { stop(daemon_); }

std::string SessionBus::log() const { return daemon_ ? daemon_->out() + daemon_->err() : std::string(); }

Compositor::Compositor(const std::filesystem::path& dir, const std::string& busAddress,
                       const std::vector<std::string>& virtualMonitors)
    : dir_(dir), home_(dir / "home"), runtime_(dir / "run") {
    std::filesystem::create_directories(home_ / ".config");
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    const auto mutter = find_program("mutter");
    if (!mutter) return;
    std::vector<std::string> argv{*mutter, "--headless", "--wayland", "--no-x11"};
    for (const std::string& m : virtualMonitors) {
        argv.emplace_back("--virtual-monitor");
        argv.push_back(m);
    }
    // Settings are kept in memory, away from the user's own, and the empty display variables keep
    // mutter from attaching to the desktop the tests run in.
    mutter_ = std::make_unique<Child>(
        argv,
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + busAddress, "XDG_RUNTIME_DIR=" + runtime_.string(),
                                 "HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                 "GSETTINGS_BACKEND=memory", "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE="},
        dir_ / "mutter.out", dir_ / "mutter.err");
    if (!mutter_->started()) return;
    // Ready once its display configuration answers with every virtual monitor.
    platform::gnome::BackendOptions options;
    options.busAddress = busAddress;
    options.callTimeoutMs = 2000;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        if (mutter_->wait_for(0ms)) return;
        auto backend = platform::gnome::GnomeBackend::open(options);
        if (backend && backend.value()) {
            auto state = backend.value()->read_state();
            // An answer with fewer monitors than asked for counts as not ready yet.
            if (state && state.value().monitors.size() == virtualMonitors.size()) {
                ok_ = true;
                return;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
}

Compositor::~Compositor() { stop(mutter_); }

std::string Compositor::log() const { return mutter_ ? mutter_->out() + mutter_->err() : std::string(); }

}  // namespace ml::testing::gnome
