// The local channel under Wine: addresses per user and folder (the same in another
// process), lines both ways between threads and between processes, several clients
// one after the other and at once, lines over the limit, time limits, nobody
// listening, one listener per address, the pipe's access list, and the owner's lock
// within one process and across two.
#include "support.hpp"

#include <aclapi.h>

#include <atomic>
#include <cctype>

#include "platform/win32/handles.hpp"
#include "platform/win32/win_channel.hpp"

namespace ml::wintest {
namespace {

using namespace std::chrono_literals;
namespace pf = platform;
using Stream = std::unique_ptr<pf::ChannelStream>;
using Millis = std::chrono::milliseconds;

std::string peer_path() { return helper_path("ml_channel_peer.exe"); }

// Runs ml_channel_peer.exe to its end.
pf::CapturedRun run_peer(const std::vector<std::string>& args) {
    // A peer that cannot be started is recorded as a test failure and answered with exit code -1,
    // so callers can compare exit codes without looking for a missing result first.
    win32::WinProcesses processes;
    pf::SysError error;
    auto run = processes.run_captured(peer_path(), args, error);
    if (!run) {
        ADD_FAILURE() << "ml_channel_peer.exe did not start: " << error.format();
        return pf::CapturedRun{-1, {}, {}};
    }
    return *run;
}

// ml_channel_peer.exe running on a thread of its own while the test goes on.
class Peer {
public:
    // The thread takes its own copy of the arguments and writes straight into run_ through `this`,
    // which is why the object must stay where it was built and copying is deleted. run_ has no
    // lock: read it after the join in wait().
    explicit Peer(std::vector<std::string> args) : thread_([this, args = std::move(args)] { run_ = run_peer(args); }) {}
    // A failed ASSERT leaves the test early and arrives here with the process perhaps still
    // running. Joining is required, since destroying a joinable std::thread terminates the
    // program. Streams declared after the Peer are destroyed before this wait begins.
    ~Peer() { wait(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Its exit code once it has ended (its error stream shown once when not 0).
    int wait() {
        // After the first join the thread is no longer joinable, so a later call, the destructor's
        // included, skips the report and returns the stored exit code.
        if (thread_.joinable()) {
            thread_.join();
            if (run_.exitCode != 0) ADD_FAILURE() << "peer: " << run_.standardError;
        }
        return run_.exitCode;
    }

private:
    pf::CapturedRun run_{-1, {}, {}};
    std::thread thread_;  // last: starts once the result has a place
};

// Strips white space from the end alone, such as the line end after a peer's output. The cast
// matters because std::isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.pop_back();
    return text;
}

// Connects until someone listens (a peer process starting up).
Stream connect_when_listening(win32::WinLocalChannel& channel, const std::string& address) {
    // An error and a successful result holding null (nobody listening yet) both count as "try
    // again". If the waiting ends without a connection the stream is still null, so the caller has
    // to check it.
    Stream stream;
    wait_until([&] {
        auto connected = channel.connect(address, 2s);
        if (!connected) return false;
        stream = std::move(*connected);
        return stream != nullptr;
    });
    return stream;
}

// accept() has three outcomes: an error, success with null when no client came in time, and
// success with a stream. The error is recorded here; the null passes through silently, so callers
// follow up with ASSERT_TRUE.
Stream accept_one(pf::ChannelListener& listener, Millis timeout = 5s) {
    auto accepted = listener.accept(timeout);
    // The streamed error() is evaluated only when the expectation fails, so it is not called on a
    // result that holds a value.
    EXPECT_TRUE(accepted) << accepted.error();
    if (!accepted) return nullptr;
    return std::move(*accepted);
}

// Same contract as accept_one: an error is recorded here, while null, meaning nobody listens, is
// left for the caller to assert on.
Stream connect_now(win32::WinLocalChannel& channel, const std::string& address) {
    auto connected = channel.connect(address, 5s);
    EXPECT_TRUE(connected) << connected.error();
    if (!connected) return nullptr;
    return std::move(*connected);
}

std::string read_ok(pf::ChannelStream& stream, std::size_t maxBytes = pf::kMaxChannelMessage) {
    auto line = stream.read_line(maxBytes, 5s);
    EXPECT_TRUE(line) << line.error();
    // An empty line is a valid message in these tests, so a failed read returns a marker text
    // instead; comparing it with an expected empty line then fails too.
    return line ? *line : std::string("<failed>");
}

void write_ok(pf::ChannelStream& stream, const std::string& line) {
    auto written = stream.write_line(line, 5s);
    EXPECT_TRUE(written) << written.error();
}

// A client end opened with plain synchronous calls, for bytes that are no whole lines.
win32::UniqueHandle raw_client(const std::string& address) {
    // Without FILE_FLAG_OVERLAPPED the handle works synchronously. This is a single attempt:
    // CreateFileW fails at once when no pipe instance is free, so the listener must already have
    // one waiting. Callers check the handle.
    return win32::UniqueHandle(::CreateFileW(win32::widen(address).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
}

void write_raw(HANDLE pipe, const std::string& bytes) {
    // The write blocks with no time limit until the pipe has taken the bytes. Tests that write and
    // read on one thread must therefore keep the amount within what the pipe holds.
    DWORD written = 0;
    // ASSERT macros need a void function, and a failure here ends this helper but not the test
    // that called it.
    ASSERT_TRUE(::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
}

Millis elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

TEST(WinChannel, TheAddressIsAPipeNamePerUserAndFolderAndTheSameInAnotherProcess) {
    win32::WinLocalChannel channel;
    TempFolder one;
    TempFolder two;
    const std::string address = channel.address(one.str());
    const std::string prefix = "\\\\.\\pipe\\modeloom-";
    // The prefix is followed by 16 digits, which is a 64-bit hash at four bits per digit.
    ASSERT_EQ(address.size(), prefix.size() + 16);
    EXPECT_EQ(address.substr(0, prefix.size()), prefix);
    // The search starts behind the prefix, so npos means that the rest consists of lower-case
    // hexadecimal digits.
    EXPECT_EQ(address.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos);
    EXPECT_EQ(channel.address(one.str()), address);
    EXPECT_NE(channel.address(two.str()), address);

    // The folder however it is written: letter case, separators, a trailing one.
    std::string other = one.str();
    // Turns a path such as C:\Temp\X into c:/temp/x; with the slash added below, three differences
    // in spelling are tried in one go.
    for (char& c : other) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(channel.address(other + "/"), address);

    // The user's SID and the folder, hashed.
    pf::SysError error;
    const auto user = win32::ProcessUser::current(error);
    ASSERT_TRUE(user) << error.format();
    const auto sid = win32::sid_text(user->sid(), error);
    ASSERT_TRUE(sid) << error.format();
    EXPECT_EQ(sid->substr(0, 4), L"S-1-");
    std::string folder = one.str();
    // The hashed form of the folder is upper case with its backslashes kept. The hash input is the
    // SID text, a line feed, then this folder.
    for (char& c : folder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char hex[17] = {};
    const std::uint64_t hash = win32::fnv1a64(win32::narrow(*sid) + "\n" + folder);
    // Writes the highest four bits first: i = 0 shifts by 60, i = 15 shifts by 0. A hash of
    // 0xaf63dc4c8601ec8c would start with "af" and end with "8c". The 17th element of hex stays
    // zero and ends the string.
    for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(hash >> (60 - 4 * i)) & 0xF];
    EXPECT_EQ(address, prefix + hex);
    // The expected address above is computed with fnv1a64 itself, so a change in that function
    // could go unnoticed there. Fixed results pin it down.
    EXPECT_EQ(win32::fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(win32::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);

    // The peer works the address out from the folder by itself, which is what lets two processes
    // meet without passing the address between them.
    const pf::CapturedRun run = run_peer({"address", one.str()});
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(trimmed(run.standardOutput), address);
}

TEST(WinChannel, LinesGoBothWaysBetweenAListenerAndAClientOnAnotherThread) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const std::string address = channel.address(folder.str());
    auto listener = channel.listen(address);
    ASSERT_TRUE(listener) << listener.error();

    std::atomic<bool> clientDone{false};
    // Filled by the client thread without a lock, so it may be read only after client.join().
    std::vector<std::string> clientGot;
    std::thread client([&] {
        // The accept below is already waiting (or soon will be).
        std::this_thread::sleep_for(100ms);
        Stream stream = connect_now(channel, address);
        // A plain check instead of an ASSERT, which would merely return from this lambda; the
        // failed connection is already recorded by connect_now.
        if (stream) {
            for (int i = 0; i < 5; ++i) {
                // Client and server move in step: the client writes and then reads, the server
                // reads and then writes. Reversing the order on one side would leave both waiting
                // for a line.
                write_ok(*stream, "{\"n\":" + std::to_string(i) + ",\"text\":\"Монитор\"}");
                clientGot.push_back(read_ok(*stream));
            }
            write_ok(*stream, "last");
        }
        clientDone = true;
    });

    Stream server = accept_one(**listener);
    ASSERT_TRUE(server);
    for (int i = 0; i < 5; ++i) {
        const std::string line = read_ok(*server);
        EXPECT_EQ(line, "{\"n\":" + std::to_string(i) + ",\"text\":\"Монитор\"}");
        write_ok(*server, "answer " + std::to_string(i) + " to " + line);
    }
    EXPECT_EQ(read_ok(*server), "last");
    client.join();
    ASSERT_TRUE(clientDone);
    ASSERT_EQ(clientGot.size(), 5u);
    EXPECT_EQ(clientGot[3], "answer 3 to {\"n\":3,\"text\":\"Монитор\"}");

    // The client has gone: reading says so, and so does writing.
    auto after = server->read_line(pf::kMaxChannelMessage, 5s);
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().find("closed"), std::string::npos) << after.error();
    EXPECT_FALSE(server->write_line("anyone?", 5s));
}

TEST(WinChannel, AClientInAnotherProcessTalksToTheListener) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const std::string address = channel.address(folder.str());
    // Listening starts before the peer process does, so the address is there from the peer's first
    // attempt to connect.
    auto listener = channel.listen(address);
    ASSERT_TRUE(listener) << listener.error();

    Peer peer({"client", address});
    // Longer than the usual 5 s because the peer process has to start first.
    Stream server = accept_one(**listener, 20s);
    ASSERT_TRUE(server);
    // The last entry checks that a line of no characters still arrives as a line and is answered
    // with a bare "echo:".
    for (const std::string line : {"first", "{\"command\":\"show\"}", "Монитор 🖥", ""}) {
        write_ok(*server, line);
        EXPECT_EQ(read_ok(*server), "echo:" + line);
    }
    // With 204800 bytes the transfer succeeds only if the other side reads while this one is still
    // writing, in both directions.
    const std::string large(200 * 1024, 'z');  // more than the pipe's buffers hold
    write_ok(*server, large);
    EXPECT_EQ(read_ok(*server), "echo:" + large);
    // "bye" is the peer's signal to end: it comes back without "echo:", and the process then exits
    // with 0.
    write_ok(*server, "bye");
    EXPECT_EQ(read_ok(*server), "bye");
    EXPECT_EQ(peer.wait(), 0);
}

TEST(WinChannel, AListenerInAnotherProcessOwnsTheAddressUntilItEnds) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const std::string address = channel.address(folder.str());
    Peer peer({"serve", address});
    // Connecting also checks that the serving process runs as this user.
    Stream client = connect_when_listening(channel, address);
    ASSERT_TRUE(client);

    // The refusal comes from a listener in a different process, so the check cannot rest on state
    // kept inside this channel object.
    auto second = channel.listen(address);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("Another process already listens"), std::string::npos) << second.error();

