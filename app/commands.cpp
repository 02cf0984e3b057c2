/*
 * Looks up commands by name and runs them, turning exceptions thrown by their work into failures.
 * The register functions fill a CommandTable once; dispatch() and dispatch_text() both go through
 * run_command(), which either starts the command's own work at once or queues it on the main queue
 * or the worker pool, then passes the outcome to the reply. Command functions read their arguments
 * with ArgReader, which remembers the first fault, so they can read everything and check ok()
 * once. The app and its table have to outlive the queued tasks, which refer to both.
 */
#include "app/commands.hpp"

#include <atomic>
#include <exception>
#include <limits>
#include <memory>

#include "app/lib.hpp"

namespace ml {

// Keeps a reference to `args`, which must outlive the reader. Null passes as having no arguments:
// optional keys then read as absent and required ones as missing.
ArgReader::ArgReader(const Json& args, std::string_view command) : args_(args), command_(command) {
    if (!args_.is_object() && !args_.is_null()) {
        error_ = "invalid args for command `" + command_ + "`: the arguments must be a JSON object";
    }
}

void ArgReader::set_error(const char* key, const std::string& reason) {
    // Later faults are ignored, so the message names the first key that went wrong in the order of
    // reading.
    if (!error_) error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

void ArgReader::reject(const char* key, const std::string& reason) { set_error(key, reason); }

// Gives nullptr for a missing key and also after any earlier fault, so optional readers fall back
// to their defaults without more checks. A key holding null is found and returned.
const Json* ArgReader::find(const char* key) {
    if (error_ || !args_.is_object()) return nullptr;
    const auto it = args_.find(key);
    if (it == args_.end()) return nullptr;
    return &*it;
}

const Json& ArgReader::required(const char* key) {
    // Gives failing calls a reference that stays valid. Callers look at error_, not at the value,
    // because a key that is present may hold null as well.
    static const Json kNull;
    if (error_) return kNull;
    const Json* v = find(key);
    if (!v) {
        set_error(key, "command " + command_ + " missing required key " + key);
        return kNull;
    }
    return *v;
}

// Like the other required readers, returns a placeholder after a fault; it must not be used until
// ok() has been checked.
std::string ArgReader::str(const char* key) {
    const Json& v = required(key);
    if (error_) return {};
    if (!v.is_string()) {
        set_error(key, "invalid type: " + std::string(v.type_name()) + ", expected a string");
        return {};
    }
    return v.get<std::string>();
}

namespace {
// Converts only when the value fits T, never wrapping: for 32 bits 4294967295 passes, while
// 4294967296, -1 and 1.5 give nothing.
template <typename T>
std::optional<T> unsigned_of(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
        return std::nullopt;
    }
    // A number set from a signed C++ integer is stored as signed even when it is positive, so it
    // needs this second test.
    if (v.is_number_integer()) {  // a signed integer that is not negative
        const auto n = v.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    }
    return std::nullopt;
}
// Words the refusal by kind: -5 gives "invalid value: integer `-5`, expected u32", 1.5 gives
// "invalid value: `1.5`, expected u32", and a text gives "invalid type: string, expected u32".
std::string unsigned_reason(const Json& v, const char* bits) {
    if (v.is_number_integer() && !v.is_number_unsigned())
        return "invalid value: integer `" + v.dump() + "`, expected " + bits;
    if (v.is_number()) return "invalid value: `" + v.dump() + "`, expected " + bits;
    return "invalid type: " + std::string(v.type_name()) + ", expected " + bits;
}
}  // namespace

std::uint32_t ArgReader::u32(const char* key) {
    const Json& v = required(key);
    if (error_) return 0;
    if (auto n = unsigned_of<std::uint32_t>(v)) return *n;
    set_error(key, unsigned_reason(v, "u32"));
    return 0;
}

std::uint64_t ArgReader::u64(const char* key) {
    const Json& v = required(key);
    if (error_) return 0;
    if (auto n = unsigned_of<std::uint64_t>(v)) return *n;
    set_error(key, unsigned_reason(v, "u64"));
    return 0;
}

bool ArgReader::boolean(const char* key) {
    const Json& v = required(key);
    if (error_) return false;
    if (!v.is_boolean()) {
        set_error(key, "invalid type: " + std::string(v.type_name()) + ", expected a boolean");
        return false;
    }
    return v.get<bool>();
}

// A value of the wrong type also returns `otherwise`, but records a fault, so ok() tells it from
// an absent key.
bool ArgReader::opt_bool(const char* key, bool otherwise) {
    const Json* v = find(key);
    if (!v || v->is_null()) return otherwise;
    if (!v->is_boolean()) {
        set_error(key, "invalid type: " + std::string(v->type_name()) + ", expected a boolean or null");
        return otherwise;
    }
    return v->get<bool>();
}

std::optional<std::string> ArgReader::opt_str(const char* key) {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
        set_error(key, "invalid type: " + std::string(v->type_name()) + ", expected a string or null");
        return std::nullopt;
    }
    return v->get<std::string>();
}

