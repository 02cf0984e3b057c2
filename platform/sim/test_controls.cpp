// The controls of a simulated machine that only tests use.
#include "platform/sim/test_controls.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "platform/sim/machine.hpp"

namespace ml::sim {

namespace pf = platform;

// The pointer is dereferenced without a check, so it must not be null; controlled() tests for that
// before it constructs one.
ControlledMachine::ControlledMachine(std::unique_ptr<SimMachine> machine) : SimMachine(take(*machine)) {}

std::unique_ptr<ControlledMachine> controlled(std::unique_ptr<SimMachine> machine) {
    if (!machine) return nullptr;
    return std::make_unique<ControlledMachine>(std::move(machine));
}

// A failure is passed on unchanged. A success that holds a null pointer goes through the other
// overload, which returns null, so the caller still has to test the pointer inside a successful
// result.
Result<std::unique_ptr<ControlledMachine>> controlled(Result<std::unique_ptr<SimMachine>> made) {
    if (!made) return made.failure();
    return controlled(std::move(made.value()));
}

// The copy is made while the lock is held, so a caller can walk the list while other threads make
// the machine record more calls. The other list getters here work the same way.
std::vector<ChangeCall> ControlledMachine::change_calls() const {
    const std::lock_guard lock(m_->mu);
    return m_->changeCalls;
}

void ControlledMachine::clear_change_calls() {
    const std::lock_guard lock(m_->mu);
    m_->changeCalls.clear();
}

void ControlledMachine::inject_driver_answer(const DriverAnswer& answer) {
    const std::lock_guard lock(m_->mu);
    // Inserting at the front puts the newest answer first: injecting A and then B leaves B, A and
    // then whatever was planned before.
    m_->answers.insert(m_->answers.begin(), PlannedAnswer{answer, 0});
}

void ControlledMachine::clear_driver_answers() {
    // Empties the whole list, including answers that did not come from inject_driver_answer.
    const std::lock_guard lock(m_->mu);
    m_->answers.clear();
}

bool ControlledMachine::set_current_mode_read_fails(const std::string& device, bool fails) {
    const std::lock_guard lock(m_->mu);
    // An empty name is turned away before the lookup, so it can never change an output. The
    // getters, such as current_mode, hand the name to find_output as it is.
    OutputState* out = device.empty() ? nullptr : m_->find_output(device);
    if (!out) return false;
    out->currentFails = fails;
    return true;
}

bool ControlledMachine::set_output_attached(const std::string& device, bool attached) {
    const std::lock_guard lock(m_->mu);
    OutputState* out = device.empty() ? nullptr : m_->find_output(device);
    if (!out) return false;
    if (attached) {
        // Only this one bit changes; the other state flags stay, and repeating the call with the
        // same value has no further effect.
        out->desc.stateFlags |= pf::kDisplayDeviceAttachedToDesktop;
    } else {
        out->desc.stateFlags &= ~pf::kDisplayDeviceAttachedToDesktop;
    }
    return true;
}

std::optional<Mode> ControlledMachine::current_mode(const std::string& device) const {
    const std::lock_guard lock(m_->mu);
    const OutputState* out = m_->find_output(device);
    // Nothing can mean an unknown output or an output without a current mode. The field is read
    // directly, so a failure set with set_current_mode_read_fails does not show here.
    return out ? out->current : std::nullopt;
}

std::optional<Mode> ControlledMachine::registry_mode(const std::string& device) const {
    const std::lock_guard lock(m_->mu);
    const OutputState* out = m_->find_output(device);
    return out ? out->registryMode : std::nullopt;
}

std::vector<Mode> ControlledMachine::offered_modes(const std::string& device) const {
    const std::lock_guard lock(m_->mu);
    const OutputState* out = m_->find_output(device);
    // The list is worked out at the time of the call. An unknown output gives an empty list, the
    // same as an output that offers no modes.
    return out ? out->offered() : std::vector<Mode>{};
}

std::optional<pf::RegValue> ControlledMachine::registry_value(pf::Hive hive, const std::string& path,
                                                              const std::string& name) const {
    const std::lock_guard lock(m_->mu);
    const auto key = m_->find_key(hive, path);
    // A missing key and a missing value both give nothing; registry_key_exists tells the two
    // apart.
    if (!key) return std::nullopt;
    const pf::RegValue* v = key->value(name);
    // The pointer refers to data inside the key, so the value is copied out before the lock is
    // released.
    return v ? std::optional(*v) : std::nullopt;
}

void ControlledMachine::set_registry_value(pf::Hive hive, const std::string& path, const std::string& name,
                                           const pf::RegValue& value) {
    const std::lock_guard lock(m_->mu);
    // Creates the key when needed. If no key comes back, nothing is written and the caller is not
    // told.
    if (auto key = m_->create_key(hive, path)) {
        key->put_value(name, value);
        // Called after the value is in place and still under the lock, so it works on the updated
        // registry.
        m_->changed();
    }
}

bool ControlledMachine::registry_key_exists(pf::Hive hive, const std::string& path) const {
    const std::lock_guard lock(m_->mu);
    return m_->find_key(hive, path) != nullptr;
}

void ControlledMachine::start_process(const std::string& name) {
    const std::lock_guard lock(m_->mu);
    // Names are not checked for duplicates: starting the same name twice makes two entries, and it
    // takes two stop_process calls to remove both.
    m_->processes.push_back(name);
}

bool ControlledMachine::stop_process(const std::string& name) {
    const std::lock_guard lock(m_->mu);
    auto& list = m_->processes;
    const std::string key = text::to_lower(name);
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const std::string& p) { return text::to_lower(p) == key; });
    if (it == list.end()) return false;
    // Removes the first match only. With "Game.exe" and "game.exe" running, stopping "GAME.EXE"
    // ends "Game.exe" and leaves "game.exe" listed.
    list.erase(it);
    return true;
}

