// The contract between the program and a shell that shows its pages: the window
// operations a shell offers for the window "main", and what a shell needs of the
// program (page calls, the close request, events).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ml::platform {

// Window operations for the window "main". Each returns false when it failed or
// the window does not exist.
class WindowShell {
public:
    virtual ~WindowShell() = default;
    virtual bool exists() = 0;
    virtual bool show() = 0;
    virtual bool hide() = 0;
    virtual bool unminimize() = 0;
    virtual bool focus() = 0;
};

// The program as a shell sees it.
class ShellClient {
public:
    using Reply = std::function<void(Result<Json>)>;
    // An answer as its compact JSON text (what dump_compact gives for the JSON answer).
    using JsonText = std::shared_ptr<const std::string>;
    using TextReply = std::function<void(Result<JsonText>)>;
    using EventHandler = std::function<void(const std::string& name, const Json& payload)>;

    virtual ~ShellClient() = default;
    // A page call: `reply` is called exactly once, on whichever thread finished the work.
    virtual void call(const std::string& name, const Json& args, Reply reply) = 0;
    // The same call answered with the answer's text, byte for byte the compact form
    // of what `call` answers; a program may keep the texts of answers that seldom change.
    virtual void call_text(const std::string& name, const Json& args, TextReply reply) {
        call(name, args, [reply = std::move(reply)](Result<Json> result) {
            if (!result) {
                reply(result.failure());
                return;
            }
            reply(std::make_shared<const std::string>(dump_compact(result.value())));
        });
    }
    // The page asked to close the window "main"; `done` is called once the program decided.
    virtual void request_close(std::function<void()> done) = 0;
    // Program events for the page, from subscription until unsubscription.
    virtual std::uint64_t subscribe(EventHandler handler) = 0;
    virtual void unsubscribe(std::uint64_t id) = 0;
};

}  // namespace ml::platform
