// The page session every shell hands its page's messages to: calls answered by the
// program (the application and its command table), the messages it drops or answers
// with a failure, the bound on calls in flight, the window operations and the
// message language. The shells' own tests check only that they carry the bytes.
#include "platform/page_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/lib.hpp"
#include "base/lang.hpp"

namespace {

using ml::Json;
using ml::platform::PageLimits;
using ml::platform::PageSession;
using ml::platform::WindowOp;

// What a session sent, from any thread.
class Outbox {
public:
    // The returned function keeps a pointer to this outbox, so the outbox must outlive every
    // answer still to come. The tests that use other threads wait for their answers before it
    // goes.
    PageSession::Send sender() {
        return [this](std::string text) {
            const std::lock_guard lock(m_);
            texts_.push_back(std::move(text));
        };
    }
    // Hands out a copy made under the lock, so a test can look through it while another thread is
    // still sending.
    std::vector<std::string> texts() {
        const std::lock_guard lock(m_);
        return texts_;
    }
    // Waits (generously) until `count` texts were sent; returns them.
    std::vector<std::string> wait_for(std::size_t count) {
        // After 30 seconds the caller gets whatever is there, so a missing answer fails the
        // caller's size check instead of hanging the test. The result may also hold more than
        // `count` texts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto now = texts();
            if (now.size() >= count) return now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return texts();
    }

private:
    std::mutex m_;
    std::vector<std::string> texts_;
};

// The program: the application with two commands of its own, its main queue run on a thread.
class PageSessionTest : public ::testing::Test {
protected:
    // Both commands are in the table before the main loop's thread starts. "echo" is answered on
    // that thread and "refuse" on a worker, so answers reach the outbox from threads other than
    // the test's.
    void SetUp() override {
        app_ = std::make_unique<ml::App>(platform_);
        app_->commands.add("echo", ml::RunsOn::Main,
                           [](ml::App&, const Json& args) -> ml::Result<Json> { return args; });
        app_->commands.add("refuse", ml::RunsOn::Worker,
                           [](ml::App&, const Json&) -> ml::Result<Json> { return ml::fail("Дисплей не найден"); });
        mainLoop_ = std::thread([this] { app_->executors.main.run(); });
    }
    void TearDown() override {
        // The loop's run() has to be told to stop before the join, or the join would wait forever.
        // The thread uses app_, so it is joined here, before the fixture's members are destroyed.
        app_->executors.main.stop();
        mainLoop_.join();
        ml::reset_language_for_tests();
    }

