// The command table and dispatcher: named commands taking a JSON object of
// arguments, answering JSON or failing with one message string.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.hpp"
#include "base/record_json.hpp"
#include "base/result.hpp"

namespace ml {

class App;

// Reads typed arguments from the argument object. The first fault is kept and
// reported as "invalid args `key` for command `name`: reason".
class ArgReader {
public:
    ArgReader(const Json& args, std::string_view command);

    std::string str(const char* key);
    std::uint32_t u32(const char* key);
    std::uint64_t u64(const char* key);
    bool boolean(const char* key);
    std::optional<std::string> opt_str(const char* key);
    std::optional<std::uint32_t> opt_u32(const char* key);
    // An optional boolean: absent or null is `otherwise`.
    bool opt_bool(const char* key, bool otherwise);
    // The raw value of a required key (for records read by their own reader).
    const Json& required(const char* key);
    // Records a fault found by a record reader.
    void reject(const char* key, const std::string& reason);

    [[nodiscard]] bool ok() const { return !error_; }
    [[nodiscard]] Failure failure() const { return Failure{*error_}; }

private:
    const Json* find(const char* key);
    void set_error(const char* key, const std::string& reason);

    const Json& args_;
    std::string command_;
    std::optional<std::string> error_;
};

// A command's answer from what the work answered: its JSON form (null for a bare
// success), or its failure.
template <typename T>
Result<Json> answer(Result<T> result) {
    if (!result) return result.failure();
    if constexpr (std::is_same_v<T, Unit>) {
        return Json(nullptr);
    } else {
        return json_value(result.value());
    }
}

// Where a command runs: on the main queue, on the worker pool, or on work it starts
// itself (on threads of its own, never the pools) and answers when that work ends.
enum class RunsOn { Main, Worker, Own };

using CommandFn = std::function<Result<Json>(App& app, const Json& args)>;
// An answer as its compact JSON text.
using JsonText = std::shared_ptr<const std::string>;
// The same work answering with its text, for a command whose answer seldom changes
// and is kept as text between calls.
using CommandTextFn = std::function<Result<JsonText>(App& app, const Json& args)>;

using Reply = std::function<void(Result<Json>)>;
using TextReply = std::function<void(Result<JsonText>)>;

// A command that starts its own work: it returns at once, on the caller's thread, and
// hands `reply` over to the work, which calls it exactly once from any thread.
using CommandStartFn = std::function<void(App& app, const Json& args, Reply reply)>;

struct Command {
    RunsOn runs = RunsOn::Main;
    CommandFn fn;          // Main and Worker
    CommandTextFn text;    // may be empty
    CommandStartFn start;  // Own
};

class CommandTable {
public:
    void add(std::string name, RunsOn runs, CommandFn fn, CommandTextFn text = {});
    // A command that starts its own work (RunsOn::Own).
    void add_started(std::string name, CommandStartFn start);
    [[nodiscard]] const Command* find(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> names() const;

private:
    std::map<std::string, Command, std::less<>> commands_;
};

// Every command of the program.
CommandTable build_command_table();

// Registration of each area's commands (app/commands/, one file per area).
void register_core_commands(CommandTable& table);
void register_display_commands(CommandTable& table);
void register_switching_commands(CommandTable& table);
void register_profile_commands(CommandTable& table);
void register_steam_commands(CommandTable& table);
void register_edid_commands(CommandTable& table);
void register_binding_commands(CommandTable& table);

// Runs a call: an unknown name fails at once; a main-thread command is queued on
// the main queue; an asynchronous one goes to the worker pool; one that starts its
// own work starts it at once. `reply` is called exactly once, on the thread that
// finished the work.
void dispatch(App& app, const std::string& name, const Json& args, Reply reply);
// The same, answering with the answer's compact JSON text (byte for byte
// dump_compact of what `dispatch` answers).
void dispatch_text(App& app, const std::string& name, const Json& args, TextReply reply);

}  // namespace ml