    write_ok(*client, "hello");
    EXPECT_EQ(read_ok(*client), "echo:hello");
    write_ok(*client, "bye");
    EXPECT_EQ(read_ok(*client), "bye");
    EXPECT_EQ(peer.wait(), 0);
    // The peer has exited by now; closing this end too leaves no handle on the old pipe before the
    // address is claimed again.
    client.reset();

    auto mine = channel.listen(address);
    EXPECT_TRUE(mine) << mine.error();
}

TEST(WinChannel, ASecondListenFailsWhileTheFirstLivesAndWorksAfterIt) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const std::string address = channel.address(folder.str());
    auto first = channel.listen(address);
    ASSERT_TRUE(first) << first.error();
    auto second = channel.listen(address);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find(address), std::string::npos) << second.error();

    // Still refused while a client holds the instance the first one handed over.
    Stream client = connect_now(channel, address);
    ASSERT_TRUE(client);
    Stream server = accept_one(**first);
    ASSERT_TRUE(server);
    // The listener is alive and one instance is in use by a client; neither may open the way for a
    // second owner.
    EXPECT_FALSE(channel.listen(address));

    // Destroys the listener inside the result while the result object itself remains. The accepted
    // stream has its own hold on its pipe instance.
    first->reset();
    // Connected streams outlive their listener.
    write_ok(*client, "still here");
    EXPECT_EQ(read_ok(*server), "still here");
    // The handed-over instance still carries the pipe's name after its listener has gone, so both
    // ends are dropped before the third listen.
    server.reset();
    client.reset();

