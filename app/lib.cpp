#include "app/lib.hpp"

#include <optional>
#include <utility>

#include "base/lang.hpp"
#include "base/log.hpp"
#include "controls/context.hpp"
#include "controls/hotkeys.hpp"
#include "controls/tray.hpp"
#include "display/context.hpp"
#include "display/displays.hpp"
#include "display/journal.hpp"
#include "display/pending.hpp"
#include "edid/context.hpp"
#include "games/context.hpp"
#include "games/watcher.hpp"
#include "platform/files.hpp"
#include "platform/hotkeys.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"

namespace ml {

struct App::Contexts {
    Contexts(App& app, AppState& s)
        : journal{*app.platform.files, pending_journal_path(s.configPath)},
          displays{*app.platform.display,
                   *app.platform.clock,
                   s,
                   s,
                   app.events,
                   app.threads_,
                   journal,
                   [&app] { app.show_main_window(); },
                   {},
                   app.platform.color},
          controls{app.platform.tray, app.platform.hotkeys, s, displays,
                   [&app, &s] {
                       (void)s.quitting.exchange(true);
                       app.exit(0);
                   }},
          steam{app.platform, s.quitting},
          games{*app.platform.processes, app.platform.icons, app.executors, s, displays, s.quitting, steam},
          edid{app.platform, app.executors, displays} {}

