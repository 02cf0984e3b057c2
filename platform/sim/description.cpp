// Reading a machine description: the text through the strict JSON reader (depth
// limit, keys unique within an object), then every section into its record.
#include "platform/sim/description.hpp"

#include "base/json.hpp"
#include "platform/sim/description_fields.hpp"

namespace ml::sim {

namespace pf = platform;
using namespace fields;

namespace {

// Turns the JSON text of a machine description into a MachineDescription, or into one error
// message. parse_description checks size and encoding, parses the text under its rules, then hands
// the root to read_description, which walks the sections and calls the section readers. Those
// throw a Fault at the first thing wrong, and parse_description catches it and puts the name of
// the description in front. Adapters are read before driver answers, because an answer must name
// an output already collected.
constexpr int kMaxDepth = 64;

// Fields that are absent keep the defaults of MachineDescription, so an empty object is a valid
// description. Every field is asked for through `o`, which remembers the names for the check at
// the end.
MachineDescription read_description(const Json& root) {
    Obj o(root, "");
    MachineDescription d;
    if (const Json* v = o.get("admin")) d.admin = read_bool(*v, "admin");
    if (const Json* v = o.get("adapters")) {
        if (!v->is_array()) fault("adapters", "must be an array");
        for (std::size_t i = 0; i < v->size(); ++i)
            d.adapters.push_back(read_adapter((*v)[i], index_at("adapters", i)));
    }
    // Device names are unique ignoring letter case, as the system compares them.
    std::set<std::string> names;
    // Monitor ids are unique across all adapters, not only within one. A missing or blank id is
    // left out of the set, so several monitors may go without one.
    std::set<std::string> monitorIds;
    for (std::size_t a = 0; a < d.adapters.size(); ++a) {
        for (std::size_t i = 0; i < d.adapters[a].outputs.size(); ++i) {
            const OutputDescription& out = d.adapters[a].outputs[i];
            const std::string at = index_at(index_at("adapters", a) + ".outputs", i);
            // insert returns false in `.second` when the lowered name is already there: "Display1"
            // after "DISPLAY1" is refused at adapters[0].outputs[1].deviceName. An empty name is
            // never inserted.
            if (!out.deviceName.empty() && !names.insert(text::ascii_lower(out.deviceName)).second) {
                fault(at + ".deviceName", "the device name " + in_quotes(out.deviceName) + " is used twice");
            }
            if (out.monitor && !text::is_blank(out.monitor->deviceId) &&
                !monitorIds.insert(text::ascii_lower(out.monitor->deviceId)).second) {
                fault(at + ".monitor.deviceId",
                      "the monitor id " + in_quotes(out.monitor->deviceId) + " is used twice");
            }
        }
    }
    if (const Json* v = o.get("driverAnswers")) {
        if (!v->is_array()) fault("driverAnswers", "must be an array");
        for (std::size_t i = 0; i < v->size(); ++i) {
            DriverAnswer a = read_answer((*v)[i], index_at("driverAnswers", i));
            // The set holds lowered names, so the lookup has to lower the device as well. It never
            // holds an empty name, so an answer with an empty device is refused too.
            if (!names.contains(text::ascii_lower(a.device))) {
                fault(index_at("driverAnswers", i) + ".device", "no output is named " + in_quotes(a.device));
            }
            d.driverAnswers.push_back(std::move(a));
        }
    }
    if (const Json* v = o.get("registry")) {
        if (!v->is_array()) fault("registry", "must be an array of keys");
        for (std::size_t i = 0; i < v->size(); ++i)
            d.registry.push_back(read_registry_key((*v)[i], index_at("registry", i)));
    }
    if (const Json* v = o.get("processes")) {
        if (!v->is_array()) fault("processes", "must be an array of executable names");
        for (std::size_t i = 0; i < v->size(); ++i) {
            // read_fixed returns a new string, and the const reference keeps it alive to the end
            // of the loop body. The limit of 260 counts the terminating NUL, so a name may have
            // 259 UTF-16 units.
            const std::string& name = read_fixed((*v)[i], index_at("processes", i), 260);
            if (name.empty()) fault(index_at("processes", i), "must not be empty");
            d.processes.push_back(name);
        }
    }
    if (const Json* v = o.get("hostProcesses")) d.hostProcesses = read_bool(*v, "hostProcesses");
    if (const Json* v = o.get("steam")) {
        Obj s(*v, "steam");
        // Shorthand for a registry key with a single string value: the text is turned into the
        // bytes of that value and appended to d.registry after the keys of the "registry" section.
        // An absent field adds no key.
        auto add_value = [&](const char* field, pf::Hive hive, const char* path, const char* valueName) {
            if (const Json* p = s.get(field)) {
                const std::string& text = read_string(*p, s.at(field));
                const std::u16string units = text::utf8_to_utf16(text);
                RegistryKeyDescription key{hive, path, {}, false};
                RegistryValueDescription value{valueName, {pf::kRegSz, {}}};
                // Each UTF-16 unit is stored low byte first: "A" (0x0041) becomes 41 00.
                for (const char16_t u : units) {
                    value.value.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
                    value.value.data.push_back(static_cast<std::uint8_t>(u >> 8));
                }
                // The two zero bytes are the UTF-16 terminator, so an empty path still yields two
                // bytes of data.
                value.value.data.push_back(0);
                value.value.data.push_back(0);
                key.values.push_back(std::move(value));
                d.registry.push_back(std::move(key));
            }
        };
        add_value("steamPath", pf::Hive::CurrentUser, "Software\\Valve\\Steam", "SteamPath");
        add_value("installPath", pf::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath");
        if (const Json* r = s.get("roots")) {
            if (!r->is_array()) fault(s.at("roots"), "must be an array of folders");
            for (std::size_t i = 0; i < r->size(); ++i)
                d.steamRoots.push_back(read_string((*r)[i], index_at(s.at("roots"), i)));
        }
        if (const Json* l = s.get("linuxRoots")) d.steamLinuxRoots = read_bool(*l, s.at("linuxRoots"));
        s.finish();
    }
    if (const Json* v = o.get("fileDialog"); v && !v->is_null()) d.fileDialogAnswer = read_string(*v, "fileDialog");
    if (const Json* v = o.get("icons")) {
        if (!v->is_array()) fault("icons", "must be an array");
        std::set<std::string> paths;
        for (std::size_t i = 0; i < v->size(); ++i) {
            IconDescription icon = read_icon((*v)[i], index_at("icons", i));
            // Paths are folded with text::to_lower rather than the ASCII folding used for device
            // names; the icon keeps its path as written.
            if (!paths.insert(text::to_lower(icon.path)).second) {
                fault(index_at("icons", i) + ".path", in_quotes(icon.path) + " is listed twice");
            }
            d.icons.push_back(std::move(icon));
        }
    }
    if (const Json* v = o.get("pnputil"); v && !v->is_null()) {
        Obj p(*v, "pnputil");
        PnputilAnswer a;
        const Json* code = p.get("exitCode");
        if (!code) fault(p.at("exitCode"), "is missing");
        a.exitCode = read_i32(*code, p.at("exitCode"));
        if (const Json* s = p.get("stdout")) a.standardOutput = read_string(*s, p.at("stdout"));
        if (const Json* s = p.get("stderr")) a.standardError = read_string(*s, p.at("stderr"));
        p.finish();
        d.pnputil = std::move(a);
    }
    if (const Json* v = o.get("hotkeysHeld")) {
        if (!v->is_array()) fault("hotkeysHeld", "must be an array of shortcuts");
        for (std::size_t i = 0; i < v->size(); ++i) {
            const std::string& s = read_string((*v)[i], index_at("hotkeysHeld", i));
            const auto chord = parse_chord(s);
            if (!chord) fault(index_at("hotkeysHeld", i), in_quotes(s) + " is not a shortcut such as \"Ctrl+Alt+F5\"");
            d.hotkeysHeld.push_back(*chord);
        }
    }
    if (const Json* v = o.get("tray")) {
        Obj t(*v, "tray");
        if (const Json* i = t.get("applicationIcon")) d.trayApplicationIcon = read_bool(*i, t.at("applicationIcon"));
        if (const Json* f = t.get("fails"); f && !f->is_null()) d.trayFailure = read_string(*f, t.at("fails"));
        t.finish();
    }
    if (const Json* v = o.get("autostart")) {
        Obj t(*v, "autostart");
        if (const Json* f = t.get("fails"); f && !f->is_null()) d.autostartFailure = read_string(*f, t.at("fails"));
        t.finish();
    }
    if (const Json* v = o.get("exePath"); v && !v->is_null()) d.exePath = read_string(*v, "exePath");
    // Has to come after the last get: a field not asked for by then is reported as unknown.
    o.finish();
    return d;
}

// Takes its own copy, so it can cut the text in place. A message without the prefix, or with no "]
// " after it, comes back unchanged.
std::string strip_exception_prefix(std::string message) {
    // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
    if (message.starts_with("[json.exception.")) {
        const auto end = message.find("] ");
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
}

}  // namespace

// ---------------------------------------------------------------- the whole description

Result<MachineDescription> parse_description(std::string_view json, const std::string& source) {
    const std::string prefix = "Machine description " + in_quotes(source);
    // Checked first, so an oversized text is turned away before it is scanned or parsed. Exactly
    // 16 MiB is still accepted.
    if (json.size() > kMaxDescriptionBytes) return fail(prefix + " is larger than 16 MiB");
    if (!text::is_valid_utf8(json)) return fail(prefix + " is not UTF-8 text");

    // Nesting too deep is refused before it is built; a key written twice is refused
    // (the parser itself would keep the last one), and so is a NUL byte (the parser
    // would end the text there and never read what follows).
    JsonRules rules;
    rules.maxDepth = kMaxDepth;
    rules.uniqueKeys = true;
    rules.refuseNul = true;
    JsonFault jsonFault = JsonFault::None;
    Result<Json> root = parse_json_within(json, rules, &jsonFault);
    if (!root) {
        if (jsonFault == JsonFault::BrokenRule) return fail(prefix + " is not valid: " + root.error());
        return fail(prefix + " is not valid JSON: " + strip_exception_prefix(root.error()));
    }
    try {
        return read_description(root.value());
    } catch (const Fault& f) {
        // A fault reads like: Machine description "pc": adapters[0].outputs: must be an array.
        return fail(prefix + ": " + (f.where.empty() ? f.what : f.where + ": " + f.what));
    } catch (const Json::exception& e) {
        return fail(prefix + ": " + strip_exception_prefix(e.what()));
    }
}

}  // namespace ml::sim