    auto third = channel.listen(address);
    EXPECT_TRUE(third) << third.error();
}

TEST(WinChannel, ClientsComeOneAfterTheOtherAndAtTheSameTime) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const std::string address = channel.address(folder.str());
    auto listener = channel.listen(address);
    ASSERT_TRUE(listener) << listener.error();

    // A client that connects before the accept is taken by it.
    Stream a = connect_now(channel, address);
    ASSERT_TRUE(a);
    Stream serverA = accept_one(**listener);
    ASSERT_TRUE(serverA);
    // Succeeds only if a fresh instance is available after the first accept, while the first
    // client is still connected.
    Stream b = connect_now(channel, address);
    ASSERT_TRUE(b);
    Stream serverB = accept_one(**listener);
    ASSERT_TRUE(serverB);

    write_ok(*a, "from a");
    write_ok(*b, "from b");
    // Read in the opposite order to the writes, with different texts, so streams that were mixed
    // up would show.
    EXPECT_EQ(read_ok(*serverB), "from b");
    EXPECT_EQ(read_ok(*serverA), "from a");
    write_ok(*serverA, "to a");
    write_ok(*serverB, "to b");
    EXPECT_EQ(read_ok(*a), "to a");
    EXPECT_EQ(read_ok(*b), "to b");

    a.reset();
    serverA.reset();
    Stream c = connect_now(channel, address);
    ASSERT_TRUE(c);
    Stream serverC = accept_one(**listener);
    ASSERT_TRUE(serverC);
    write_ok(*c, "from c");
    EXPECT_EQ(read_ok(*serverC), "from c");
}