    // Members are destroyed in reverse order, so the platform, declared first, outlives the
    // application built on it.
    ml::platform::Platform platform_;
    std::unique_ptr<ml::App> app_;
    std::thread mainLoop_;
};

TEST_F(PageSessionTest, CallsAreAnsweredByTheirIdWithTheProgramsAnswer) {
    PageSession session(*app_, {});
    Outbox out;
    // Inside the raw string the backslashes are JSON's own escapes: the display id reads as
    // \\.\DISPLAY1. Together with the Cyrillic, the markup, the fraction and the null it shows
    // that nothing is changed on the way through.
    const std::string args = R"({"displayId":"\\\\.\\DISPLAY1","name":"Ночь <img src=x>","n":[1,2.5,null]})";
    ASSERT_TRUE(session.receive(R"({"id":7,"cmd":"echo","args":)" + args + "}", out.sender()));
    auto sent = out.wait_for(1);
    ASSERT_EQ(sent.size(), 1u);
    // The answer's value is the program's own text, byte for byte.
    EXPECT_EQ(sent[0], R"({"id":7,"ok":true,"value":)" + ml::dump_compact(Json::parse(args)) + "}");

    struct Case {
        std::string message;
        Json answer;  // what the answer reads as
    };
    // In turn: a text id with a failing command; a fractional id with no args, which reach the
    // command as an empty object; args that are a plain number, with the id last; and nested args
    // that stay within the depth limit.
    const std::vector<Case> cases = {
        {R"({"id":"s-8","cmd":"refuse","args":{}})", {{"id", "s-8"}, {"ok", false}, {"error", "Дисплей не найден"}}},
        {R"({"id":9.5,"cmd":"echo"})", {{"id", 9.5}, {"ok", true}, {"value", Json::object()}}},
        {R"({"args":5,"cmd":"echo","id":10})", {{"id", 10}, {"ok", true}, {"value", 5}}},
        {R"({"id":11,"cmd":"echo","args":{"a":[[[[[[{"b":[1]}]]]]]]}})",
         {{"id", 11}, {"ok", true}, {"value", Json::parse(R"({"a":[[[[[[{"b":[1]}]]]]]]})")}}},
    };
    // One answer is already there from the call above, so case i waits for i + 2 texts. Waiting
    // before the next call matters because "refuse" runs on a worker: with one call out at a time,
    // the last text is sure to be this case's answer.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(session.receive(cases[i].message, out.sender())) << cases[i].message;
        sent = out.wait_for(i + 2);
        ASSERT_EQ(sent.size(), i + 2);
        EXPECT_EQ(Json::parse(sent.back()), cases[i].answer) << cases[i].message;
    }
    ASSERT_TRUE(session.receive(R"({"id":12,"cmd":"no_such_command","args":{}})", out.sender()));
    sent = out.wait_for(cases.size() + 2);
    const Json unknown = Json::parse(sent.back());
    EXPECT_EQ(unknown["id"], 12);
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_NE(unknown["error"].get<std::string>().find("no_such_command"), std::string::npos) << sent.back();
    // Six calls were made and six answers came, the failures among them, so no place may still be
    // taken.
    EXPECT_EQ(session.calls_in_flight(), 0u);
}