// A number out of range is a fault and not an absent value, although both return nothing.
std::optional<std::uint32_t> ArgReader::opt_u32(const char* key) {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (auto n = unsigned_of<std::uint32_t>(*v)) return n;
    set_error(key, unsigned_reason(*v, "u32 or null"));
    return std::nullopt;
}

// Adding a name again replaces the earlier command.
void CommandTable::add(std::string name, RunsOn runs, CommandFn fn, CommandTextFn text) {
    commands_[std::move(name)] = Command{runs, std::move(fn), std::move(text), {}};
}

// Leaves `fn` and `text` empty, so such a command must go through `start`; run_command() branches
// on RunsOn::Own before it would call either.
void CommandTable::add_started(std::string name, CommandStartFn start) {
    commands_[std::move(name)] = Command{RunsOn::Own, {}, {}, std::move(start)};
}

// The pointer stays valid while the entry is in the map, even if others are added; run_command()
// relies on this when it keeps the pointer in a queued task.
const Command* CommandTable::find(std::string_view name) const {
    const auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    // The map is ordered, so the names come out sorted.
    for (const auto& [name, cmd] : commands_) out.push_back(name);
    return out;
}

CommandTable build_command_table() {
    CommandTable table;
    register_core_commands(table);
    register_display_commands(table);
    register_switching_commands(table);
    register_profile_commands(table);
    register_steam_commands(table);
    register_edid_commands(table);
    register_binding_commands(table);
    return table;
}

namespace {
// Keeps an exception from escaping into the queue that runs the task, where the caller would get
// no reply. The return type follows `fn`, so the same code serves JSON and text commands.
template <typename Fn>
auto run_guarded(const Fn& fn, App& app, const std::string& name, const Json& args) -> decltype(fn(app, args)) {
    try {
        return fn(app, args);
    } catch (const std::exception& e) {
        return fail("command " + name + " failed: " + e.what());
    } catch (...) {
        return fail("command " + name + " failed");
    }
}

Result<JsonText> as_text(Result<Json> answer) {
    if (!answer) return answer.failure();
    return std::make_shared<const std::string>(dump_compact(answer.value()));
}

// Whatever is not Main goes to the workers; Own does not reach this point, as run_command()
// handles it earlier.
void post(App& app, RunsOn runs, std::function<void()> task) {
    if (runs == RunsOn::Main) {
        app.executors.main.post(std::move(task));
    } else {
        app.executors.post_worker(std::move(task));
    }
}

// Starts a command's own work; `reply` gets what it answers. A start that throws before
// it handed the reply over fails the call.
void start_command(App& app, const Command& command, const std::string& name, const Json& args, Reply reply) {
    // Shared by the copies of `once`, and atomic because the work may reply on another thread
    // while `start` throws on this one. The first to set it replies; the other result is dropped.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Reply once = [answered, reply](Result<Json> result) {
        if (!answered->exchange(true)) reply(std::move(result));
    };
    try {
        command.start(app, args, once);
    } catch (const std::exception& e) {
        once(fail("command " + name + " failed: " + e.what()));
    } catch (...) {
        once(fail("command " + name + " failed"));
    }
}

// Finds the command and queues `answer(command, args)` where the command runs, handing
// what it answers to `reply`; a command with work of its own starts it and hands
// `from_json(what it answers)` to `reply`; an unknown name fails at once.
template <typename Answer, typename ReplyFn, typename FromJson>
void run_command(App& app, const std::string& name, const Json& args, ReplyFn reply, Answer answer,
                 FromJson from_json) {
    // The lookup and the failure for an unknown name happen on the caller's thread, before
    // anything is queued.
    const Command* command = app.commands.find(name);
    if (!command) {
        reply(fail("command " + name + " not found"));
        return;
    }
    if (command->runs == RunsOn::Own) {
        // Runs `start` on the caller's thread, so it should only begin the work and return.
        start_command(app, *command, name, args, [reply = std::move(reply), from_json](Result<Json> result) {
            reply(from_json(std::move(result)));
        });
        return;
    }
    // The name and arguments are copied into the task, because the caller's references may be gone
    // when it runs.
    post(app, command->runs, [&app, command, name, args, reply = std::move(reply), answer = std::move(answer)]() {
        reply(answer(app, *command, name, args));
    });
}
}  // namespace

void dispatch(App& app, const std::string& name, const Json& args, Reply reply) {
    run_command(
        app, name, args, std::move(reply),
        [](App& a, const Command& command, const std::string& n, const Json& as) -> Result<Json> {
            return run_guarded(command.fn, a, n, as);
        },
        [](Result<Json> answer) { return answer; });
}

void dispatch_text(App& app, const std::string& name, const Json& args, TextReply reply) {
    run_command(
        app, name, args, std::move(reply),
        [](App& a, const Command& command, const std::string& n, const Json& as) -> Result<JsonText> {
            // Prefers the command's own text, which can be kept between calls; otherwise the JSON
            // answer is turned into text on the thread that ran the command.
            if (command.text) return run_guarded(command.text, a, n, as);
            return as_text(run_guarded(command.fn, a, n, as));
        },
        as_text);
}

}  // namespace ml