TEST(WinChannel, AcceptWithoutAClientGivesNothingAfterItsTime) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const std::string address = channel.address(folder.str());
    auto listener = channel.listen(address);
    ASSERT_TRUE(listener) << listener.error();
    const auto start = std::chrono::steady_clock::now();
    auto accepted = (*listener)->accept(200ms);
    ASSERT_TRUE(accepted) << accepted.error();
    // Running out of time is not an error for accept(): the result is a success that holds null.
    EXPECT_EQ(*accepted, nullptr);
    // The lower bound is a little under the 200 ms asked for, to allow for coarse timers; the
    // upper one catches a wait that ignores its limit.
    EXPECT_GE(elapsed_since(start), 150ms);
    EXPECT_LT(elapsed_since(start), 5s);

    // The instance is still there for the next client.
    Stream client = connect_now(channel, address);
    ASSERT_TRUE(client);
    Stream server = accept_one(**listener);
    ASSERT_TRUE(server);
    write_ok(*server, "ok");
    EXPECT_EQ(read_ok(*client), "ok");
}

TEST(WinChannel, ConnectingWhereNobodyListensGivesNothing) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const auto start = std::chrono::steady_clock::now();
    auto connected = channel.connect(channel.address(folder.str()), 5s);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_EQ(*connected, nullptr);
    // Far below the 5 s allowed: with no pipe of that name, connect() has to answer promptly and
    // not use up its time.
    EXPECT_LT(elapsed_since(start), 2s);

    // Nor once the listener has gone.
    const std::string address = channel.address(folder.str());
    {
        // The listener lives in this inner block alone, so the address has been given up again
        // when the next connect is tried.
        auto listener = channel.listen(address);
        ASSERT_TRUE(listener) << listener.error();
    }
    auto later = channel.connect(address, 5s);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, nullptr);
}

