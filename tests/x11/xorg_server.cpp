/*
 * Starts a throwaway Xorg and inspects or changes it from outside, through xrandr and a separate
 * Xlib connection. The constructor writes the configuration, spawns the server and polls a file
 * for the display number, which callers then hand to the free functions; the destructor stops the
 * process. shown_mode, listed_modes and screen_size run xrandr afresh and parse its text, so they
 * see the state at the time of the call. set_edid uses a connection of its own and replaces Xlib's
 * process-wide error handler while it works.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/x11/xorg_server.hpp"

// POSIX leaves this declaration to the program; it lets the spawned server inherit the
// environment.
extern char** environ;

namespace ml::testing::x11 {

namespace {

// Three outputs' worth of modes: 60 Hz and 59.94 Hz at 1080p (one pixel clock apart),
// 720p, and a 1440p one; the dummy driver's own pool adds the VESA and CVT modes.
constexpr const char* kConfig = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
  Option "DacSpeed" "1000"
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 240.0
  Option "ReducedBlanking" "true"
  Modeline "1920x1080_60.00" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1920x1080_59.94" 148.35 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1280x720_60.00" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2160
    Modes "1920x1080_60.00" "1920x1080_59.94" "1280x720_60.00"
  EndSubSection
EndSection
)";

// A file that cannot be opened reads as empty, which lets the constructor poll for one that does
// not exist yet.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps spaces and dollar signs literal for sh. The string itself must hold no single quote, which
// would end the quoting.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The lines of `xrandr --query` under an output's heading.
std::vector<std::string> output_section(const std::string& display, const std::string& output, std::string& heading) {
    const CommandRun run = xrandr(display, "--query");
    std::istringstream in(run.out);
    std::string line;
    std::vector<std::string> lines;
    bool inside = false;
    while (std::getline(in, line)) {
        // Mode lines are indented; an unindented line starts a new heading and so closes the
        // previous section.
        const bool indented = !line.empty() && line[0] == ' ';
        if (!indented) {
            // The added space keeps "DUMMY1" from matching a heading for "DUMMY10". If no heading
            // matches, the caller's string stays as it was.
            inside = line.rfind(output + " ", 0) == 0;
            if (inside) heading = line;
            continue;
        }
        if (inside) lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::optional<std::string> XorgServer::missing() {
    if (::geteuid() != 0) return "the dummy Xorg needs root";
    for (const char* path : {"/usr/bin/Xorg", "/usr/lib/xorg/modules/drivers/dummy_drv.so", "/usr/bin/xrandr"}) {
        if (::access(path, R_OK) != 0) return std::string(path) + " is missing";
    }
    return std::nullopt;
}

// On return display_ is set only if the server reported its number. After a timeout pid_ is kept,
// so the destructor still ends the process.
XorgServer::XorgServer(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    {
        // The inner scope closes and flushes the file before Xorg is started to read it.
        std::ofstream out(dir_ / "xorg.conf");
        out << kConfig;
    }
    const std::string dfile = (dir_ / "display").string();
    // With exec the shell turns into Xorg, so pid_ names the server itself and signals reach it.
    // The shell opens descriptor 3 on the display file. -noreset keeps modes and properties alive
    // after the last client leaves, as happens between two xrandr runs.
    const std::string command = "exec /usr/bin/Xorg -displayfd 3 -config " + quoted((dir_ / "xorg.conf").string()) +
                                " -noreset -nolisten tcp -novtswitch -sharevts -logfile " +
                                quoted((dir_ / "Xorg.log").string()) + " 3>" + quoted(dfile) + " >" +
                                quoted((dir_ / "Xorg.out").string()) + " 2>&1";
    std::vector<std::string> args = {"/bin/sh", "-c", command};
    std::vector<char*> argv;
    // These pointers refer into args, which must stay unchanged until the spawn call returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        std::string text = read_file(dfile);
        // The newline marks the number as complete, so a half-written one is not taken: "12\n"
        // gives ":12", but "1" alone means wait.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
            display_ = ":" + text;
            return;
        }
        int raw = 0;
        // The server ended before reporting a display. It has now been reaped, so pid_ is cleared
        // to keep the destructor from signalling a reused PID.
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

XorgServer::~XorgServer() {
    // A PID of -1 would make kill address every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int raw = 0;
    // Polls rather than blocks, so that a server ignoring SIGTERM gets SIGKILL after five seconds.
    // Either way the child is reaped and leaves no zombie.
    while (::waitpid(pid_, &raw, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            (void)::waitpid(pid_, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string XorgServer::log() const { return read_file(dir_ / "Xorg.out") + read_file(dir_ / "Xorg.log"); }

CommandRun run_command(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int raw = ::pclose(pipe);
    // Status stays -1 if the pipe could not be opened or the shell did not exit normally.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// The arguments go to the shell unquoted, so one string can carry several options.
CommandRun xrandr(const std::string& display, const std::string& args) {
    return run_command("/usr/bin/xrandr --display " + display + " " + args);
}

std::optional<ShownMode> shown_mode(const std::string& display, const std::string& output) {
    std::string heading;
    const auto lines = output_section(display, output, heading);
    ShownMode shown;
    std::istringstream head(heading);
    std::string word;
    while (head >> word) {
        // A word with both 'x' and '+' is the geometry, such as "1920x1080+0+0"; an output that is
        // off has none.
        if (word.find('x') != std::string::npos && word.find('+') != std::string::npos) shown.geometry = word;
    }
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        while (words >> word) {
            // xrandr stars the current rate, possibly with a '+' for the preferred one after it:
            // "59.94*+" is cut to "59.94". With no star the output shows nothing, and the result
            // is empty.
            const std::size_t star = word.find('*');
            if (star == std::string::npos) continue;
            shown.name = name;
            shown.rate = word.substr(0, star);
            return shown;
        }
    }
    return std::nullopt;
}

std::vector<std::string> listed_modes(const std::string& display, const std::string& output) {
    std::string heading;
    std::vector<std::string> names;
    for (const std::string& line : output_section(display, output, heading)) {
        std::istringstream words(line);
        std::string name;
        if (words >> name) names.push_back(name);
    }
    return names;
}

std::string screen_size(const std::string& display) {
    const CommandRun run = xrandr(display, "--query");
    const std::size_t at = run.out.find("current ");
    if (at == std::string::npos) return {};
    const std::size_t end = run.out.find(',', at);
    // "current " is eight characters long: "current 1920 x 1080," gives "1920 x 1080".
    return run.out.substr(at + 8, end - at - 8);
}

// Xlib's default handler ends the program on a protocol error; this one lets it continue.
int ignore_error(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

bool set_edid(const std::string& display, const std::string& output, const std::vector<std::uint8_t>& edid) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr) return false;
    // Deleting a property that is not there is an error the test does not mind.
    const XErrorHandler before = XSetErrorHandler(ignore_error);
    bool done = false;
    const Window root = DefaultRootWindow(dpy);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    const Atom atom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, False);
    for (int i = 0; res != nullptr && i < res->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
        if (info != nullptr && output == std::string(info->name, static_cast<std::size_t>(info->nameLen))) {
            if (edid.empty()) {
                XRRDeleteOutputProperty(dpy, res->outputs[i], atom);
            } else {
                XRRChangeOutputProperty(dpy, res->outputs[i], atom, XA_INTEGER, 8, PropModeReplace, edid.data(),
                                        static_cast<int>(edid.size()));
            }
            // Requests are buffered, and their errors arrive later. Syncing brings them in while
            // ignore_error is still installed.
            XSync(dpy, False);
            done = true;
        }
        if (info != nullptr) XRRFreeOutputInfo(info);
    }
    if (res != nullptr) XRRFreeScreenResources(res);
    XCloseDisplay(dpy);
    // Restored only after the connection is closed, since closing can still deliver pending
    // errors.
    XSetErrorHandler(before);
    return done;
}

}  // namespace ml::testing::x11
