/*
 * Runs a real sway in a private folder and asks it about its outputs. The constructor writes a
 * config, spawns sway through a shell, then waits for its Wayland and IPC sockets and for the
 * expected number of outputs. Queries run swaymsg as a child process against that IPC socket and
 * parse its JSON. The destructor ends the process and removes the folder; the log lies beside the
 * folder and stays.
 */
#include "tests/wlroots/sway_server.hpp"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace ml::testing::wlroots {

namespace {

constexpr const char* kUser = "swaytest";

// Quotes a string for the shell. A single quote cannot stand inside single quotes, so it closes
// the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::optional<std::string> SwayServer::missing() {
    if (!executable("/usr/bin/sway")) return std::string("sway is not installed (/usr/bin/sway)");
    if (!executable("/usr/bin/swaymsg")) return std::string("swaymsg is not installed (/usr/bin/swaymsg)");
    if (::geteuid() == 0) {
        if (::getpwnam(kUser) == nullptr) {
            return std::string("sway refuses to run as root and there is no system user \"") + kUser +
                   "\" to run it as (useradd -r -M -s /usr/sbin/nologin " + kUser + ")";
        }
        if (!executable("/usr/bin/setpriv")) return std::string("setpriv is not installed");
    }
    return std::nullopt;
}

SwayServer::SwayServer(const std::filesystem::path& dir, int outputs) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0711);  // sway's user passes through to its own folder
    // mkdtemp replaces the six X in place, so it needs this writable string, which afterwards
    // holds the real name. Several servers can thus share one dir.
    std::string pattern = (dir / "sway-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    runtime_ = pattern;
    {
        // The block closes the stream, so the line is written out before sway starts.
        std::ofstream config(runtime_ / "config");
        config << "xwayland disable\n";
    }
    std::string user;
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam(kUser);
        // Root made the folder, and the 0700 set below shuts out other users, so it has to belong
        // to the user sway runs as.
        if (pw == nullptr || ::chown(runtime_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
        user = "/usr/bin/setpriv --reuid=" + std::string(kUser) + " --regid=" + kUser + " --clear-groups ";
    }
    ::chmod(runtime_.c_str(), 0700);
    // exec replaces the shell, and setpriv and env replace themselves in turn, so pid_ ends up as
    // sway's own. env -i keeps the caller's display variables away from sway. The shell opens the
    // log before setpriv changes the user, so that user needs no write access to dir.
    const std::string command =
        "exec " + user + "/usr/bin/env -i PATH=/usr/bin:/bin HOME=" + quoted(runtime_.string()) +
        " XDG_RUNTIME_DIR=" + quoted(runtime_.string()) +
        " WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=" +
        std::to_string(outputs) + " /usr/bin/sway -c " + quoted((runtime_ / "config").string()) + " >" +
        quoted((dir / (runtime_.filename().string() + ".log")).string()) + " 2>&1";
    std::vector<std::string> args = {"/bin/sh", "-c", command};
    // These pointers refer to the strings in args, which must stay unchanged until the spawn. The
    // list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        std::string wayland, ipc;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_, ec)) {
            const std::string name = entry.path().filename().string();
            // The lock file beside the socket shares its prefix: wayland-1 is taken,
            // wayland-1.lock is passed over.
            if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) wayland = entry.path();
            if (name.rfind("sway-ipc.", 0) == 0) ipc = entry.path();
        }
        if (!wayland.empty() && !ipc.empty()) {
            // Stored before the wait below, because outputs() reaches sway through ipcSocket_.
            // ok() looks at these two paths alone, so it stays true even if the outputs do not all
            // appear in time.
            waylandDisplay_ = wayland;
            ipcSocket_ = ipc;
            // The IPC answers once sway has made its outputs.
            const auto answered = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < answered) {
                if (static_cast<int>(this->outputs().size()) >= outputs) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return;
        }
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            // sway has ended and been reaped; clearing pid_ keeps the destructor from signalling a
            // number that may by now belong to another process.
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SwayServer::~SwayServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // sway gets five seconds to end after SIGTERM, then SIGKILL. Both ways waitpid collects
        // it, so no zombie is left.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int raw = 0;
        while (::waitpid(pid_, &raw, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                (void)::waitpid(pid_, &raw, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!runtime_.empty()) {
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(runtime_, ec);
    }
}

std::string SwayServer::log() const {
    return read_file(runtime_.parent_path() / (runtime_.filename().string() + ".log"));
}

std::pair<int, std::string> SwayServer::swaymsg(const std::string& args) const {
    std::string out;
    // args goes to the shell as it is, so one string can carry several arguments; the caller
    // quotes what needs it.
    FILE* pipe = ::popen(("SWAYSOCK=" + quoted(ipcSocket_) + " /usr/bin/swaymsg " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, out};
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int raw = ::pclose(pipe);
    // -1 means that the command did not exit normally or, above, that popen failed.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

std::vector<SwayServer::Output> SwayServer::outputs() const {
    std::vector<Output> list;
    const auto [status, text] = swaymsg("-r -t get_outputs");
    if (status != 0) return list;
    // With exceptions off, malformed text gives a discarded value, which fails the array test and
    // yields an empty list. The constructor's wait can therefore poll before sway answers.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_array()) return list;
    for (const auto& o : json) {
        Output out;
        out.name = o.value("name", "");
        out.active = o.value("active", false);
        // An output without a current mode keeps zeros for size and refresh.
        if (o.contains("current_mode") && o["current_mode"].is_object()) {
            out.width = o["current_mode"].value("width", 0);
            out.height = o["current_mode"].value("height", 0);
            out.refreshMilli = o["current_mode"].value("refresh", 0);
        }
        list.push_back(out);
    }
    return list;
}

std::optional<SwayServer::Output> SwayServer::output(const std::string& name) const {
    for (const Output& o : outputs()) {
        if (o.name == name) return o;
    }
    return std::nullopt;
}

}  // namespace ml::testing::wlroots
