// The per-user local channel on POSIX: lines both ways, limits and timeouts, one
// listener per address, the socket's mode, a peer of another user refused, and the
// owner's lock.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/posix/posix_channel.hpp"
#include "support/scoped.hpp"

namespace ml {
namespace {

using namespace std::chrono_literals;
using platform::ChannelStream;

struct Pair {
    std::unique_ptr<platform::ChannelListener> listener;
    std::unique_ptr<ChannelStream> client;
    std::unique_ptr<ChannelStream> server;
};

class LocalChannelTest : public ::testing::Test {
protected:
    std::unique_ptr<platform::LocalChannel> channel = platform::posix::make_local_channel();
    testing::TempDir dir;
    std::string path = (dir.path() / "c.sock").string();

    Pair connected() {
        Pair p;
        auto l = channel->listen(path);
        EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error());
        p.listener = std::move(l.value());
        auto c = channel->connect(path, 1s);
        EXPECT_TRUE(c.ok() && *c);
        p.client = std::move(c.value());
        auto s = p.listener->accept(1s);
        EXPECT_TRUE(s.ok() && *s);
        p.server = std::move(s.value());
        return p;
    }
};

TEST_F(LocalChannelTest, LinesTravelBothWaysWithinTheirLimits) {
    Pair p = connected();
    // Two lines in one write: the second waits for the next read.
    ASSERT_TRUE(p.client->write_line("{\"call\":1}\n{\"call\":2}", 1s).ok());
    EXPECT_EQ(p.server->read_line(100, 1s).value(), "{\"call\":1}");
    EXPECT_EQ(p.server->read_line(100, 1s).value(), "{\"call\":2}");
    // More than a socket buffer holds: the writer waits for the reader.
    const std::string big(900000, 'x');
    std::thread writer([&] { EXPECT_TRUE(p.server->write_line(big, 5s).ok()); });
    EXPECT_EQ(p.client->read_line(platform::kMaxChannelMessage, 5s).value(), big);
    writer.join();

    // For next_line a time running out is no failure, and the part of a line that
    // came is kept for the next call.
    auto nothing = p.server->next_line(100, 20ms);
    ASSERT_TRUE(nothing.ok()) << nothing.error();
    EXPECT_FALSE(nothing.value().has_value());
    ASSERT_TRUE(p.client->write_line("{\"call\":3}", 1s).ok());
    auto three = p.server->next_line(100, 1s);
    ASSERT_TRUE(three.ok() && three.value().has_value());
    EXPECT_EQ(*three.value(), "{\"call\":3}");

    // Too long, nothing in time, the other side gone: each fails.
    ASSERT_TRUE(p.client->write_line(std::string(200, 'y'), 1s).ok());
    EXPECT_FALSE(p.server->read_line(100, 1s).ok());
    EXPECT_FALSE(p.client->read_line(100, 50ms).ok());
    p.server.reset();
    EXPECT_FALSE(p.client->read_line(100, 1s).ok());
}

TEST_F(LocalChannelTest, OneListenerPerAddressAndWhatAKilledOneLeftIsReplaced) {
    EXPECT_TRUE(channel->connect(path, 100ms).value() == nullptr);  // nobody listens
    {
        auto first = channel->listen(path);
        ASSERT_TRUE(first.ok()) << first.error();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600U);
        EXPECT_EQ((*first)->accept(20ms).value(), nullptr);  // nobody came
        EXPECT_FALSE(channel->listen(path).ok());
    }
    EXPECT_FALSE(std::filesystem::exists(path));  // removed with its listener

    // A socket file nobody answers on (a killed program's) is replaced; anything else is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_TRUE(channel->listen(path).ok());
    testing::write_text(dir.path() / "file", "x");
    EXPECT_FALSE(channel->listen((dir.path() / "file").string()).ok());
    EXPECT_EQ(testing::read_text(dir.path() / "file"), "x");
}

TEST_F(LocalChannelTest, TheAddressIsPerConfigurationAndInAPrivateRuntimeFolder) {
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string a = channel->address("/home/u/.config/dev.modeloom.app");
    EXPECT_EQ(a.rfind(runtime.string() + "/modeloom-", 0), 0U) << a;
    EXPECT_NE(a, channel->address("/tmp/other/dev.modeloom.app"));
    // A runtime folder others can enter is not used.
    std::filesystem::permissions(runtime, std::filesystem::perms::all);
    EXPECT_EQ(channel->address("/cfg").rfind("/cfg/modeloom-", 0), 0U);
    ::unsetenv("XDG_RUNTIME_DIR");
}

// Another user's process: the socket's mode keeps it out, and where the mode would
// let it in, the listener still refuses it.
TEST_F(LocalChannelTest, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto listener = channel->listen(path);
    ASSERT_TRUE(listener.ok());
    const auto as_nobody = [&](bool expectConnect) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            const bool connectedOk = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (!connectedOk) ::_exit(expectConnect ? 11 : 0);
            if (!expectConnect) ::_exit(12);
            // The listener may already have closed it: no SIGPIPE, a failed send is a refusal too.
            (void)::send(fd, "{\"show\":true}\n", 14, MSG_NOSIGNAL);
            char c = 0;
            ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 13);  // closed unanswered
        }
        if (expectConnect) {
            auto accepted = (*listener)->accept(5s);
            EXPECT_TRUE(accepted.ok() && *accepted == nullptr);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // the folder is not what stops it
    EXPECT_EQ(as_nobody(false), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(as_nobody(true), 0);
}

// A client refuses a listener of another user before it sends anything.
TEST_F(LocalChannelTest, AListenerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
            ::listen(fd, 4) != 0) {
            ::_exit(11);
        }
        (void)::write(ready[1], "r", 1);
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) ::_exit(12);
        // Whatever the client sent, then its end.
        char c = 0;
        ::_exit(::read(client, &c, 1) == 0 ? 0 : 13);
    }
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    auto connected = channel->connect(path, 5s);
    ASSERT_FALSE(connected.ok());
    EXPECT_NE(connected.error().find("another user"), std::string::npos) << connected.error();
    // Nor does a listen there take the other user's place.
    auto listened = channel->listen(path);
    EXPECT_FALSE(listened.ok());
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(LocalChannelTest, TheOwnersLockIsHeldByOneAtATime) {
    const std::string lock = (dir.path() / "modeloom.lock").string();
    auto first = channel->try_lock(lock);
    ASSERT_TRUE(first.ok() && *first);
    auto second = channel->try_lock(lock);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, nullptr);
    first.value().reset();
    auto third = channel->try_lock(lock);
    ASSERT_TRUE(third.ok());
    EXPECT_NE(*third, nullptr);
}

}  // namespace
}  // namespace ml
