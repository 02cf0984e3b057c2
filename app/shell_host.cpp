#include "app/shell_host.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/channel.hpp"
#include "app/lib.hpp"
#include "base/lang.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "display/context.hpp"
#include "display/pending.hpp"
#include "platform/browser/browser_shell.hpp"
#include "platform/files.hpp"
#include "platform/local_channel.hpp"
#include "platform/private_file.hpp"
#include "platform/shell.hpp"

namespace ml {

namespace {

std::string usage() {
    return tr(
        "usage: modeloomctl call [--keep] <command> [json-arguments]\n"
        "       modeloomctl commands\n"
        "Sends the command to the running Modeloom and prints its JSON answer. Without a\n"
        "running Modeloom it runs the set-up without window, tray or watcher and the command\n"
        "itself. A display mode the command switches is held for 10 seconds and the tool\n"
        "waits for its outcome: on a terminal it asks whether to keep it; --keep confirms it\n"
        "at once; otherwise it is reverted unless it is kept in the running Modeloom's\n"
        "window or tray in time.\n"
        "Exit status: 0 done (a new mode kept), 1 the command failed, 2 usage,\n"
        "3 the new mode was reverted.\n",
        "использование: modeloomctl call [--keep] <команда> [аргументы-json]\n"
        "               modeloomctl commands\n"
        "Отправляет команду запущенному Modeloom и печатает его ответ в JSON. Без\n"
        "запущенного Modeloom выполняет настройку без окна, значка в трее и наблюдателя и саму\n"
        "команду. Включённый командой режим дисплея ждёт подтверждения 10 секунд, и средство\n"
        "ждёт исхода: в терминале оно спрашивает, оставить ли режим; --keep подтверждает его\n"
        "сразу; иначе режим откатывается, если его не оставят вовремя в окне или трее\n"
        "запущенного Modeloom.\n"
        "Код выхода: 0 выполнено (новый режим оставлен), 1 команда не удалась, 2 неверный\n"
        "вызов, 3 новый режим откачен.\n");
}

// The answer of a command that switched and was not kept.
constexpr int kExitReverted = 3;
// How long a start waits for the configuration's owner to answer or to end.
constexpr std::chrono::seconds kOwnerWait{30};

std::uint16_t port_from(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || value > 65535) return 0;
    return static_cast<std::uint16_t>(value);
}

// Attaches the main queue to one of the host's attachment points (its platform
// handlers, or its stop requests: Ctrl+C, termination) while it lives.
class QueueAttachment {
public:
    using Point = void (platform::ProcessHost::*)(MainQueue*);
    QueueAttachment(platform::ProcessHost& host, Point point, MainQueue& queue) : host_(host), point_(point) {
        (host_.*point_)(&queue);
    }
    ~QueueAttachment() { (host_.*point_)(nullptr); }
    QueueAttachment(const QueueAttachment&) = delete;
    QueueAttachment& operator=(const QueueAttachment&) = delete;

private:
    platform::ProcessHost& host_;
    Point point_;
};

// The program's end: the shell stops taking calls and closes its connections (the
// browser shell's sessions, the window), then the application finishes its work (the
// revert, its threads, the pools, what the main queue still holds: the replies to
// the shell's connections) while the shell's objects, which those replies reach,
// still live; the shell itself goes after.
class OrderlyEnd {
public:
    OrderlyEnd(App& app, const std::unique_ptr<platform::PageShell>& shell) : app_(app), shell_(shell) {}
    ~OrderlyEnd() {
        if (shell_) shell_->stop();
        app_.finish();
    }
    OrderlyEnd(const OrderlyEnd&) = delete;
    OrderlyEnd& operator=(const OrderlyEnd&) = delete;

private:
    App& app_;
    const std::unique_ptr<platform::PageShell>& shell_;
};

// A page only this user can read that forwards the browser to the address with the
// secret: the browser's command line (readable by every local user) then names only
// the file. In the runtime folder when it is private, else beside the configuration;
// removed when the program ends.
class ForwardPage {
public:
    ForwardPage(platform::Files& files, const std::string& folder, const std::string& address) : files_(files) {
        const std::string candidate = folder + platform::native_path_separator() + "modeloom-open-" +
                                      browser::make_secret().substr(0, 16) + ".html";
        // The secret travels in the tab's window name, never in an address the browser
        // would write into its history.
        const auto cut = address.find('#');
        const std::string base = address.substr(0, cut);
        const auto key = address.find("secret=", cut == std::string::npos ? 0 : cut);
        const std::string secret = key == std::string::npos ? std::string() : address.substr(key + 7);
        const std::string page =
            "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
            "<title>Modeloom</title><script>window.name = \"modeloom-secret:" +
            secret + "\"; window.location.replace(\"" + base + "\");</script></head>\n<body>Modeloom</body></html>\n";
        if (const auto error = platform::write_private_file(candidate, page)) {
            log::warning(tr("Cannot write the page that opens Modeloom in the browser: ",
                            "Не удалось записать страницу, открывающую Modeloom в браузере: ") +
                         error->format());
            return;
        }
        path_ = candidate;
    }
    ~ForwardPage() {
        if (!path_.empty()) (void)files_.remove_file(path_);
    }
    ForwardPage(const ForwardPage&) = delete;
    ForwardPage& operator=(const ForwardPage&) = delete;

