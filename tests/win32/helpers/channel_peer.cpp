// ml_channel_peer.exe: the other process of the local channel tests.
//   address FOLDER   prints the channel's address for FOLDER
//   serve ADDRESS    listens, takes one client and echoes its lines
//   client ADDRESS   connects and echoes the lines it is sent
//   lock PATH        takes the owner's lock: exit 0 when taken, 3 when held elsewhere
// Echoing answers "echo:" + line to each line until "bye", which it answers with
// "bye" before it ends with 0. Other exit codes: 2 bad arguments, 4 a refusal,
// 5 nobody listens or no client came, 6 a read or write failed.
#include "platform/win32/win_api.hpp"

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/local_channel.hpp"
#include "platform/win32/handles.hpp"
#include "platform/win32/win_channel.hpp"
#include "platform/win32/win_text.hpp"

namespace {

using namespace std::chrono_literals;
namespace pf = ml::platform;

int echo(pf::ChannelStream& stream) {
    for (;;) {
        auto line = stream.read_line(pf::kMaxChannelMessage, 10s);
        if (!line) {
            std::fprintf(stderr, "read: %s\n", line.error().c_str());
            return 6;
        }
        const bool last = *line == "bye";
        if (auto written = stream.write_line(last ? *line : "echo:" + *line, 10s); !written) {
            std::fprintf(stderr, "write: %s\n", written.error().c_str());
            return 6;
        }
        if (last) return 0;
    }
}

int run(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    ml::win32::WinLocalChannel channel;
    const std::string& mode = args[0];
    if (mode == "address") {
        std::printf("%s\n", channel.address(args[1]).c_str());
        return 0;
    }
    if (mode == "serve") {
        auto listener = channel.listen(args[1]);
        if (!listener) {
            std::fprintf(stderr, "listen: %s\n", listener.error().c_str());
            return 4;
        }
        auto client = (*listener)->accept(10s);
        if (!client) {
            std::fprintf(stderr, "accept: %s\n", client.error().c_str());
            return 4;
        }
        if (!*client) return 5;
        return echo(**client);
    }
    if (mode == "client") {
        auto stream = channel.connect(args[1], 10s);
        if (!stream) {
            std::fprintf(stderr, "connect: %s\n", stream.error().c_str());
            return 4;
        }
        if (!*stream) return 5;
        return echo(**stream);
    }
    if (mode == "lock") {
        auto lock = channel.try_lock(args[1]);
        if (!lock) {
            std::fprintf(stderr, "lock: %s\n", lock.error().c_str());
            return 4;
        }
        return *lock ? 0 : 3;
    }
    return 2;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return 2;
    const ml::win32::UniqueLocalMemory owner(argv);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(ml::win32::narrow(argv[i]));
    return run(args);
}