void ControlledMachine::set_host_processes(bool listed) {
    const std::lock_guard lock(m_->mu);
    m_->hostProcesses = listed;
}

void ControlledMachine::set_snapshot_fails(bool fails) {
    const std::lock_guard lock(m_->mu);
    m_->snapshotFails = fails;
}

std::vector<std::string> ControlledMachine::process_names() const {
    const std::lock_guard lock(m_->mu);
    return m_->processes;
}

std::vector<ProgramStart> ControlledMachine::program_starts() const {
    const std::lock_guard lock(m_->mu);
    return m_->programStarts;
}

void ControlledMachine::set_pnputil_answer(std::optional<PnputilAnswer> answer) {
    const std::lock_guard lock(m_->mu);
    m_->pnputilAnswer = std::move(answer);
}

int ControlledMachine::priority_lowered_count() const {
    const std::lock_guard lock(m_->mu);
    return m_->priorityLowered;
}

std::vector<std::string> ControlledMachine::thread_names() const {
    const std::lock_guard lock(m_->mu);
    return m_->threadNames;
}

void ControlledMachine::set_admin(bool admin) {
    const std::lock_guard lock(m_->mu);
    m_->admin = admin;
}

void ControlledMachine::set_runas_answer(std::intptr_t answer) {
    const std::lock_guard lock(m_->mu);
    m_->runasAnswer = answer;
}

std::vector<std::string> ControlledMachine::runas_calls() const {
    const std::lock_guard lock(m_->mu);
    return m_->runasCalls;
}

void ControlledMachine::set_exe_path(std::optional<std::string> path) {
    const std::lock_guard lock(m_->mu);
    m_->exePath = std::move(path);
}

void ControlledMachine::set_exit_hook(std::function<void(int)> hook) {
    const std::lock_guard lock(m_->mu);
    m_->exitHook = std::move(hook);
}

std::vector<int> ControlledMachine::exit_calls() const {
    const std::lock_guard lock(m_->mu);
    return m_->exitCalls;
}

std::optional<TrayIconState> ControlledMachine::tray_icon(const std::string& id) const {
    const std::lock_guard lock(m_->mu);
    // While the taskbar is down the icons stay in trayIcons and are merely hidden from this
    // getter, so they can be seen again after announce_taskbar().
    if (!m_->taskbarUp) return std::nullopt;
    for (const auto& [iconId, state] : m_->trayIcons) {
        if (iconId == id) return state;
    }
    return std::nullopt;
}

namespace {
// Searches a menu depth first for an entry the user could pick. A disabled submenu hides
// everything below it: an enabled "quit" inside a disabled submenu is not found. The id of a
// submenu or separator never matches, as neither can be chosen.
bool menu_has_choosable(const std::vector<pf::TrayMenuEntry>& menu, const std::string& id) {
    for (const auto& e : menu) {
        if (!e.enabled) continue;
        if (e.kind == pf::TrayMenuEntry::Kind::Submenu) {
            if (menu_has_choosable(e.children, id)) return true;
        } else if (e.kind != pf::TrayMenuEntry::Kind::Separator && e.id == id) {
            return true;
        }
    }
    return false;
}
}  // namespace

bool ControlledMachine::choose_tray_entry(const std::string& entryId) {
    // The handler is copied under the lock and called after the lock is released. A handler that
    // calls back into these controls would otherwise meet a lock its own thread already holds.
    // tray_pointer, announce_taskbar and deliver follow the same pattern.
    std::function<void(const std::string&)> handler;
    {
        const std::lock_guard lock(m_->mu);
        // Looks through the menus of all icons; the handler is given the entry id alone, so it
        // cannot tell which icon's menu held it.
        const bool found = std::any_of(m_->trayIcons.begin(), m_->trayIcons.end(),
                                       [&](const auto& icon) { return menu_has_choosable(icon.second.menu, entryId); });
        if (!found || !m_->taskbarUp || !m_->trayMenuHandler) return false;
        handler = m_->trayMenuHandler;
    }
    handler(entryId);
    return true;
}