    // The file's path; empty when it could not be written.
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    platform::Files& files_;
    std::string path_;
};

// Where the forward page goes: the user's runtime folder (in memory) when the system
// has one and it is private (this user's own folder, closed to others, as the local
// channel asks of it, and not a link), else the configuration folder.
std::string forward_folder(platform::ProcessHost& host, const std::string& configPath) {
    const std::string runtime = host.environment("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime.front() == '/' && platform::is_private_folder(runtime)) return runtime;
    const auto cut = configPath.find_last_of("/\\");
    return cut == std::string::npos ? std::string(".") : configPath.substr(0, cut);
}

int report(const std::string& message) {
    log::error("error while running Modeloom: " + message);
    return 1;
}

// Who has the configuration: this process (it holds the lock) or the running
// program, whose reply to the request is kept.
struct Ownership {
    std::unique_ptr<platform::OwnerLock> lock;
    std::optional<Result<Json>> ownerReply;
    std::string address;
};

// Takes the owner's lock of the configuration folder, or hands `request` to the
// process that holds it. A holder that does not listen (a command-line tool running
// a command itself) is waited for, up to `wait`.
Result<Ownership> claim_or_ask(platform::Platform& platform, const Json& request, std::chrono::milliseconds wait) {
    Ownership out;
    if (platform.channel == nullptr) return out;
    auto folder = config_folder(platform);
    if (!folder) return folder.failure();
    platform::LocalChannel& channel = *platform.channel;
    out.address = channel.address(folder.value());
    const std::string lockPath = join_path(folder.value(), kOwnerLockName);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto lock = channel.try_lock(lockPath);
        if (!lock) return lock.failure();
        if (*lock) {
            out.lock = std::move(lock.value());
            return out;
        }
        if (auto reply = ask_owner(channel, out.address, request, kChannelCallTimeout)) {
            out.ownerReply = std::move(reply);
            return out;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(
                tr("Another Modeloom process holds the configuration in " + folder.value() + " and does not answer",
                   "Другой процесс Modeloom держит конфигурацию в " + folder.value() + " и не отвечает"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A line typed on the terminal, read by a thread of its own (the wait for it must
// not hold the countdown); the thread is left to the process's end.
struct TerminalLine {
    std::mutex m;
    std::optional<std::string> line;
    bool ended = false;
};

std::shared_ptr<TerminalLine> read_terminal_line() {
    auto slot = std::make_shared<TerminalLine>();
    std::thread([slot] {
        std::string line;
        const bool got = static_cast<bool>(std::getline(std::cin, line));
        const std::lock_guard lock(slot->m);
        if (got) {
            slot->line = std::move(line);
        } else {
            slot->ended = true;
        }
    }).detach();
    return slot;
}

bool is_yes(std::string answer) {
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    answer.erase(0, answer.find_first_not_of(" \t\r"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    return answer == "y" || answer == "yes" || answer == "д" || answer == "да" || answer == "Д" || answer == "ДА";
}

void say_kept() {
    log::info(tr("modeloomctl: the new display mode is kept", "modeloomctl: новый режим дисплея сохранён"));
}

void say_not_confirmed() {
    log::info(tr("modeloomctl: no confirmation, the previous display mode was restored",
                 "modeloomctl: подтверждения нет, прежний режим дисплея восстановлен"));
}

void say_restored() {
    log::info(
        tr("modeloomctl: the previous display mode was restored", "modeloomctl: прежний режим дисплея восстановлен"));
}

// Shows the question and the seconds left on the terminal when they changed.
void show_countdown(long seconds, long& shown) {
    if (seconds == shown) return;
    shown = seconds;
    std::cerr << '\r' << tr("Keep the new display mode? [y/N] ", "Оставить новый режим дисплея? [y/N] ") << seconds
              << tr(" s ", " с ") << std::flush;
}

// The line typed on the terminal, once it came; after it, or after the input ended,
// nothing more is read.
std::optional<std::string> typed_line(std::shared_ptr<TerminalLine>& typed) {
    if (!typed) return std::nullopt;
    std::optional<std::string> line;
    bool ended = false;
    {
        const std::lock_guard lock(typed->m);
        line = std::move(typed->line);
        ended = typed->ended;
    }
    if (line || ended) typed.reset();
    return line;
}

// Ends the countdown's line on the terminal, when one was shown.
void end_countdown(long shown) {
    if (shown >= 0) std::cerr << '\n';
}

// The command left a change pending in this process: keep it (--keep, or "y" on
// the terminal), or let it revert (an other answer, no terminal, or the countdown's end).
int hold_in_foreground(App& app, platform::ProcessHost& host, bool keep) {
    const auto id = pending_change_id(app.displays());
    if (!id) return 0;
    if (keep) {
        if (auto kept = confirm_display_change(app.displays(), *id); !kept) {
            log::error(kept.error());
            return 1;
        }
        say_kept();
        return 0;
    }
    const bool interactive = host.input_is_terminal();
    std::shared_ptr<TerminalLine> typed = interactive ? read_terminal_line() : nullptr;
    long shown = -1;
    for (;;) {
        if (pending_change_id(app.displays()) != id) {
            end_countdown(shown);
            say_not_confirmed();
            return kExitReverted;
        }
        if (const auto line = typed_line(typed)) {  // its Enter ended the countdown's line
            if (is_yes(*line)) {
                if (auto kept = confirm_display_change(app.displays(), *id); !kept) {
                    log::error(kept.error());
                    return display_change_outcome(app.displays(), *id) == ChangeOutcome::Reverted ? kExitReverted : 1;
                }
                say_kept();
                return 0;
            }
            if (auto reverted = revert_display_change(app.displays(), *id); !reverted) {
                log::error(reverted.error());
                return display_change_outcome(app.displays(), *id) == ChangeOutcome::Reverted ? kExitReverted : 1;
            }
            say_restored();
            return kExitReverted;
        }
        const Json snapshot = pending_snapshot(app.displays());
        if (interactive) {
            show_countdown(
                snapshot.is_null() ? 0 : static_cast<long>((snapshot["remainingMs"].get<std::int64_t>() + 999) / 1000),
                shown);
        }
        if (app.executors.main.stopped()) {
            // The orderly end reverts it and says so, on a line of its own.
            end_countdown(shown);
            return kExitReverted;
        }
        app.executors.main.run_one(std::chrono::milliseconds(100));
    }
}

// The change an answer says the command left waiting for confirmation: an apply
// result's `pendingId`, at the top or under `apply` (a custom mode applied as made).
std::optional<std::uint64_t> held_change(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    for (const Json* result : {&answer, answer.contains("apply") ? &answer["apply"] : nullptr}) {
        if (result == nullptr || !result->is_object()) continue;
        const auto id = result->find("pendingId");
        if (id != result->end() && id->is_number_unsigned()) return id->get<std::uint64_t>();
    }
    return std::nullopt;
}

// The running program holds change `id` that the call made: keep it (--keep), or
// wait for its outcome there, whoever decides it ("y" or another answer on the
// terminal, the program's window or tray, its countdown).
int hold_in_owner(platform::ProcessHost& host, platform::LocalChannel& channel, const std::string& address,
                  std::uint64_t id, bool keep) {
    const auto ask = [&](const Json& request, std::chrono::milliseconds answerTimeout) -> Result<Json> {
        auto reply = ask_owner(channel, address, request, answerTimeout);
        if (!reply) return fail(tr("The running Modeloom is gone", "Запущенного Modeloom больше нет"));
        if (!*reply) return reply->failure();
        return answer_of(reply->value());
    };
    const auto call = [&](const char* command) {
        return ask(Json{{"call", command}, {"args", Json{{"pendingId", id}}}}, kChannelCallTimeout);
    };
    if (keep) {
        if (auto kept = call("confirm_display_change"); !kept) {
            log::error(kept.error());
            return 1;
        }
        say_kept();
        return 0;
    }
    const bool interactive = host.input_is_terminal();
    std::shared_ptr<TerminalLine> typed = interactive ? read_terminal_line() : nullptr;
    constexpr std::chrono::milliseconds kLook{250};
    long shown = -1;
    for (;;) {
        auto state = ask(Json{{"await", id}, {"withinMs", kLook.count()}}, kLook + kChannelRequestTimeout);
        const std::string outcome = state && state->is_object() ? state->value("outcome", "") : "";
        if (outcome != "pending") end_countdown(shown);
        if (!state) {
            // An orderly end reverts the change; after any other the next start does.
            log::error(tr("modeloomctl: the change was not kept: ", "modeloomctl: изменение не оставлено: ") +
                       state.error());
            return kExitReverted;
        }
        if (outcome == "kept") {
            say_kept();
            return 0;
        }
        if (outcome == "reverted") {
            log::info(tr("modeloomctl: the new display mode was not kept, the previous one was put back",
                         "modeloomctl: новый режим дисплея не оставлен, прежний возвращён"));
            return kExitReverted;
        }
        if (outcome != "pending") {
            log::error(tr("modeloomctl: the running Modeloom answered something unexpected",
                          "modeloomctl: запущенный Modeloom ответил чем-то неожиданным"));
            return 1;
        }
        if (const auto line = typed_line(typed)) {
            shown = -1;  // its Enter ended the countdown's line
            const bool yes = is_yes(*line);
            auto ended = call(yes ? "confirm_display_change" : "revert_display_change");
            if (!ended) {
                log::error(ended.error());
                continue;  // the next look tells how it ended
            }
            if (yes) {
                say_kept();
                return 0;
            }
            say_restored();
            return kExitReverted;
        }
        if (interactive) {
            const std::int64_t remaining = state->value("remainingMs", std::int64_t{0});
            show_countdown(static_cast<long>((remaining + 999) / 1000), shown);
        }
    }
}

int print_answer(const Result<Json>& answer) {
    if (!answer) {
        log::error(answer.error());
        return 1;
    }
    // At once: whoever reads it need not wait while the tool holds a switch.
    std::cout << dump_pretty(answer.value()) << std::endl;
    return 0;
}

std::unique_ptr<platform::PageShell> browser_shell(platform::ProcessHost& host, App& app) {
    browser::ShellOptions options;
    options.port = port_from(host.environment("MODELOOM_PORT"));
    return std::make_unique<browser::BrowserShell>(app, options);
}

// The program's own window where the session can show one (unless
// MODELOOM_SHELL=browser asks for a browser tab), else the browser shell.
std::unique_ptr<platform::PageShell> choose_shell(platform::ProcessHost& host, App& app, bool hidden, bool automation) {
    if (host.environment("MODELOOM_SHELL") != "browser") {
        platform::WindowDescription window;
        window.visible = !hidden;
        window.automation = automation;
        auto made = host.make_window(app, window);
        if (!made) {
            log::warning(made.error());
        } else if (made.value()) {
            return std::move(made.value());
        }
    }
    return browser_shell(host, app);
}

}  // namespace

int run_program(platform::ProcessHost& host, const std::vector<std::string>& args) {
    if (host.environment("MODELOOM_SHELL") != "browser") host.use_desktop();
    auto made = host.platform();
    if (!made) return report(made.error());
    platform::Platform& platform = *made.value();
    log::info(std::string("Modeloom ") + kVersion + " on " + platform.description);
    for (const std::string& note : platform.notes) log::info(note);

    // One program per configuration: a second start brings the first one forward.
    auto owner = claim_or_ask(platform, Json{{"show", true}}, kOwnerWait);
    if (!owner) return report(owner.error());
    if (owner->ownerReply) {
        const Result<Json> shown = owner->ownerReply->ok() ? answer_of(owner->ownerReply->value())
                                                           : Result<Json>(owner->ownerReply->failure());
        if (!shown) return report(shown.error());
        const Json& address = shown.value()["address"];
        if (address.is_string() && !address.get<std::string>().empty()) {
            std::cout << "Modeloom is already running; open " << address.get<std::string>() << std::endl;
        } else {
            std::cout << tr("Modeloom is already running; its window is brought forward",
                            "Modeloom уже запущен; его окно выведено на передний план")
                      << std::endl;
        }
        return 0;
    }

    App app(platform);
    const QueueAttachment handlers(host, &platform::ProcessHost::attach_handlers, app.executors.main);
    const bool hidden = std::find(args.begin(), args.end(), std::string(kHiddenArg)) != args.end();
    const bool automation = std::find(args.begin(), args.end(), std::string(kAutomationArg)) != args.end();
    std::unique_ptr<platform::PageShell> shell = choose_shell(host, app, hidden, automation);
    app.set_window(shell.get());
    int exitStatus = 0;
    app.exitHandler = [&app, &exitStatus](int status) {
        exitStatus = status;
        app.executors.main.stop();
    };
    // However this ends, it ends in order (before the shell goes, then the application).
    const OrderlyEnd end(app, shell);
    if (auto status = app.setup(args); !status) return report(status.error());
    log::info("Modeloom: configuration " + app.state().configPath);
    if (auto status = shell->start(); !status) {
        if (shell->kind() != "window") return report(status.error());
        // The window could not be made after all (its runtime is missing or did not
        // start; the message is in the user's language by now): said once, on the
        // standard error stream and to the page, which then opens in the browser.
        log::warning(status.error());
        app.add_startup_notice(status.error());
        shell->stop();
        shell = browser_shell(host, app);
        app.set_window(shell.get());
        if (auto served = shell->start(); !served) return report(served.error());
    }
    const bool inBrowser = !shell->address().empty();
    // The address carries the session secret; it is shown only to the user who started the program.
    if (inBrowser) std::cout << "Modeloom: open " << shell->address() << std::endl;

    std::unique_ptr<ChannelServer> channel;
    if (owner->lock) {
        auto listener = platform.channel->listen(owner->address);
        if (listener) {
            channel = std::make_unique<ChannelServer>(app, std::move(listener.value()),
                                                      [&shell] { return shell->address(); });
        } else {
            log::warning("Modeloom: modeloomctl cannot reach this program: " + listener.error());
        }
    }

    std::unique_ptr<ForwardPage> forward;
    {
        // A stop request ends the loop (the opener is never waited for); the forward page goes with the program.
        const QueueAttachment stops(host, &platform::ProcessHost::attach_stop_requests, app.executors.main);
        if (inBrowser && !hidden && host.environment("MODELOOM_OPEN_BROWSER") != "0") {
            forward = std::make_unique<ForwardPage>(*platform.files, forward_folder(host, app.state().configPath),
                                                    shell->address());
            if (!forward->path().empty()) platform.shell->open_address(forward->path());
        }
        shell->run(app.executors.main);
    }
    app.state().quitting.store(true);
    channel.reset();
    return exitStatus;
}

int run_ctl(platform::ProcessHost& host, const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "commands") {
        for (const auto& name : build_command_table().names()) std::cout << name << '\n';
        return 0;
    }
    const auto usage_error = [](const std::string& problem) {
        log::error("modeloomctl: " + problem + "\n" + usage());
        return 2;
    };
    if (args.empty() || args[0] != "call") return usage_error(tr("no call is named", "не указан вызов"));
    bool keep = false;
    std::size_t next = 1;
    for (; next < args.size() && args[next].rfind("-", 0) == 0; ++next) {
        if (args[next] != "--keep") return usage_error(tr("unknown option ", "неизвестный параметр ") + args[next]);
        if (keep) return usage_error(tr("--keep is given twice", "--keep указан дважды"));
        keep = true;
    }
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    if (rest.empty()) return usage_error(tr("no command is named", "не указана команда"));
    if (rest.size() > 2) return usage_error(tr("too many arguments", "слишком много аргументов"));
    const std::string& command = rest[0];
    Json arguments = Json::object();
    if (rest.size() == 2) {
        JsonRules rules;
        rules.maxDepth = kMaxArgumentDepth;
        JsonFault fault = JsonFault::None;
        auto parsed = parse_json_within(rest[1], rules, &fault);
        if (!parsed) {
            // Worded as the commands word their argument errors; the parser's own text
            // (its exception names and tokens) says nothing to the user.
            log::error(
                "modeloomctl: " +
                tr("invalid args for command `" + command + "`: ", "неверные аргументы команды `" + command + "`: ") +
                (fault == JsonFault::BrokenRule
                     ? parsed.error()
                     : tr("the arguments are not JSON text; give one JSON object in single quotes, "
                          "such as '{\"key\": \"value\"}'",
                          "аргументы — не текст JSON; передайте один объект JSON в одинарных кавычках, "
                          "например '{\"key\": \"value\"}'")));
            return 2;
        }
        arguments = std::move(parsed.value());
    }
    auto made = host.platform();
    if (!made) return report(made.error());
    platform::Platform& platform = *made.value();

    // The running program answers for its configuration.
    auto owner = claim_or_ask(platform, Json{{"call", command}, {"args", arguments}}, 2 * kOwnerWait);
    if (!owner) return report(owner.error());
    if (owner->ownerReply) {
        if (!*owner->ownerReply) return report(owner->ownerReply->error());
        const Result<Json> answered = answer_of(owner->ownerReply->value());
        if (const int printed = print_answer(answered); printed != 0) return printed;
        const auto held = held_change(answered.value());
        if (!held) return 0;
        return hold_in_owner(host, *platform.channel, owner->address, *held, keep);
    }

    if (platform.simulated) log::info("modeloomctl: " + platform.description);
    for (const std::string& note : platform.notes) log::info(note);
    App app(platform);
    const QueueAttachment handlers(host, &platform::ProcessHost::attach_handlers, app.executors.main);
    const QueueAttachment stops(host, &platform::ProcessHost::attach_stop_requests, app.executors.main);
    app.exitHandler = [](int) {};
    SetupOptions options;
    options.tray = false;
    options.hotkeys = false;
    options.watcher = false;
    if (auto status = app.setup({}, options); !status) return report(status.error());
    const int printed = print_answer(call_and_wait(app, command, arguments));
    if (printed != 0) return printed;
    return hold_in_foreground(app, host, keep);
}

}  // namespace ml
