// The registry of the simulated machine: keys and values with the documented
// answers of RegOpenKeyExW, RegQueryValueExW (ERROR_MORE_DATA growth),
// RegSetValueExW, RegDeleteValueW, RegCreateKeyExW and RegDeleteTreeW, the
// 32-bit view of HKLM\SOFTWARE, and access checks.
#include <algorithm>
#include <functional>

#include "base/text.hpp"
#include "platform/sim/machine.hpp"

namespace ml::sim {

namespace pf = platform;

namespace {

// Answers registry calls from two in-memory trees of nodes, one for each hive, using Windows
// status codes. SimRegistry resolves a path to a node and hands out a SimRegKey, which shares
// ownership of the node and remembers the access it was opened with. Later calls on that key look
// at the node's deleted flag and the access before they touch its data. The service methods take
// the machine's mutex, while the Machine and RegNode functions further down take no lock and rely
// on their caller for it. A change made through a key ends with changed().
constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr std::uint32_t DELETE_ACCESS = 0x00010000;
// One of these bits in a requested access is enough to make an open count as a write request,
// which write_denied() may then refuse. A request of 0x0001 has no bit in common with the mask and
// can open a read-only key; 0x0003 shares 0x0002 and cannot.
constexpr std::uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE_ACCESS | 0x00040000 | 0x00080000;

// Must fold case the same way as the keys of childIndex, so that key names and value names follow
// one rule.
bool same_name(const std::string& a, const std::string& b) { return text::to_lower(a) == text::to_lower(b); }

// Splits a key path at backslashes; nothing when a component is empty.
std::optional<std::vector<std::string>> components(const std::string& path) {
    std::vector<std::string> parts;
    // An empty path is valid and means the starting key itself; callers tell this empty list apart
    // from nullopt, which means a malformed path.
    if (path.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('\\', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // A leading, trailing or doubled backslash ends up here. "Software\Run" passes: the first
        // slash is at 8, giving "Software", then the search goes on from 9 and gives "Run".
        if (part.empty()) return std::nullopt;
        parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Marks the whole subtree, because open keys may still share ownership of a node below the removed
// one. The flag makes them answer that the key is deleted instead of working on a detached node.
void mark_deleted(RegNode& node) {
    node.deleted = true;
    for (auto& child : node.children) mark_deleted(*child);
}

// Read-only is inherited: the walk follows the parent links up to the root, so one marked key
// protects everything beneath it.
bool read_only(const std::shared_ptr<RegNode>& node) {
    for (std::shared_ptr<RegNode> n = node; n; n = n->parent.lock()) {
        if (n->readOnly) return true;
    }
    return false;
}

// An open key. It keeps its node alive even after the node has left the tree. The access is fixed
// at opening, but write_denied() is asked again on each write, so a later change of the admin flag
// also affects keys already open.
class SimRegKey final : public pf::RegKey {
public:
    SimRegKey(Machine& m, pf::Hive hive, std::shared_ptr<RegNode> node, std::uint32_t access)
        : m_(m), hive_(hive), node_(std::move(node)), access_(access) {}

    pf::RegQueryAnswer query_value(const std::string& name, std::vector<std::uint8_t>& buffer) override {
        const std::lock_guard lock(m_.mu);
        if (node_->deleted) return {ERROR_KEY_DELETED_CODE, 0, 0};
        if ((access_ & KEY_QUERY_VALUE) == 0) return {pf::kErrorAccessDenied, 0, 0};
        const pf::RegValue* v = node_->value(name);
        if (!v) return {pf::kErrorFileNotFound, 0, 0};
        const auto size = static_cast<std::uint32_t>(v->data.size());
        // A short buffer is left untouched and the needed size is returned, so the caller can grow
        // it and ask again: 10 bytes of data and a buffer of 4 give kErrorMoreData with size 10.
        // On success the buffer is not shrunk, so the returned size, not buffer.size(), tells how
        // much is valid.
        if (buffer.size() < v->data.size()) return {pf::kErrorMoreData, v->type, size};
        std::copy(v->data.begin(), v->data.end(), buffer.begin());
        return {pf::kErrorSuccess, v->type, size};
    }

    std::uint32_t set_value(const std::string& name, std::uint32_t type,
                            const std::vector<std::uint8_t>& data) override {
        const std::lock_guard lock(m_.mu);
        if (const auto refused = check_write(KEY_SET_VALUE)) return *refused;
        node_->put_value(name, pf::RegValue{type, data});
        m_.changed();
        return pf::kErrorSuccess;
    }

    std::uint32_t delete_value(const std::string& name) override {
        const std::lock_guard lock(m_.mu);
        if (const auto refused = check_write(KEY_SET_VALUE)) return *refused;
        // A missing value returns before changed(), since nothing was altered.
        if (!node_->erase_value(name)) return pf::kErrorFileNotFound;
        m_.changed();
        return pf::kErrorSuccess;
    }

    // Walks down the path, reusing the components that exist and adding the missing ones. An empty
    // name gives another handle to this same key.
    std::unique_ptr<pf::RegKey> create_subkey(const std::string& name, std::uint32_t& status) override {
        const std::lock_guard lock(m_.mu);
        if (node_->deleted) return refuse(status, ERROR_KEY_DELETED_CODE);
        const auto parts = components(name);
        if (!parts) return refuse(status, ERROR_INVALID_PARAMETER_CODE);
        std::shared_ptr<RegNode> node = node_;
        bool created = false;
        for (const std::string& part : *parts) {
            if (auto next = node->child(part)) {
                node = next;
                continue;
            }
            // The right to create is needed only when a component is really missing; the node
            // checked is the parent that would receive it.
            if ((access_ & KEY_CREATE_SUB_KEY) == 0 || m_.write_denied(hive_, node)) {
                return refuse(status, pf::kErrorAccessDenied);
            }
            auto child = std::make_shared<RegNode>();
            // The name has to be set before add_child(), which builds the index entry from it.
            child->name = part;
            child->parent = node;
            node->add_child(child);
            node = child;
            created = true;
        }
        // The returned key is opened for reading and writing, so the last node must be writable
        // even if it existed before.
        if (m_.write_denied(hive_, node)) return refuse(status, pf::kErrorAccessDenied);
        if (created) m_.changed();
        status = pf::kErrorSuccess;
        return std::make_unique<SimRegKey>(m_, hive_, node, pf::kKeyReadWrite);
    }

    std::unique_ptr<pf::RegKey> open_subkey(const std::string& name, std::uint32_t access,
                                            std::uint32_t& status) override {
        const std::lock_guard lock(m_.mu);
        if (node_->deleted) return refuse(status, ERROR_KEY_DELETED_CODE);
        const auto parts = components(name);
        // A malformed name counts as not found here, whereas create_subkey() reports an invalid
        // parameter.
        if (!parts) return refuse(status, pf::kErrorFileNotFound);
        std::shared_ptr<RegNode> node = node_;
        for (const std::string& part : *parts) {
            node = node->child(part);
            if (!node) return refuse(status, pf::kErrorFileNotFound);
        }
        if ((access & kWriteRights) != 0 && m_.write_denied(hive_, node)) {
            return refuse(status, pf::kErrorAccessDenied);
        }
        status = pf::kErrorSuccess;
        return std::make_unique<SimRegKey>(m_, hive_, node, access);
    }

    std::uint32_t delete_subkey_tree(const std::string& name) override {
        const std::lock_guard lock(m_.mu);
        if (const auto refused = check_write(KEY_SET_VALUE | DELETE_ACCESS)) return *refused;
        const auto parts = components(name);
        if (!parts) return pf::kErrorFileNotFound;
        if (parts->empty()) {
            // No subkey: the key's own values and subkeys go, the key stays.
            for (auto& child : node_->children) mark_deleted(*child);
            // The children are marked before this call because clearing drops the tree's links to
            // them.
            node_->clear_children();
            node_->values.clear();
            m_.changed();
            return pf::kErrorSuccess;
        }
        std::shared_ptr<RegNode> node = node_;
        for (const std::string& part : *parts) {
            node = node->child(part);
            if (!node) return pf::kErrorFileNotFound;
        }
        // check_write() judged this key only; the target or a key between the two may be read-only
        // as well.
        if (read_only(node)) return pf::kErrorAccessDenied;
        // The parent exists because the path has at least one component, so the target lies below
        // node_. The local pointer keeps the target alive for the marking that follows.
        node->parent.lock()->remove_child(node);
        mark_deleted(*node);
        m_.changed();
        return pf::kErrorSuccess;
    }

    std::vector<std::string> value_names() override {
        const std::lock_guard lock(m_.mu);
        std::vector<std::string> names;
        // A deleted key or one without the query right gives an empty list, which the caller can't
        // tell from a key without values.
        if (node_->deleted || (access_ & KEY_QUERY_VALUE) == 0) return names;
        for (const auto& v : node_->values) names.push_back(v.first);
        return names;
    }

private:
    std::unique_ptr<pf::RegKey> refuse(std::uint32_t& status, std::uint32_t code) {
        status = code;
        return nullptr;
    }

    // Returns nullopt when the write may go ahead, otherwise the status to answer. Deletion is
    // tested first, so a deleted key reports that even if access would be refused too.
    std::optional<std::uint32_t> check_write(std::uint32_t rights) {
        if (node_->deleted) return ERROR_KEY_DELETED_CODE;
        if ((access_ & rights) == 0 || m_.write_denied(hive_, node_)) return pf::kErrorAccessDenied;
        return std::nullopt;
    }

    // Only a reference: the machine must outlive its open keys.
    Machine& m_;
    pf::Hive hive_;
    std::shared_ptr<RegNode> node_;
    std::uint32_t access_;
};

class SimRegistry final : public pf::Registry {
public:
    explicit SimRegistry(Machine& m) : m_(m) {}

    std::unique_ptr<pf::RegKey> open_key(pf::Hive hive, const std::string& path, std::uint32_t access, bool wow64_32,
                                         std::uint32_t& status) override {
        const std::lock_guard lock(m_.mu);
        // The 32-bit view is only a rewritten path; both views live in the same tree.
        const std::string seen = wow64_32 ? Machine::wow64_32_path(hive, path) : path;
        auto node = m_.find_key(hive, seen);
        if (!node) {
            status = pf::kErrorFileNotFound;
            return nullptr;
        }
        if ((access & kWriteRights) != 0 && m_.write_denied(hive, node)) {
            status = pf::kErrorAccessDenied;
            return nullptr;
        }
        status = pf::kErrorSuccess;
        return std::make_unique<SimRegKey>(m_, hive, std::move(node), access);
    }

private:
    Machine& m_;
};

}  // namespace

std::shared_ptr<RegNode> RegNode::child(const std::string& childName) const {
    const auto it = childIndex.find(text::to_lower(childName));
    return it == childIndex.end() ? nullptr : it->second;
}

// Callers look the name up with child() first. emplace keeps an existing index entry, so a second
// node of the same name would be listed in children but not be found by name.
void RegNode::add_child(std::shared_ptr<RegNode> node) {
    childIndex.emplace(text::to_lower(node->name), node);
    children.push_back(std::move(node));
}

void RegNode::remove_child(const std::shared_ptr<RegNode>& node) {
    // The index entry goes only if it refers to this very node, not merely to one of the same
    // name.
    if (const auto it = childIndex.find(text::to_lower(node->name)); it != childIndex.end() && it->second == node) {
        childIndex.erase(it);
    }
    children.erase(std::remove(children.begin(), children.end(), node), children.end());
}

void RegNode::clear_children() {
    childIndex.clear();
    children.clear();
}

// The pointer leads into values and must not be kept across an insertion or removal there.
pf::RegValue* RegNode::value(const std::string& valueName) {
    for (auto& v : values) {
        if (same_name(v.first, valueName)) return &v.second;
    }
    return nullptr;
}

bool RegNode::erase_value(const std::string& valueName) {
    const auto it =
        std::find_if(values.begin(), values.end(), [&](const auto& v) { return same_name(v.first, valueName); });
    if (it == values.end()) return false;
    values.erase(it);
    return true;
}

// An existing value keeps its place and the spelling of its name; only type and data are replaced.
void RegNode::put_value(const std::string& valueName, pf::RegValue v) {
    if (pf::RegValue* existing = value(valueName)) {
        *existing = std::move(v);
    } else {
        values.emplace_back(valueName, std::move(v));
    }
}

std::string system_error_text(std::uint32_t code) {
    switch (code) {
        case 2:
            return "The system cannot find the file specified.";
        case 3:
            return "The system cannot find the path specified.";
        case 5:
            return "Access is denied.";
        case 31:
            return "A device attached to the system is not functioning.";
        case 50:
            return "The request is not supported.";
        case 87:
            return "The parameter is incorrect.";
        case 234:
            return "More data is available.";
        case 1018:
            return "Illegal operation attempted on a registry key that has been marked for deletion.";
        case 1223:
            return "The operation was canceled by the user.";
        case 1409:
            return "Hot key is already registered.";
        default:
            return "Unknown error.";
    }
}

pf::SysError sys_error(std::uint32_t code) { return pf::SysError{code, system_error_text(code)}; }

std::shared_ptr<RegNode>& Machine::hive_root(pf::Hive hive) {
    return hive == pf::Hive::LocalMachine ? localMachine : currentUser;
}

std::shared_ptr<RegNode> Machine::find_key(pf::Hive hive, const std::string& path) {
    const auto parts = components(path);
    if (!parts) return nullptr;
    std::shared_ptr<RegNode> node = hive_root(hive);
    for (const std::string& part : *parts) {
        node = node->child(part);
        if (!node) return nullptr;
    }
    return node;
}

// Makes no access check, so it works regardless of the admin flag and read-only marks, and does
// not call changed(); that is left to the caller. The result is null only for a malformed path.
std::shared_ptr<RegNode> Machine::create_key(pf::Hive hive, const std::string& path) {
    const auto parts = components(path);
    if (!parts) return nullptr;
    std::shared_ptr<RegNode> node = hive_root(hive);
    for (const std::string& part : *parts) {
        auto next = node->child(part);
        if (!next) {
            next = std::make_shared<RegNode>();
            next->name = part;
            next->parent = node;
            node->add_child(next);
        }
        node = next;
    }
    return node;
}

// "SOFTWARE\Tool" becomes "SOFTWARE\WOW6432Node\Tool", and "SOFTWARE" alone becomes
// "SOFTWARE\WOW6432Node". A path already inside WOW6432Node stays as it is, so the node is not
// inserted twice. Malformed paths pass through and fail later in find_key().
std::string Machine::wow64_32_path(pf::Hive hive, const std::string& path) {
    if (hive != pf::Hive::LocalMachine) return path;
    const auto parts = components(path);
    if (!parts || parts->empty() || !same_name((*parts)[0], "SOFTWARE")) return path;
    if (parts->size() > 1 && same_name((*parts)[1], "WOW6432Node")) return path;
    std::string seen = (*parts)[0] + "\\WOW6432Node";
    for (std::size_t i = 1; i < parts->size(); ++i) seen += "\\" + (*parts)[i];
    return seen;
}

// Writing to the local machine hive needs admin; a read-only mark refuses the write in either
// hive, even for an admin.
bool Machine::write_denied(pf::Hive hive, const std::shared_ptr<RegNode>& node) const {
    if (hive == pf::Hive::LocalMachine && !admin) return true;
    return read_only(node);
}

void Machine::apply_registry_key(const RegistryKeyDescription& key) {
    auto node = create_key(key.hive, key.path);
    if (!node) return;
    if (key.readOnly) node->readOnly = true;
    for (const auto& v : key.values) node->put_value(v.name, v.value);
}

std::vector<RegistryKeyDescription> Machine::registry_snapshot() const {
    std::vector<RegistryKeyDescription> keys;
    const std::function<void(pf::Hive, const RegNode&, const std::string&)> walk =
        [&](pf::Hive hive, const RegNode& node, const std::string& path) {
            // A key that has children but no values or mark is left out, because create_key()
            // rebuilds it on the way to its children. An empty leaf must be recorded or it would
            // be lost.
            if (node.children.empty() || !node.values.empty() || node.readOnly) {
                RegistryKeyDescription k{hive, path, {}, node.readOnly};
                for (const auto& v : node.values) k.values.push_back({v.first, v.second});
                keys.push_back(std::move(k));
            }
            // The root has an empty path, so no backslash is put before its children; components()
            // would reject a leading one.
            for (const auto& c : node.children) walk(hive, *c, path.empty() ? c->name : path + "\\" + c->name);
        };
    walk(pf::Hive::LocalMachine, *localMachine, "");
    walk(pf::Hive::CurrentUser, *currentUser, "");
    return keys;
}

void Machine::replace_registry(const std::vector<RegistryKeyDescription>& keys) {
    for (auto* root : {&localMachine, &currentUser}) {
        // Keys still open on the old tree then answer that they are deleted, instead of writing to
        // a tree no longer in use.
        if (*root) mark_deleted(**root);
        *root = std::make_shared<RegNode>();
    }
    for (const auto& k : keys) apply_registry_key(k);
}

std::optional<std::string> Machine::registry_text(pf::Hive hive, const std::string& path, const std::string& name) {
    const auto key = find_key(hive, path);
    if (!key) return std::nullopt;
    const pf::RegValue* v = key->value(name);
    if (!v || (v->type != pf::kRegSz && v->type != pf::kRegExpandSz)) return std::nullopt;
    std::u16string units;
    // Reads little-endian pairs up to the first zero unit and ignores an odd last byte: 41 00 42
    // 00 00 00 gives "AB".
    for (std::size_t i = 0; i + 1 < v->data.size(); i += 2) {
        const auto u = static_cast<char16_t>(v->data[i] | (v->data[i + 1] << 8));
        if (u == 0) break;
        units.push_back(u);
    }
    return text::utf16_to_utf8(units);
}

// For "MONITOR\ABC1234\x\0001" the slashes at 7 and 15 enclose the id "ABC1234", and the rest
// "x\0001" is kept with its backslash. An empty rest leaves a doubled backslash in the result,
// which find_key() treats as no key.
std::optional<std::string> monitor_key_path(const std::string& monitorId) {
    const auto first = monitorId.find('\\');
    if (first == std::string::npos || !text::ascii_iequals(monitorId.substr(0, first), "MONITOR")) return std::nullopt;
    const auto second = monitorId.find('\\', first + 1);
    if (second == std::string::npos) return std::nullopt;
    const std::string id = monitorId.substr(first + 1, second - first - 1);
    if (text::is_blank(id)) return std::nullopt;
    const std::string rest = monitorId.substr(second + 1);
    return "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\" + id + "\\" + rest + "\\Device Parameters";
}

std::unique_ptr<pf::Registry> make_registry_service(Machine& m) { return std::make_unique<SimRegistry>(m); }

}  // namespace ml::sim
