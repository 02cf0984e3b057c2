// Entry points of the Windows executables: the arguments arrive as UTF-16 and
// go on as UTF-8, like every text inside the program. MODELOOM_ENTRY names the
// entry (run_program for modeloom.exe, run_ctl for modeloomctl.exe).
#include <string>
#include <vector>

#include "app/shell_host.hpp"
#include "platform/win32/win_text.hpp"

#ifndef MODELOOM_ENTRY
#error "MODELOOM_ENTRY must name the entry function"
#endif

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(ml::win32::narrow(argv[i]));
    return ml::MODELOOM_ENTRY(args);
}