// Messages that are no calls of the bridge are dropped (nobody waits for them); a call
// the strict reader refuses, or one that names nothing to do, is answered with the
// failure whenever its id can be read, wherever the id stands.
TEST_F(PageSessionTest, MessagesWithoutAnIdAreDroppedAndUnreadableCallsAnsweredByTheirId) {
    const PageLimits limits{.maxMessageBytes = std::size_t{64} << 10};
    PageSession session(*app_, {}, limits);
    Outbox out;
    // With a limit of 65536 bytes this gives 32704 brackets each way, 65408 in all. The 128 bytes
    // left hold the rest of the message, so it is turned down for its nesting or its kind of id
    // and not for its size.
    const std::size_t depth = limits.maxMessageBytes / 2 - 64;  // an id nested as deep as one message allows
    const std::string deepId = std::string(depth, '[') + std::string(depth, ']');
    // These have no id, or one that is neither a number nor a text, or one that cannot be read
    // itself (a lone surrogate, the broken word `tru`). The last is one byte over the size limit
    // and has no id to answer to.
    const std::vector<std::string> dropped = {
        "not json",
        "[]",
        "{}",
        "\"x\"",
        R"({"cmd":"echo","args":{}})",
        R"({"id":{"a":1},"cmd":"echo"})",
        R"({"id":[1],"cmd":"echo"})",
        R"({"id":true,"cmd":"echo"})",
        R"({"id":null,"cmd":"echo"})",
        "{\"id\":" + deepId + ",\"cmd\":\"echo\"}",
        R"({"cmd":"echo","args":{"name":"\ud800"}})",
        R"({"id":{"a":"\ud800"},"cmd":"echo"})",
        R"({"id":"\ud800","cmd":"echo"})",
        R"({"id":tru,"cmd":"echo","args":{"name":"\ud800"}})",
        std::string(limits.maxMessageBytes + 1, ' '),
    };
    // False means dropped. The same outbox serves the calls below, so a late answer to one of
    // these would also upset the counts there.
    for (const auto& text : dropped) EXPECT_FALSE(session.receive(text, out.sender())) << text.substr(0, 80);
    EXPECT_TRUE(out.texts().empty());

    struct Answered {
        std::string text;
        Json id;
        std::string says;
    };
    // The id is found before or after the part that cannot be read, which means stepping over that
    // part correctly: in the "s-12" call the text `}"]` holds a quote and brackets that close
    // nothing. Forty brackets are past the 32 levels allowed, and the last message is too large
    // because its args alone fill the limit.
    const std::vector<Answered> answered = {
        {"{\"id\":6,\"cmd\":\"echo\",\"args\":" + deepId + "}", 6, "nest deeper than 32 levels"},
        {R"({"cmd":"create_profile","args":{"name":"Night \ud83c"},"id":11})", 11, "surrogate"},
        {R"({"id":"s-12","cmd":"echo","args":{"a":["x\udc00",{"b":"}\"]"}]}})", "s-12", "surrogate"},
        {"{\"cmd\":\"echo\",\"args\":" + std::string(40, '[') + std::string(40, ']') + ",\"id\":13.5}", 13.5,
         "nest deeper"},
        {R"( { "window" : "close" , "id" : 14 , "x" : "\ud800" } )", 14, "surrogate"},
        {R"({"id":1})", 1, "names no command"},
        {R"({"id":2,"cmd":5})", 2, "names no command"},
        {R"({"id":3,"window":7})", 3, "names no command"},
        {R"({"id":4,"cmd":"echo","args":")" + std::string(limits.maxMessageBytes, 'x') + "\"}", 4, "too large"},
    };
    for (std::size_t i = 0; i < answered.size(); ++i) {
        const auto& call = answered[i];
        ASSERT_TRUE(session.receive(call.text, out.sender())) << call.text.substr(0, 80);
        // Read without waiting: such a failure is sent before receive() returns, so call i leaves
        // exactly i + 1 texts.
        const auto sent = out.texts();
        ASSERT_EQ(sent.size(), i + 1) << "answered at once";
        const Json answer = Json::parse(sent.back());
        EXPECT_EQ(answer["id"], call.id) << call.text.substr(0, 80);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_NE(answer["error"].get<std::string>().find(call.says), std::string::npos) << answer.dump();
    }
    // Calls refused while being read must not keep a place, or broken messages would use up the
    // bound.
    EXPECT_EQ(session.calls_in_flight(), 0u);
    // The session goes on answering.
    ASSERT_TRUE(session.receive(R"({"id":"s-4","cmd":"echo","args":5})", out.sender()));
    EXPECT_EQ(out.wait_for(answered.size() + 1).back(), R"({"id":"s-4","ok":true,"value":5})");
}

// A program that answers only when told, and records the close requests.
class HeldClient final : public ml::platform::ShellClient {
public:
    // Nothing is answered here. The reply is stored with a copy of the args and gives them back as
    // the value once answer_one() runs it.
    void call(const std::string& name, const Json& args, Reply reply) override {
        const std::lock_guard lock(m);
        names.push_back(name);
        waiting.push_back([reply = std::move(reply), args] { reply(args); });
    }
    // Close requests wait in the same queue as calls, so answer_one() takes both in the order they
    // came.
    void request_close(std::function<void()> done) override {
        const std::lock_guard lock(m);
        names.emplace_back("close");
        waiting.push_back(std::move(done));
    }
    // No events are sent in these tests, so a fixed number does for the subscription and
    // unsubscribing has nothing to undo.
    std::uint64_t subscribe(EventHandler) override { return 1; }
    void unsubscribe(std::uint64_t) override {}
    // Answers the oldest waiting call.
    void answer_one() {
        // Needs at least one waiting call, since front() of an empty vector is undefined. The
        // callback is taken out under the lock but run after it is released: a reply that led to
        // another call() would otherwise lock the same mutex twice.
        std::function<void()> next;
        {
            const std::lock_guard lock(m);
            next = std::move(waiting.front());
            waiting.erase(waiting.begin());
        }
        next();
    }
    std::mutex m;
    std::vector<std::string> names;
    std::vector<std::function<void()>> waiting;
};

