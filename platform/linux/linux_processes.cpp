// Processes, the adapter restart and the shell of a Linux host.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "platform/linux/linux_desktop.hpp"
#include "platform/posix/open_address.hpp"
#include "platform/posix/proc_processes.hpp"

namespace ml::platform::linux_desktop {

namespace {

constexpr int kBelowNormal = 5;  // a nice value a little above the normal 0
// Linux limits a thread name to 16 bytes including the terminating zero.
constexpr std::size_t kThreadNameLength = 15;

// Builds the one answer given for every request to start something, so callers see it as a program
// that was not found.
SysError not_started(const std::string& program) {
    return SysError{kErrorFileNotFound, "the program does not start " + program};
}

class LinuxProcesses final : public Processes {
public:
    std::optional<std::vector<std::string>> snapshot_process_names() override {
        // The lister is one shared object, so the lock lets only one snapshot run at a time when
        // several threads ask.
        const std::lock_guard lock(mu_);
        return lister_.list();
    }

    // The program starts no other program on a Linux desktop: the adapter restart and
    // the folder viewer are services of their own.
    std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>&,
                                            SysError& error) override {
        // Callers must be ready for this: the result is empty on every call and the reason is in
        // error.
        error = not_started(program);
        return std::nullopt;
    }

    std::optional<SysError> start_detached(const std::string& program, const std::vector<std::string>&) override {
        // Here a returned value is the error; an empty optional would claim that the program had
        // started.
        return not_started(program);
    }

    void lower_current_thread_priority() override {
        // On Linux the nice value belongs to a thread, so PRIO_PROCESS with the kernel's thread id
        // affects the calling thread and not the whole process. The result is ignored: on failure
        // the thread just keeps its priority.
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        (void)::setpriority(PRIO_PROCESS, tid, kBelowNormal);
    }

    // Longer names are cut, because the call would refuse them and leave the old name:
    // "display-refresh-worker" becomes "display-refresh". The cut counts bytes, not characters.
    void set_current_thread_name(const std::string& name) override {
        (void)::pthread_setname_np(::pthread_self(), name.substr(0, kThreadNameLength).c_str());
    }

private:
    std::mutex mu_;
    posix::ProcessLister lister_;
};

class LinuxDevices final : public GraphicsDevices {
public:
    // The callback may hold plain pointers, as the one made in BackendDesktop::attach does, so
    // this object must not outlive what they point to.
    explicit LinuxDevices(std::function<CapturedRun(const std::string&)> restart) : restart_(std::move(restart)) {}

    std::optional<CapturedRun> restart_adapter(const std::string& adapterDeviceId, SysError& error) override {
        // Calling an empty std::function would throw, so a missing callback is reported through
        // error. Otherwise the callback's answer is passed on and error is left untouched.
        if (!restart_) {
            error = not_started("an adapter restart");
            return std::nullopt;
        }
        return restart_(adapterDeviceId);
    }

    [[nodiscard]] std::string restart_tool() const override { return "the display backend"; }

private:
    std::function<CapturedRun(const std::string&)> restart_;
};

// The base shell's answers, with folders opened by the desktop's opener.
class LinuxShell final : public Shell {
public:
    // Keeps only a reference, so the base shell must outlive this object. Every call except
    // open_folder is forwarded unchanged, web addresses included.
    explicit LinuxShell(Shell& base) : base_(base) {}

    bool is_user_an_admin() override { return base_.is_user_an_admin(); }
    std::optional<std::string> current_exe_path(SysError& error) override { return base_.current_exe_path(error); }
    std::intptr_t shell_execute_runas(const std::string& exe) override { return base_.shell_execute_runas(exe); }
    std::optional<std::string> roaming_app_data(SysError& error) override { return base_.roaming_app_data(error); }
    std::string system_directory() override { return base_.system_directory(); }
    std::string windows_directory() override { return base_.windows_directory(); }
    bool open_address(const std::string& url) override { return base_.open_address(url); }
    void exit_process(int status) override { base_.exit_process(status); }

    std::optional<SysError> open_folder(const std::string& folder) override {
        // True means the opener was started; an empty result is success.
        if (posix::open_address(folder)) return std::nullopt;
        return SysError{kErrorFileNotFound, "xdg-open could not be started"};
    }

private:
    Shell& base_;
};

}  // namespace

std::unique_ptr<Processes> make_linux_processes() { return std::make_unique<LinuxProcesses>(); }

std::unique_ptr<GraphicsDevices> make_linux_devices(std::function<CapturedRun(const std::string&)> restart) {
    return std::make_unique<LinuxDevices>(std::move(restart));
}

std::unique_ptr<Shell> make_linux_shell(Shell& base) { return std::make_unique<LinuxShell>(base); }

}  // namespace ml::platform::linux_desktop
