// Processes: the tool-help snapshot, child processes by full path with both
// output streams captured while they run, detached starts, thread priority and
// thread names.
#include "platform/win32/win_api.hpp"

#include <tlhelp32.h>

#include <array>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/win32/command_line.hpp"
#include "platform/win32/handles.hpp"
#include "platform/win32/win_processes.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace pf = platform;

namespace {

// Reads a pipe to its end; a broken pipe is the normal end once the child exits.
void drain(HANDLE pipe, std::string& out) {
    std::array<char, 16384> chunk{};
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr) || read == 0) return;
        out.append(chunk.data(), read);
    }
}

// A pipe whose write end the child inherits and whose read end stays here.
struct ChildPipe {
    UniqueHandle read;
    UniqueHandle write;
};

std::optional<pf::SysError> make_pipe(ChildPipe& pipe) {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return last_error();
    pipe.read.reset(readEnd);
    pipe.write.reset(writeEnd);
    if (!::SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0)) return last_error();
    return std::nullopt;
}

// A process-thread attribute list naming the only handles a child may inherit,
// so that pipes of other children started at the same time never leak into it.
class InheritList {
public:
    explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    ~InheritList() {
        if (initialised_) ::DeleteProcThreadAttributeList(list());
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;

    std::optional<pf::SysError> init() {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return last_error();
        storage_.resize(size);
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return last_error();
        initialised_ = true;
        if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return last_error();
        }
        return std::nullopt;
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
};

// The command line, or the error CreateProcessW would have given for it.
std::optional<std::wstring> command_line_for(const std::wstring& program, const std::vector<std::string>& args,
                                             pf::SysError& error) {
    std::vector<std::wstring> wide;
    wide.reserve(args.size());
    for (const std::string& a : args) wide.push_back(widen(a));
    auto line = build_command_line(program, wide);
    if (!line) error = sys_error(program.empty() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return line;
}

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFn find_set_thread_description() {
    // Present from Windows 10 version 1607 on; looked up so older systems still run.
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    if (proc == nullptr) {
        HMODULE kernelBase = ::GetModuleHandleW(L"kernelbase.dll");
        proc = kernelBase != nullptr ? ::GetProcAddress(kernelBase, "SetThreadDescription") : nullptr;
    }
    if (proc == nullptr) return nullptr;
    SetThreadDescriptionFn fn = nullptr;
    static_assert(sizeof(fn) == sizeof(proc));
    std::memcpy(&fn, &proc, sizeof(fn));
    return fn;
}

}  // namespace

std::optional<std::vector<std::string>> WinProcesses::snapshot_process_names() {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!::Process32FirstW(snapshot.get(), &entry)) return std::nullopt;
    std::vector<std::string> names;
    do {
        names.push_back(narrow_field(entry.szExeFile, std::size(entry.szExeFile)));
        entry.dwSize = sizeof(entry);
    } while (::Process32NextW(snapshot.get(), &entry));
    return names;
}

std::optional<pf::CapturedRun> WinProcesses::run_captured(const std::string& program,
                                                          const std::vector<std::string>& args, pf::SysError& error) {
    const std::wstring wprogram = widen(program);
    auto line = command_line_for(wprogram, args, error);
    if (!line) return std::nullopt;

    ChildPipe out;
    ChildPipe err;
    if (auto e = make_pipe(out)) {
        error = *e;
        return std::nullopt;
    }
    if (auto e = make_pipe(err)) {
        error = *e;
        return std::nullopt;
    }
    // No input: the child reads from the null device.
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    UniqueHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!input) {
        error = last_error();
        return std::nullopt;
    }

    InheritList inheritList({input.get(), out.write.get(), err.write.get()});
    if (auto e = inheritList.init()) {
        error = *e;
        return std::nullopt;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out.write.get();
    startup.StartupInfo.hStdError = err.write.get();
    startup.lpAttributeList = inheritList.list();

    // The second stream is read on a thread of its own, started before the
    // child so that a failure to start it leaves no child behind; it ends when
    // every write end of its pipe is closed.
    pf::CapturedRun run;
    std::optional<std::jthread> errorReader;
    try {
        errorReader.emplace([&run, pipe = err.read.get()] { drain(pipe, run.standardError); });
    } catch (const std::system_error& e) {
        error = sys_error(static_cast<std::uint32_t>(e.code().value()));
        return std::nullopt;
    }

    PROCESS_INFORMATION info{};
    // The program is named by its full path (lpApplicationName), so no search
    // path and no working folder take part in finding it.
    const BOOL started = ::CreateProcessW(wprogram.c_str(), line->data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                          &startup.StartupInfo, &info);
    const DWORD startError = started ? ERROR_SUCCESS : ::GetLastError();
    // Only the child holds the write ends now: its exit ends both reads.
    out.write.reset();
    err.write.reset();
    input.reset();
    if (!started) {
        errorReader.reset();  // sees the end of its pipe at once
        error = sys_error(startError);
        return std::nullopt;
    }
    const UniqueHandle process(info.hProcess);
    const UniqueHandle thread(info.hThread);
    drain(out.read.get(), run.standardOutput);
    errorReader.reset();  // joins once the error stream has ended
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
        error = last_error();
        return std::nullopt;
    }
    run.exitCode = static_cast<std::int32_t>(code);
    return run;
}

std::optional<pf::SysError> WinProcesses::start_detached(const std::string& program,
                                                         const std::vector<std::string>& args) {
    const std::wstring wprogram = widen(program);
    pf::SysError error;
    auto line = command_line_for(wprogram, args, error);
    if (!line) return error;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(wprogram.c_str(), line->data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info)) {
        return last_error();
    }
    // Nothing is kept: the handles go at once.
    const UniqueHandle process(info.hProcess);
    const UniqueHandle thread(info.hThread);
    return std::nullopt;
}

void WinProcesses::lower_current_thread_priority() {
    (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

void WinProcesses::set_current_thread_name(const std::string& name) {
    static const SetThreadDescriptionFn setDescription = find_set_thread_description();
    if (setDescription == nullptr) return;
    const std::wstring wname = widen(name);
    (void)setDescription(::GetCurrentThread(), wname.c_str());
}

}  // namespace ml::win32