TEST(PageSession, CallsInFlightAreBoundedAndEveryAnswerFreesItsPlace) {
    HeldClient client;
    Outbox out;
    PageSession session(
        client, [](WindowOp) { return true; }, PageLimits{.maxCallsInFlight = 3});
    ASSERT_TRUE(session.receive(R"({"id":1,"cmd":"x","args":1})", out.sender()));
    // A close request takes a place like any command, so two commands and one close fill the bound
    // of three.
    ASSERT_TRUE(session.receive(R"({"id":2,"window":"close"})", out.sender()));
    ASSERT_TRUE(session.receive(R"({"id":3,"cmd":"x","args":3})", out.sender()));
    EXPECT_EQ(session.calls_in_flight(), 3u);
    EXPECT_TRUE(out.texts().empty());
    // Past the bound a call is refused at once, and never reaches the program.
    ASSERT_TRUE(session.receive(R"({"id":4,"cmd":"x","args":4})", out.sender()));
    ASSERT_EQ(out.texts().size(), 1u);
    EXPECT_EQ(
        Json::parse(out.texts()[0]),
        (Json{{"id", 4}, {"ok", false}, {"error", "Too many calls are waiting for Modeloom's answer; try again"}}));
    EXPECT_EQ(client.names, (std::vector<std::string>{"x", "close", "x"}));
    // The refused call neither took a place nor freed one that belongs to another call.
    EXPECT_EQ(session.calls_in_flight(), 3u);

    // Answering call 1 brings the count from 3 to 2, which lets call 5 in and makes it 3 again.
    client.answer_one();
    EXPECT_EQ(out.texts().back(), R"({"id":1,"ok":true,"value":1})");
    EXPECT_EQ(session.calls_in_flight(), 2u);
    ASSERT_TRUE(session.receive(R"({"id":5,"cmd":"x","args":5})", out.sender()));
    EXPECT_EQ(client.names.back(), "x");
    EXPECT_EQ(session.calls_in_flight(), 3u);
    client.answer_one();  // the close request: the program decided
    // The program's decision carries no value, so the page gets null.
    EXPECT_EQ(out.texts().back(), R"({"id":2,"ok":true,"value":null})");
    client.answer_one();
    client.answer_one();
    EXPECT_EQ(session.calls_in_flight(), 0u);
    // Five texts for five calls: the refusal of 4 and the answers to 1, 2, 3 and 5, so none was
    // answered twice.
    EXPECT_EQ(out.texts().size(), 5u);
}

