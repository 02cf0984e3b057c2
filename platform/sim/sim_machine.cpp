// Building a simulated machine from its description, its state file, and the
// entry points.
#include "platform/sim/sim_machine.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/portable/real_clock.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/sim/machine.hpp"

namespace ml::sim {

namespace pf = platform;

namespace {

// The application's folder under the roaming folder, as the configuration uses it.
constexpr const char* kAppFolder = "dev.modeloom.app";
constexpr const char* kLabelPrefix = "Linux — simulated Windows machine";

// Mixes each byte into a 64-bit number by xor and multiplication, where overflow simply wraps. The
// result ties a state file to its description: load_state ignores a file with another fingerprint,
// so even changed white space in the text discards the saved state.
std::string fingerprint_of(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : text) {
        // Without the cast, a byte above 0x7F would be sign-extended where char is signed, and the
        // fingerprint would depend on the platform.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(16, '0');
    // Fills from the last digit backwards, four bits a step, so leading zeros remain and the
    // length is always 16. A number ending in 0x2A gives a text ending in "2a".
    for (int i = 15; i >= 0; --i, h >>= 4) s[static_cast<std::size_t>(i)] = kDigits[h & 0xF];
    return s;
}

std::optional<std::string> own_executable() {
    std::error_code ec;
    // With the error_code a failure gives nullopt instead of an exception, and the machine then
    // has no executable path.
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path.string();
}

void state_line(const std::string& text) { log::warning("Modeloom: simulated machine: " + text); }

}  // namespace

// ---------------------------------------------------------------- the machine

Machine::Machine(MachineDescription d, std::string fp, std::string label, const MachineOptions& o)
    : description(std::move(d)), fingerprint(std::move(fp)), options(o) {
    // Needed early: load_state, further down in this constructor, reads through files.
    files = pf::posix::make_files();
    // A clock given in the options is used as it is, and no own one is made then.
    if (!options.clock) ownClock = pf::posix::make_clock();

    admin = description.admin;
    processes = description.processes;
    hostProcesses = description.hostProcesses;
    pnputilAnswer = description.pnputil;
    exePath = description.exePath ? description.exePath : own_executable();
    trayApplicationIcon = description.trayApplicationIcon;
    trayFailure = description.trayFailure;
    autostartFailure = description.autostartFailure;
    fileDialogAnswer = description.fileDialogAnswer;
    hotkeysHeld = description.hotkeysHeld;
    for (const auto& icon : description.icons) icons.emplace_back(icon.path, icon.image);
    // The count of uses starts at 0; Machine::change_display_settings raises it with each match.
    for (const auto& a : description.driverAnswers) answers.push_back(PlannedAnswer{a, 0});

    for (const AdapterDescription& adapter : description.adapters) {
        for (const OutputDescription& out : adapter.outputs) {
            OutputState s;
            s.desc = out;
            s.current = out.current;
            // The described current mode also counts as the stored one until load_state puts a
            // saved mode in its place.
            s.registryMode = out.current;
            s.currentFails = out.currentModeFails;
            // Stays empty without a monitor, which the colour service reports as no HDR support.
            if (out.monitor) s.hdr = out.monitor->hdr;
            outputs.push_back(std::move(s));
        }
    }

    // The registry: the usual top keys, each monitor's Device Parameters with
    // its EDID, then what the description adds.
    localMachine = std::make_shared<RegNode>();
    currentUser = std::make_shared<RegNode>();
    create_key(pf::Hive::LocalMachine, "SOFTWARE");
    create_key(pf::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY");
    create_key(pf::Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    for (const OutputState& out : outputs) {
        if (!out.desc.monitor) continue;
        // The same path is used by monitor_image, so what is written here is what the drivers read
        // later. A monitor whose id gives no path gets no key and so adds no modes of its own.
        const auto path = monitor_key_path(out.desc.monitor->deviceId);
        if (!path) continue;
        auto key = create_key(pf::Hive::LocalMachine, *path);
        if (key && !out.desc.monitor->edid.empty())
            key->put_value("EDID", pf::RegValue{pf::kRegBinary, out.desc.monitor->edid});
    }
    // Applied after the monitors' keys, so the description can add an EDID_OVERRIDE to them.
    for (const auto& key : description.registry) apply_registry_key(key);

    // Has to come before reread_monitors: the saved registry may hold an EDID override that
    // decides which modes are offered, and the saved modes are the ones the loop below tries to
    // apply.
    if (options.persistState) load_state();

    // Start-up of the drivers: every monitor's override (else EDID) is read,
    // and each output comes up in its stored mode when that is offered.
    reread_monitors(nullptr);
    for (OutputState& out : outputs) {
        const auto offered = out.offered();
        // A stored mode that is not offered stays stored, and the output keeps the current mode
        // that reread_monitors left it with.
        if (out.registryMode && std::find(offered.begin(), offered.end(), *out.registryMode) != offered.end()) {
            out.current = out.registryMode;
        }
    }

    // The display and colour services keep a reference to this Machine, and steamRootCandidates
    // captures this. The object must therefore stay at its address; it is handed around by
    // unique_ptr, which leaves it in place.
    displayService = make_display_service(*this);
    registryService = make_registry_service(*this);
    processesService = make_processes_service(*this);
    shellService = make_shell_service(*this);
    devicesService = make_devices_service(*this);
    iconsService = make_icons_service(*this);
    trayService = make_tray_service(*this);
    hotkeysService = make_hotkeys_service(*this);
    autostartService = make_autostart_service(*this);
    fileDialogService = make_file_dialog_service(*this);
    colorService = make_color_service(*this);

    // The platform gets plain pointers. The services belong to the Machine, so these pointers are
    // good for as long as it lives.
    platform.display = displayService.get();
    platform.registry = registryService.get();
    platform.processes = processesService.get();
    platform.shell = shellService.get();
    platform.devices = devicesService.get();
    platform.files = files.get();
    platform.icons = iconsService.get();
    platform.tray = trayService.get();
    platform.hotkeys = hotkeysService.get();
    platform.autostart = autostartService.get();
    platform.fileDialog = fileDialogService.get();
    platform.color = colorService.get();
    platform.clock = options.clock ? options.clock : ownClock.get();
    platform.description = std::move(label);
    platform.simulated = true;
    // Worked out anew at each call, so a Steam path written to the simulated registry later is
    // found. The order is kept: registry first, then the described roots, then the folders under
    // HOME.
    platform.steamRootCandidates = [this] {
        std::vector<std::string> roots;
        auto add = [&](const std::optional<std::string>& root) {
            // Drops empty and repeated paths. The comparison is by exact text, so two spellings of
            // one folder both stay.
            if (root && !root->empty() && std::find(roots.begin(), roots.end(), *root) == roots.end()) {
                roots.push_back(*root);
            }
        };
        {
            // Covers the registry lookups alone and is released before the described roots and the
            // environment are read.
            const std::lock_guard lock(mu);
            add(registry_text(pf::Hive::CurrentUser, "Software\\Valve\\Steam", "SteamPath"));
            add(registry_text(pf::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath"));
            add(registry_text(pf::Hive::LocalMachine, "SOFTWARE\\Valve\\Steam", "InstallPath"));
        }
        for (const auto& root : description.steamRoots) add(root);
        if (description.steamLinuxRoots) {
            const char* home = std::getenv("HOME");
            if (home && *home) {
                const std::string h = home;
                add(h + "/.local/share/Steam");
                add(h + "/.steam/steam");
                add(h + "/.var/app/com.valvesoftware.Steam/.local/share/Steam");
            }
        }
        return roots;
    };
}

Machine::~Machine() = default;

// The folder from the options wins, then XDG_CONFIG_HOME, then .config under HOME.
std::optional<std::string> Machine::roaming_folder() const {
    if (!options.roamingFolder.empty()) return options.roamingFolder;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over, as the XDG base directory rules ask.
    if (xdg && *xdg == '/') return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config";
    return std::nullopt;
}

std::string Machine::state_path() const {
    const auto roaming = roaming_folder();
    // An empty path means that there is nowhere to keep the state; changed() and load_state() then
    // do nothing.
    if (!roaming) return {};
    return *roaming + "/" + kAppFolder + "/" + kStateFileName;
}

// Writes the whole state again after a change. It takes no lock, and the display and colour
// services call it with mu held. A failed write is logged and not returned, so the change in
// memory stands either way.
void Machine::changed() {
    if (!options.persistState) return;
    const std::string path = state_path();
    if (path.empty()) return;
    Json j = Json::object();
    j["version"] = 1;
    j["description"] = fingerprint;
    Json modes = Json::object();
    for (const OutputState& out : outputs) {
        // Outputs are keyed by device name in the file, so one without a name cannot be saved.
        if (out.registryMode && !out.desc.deviceName.empty()) modes[out.desc.deviceName] = mode_text(*out.registryMode);
    }
    j["modes"] = std::move(modes);
    Json hdr = Json::object();
    for (const OutputState& out : outputs) {
        if (out.hdr && !out.desc.deviceName.empty()) hdr[out.desc.deviceName] = *out.hdr;
    }
    // Left out when no output has an HDR state; load_state accepts a file without it. The registry
    // is written even when empty, because load_state insists on that array.
    if (!hdr.empty()) j["hdr"] = std::move(hdr);
    Json registry = Json::array();
    for (const auto& key : registry_snapshot()) registry.push_back(registry_key_to_json(key));
    j["registry"] = std::move(registry);

    // state_path puts slashes before the folder and the file name, so one is sure to be found.
    const std::string folder = path.substr(0, path.find_last_of('/'));
    if (auto err = files->create_directories(folder)) {
        state_line("cannot write " + path + ": " + err->format());
        return;
    }
    AtomicWriteOptions how;  // a temporary file of its own: several programs may share a machine
    how.message = [&path](AtomicWriteStep, const std::string&, const SysError& e) {
        return "cannot write " + path + ": " + e.format();
    };
    if (auto saved = write_file_atomically(*files, path, dump_pretty(j), how); !saved) state_line(saved.error());
}

// Works in two stages: the file is first checked and parsed into local lists, and the machine is
// changed at the very end. A fault in any part thus ignores the file as a whole and leaves the
// machine as described.
void Machine::load_state() {
    const std::string path = state_path();
    if (path.empty()) return;
    pf::SysError error;
    // The state holds what a description holds, and no more; it is the program's own
    // file, so a link in its place is never followed.
    const auto text = files->read_own_file(path, kMaxDescriptionBytes, error);
    if (!text) {
        // A missing file is the normal case at a first start and is not worth a warning.
        if (error.code != ENOENT) state_line("cannot read " + path + ": " + error.format());
        return;
    }
    auto ignore = [&](const std::string& why) { state_line("the state file " + path + " was ignored: " + why); };
    auto parsed = parse_json_within(*text, 64);
    if (!parsed) return ignore("it is not JSON (" + parsed.error() + ")");
    Json j = std::move(parsed.value());
    if (!j.is_object() || !j.contains("version") || j["version"] != 1) return ignore("unknown version");
    if (!j.contains("description") || !j["description"].is_string()) return ignore("no description fingerprint");
    // Device names and registry keys of another machine would not fit this one, so the file is set
    // aside even if it is otherwise in order.
    if (j["description"].get<std::string>() != fingerprint) {
        return ignore("it belongs to another machine description");
    }
    std::vector<std::pair<OutputState*, Mode>> modes;
    if (j.contains("modes")) {
        if (!j["modes"].is_object()) return ignore("\"modes\" is not an object");
        for (const auto& item : j["modes"].items()) {
            const auto mode =
                item.value().is_string() ? parse_mode_text(item.value().get<std::string>()) : std::nullopt;
            if (!mode) return ignore("the mode of " + item.key() + " is not a mode");
            // An output that the machine does not have is skipped without a word, while a
            // malformed mode rejects the file. The empty name is excluded because find_output
            // would return the primary output for it.
            if (OutputState* out = find_output(item.key()); out && !item.key().empty()) modes.emplace_back(out, *mode);
        }
    }
    std::vector<std::pair<OutputState*, bool>> hdr;
    if (j.contains("hdr")) {
        if (!j["hdr"].is_object()) return ignore("\"hdr\" is not an object");
        for (const auto& item : j["hdr"].items()) {
            if (!item.value().is_boolean()) return ignore("the HDR state of " + item.key() + " is not true or false");
            OutputState* out = find_output(item.key());
            // A saved HDR state is taken over only where the monitor can show HDR; otherwise the
            // file would give that ability to an output without it.
            if (out && !item.key().empty() && out->hdr) hdr.emplace_back(out, item.value().get<bool>());
        }
    }
    std::vector<RegistryKeyDescription> keys;
    // Unlike "modes" and "hdr", this part is required.
    if (!j.contains("registry") || !j["registry"].is_array()) return ignore("\"registry\" is not an array");
    for (std::size_t i = 0; i < j["registry"].size(); ++i) {
        auto key = registry_key_from_json(j["registry"][i], "registry[" + std::to_string(i) + "]");
        if (!key) return ignore(key.error());
        keys.push_back(std::move(key.value()));
    }
    // From here on nothing returns early. The pointers collected above are still valid because
    // outputs is not resized in between. Current modes are not set here; the constructor derives
    // them from registryMode afterwards.
    replace_registry(keys);
    for (auto& [out, mode] : modes) out->registryMode = mode;
    for (auto& [out, on] : hdr) out->hdr = on;
}

// ---------------------------------------------------------------- the machine handed out

SimMachine::SimMachine(std::unique_ptr<Machine> machine) : m_(std::move(machine)) {}
// Defined here, where machine.hpp makes Machine a complete type, as the unique_ptr needs to delete
// it.
SimMachine::~SimMachine() = default;

// The reference belongs to the Machine behind m_. After take() has moved that out, m_ is null and
// this must not be called.
pf::Platform& SimMachine::platform() { return m_->platform; }

// Hands over ownership of the Machine itself. Its address does not change, so pointers in its
// platform stay valid.
std::unique_ptr<Machine> SimMachine::take(SimMachine& machine) { return std::move(machine.m_); }

// ---------------------------------------------------------------- entry points

namespace {
// The text must be the one that d was parsed from, since its fingerprint decides which state file
// belongs to the machine.
std::unique_ptr<SimMachine> build(MachineDescription d, std::string_view text, std::string label,
                                  const MachineOptions& options) {
    return std::make_unique<SimMachine>(
        std::make_unique<Machine>(std::move(d), fingerprint_of(text), std::move(label), options));
}
}  // namespace

std::unique_ptr<SimMachine> demo_machine(const MachineOptions& options) {
    const std::string text = demo_description();
    auto d = parse_description(text, "built-in demo");
    if (!d) {
        // The demo is part of the program; a fault here is a defect that tests catch.
        log::error(d.error());
        std::abort();
    }
    return build(std::move(d.value()), text, std::string(kLabelPrefix) + " (built-in demo)", options);
}

// A description that does not parse comes back as the parser's error. The source serves as a name
// in messages and in the label and is not opened here.
Result<std::unique_ptr<SimMachine>> machine_from_description(std::string_view json, const std::string& source,
                                                             const MachineOptions& options) {
    auto d = parse_description(json, source);
    if (!d) return d.failure();
    return build(std::move(d.value()), json, std::string(kLabelPrefix) + " (" + source + ")", options);
}

Result<std::unique_ptr<SimMachine>> machine_from_environment(const MachineOptions& options) {
    const char* named = std::getenv("MODELOOM_MACHINE");
    // Unset, empty and "demo" all mean the built-in machine. A file that is really called demo can
    // be reached as "./demo".
    if (!named || !*named || std::string_view(named) == "demo") return demo_machine(options);
    const std::string path = named;
    pf::posix::PosixFiles files;
    const std::string quoted = "Machine description \"" + path + "\"";
    // Larger than a description may be: refused before it is read.
    if (const pf::FileStatus status = files.file_status(path);
        status.exists && status.kind == pf::FileKind::File && status.size > kMaxDescriptionBytes) {
        return fail(quoted + " is larger than 16 MiB");
    }
    pf::SysError error;
    // The limit is passed again because the check above lets through paths that are not plain
    // files or do not exist, and a file can grow in between.
    const auto text = files.read_regular_file(path, kMaxDescriptionBytes, error);
    if (!text) {
        // A missing file gets a message of its own that names the variable, since a mistyped path
        // is the likely cause.
        if (error.code == ENOENT) return fail(quoted + " (MODELOOM_MACHINE) does not exist");
        return fail(quoted + " cannot be read: " + error.format());
    }
    return machine_from_description(*text, path, options);
}

}  // namespace ml::sim