bool ControlledMachine::tray_pointer(pf::TrayPointerEvent event) {
    std::function<void(pf::TrayPointerEvent)> handler;
    {
        const std::lock_guard lock(m_->mu);
        // The event names no icon, so one existing icon of any id is enough for delivery.
        if (m_->trayIcons.empty() || !m_->taskbarUp || !m_->trayPointerHandler) return false;
        handler = m_->trayPointerHandler;
    }
    handler(event);
    return true;
}

void ControlledMachine::set_tray_failure(std::optional<std::string> text) {
    const std::lock_guard lock(m_->mu);
    m_->trayFailure = std::move(text);
}

void ControlledMachine::set_tray_application_icon(bool present) {
    const std::lock_guard lock(m_->mu);
    m_->trayApplicationIcon = present;
}

void ControlledMachine::stop_taskbar() {
    const std::lock_guard lock(m_->mu);
    m_->taskbarUp = false;
}

bool ControlledMachine::announce_taskbar() {
    std::function<void()> handler;
    {
        const std::lock_guard lock(m_->mu);
        m_->taskbarUp = true;  // the service's icons are all added again
        // The taskbar is already marked as up here, so a false result means only that no handler
        // ran.
        if (!m_->trayTaskbarHandler) return false;
        handler = m_->trayTaskbarHandler;
    }
    handler();
    return true;
}

// The lock is taken separately in each step, so another thread can see the taskbar down between
// them.
bool ControlledMachine::restart_taskbar() {
    stop_taskbar();
    return announce_taskbar();
}

std::vector<pf::HotkeyChord> ControlledMachine::registered_hotkeys() const {
    const std::lock_guard lock(m_->mu);
    return m_->hotkeysRegistered;
}

namespace {
// Shared by press_hotkey and release_hotkey. No pressed state is kept, so a release is delivered
// even without an earlier press.
bool deliver(Machine& m, const pf::HotkeyChord& chord, bool pressed) {
    std::function<void(const pf::HotkeyChord&, bool)> handler;
    pf::HotkeyChord registered;
    {
        const std::lock_guard lock(m.mu);
        const auto& list = m.hotkeysRegistered;
        const auto it =
            std::find_if(list.begin(), list.end(), [&](const pf::HotkeyChord& c) { return same_chord(c, chord); });
        if (it == list.end() || !m.hotkeyHandler) return false;
        // The handler receives the chord as the program registered it, not the one passed in by
        // the caller.
        registered = *it;
        handler = m.hotkeyHandler;
    }
    handler(registered, pressed);
    return true;
}
}  // namespace

bool ControlledMachine::press_hotkey(const pf::HotkeyChord& chord) { return deliver(*m_, chord, true); }
bool ControlledMachine::release_hotkey(const pf::HotkeyChord& chord) { return deliver(*m_, chord, false); }

void ControlledMachine::hold_hotkey(const pf::HotkeyChord& chord, bool held) {
    const std::lock_guard lock(m_->mu);
    auto& list = m_->hotkeysHeld;
    // Removing equal chords first keeps at most one entry per chord, so holding a chord twice
    // still needs only one letting go.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const pf::HotkeyChord& c) { return same_chord(c, chord); }),
               list.end());
    if (held) list.push_back(chord);
}

std::optional<std::string> ControlledMachine::autostart_command() const {
    const std::lock_guard lock(m_->mu);
    // Read from the simulated registry itself, so a value written there with set_registry_value
    // shows up here as well.
    return m_->registry_text(pf::Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Modeloom");
}

void ControlledMachine::set_autostart_failure(std::optional<std::string> text) {
    const std::lock_guard lock(m_->mu);
    m_->autostartFailure = std::move(text);
}

void ControlledMachine::set_file_dialog_answer(std::optional<std::string> path) {
    const std::lock_guard lock(m_->mu);
    m_->fileDialogAnswer = std::move(path);
}

std::vector<FileDialogCall> ControlledMachine::file_dialog_calls() const {
    const std::lock_guard lock(m_->mu);
    return m_->fileDialogCalls;
}

void ControlledMachine::set_icon(const std::string& path, std::optional<pf::IconImage> image) {
    const std::lock_guard lock(m_->mu);
    auto& list = m_->icons;
    const std::string key = text::to_lower(path);
    // Any entry for the same path, letter case ignored, goes first, so a new image replaces the
    // old one and takes the new spelling of the path. Without an image the call only removes.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& i) { return text::to_lower(i.first) == key; }),
               list.end());
    if (image) list.emplace_back(path, std::move(*image));
}

std::string ControlledMachine::state_file_path() const {
    const std::lock_guard lock(m_->mu);
    return m_->state_path();
}

}  // namespace ml::sim