TEST(WinChannel, BytesAfterALineWaitForTheNextReadAndAReadTimesOut) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const std::string address = channel.address(folder.str());
    auto listener = channel.listen(address);
    ASSERT_TRUE(listener) << listener.error();
    const win32::UniqueHandle raw = raw_client(address);
    ASSERT_TRUE(raw) << win32::last_error().format();
    Stream server = accept_one(**listener);
    ASSERT_TRUE(server);

    // One write carries two whole lines and the start of a third. Whatever a read receives beyond
    // its own line has to be kept for the next call.
    write_raw(raw.get(), "one\ntwo\nthr");
    EXPECT_EQ(read_ok(*server), "one");
    EXPECT_EQ(read_ok(*server), "two");

    const auto start = std::chrono::steady_clock::now();
    auto waited = server->read_line(pf::kMaxChannelMessage, 300ms);
    ASSERT_FALSE(waited);
    // The error names the limit that ran out, which tells a time-out apart from a closed pipe.
    EXPECT_NE(waited.error().find("300 ms"), std::string::npos) << waited.error();
    EXPECT_GE(elapsed_since(start), 250ms);
    EXPECT_LT(elapsed_since(start), 5s);

    // What came before the time ran out is kept.
    write_raw(raw.get(), "ee\n\nfour\n");
    EXPECT_EQ(read_ok(*server), "three");
    EXPECT_EQ(read_ok(*server), "");
    EXPECT_EQ(read_ok(*server), "four");
}

TEST(WinChannel, AWriteNobodyReadsTimesOutAndEndsTheWritingSide) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const std::string address = channel.address(folder.str());
    auto listener = channel.listen(address);
    ASSERT_TRUE(listener) << listener.error();
    Stream client = connect_now(channel, address);
    ASSERT_TRUE(client);
    Stream server = accept_one(**listener);
    ASSERT_TRUE(server);

    // Far more than the pipe holds, and the client reads nothing.
    const auto start = std::chrono::steady_clock::now();
    // A line of exactly kMaxChannelMessage bytes is accepted for writing, so the failure expected
    // here is the time-out, as the error text confirms.
    auto written = server->write_line(std::string(pf::kMaxChannelMessage, 'w'), 300ms);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("300 ms"), std::string::npos) << written.error();
    EXPECT_GE(elapsed_since(start), 250ms);
    EXPECT_LT(elapsed_since(start), 5s);
    // Part of that line may have gone out: nothing more is written after it.
    EXPECT_FALSE(server->write_line("next", 1s));
    // The other direction still works.
    write_ok(*client, "up");
    EXPECT_EQ(read_ok(*server), "up");
}

TEST(WinChannel, ALineOverTheLimitIsRefused) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const std::string address = channel.address(folder.str());
    auto listener = channel.listen(address);
    ASSERT_TRUE(listener) << listener.error();

    {
        const win32::UniqueHandle raw = raw_client(address);
        ASSERT_TRUE(raw);
        Stream server = accept_one(**listener);
        ASSERT_TRUE(server);
        // The limit counts the bytes before the line feed: 50 with a limit of 50 pass, 51 do not.
        write_raw(raw.get(), std::string(50, 'a') + "\n" + std::string(51, 'b') + "\n");
        EXPECT_EQ(read_ok(*server, 50), std::string(50, 'a'));
        auto tooLong = server->read_line(50, 5s);
        ASSERT_FALSE(tooLong);
        EXPECT_NE(tooLong.error().find("longer than 50 bytes"), std::string::npos) << tooLong.error();
        // The stream carries no more lines after that.
        write_raw(raw.get(), "next\n");
        EXPECT_FALSE(server->read_line(50, 1s));
    }
    {
        // Refused as soon as the limit is passed, without waiting for the line's end.
        const win32::UniqueHandle raw = raw_client(address);
        ASSERT_TRUE(raw);
        Stream server = accept_one(**listener);
        ASSERT_TRUE(server);
        // 40960 bytes without a line feed against a limit of 10240. They are written before this
        // same thread starts to read, hence the need to fit into the pipe.
        write_raw(raw.get(), std::string(40 * 1024, 'c'));  // within what the pipe holds
        const auto start = std::chrono::steady_clock::now();
        auto tooLong = server->read_line(10 * 1024, 10s);
        ASSERT_FALSE(tooLong);
        EXPECT_NE(tooLong.error().find("longer than"), std::string::npos) << tooLong.error();
        // The read was given 10 s, so ending within 5 s shows that the length stopped it and not
        // the clock.
        EXPECT_LT(elapsed_since(start), 5s);
    }
    {
        // A line holding a line break is never written.
        Stream client = connect_now(channel, address);
        ASSERT_TRUE(client);
        // Refused before anything is sent, so unlike a write that timed out it leaves the stream
        // usable: "one line" is the first thing the server reads.
        EXPECT_FALSE(client->write_line("two\nlines", 1s));
        write_ok(*client, "one line");
        // The client wrote before it was accepted; the bytes wait in the pipe until the server's
        // end reads them.
        Stream server = accept_one(**listener);
        ASSERT_TRUE(server);
        EXPECT_EQ(read_ok(*server), "one line");
    }
}