// The shell says which window operations it can do; closing is the program's decision.
TEST(PageSession, WindowOperationsGoToTheShellAndTheCloseToTheProgram) {
    struct Shell {
        const char* name;
        bool can;
    };
    for (const Shell shell : {Shell{"window", true}, Shell{"browser tab", false}}) {
        SCOPED_TRACE(shell.name);
        HeldClient client;
        Outbox out;
        std::vector<WindowOp> done;
        // The returned bool is the shell's whole answer: true becomes a success with null, false a
        // failure that names the operation.
        PageSession session(client, [&](WindowOp op) {
            if (shell.can) done.push_back(op);
            return shell.can;
        });
        const std::vector<std::pair<std::string, WindowOp>> ops = {{"minimize", WindowOp::Minimize},
                                                                   {"toggleMaximize", WindowOp::ToggleMaximize},
                                                                   {"startDragging", WindowOp::StartDragging}};
        // The index serves as the id, so the first call has id 0, which must count as an id and
        // not as a missing one.
        for (std::size_t i = 0; i < ops.size(); ++i) {
            ASSERT_TRUE(session.receive(R"({"id":)" + std::to_string(i) + R"(,"window":")" + ops[i].first + "\"}",
                                        out.sender()));
            const Json answer = Json::parse(out.texts().back());
            if (shell.can) {
                EXPECT_EQ(answer, (Json{{"id", i}, {"ok", true}, {"value", nullptr}}));
            } else {
                EXPECT_EQ(answer["ok"], false);
                EXPECT_EQ(answer["error"], "This window operation is not available here: " + ops[i].first);
            }
        }
        if (shell.can) {
            EXPECT_EQ(done,
                      (std::vector<WindowOp>{WindowOp::Minimize, WindowOp::ToggleMaximize, WindowOp::StartDragging}));
        }
        ASSERT_TRUE(session.receive(R"({"id":"c","window":"close"})", out.sender()));
        EXPECT_EQ(out.texts().size(), 3u) << "the close waits for the program's decision";
        // The three operations before it went to the shell alone; the close is the one request the
        // client saw.
        EXPECT_EQ(client.names, std::vector<std::string>{"close"});
        client.answer_one();
        EXPECT_EQ(out.texts().back(), R"({"id":"c","ok":true,"value":null})");
        // An unknown name has no WindowOp to hand to the shell, so the error is the same in both
        // rounds, whatever the shell can do.
        ASSERT_TRUE(session.receive(R"({"id":9,"window":"fly"})", out.sender()));
        EXPECT_EQ(Json::parse(out.texts().back()),
                  (Json{{"id", 9}, {"ok", false}, {"error", "Unknown window operation: fly"}}));
        EXPECT_EQ(session.calls_in_flight(), 0u);
    }
}

// A call answered after its session went (the window closed meanwhile) still reaches
// its sender, which decides whether the page is still there.
TEST(PageSession, AnAnswerAfterTheSessionWentReachesItsSender) {
    HeldClient client;
    Outbox out;
    auto session = std::make_unique<PageSession>(client, nullptr);
    ASSERT_TRUE(session->receive(R"({"id":1,"cmd":"x","args":"late"})", out.sender()));
    // The client still holds the reply at this point, so the reply must work without the session
    // that made it.
    session.reset();
    client.answer_one();
    EXPECT_EQ(out.texts(), std::vector<std::string>{R"({"id":1,"ok":true,"value":"late"})"});
}

TEST(PageSession, ItsMessagesAreInTheMessageLanguage) {
    HeldClient client;
    // With no places at all, a well-formed call is refused for the bound straight away. The other
    // two cases still get their own messages, which shows that a call is read and checked before
    // its place is looked for.
    PageSession session(
        client, [](WindowOp) { return false; }, PageLimits{.maxCallsInFlight = 0});
    struct Case {
        std::string message;
        std::string en;
        std::string ru;
    };
    const std::vector<Case> cases = {
        {R"({"id":1,"cmd":"x"})", "Too many calls are waiting for Modeloom's answer; try again",
         "Слишком много вызовов ждут ответа Modeloom; попробуйте ещё раз"},
        {R"({"id":1})", "The call names no command", "В вызове нет команды"},
        {R"({"id":1,"cmd":"x","args":"\ud800"})",
         "The call could not be read: it is not valid JSON text (for example, a text with a lone UTF-16 surrogate)",
         "Вызов не удалось прочитать: это не корректный текст JSON (например, строка с одиночным суррогатом UTF-16)"},
    };
    for (const char* language : {"en", "ru"}) {
        // One session serves both rounds, so the language has to be looked up when a message is
        // made, not when the session is built.
        ml::set_language(language);
        for (const auto& c : cases) {
            Outbox out;
            ASSERT_TRUE(session.receive(c.message, out.sender()));
            ASSERT_EQ(out.texts().size(), 1u);
            // The std::string is needed for the comparison: two `const char*` would be compared by
            // address.
            EXPECT_EQ(Json::parse(out.texts()[0])["error"], std::string(language) == "ru" ? c.ru : c.en);
        }
    }
    // The language was set for the whole process, so it is put back for the tests that run after
    // this one.
    ml::reset_language_for_tests();
}

}  // namespace
