// Processes of a Linux host.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/text.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/posix/open_address.hpp"
#include "platform/posix/proc_processes.hpp"

namespace ml::platform::linux_desktop {

namespace {

constexpr std::uint32_t kInvalidParameter = 87;
constexpr int kBelowNormal = 5;  // a nice value a little above the normal 0
constexpr std::size_t kThreadNameLength = 15;

// The file name of a Windows or POSIX path.
std::string file_name(const std::string& program) {
    const std::size_t cut = program.find_last_of("\\/");
    return cut == std::string::npos ? program : program.substr(cut + 1);
}

SysError not_found(const std::string& program) {
    return SysError{kErrorFileNotFound, "no program " + program + " on this system"};
}

class LinuxProcesses final : public Processes {
public:
    explicit LinuxProcesses(std::function<CapturedRun(const std::string&)> restart) : restart_(std::move(restart)) {}

    std::optional<std::vector<std::string>> snapshot_process_names() override {
        const std::lock_guard lock(mu_);
        return lister_.list();
    }

    std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                            SysError& error) override {
        if (!text::ascii_iequals(file_name(program), "pnputil.exe") || !restart_) {
            error = not_found(program);
            return std::nullopt;
        }
        if (args.size() != 2 || !text::ascii_iequals(args[0], "/restart-device")) {
            return CapturedRun{static_cast<std::int32_t>(kInvalidParameter), "", "invalid arguments"};
        }
        return restart_(args[1]);
    }

    std::optional<SysError> start_detached(const std::string& program, const std::vector<std::string>& args) override {
        if (text::ascii_iequals(file_name(program), "explorer.exe") && args.size() == 1) {
            if (posix::open_address(args[0])) return std::nullopt;
            return SysError{kErrorFileNotFound, "xdg-open could not be started"};
        }
        return not_found(program);
    }

    void lower_current_thread_priority() override {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        (void)::setpriority(PRIO_PROCESS, tid, kBelowNormal);
    }

    void set_current_thread_name(const std::string& name) override {
        (void)::pthread_setname_np(::pthread_self(), name.substr(0, kThreadNameLength).c_str());
    }

private:
    std::function<CapturedRun(const std::string&)> restart_;
    std::mutex mu_;
    posix::ProcessLister lister_;
};

}  // namespace

std::unique_ptr<Processes> make_linux_processes(std::function<CapturedRun(const std::string&)> restart) {
    return std::make_unique<LinuxProcesses>(std::move(restart));
}

}  // namespace ml::platform::linux_desktop