TEST(WinChannel, ThePipeAdmitsOnlyTheCurrentUser) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    // Uses the concrete listener class because the test needs waiting_instance(), the handle of
    // the pipe instance whose access list it examines.
    auto listener = win32::WinChannelListener::create(channel.address(folder.str()));
    ASSERT_TRUE(listener) << listener.error();

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetSecurityInfo((*listener)->waiting_instance(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &descriptor);
    // GetSecurityInfo allocates the descriptor and the caller has to free it. The dacl, and the
    // entry taken from it below, point into that memory, so this owner must outlive their use.
    const win32::UniqueLocalMemory owner(descriptor);
    ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS)) << win32::sys_error(status).format();
    // A null access list would not mean "no access" but full access for everyone, so it has to be
    // ruled out before the entries are counted.
    ASSERT_NE(dacl, nullptr);

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    // The protected flag keeps inheritable entries from a parent from being added to the list.
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "control " << control;

    ACL_SIZE_INFORMATION size{};
    ASSERT_TRUE(::GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation));
    // With a single entry that allows the current user, anyone else matches nothing in the list
    // and gets no access from it.
    ASSERT_EQ(size.AceCount, 1u);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    pf::SysError error;
    const auto user = win32::ProcessUser::current(error);
    ASSERT_TRUE(user) << error.format();
    // The SID is stored inside the entry itself, beginning at SidStart, so the address of that
    // field serves as the SID pointer. EqualSid takes non-const pointers, hence the cast.
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), user->sid()));
    EXPECT_EQ(allowed->Mask, static_cast<DWORD>(FILE_ALL_ACCESS)) << std::hex << allowed->Mask;
}

TEST(WinChannel, TheOwnersLockIsHeldByOneOpenAtATime) {
    win32::WinLocalChannel channel;
    TempFolder folder;
    const std::string path = folder.file("owner.lock");

    auto first = channel.try_lock(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr);
    EXPECT_TRUE(win32::WinFiles().file_status(path).exists);

    auto second = channel.try_lock(path);
    ASSERT_TRUE(second) << second.error();
    // A lock held elsewhere is reported as success with null, even when the holder is in this same
    // process; an error is kept for real failures.
    EXPECT_EQ(*second, nullptr);
    // Another process is refused as well.
    EXPECT_EQ(run_peer({"lock", path}).exitCode, 3);

    // The file itself stays readable while it is locked.
    {
        bool notFound = false;
        pf::SysError error;
        EXPECT_TRUE(win32::WinFiles().read_file(path, notFound, error)) << error.format();
    }

    // Destroying the lock object releases the lock, while the result around it stays in place.
    first->reset();
    auto third = channel.try_lock(path);
    ASSERT_TRUE(third) << third.error();
    EXPECT_NE(*third, nullptr);
    // This process has to let go first, or the peer below would be refused again.
    third->reset();
    EXPECT_EQ(run_peer({"lock", path}).exitCode, 0);

    // A folder that is not there is a failure, not "held elsewhere".
    auto missing = channel.try_lock(folder.file("no-such-folder\\owner.lock"));
    EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace ml::wintest