    PendingJournal journal;
    DisplayContext displays;
    ControlsContext controls;
    SteamScanner steam;  // stopped, its scan's requests answered, before the state goes
    GamesContext games;
    EdidContext edid;
};

App::App(platform::Platform& p) : platform(p), commands(build_command_table()) { install_handlers(); }

App::~App() { finish(); }

void App::finish() {
    if (finished_) return;
    finished_ = true;
    remove_handlers();
    // An orderly end never leaves a mode nobody confirmed.
    if (contexts_) revert_pending_at_exit(displays());
    threads_.stop_and_join();
    // A Steam scan still running ends at its next folder, and the calls it answers
    // get what it found, before the pools and the main queue go.
    if (state_) state_->quitting.store(true);
    if (contexts_) contexts_->steam.stop();
    executors.join();
    // Nothing runs after the end: a call still queued (and a reply a worker posted)
    // is dropped, not run against displays already put back.
    (void)executors.main.close();
}

DisplayContext& App::displays() { return contexts_->displays; }
ControlsContext& App::controls() { return contexts_->controls; }
GamesContext& App::games() { return contexts_->games; }
EdidContext& App::edid() { return contexts_->edid; }

void App::install_handlers() {
    if (platform.tray != nullptr) {
        platform.tray->on_menu([this](const std::string& entryId) {
            if (entryId == kTrayShowId) {
                show_main_window();
                return;
            }
            if (has_state()) handle_tray_menu(controls(), entryId);  // nothing before set-up made the state
        });
        platform.tray->on_pointer([this](platform::TrayPointerEvent event) {
            if (event == platform::TrayPointerEvent::LeftUp) show_main_window();
        });
        platform.tray->on_taskbar_created([this] {
            if (has_state()) handle_taskbar_created(controls());
        });
    }
    if (platform.hotkeys != nullptr) {
        platform.hotkeys->on_hotkey([this](const platform::HotkeyChord& chord, bool pressed) {
            if (has_state()) handle_hotkey(controls(), chord, pressed);
        });
    }
}

void App::remove_handlers() {
    if (platform.tray != nullptr) {
        platform.tray->on_menu({});
        platform.tray->on_pointer({});
        platform.tray->on_taskbar_created({});
    }
    if (platform.hotkeys != nullptr) platform.hotkeys->on_hotkey({});
}

void App::exit(int status) {
    if (exitHandler) {
        exitHandler(status);
    } else {
        platform.shell->exit_process(status);
    }
}

Status App::setup(const std::vector<std::string>& args, const SetupOptions& options) {
    // 1. Configuration.
    auto loaded = load_config(platform);
    if (!loaded) return loaded.failure();
    LoadedConfig& lc = loaded.value();

    // 2. Message language.
    set_language(lc.config.settings.language);

    // A process that ended during a countdown left its journal: the displays go
    // back before anything else looks at them.
    if (auto notice = recover_pending_change(*platform.files, *platform.display, platform.color, *platform.clock,
                                             pending_journal_path(lc.path))) {
        log::warning("Modeloom: " + *notice);
        startupNotices_.with([&](std::vector<std::string>& list) { list.push_back(*notice); });
    }

    // 3. Displays, desktop-mode seeds, custom-mode marks.
    std::vector<DisplayInfo> displays = enumerate_displays(*platform.display, platform.color);
    ensure_desktop_modes(lc.config.desktopModes, displays);
    mark_custom_modes(displays, lc.config.customModes);

    // 4. Save on every start.
    if (auto saved = save_config(platform, lc.path, lc.config); !saved) return saved.failure();

    // 5. Shared state, and what each subsystem works with.
    state_ = std::make_unique<AppState>(platform, lc.path, std::move(lc.config), std::move(displays));
    contexts_ = std::make_unique<Contexts>(*this, *state_);
    state_->onMenuChanged = [this](const AppConfig& c) {
        rebuild_tray_menu(platform.tray, c, state_->pending.copy().has_value());
    };
    // The tray offers to keep or revert while a change waits (its menu is rebuilt on the main thread).
    contexts_->displays.pendingChanged = [this] {
        executors.main.post([this] {
            if (has_state()) refresh_tray_menu(controls());
        });
    };
    state_->onShortcutsChanged = [this](const AppConfig& c) { (void)register_hotkeys(controls(), c.settings.hotkeys); };

    // 6. Tray.
    if (options.tray) {
        if (auto status = create_tray(controls()); !status) return status.failure();
    }

    // 7. Hotkeys.
    if (options.hotkeys) {
        const auto hotkeys = state_->config.with([](const AppConfig& c) { return c.settings.hotkeys; });
        // Told on the standard error stream and, once the first page has its state, in the page.
        for (const std::string& error : register_hotkeys(controls(), hotkeys)) {
            log::warning("Modeloom hotkey: " + error);
            add_startup_notice(error);
        }
    }

    // 8. Watcher.
    if (options.watcher) start_watcher(games());

    // 9. Start hidden.
    for (const std::string& arg : args) {
        if (arg == kHiddenArg) {
            if (window_ && window_->exists()) window_->hide();
            break;
        }
    }
    return ok_status();
}

void App::add_startup_notice(std::string notice) {
    startupNotices_.with([&](std::vector<std::string>& list) { list.push_back(std::move(notice)); });
}

std::vector<std::string> App::take_startup_notices() {
    return startupNotices_.with([](std::vector<std::string>& list) { return std::exchange(list, {}); });
}

bool App::on_close_requested() {
    if (!state_) return false;
    if (state_->quitting.load()) return false;
    const bool toTray = state_->config.with([](const AppConfig& c) { return c.settings.minimizeToTray; });
    if (!toTray) return false;
    if (window_) window_->hide();
    return true;
}

void App::show_main_window() {
    if (!window_ || !window_->exists()) return;
    window_->show();
    window_->unminimize();
    window_->focus();
}

void App::call(const std::string& name, const Json& args, Reply reply) {
    dispatch(*this, name, args, std::move(reply));
}

void App::call_text(const std::string& name, const Json& args, TextReply reply) {
    dispatch_text(*this, name, args, std::move(reply));
}

void App::request_close(std::function<void()> done) {
    executors.main.post([this, done = std::move(done)] {
        if (!on_close_requested()) exit(0);
        done();
    });
}

Result<Json> call_and_wait(App& app, const std::string& name, const Json& args) {
    struct Slot {
        std::mutex m;
        std::optional<Result<Json>> answer;
    };
    auto slot = std::make_shared<Slot>();
    MainQueue& mainQueue = app.executors.main;
    dispatch(app, name, args, [slot, &mainQueue](Result<Json> r) {
        {
            const std::lock_guard lock(slot->m);
            slot->answer.emplace(std::move(r));
        }
        mainQueue.post([] {});  // wakes the loop below
    });
    for (;;) {
        {
            const std::lock_guard lock(slot->m);
            if (slot->answer) return std::move(*slot->answer);
        }
        mainQueue.run_one(std::chrono::milliseconds(50));
    }
}

}  // namespace ml
