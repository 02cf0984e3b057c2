/*
 * Reads the program's configuration from JSON text into an AppConfig, repairs it, and writes it
 * back to its file. Loading passes the bytes through a UTF-8 check, a strict typed read and then
 * normalize_config; a file that fails on the way is copied aside where possible, and defaults are
 * used instead. The record readers share one Reader that holds the first fault and answers no
 * further member look-ups after it, so they need not check each call. Saving checks text lengths
 * and total size before an atomic write, so the limits applied on loading are met in advance.
 */
#include "config/config.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/lang.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/shell.hpp"

namespace ml {

// ============================================================ JSON forms

std::string binding_source_text(BindingSource s) { return s == BindingSource::Steam ? "steam" : "manual"; }

// Shows the whole rate unless the exact one differs from it by more than 5 mHz, half of the last
// digit shown. With refresh 60, an exact 59940 becomes (59940 + 5) / 10 = 5994 and prints as
// "59.94", while 60004 prints as "60". The padding zero keeps 59050 from reading as "59.5" instead
// of "59.05".
std::string refresh_text(std::uint32_t refresh, const std::optional<std::uint32_t>& refreshMilli) {
    if (refreshMilli) {
        // The arithmetic is done in 64 bits, since a large refresh times 1000 would wrap in 32.
        const std::uint64_t exact = *refreshMilli;
        const std::uint64_t whole = std::uint64_t{refresh} * 1000u;
        if (exact > whole + 5u || exact + 5u < whole) {
            const std::uint64_t hundredths = (exact + 5u) / 10u;
            const std::uint64_t cents = hundredths % 100u;
            return std::to_string(hundredths / 100u) + "." + (cents < 10u ? "0" : "") + std::to_string(cents);
        }
    }
    return std::to_string(refresh);
}

namespace {

template <typename T>
Json optional_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

template <typename T>
Json array_json(const std::vector<T>& items) {
    Json out = Json::array();
    for (const T& item : items) out.push_back(to_json(item));
    return out;
}

}  // namespace

// ============================================================ strict reading

namespace {

// Deeper nesting is refused; the records themselves are four levels deep.
constexpr std::size_t kMaxDepth = 128;

// Keys given twice. The reader decides which objects forbid them: records do,
// the `desktopModes` map keeps the later entry.
using Duplicates = JsonDuplicateKeys;

// Where a value sits: its JSON pointer (to look up duplicates) and the name
// shown in messages ("settings.hotkeys[0].shortcut").
struct Where {
    // Both strings are empty at the root. From there key("settings"), key("hotkeys") and index(0)
    // lead to the label "settings.hotkeys[0]", while the pointer grows alongside in the form the
    // duplicate set is keyed by.
    std::string pointer;
    std::string label;

    [[nodiscard]] Where key(std::string_view k) const {
        return Where{pointer + json_pointer_token(k), label.empty() ? std::string(k) : label + "." + std::string(k)};
    }
    [[nodiscard]] Where index(std::size_t i) const {
        return Where{pointer + "/" + std::to_string(i), label + "[" + std::to_string(i) + "]"};
    }
};

// Strings, arrays and objects are named by kind only, so a message does not carry their contents.
// Numbers and booleans are short enough to be shown by value.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return v.dump();
        default:
            return "a value of another kind";
    }
}

// Reads typed records out of a document; the first fault wins and names the key.
class Reader {
public:
    explicit Reader(const Duplicates& duplicates) : duplicates_(duplicates) {}

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }

    // An empty label means the document itself, and the message then goes out without a key name.
    // A fault after the first is dropped, since it may be a mere consequence of it.
    void fault(const Where& at, const std::string& what) {
        if (!error_.empty()) return;
        error_ = at.label.empty() ? what : "`" + at.label + "`: " + what;
    }

    bool expect_object(const Json& v, const Where& at) {
        if (v.is_object()) return true;
        fault(at, "expected an object, found " + describe(v));
        return false;
    }
    bool expect_array(const Json& v, const Where& at) {
        if (v.is_array()) return true;
        fault(at, "expected an array, found " + describe(v));
        return false;
    }

    // The member `key` of a record object; nothing when absent (a fault when required).
    const Json* member(const Json& object, const Where& at, const char* key, bool required) {
        // This test is what turns all remaining reads into no-ops after a fault. Callers treat the
        // null exactly like an absent optional key and leave their output alone.
        if (!ok()) return nullptr;
        // Asked before the look-up, because the parsed object holds just one value per key and no
        // longer shows the repetition. A repeated key is refused even when it is optional or both
        // values agree; one that no reader asks for goes unnoticed.
        if (duplicates_.contains({at.pointer, key})) {
            error_ = "duplicate key `" + at.key(key).label + "`";
            return nullptr;
        }
        const auto it = object.find(key);
        if (it == object.end()) {
            // Setting the error directly cannot overwrite an earlier one, as ok() was tested on
            // entry.
            if (required) error_ = "missing key `" + at.key(key).label + "`";
            return nullptr;
        }
        return &*it;
    }

    // On an absent optional key or a fault `out` keeps what it held, so the defaults of the
    // record's members serve as the defaults of the format. `kind` is only the wording for the
    // message.
    template <typename Int>
    void integer(const Json& object, const Where& at, const char* key, bool required, Int& out, const char* kind) {
        const Json* v = member(object, at, key, required);
        if (v == nullptr) return;
        if (auto n = as_integer<Int>(*v)) {
            out = *n;
        } else {
            fault(at.key(key), std::string("expected ") + kind + ", found " + describe(*v));
        }
    }
    void u32(const Json& o, const Where& at, const char* key, bool required, std::uint32_t& out) {
        integer(o, at, key, required, out, "an unsigned 32-bit integer");
    }
    void u64(const Json& o, const Where& at, const char* key, bool required, std::uint64_t& out) {
        integer(o, at, key, required, out, "an unsigned 64-bit integer");
    }
    void i64(const Json& o, const Where& at, const char* key, bool required, std::int64_t& out) {
        integer(o, at, key, required, out, "a signed 64-bit integer");
    }
    // Null and an absent key mean the same here, and both leave `out` as it was. The caller must
    // therefore pass an optional that is already empty if "not given" is to read as empty.
    void opt_u32(const Json& o, const Where& at, const char* key, std::optional<std::uint32_t>& out) {
        const Json* v = member(o, at, key, false);
        if (v == nullptr || v->is_null()) return;
        if (auto n = as_integer<std::uint32_t>(*v)) {
            out = *n;
        } else {
            fault(at.key(key), "expected an unsigned 32-bit integer or null, found " + describe(*v));
        }
    }
    void boolean(const Json& o, const Where& at, const char* key, bool required, bool& out) {
        const Json* v = member(o, at, key, required);
        if (v == nullptr) return;
        if (v->is_boolean()) {
            out = v->get<bool>();
        } else {
            fault(at.key(key), "expected a boolean, found " + describe(*v));
        }
    }
    void string(const Json& o, const Where& at, const char* key, bool required, std::string& out) {
        const Json* v = member(o, at, key, required);
        if (v == nullptr) return;
        if (v->is_string()) {
            out = v->get_ref<const std::string&>();
        } else {
            fault(at.key(key), "expected a string, found " + describe(*v));
        }
    }
    void opt_string(const Json& o, const Where& at, const char* key, std::optional<std::string>& out) {
        const Json* v = member(o, at, key, false);
        if (v == nullptr || v->is_null()) return;
        if (v->is_string()) {
            out = v->get_ref<const std::string&>();
        } else {
            fault(at.key(key), "expected a string or null, found " + describe(*v));
        }
    }

    // An array of records, each read by `one`.
    template <typename T, typename Fn>
    void list(const Json& o, const Where& at, const char* key, bool required, std::vector<T>& out, Fn one) {
        const Json* v = member(o, at, key, required);
        if (v == nullptr) return;
        const Where here = at.key(key);
        if (!expect_array(*v, here)) return;
        // Items gather in a local vector that replaces `out` only when every one was read. A fault
        // at any index ends the loop and leaves the caller's list as it was, never half filled.
        std::vector<T> items;
        items.reserve(v->size());
        for (std::size_t i = 0; i < v->size() && ok(); ++i) {
            T item{};
            one(*this, (*v)[i], here.index(i), item);
            items.push_back(std::move(item));
        }
        if (ok()) out = std::move(items);
    }

private:
    template <typename Int>
    static std::optional<Int> as_integer(const Json& v) {
        // Tested first because the JSON library also reports unsigned numbers as integers.
        // Floating-point numbers match neither branch, so 60.0 is refused where 60 is accepted.
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            // Compared as unsigned 64-bit before the cast, so nothing wraps: for a 32-bit target
            // 4294967295 passes and 4294967296 gives nothing.
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(n);
            return std::nullopt;
        }
        if (v.is_number_integer()) {
            // Reached for negative numbers and for values that code, not the parser, stored as
            // signed. An unsigned target refuses -1 here instead of turning it into a huge number.
            const auto n = v.get<std::int64_t>();
            if constexpr (std::is_signed_v<Int>) {
                if (n >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
                    n <= static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
                    return static_cast<Int>(n);
                }
            } else {
                if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<Int>::max()) {
                    return static_cast<Int>(n);
                }
            }
        }
        return std::nullopt;
    }

    // Held by reference, so the set must outlive the reader. The callers here declare it as a
    // local before the reader.
    const Duplicates& duplicates_;
    std::string error_;
};

// The exact rate of a mode record: kept only when it is a rate of the record's whole
// rate (a value this version cannot use is left out, as an unknown key is).
std::optional<std::uint32_t> exact_rate(const Json& v, std::uint32_t refresh) {
    // Looked up directly and not through the Reader, because a wrong type or a repeated key must
    // not become a fault that rejects the whole file. A negative or fractional number counts as
    // not given.
    const auto milli = v.find("refreshMilli");
    if (milli == v.end() || !milli->is_number_unsigned()) return std::nullopt;
    const std::uint64_t value = milli->get<std::uint64_t>();
    // For refresh 60 the accepted values run from 59001 to 60999: 59000 + 1000 is not above 60000,
    // and 61000 reaches the upper bound. So 59940 is accepted with a whole rate of 60 and also
    // with 59.
    const std::uint64_t whole = refresh;
    // Within a whole hertz either side: the whole rate may be the exact one's whole
    // part or, a hair below a whole number, that number.
    if (refresh == 0 || value + 1000u <= whole * 1000u || value >= whole * 1000u + 1000u) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The record readers share this shape: refuse anything but an object, then read each member by
// name. The `true` arguments mark keys whose absence is a fault; `custom` and `createdAt` may be
// missing and then keep their defaults.
void read_profile(Reader& r, const Json& v, const Where& at, Profile& p) {
    if (!r.expect_object(v, at)) return;
    r.string(v, at, "id", true, p.id);
    r.string(v, at, "name", true, p.name);
    r.string(v, at, "displayId", true, p.displayId);
    r.opt_string(v, at, "monitorId", p.monitorId);
    r.u32(v, at, "width", true, p.width);
    r.u32(v, at, "height", true, p.height);
    r.u32(v, at, "refresh", true, p.refresh);
    r.boolean(v, at, "custom", false, p.custom);
    r.i64(v, at, "createdAt", false, p.createdAt);
    // A value this version does not know is left out, as an unknown key is.
    if (const auto hdr = v.find("hdr"); hdr != v.end() && (*hdr == kHdrOn || *hdr == kHdrOff)) {
        p.hdr = hdr->get<std::string>();
    }
    // Must come after `refresh` has been read, since the exact rate is judged against it.
    if (const auto exact = exact_rate(v, p.refresh)) p.refreshMilli.emplace(*exact);
}

void read_custom_mode(Reader& r, const Json& v, const Where& at, CustomMode& m) {
    if (!r.expect_object(v, at)) return;
    r.string(v, at, "id", true, m.id);
    r.string(v, at, "displayId", true, m.displayId);
    r.string(v, at, "monitorId", true, m.monitorId);
    r.u32(v, at, "width", true, m.width);
    r.u32(v, at, "height", true, m.height);
    r.u32(v, at, "refresh", true, m.refresh);
    r.i64(v, at, "createdAt", false, m.createdAt);
}

void read_binding(Reader& r, const Json& v, const Where& at, GameBinding& b) {
    if (!r.expect_object(v, at)) return;
    r.string(v, at, "id", true, b.id);
    r.string(v, at, "name", true, b.name);
    r.string(v, at, "exeName", true, b.exeName);
    r.opt_string(v, at, "exePath", b.exePath);
    // An absent source keeps the record's default. A word other than these two is a fault, unlike
    // an unknown `hdr` value in a profile, which is passed over.
    if (const Json* s = r.member(v, at, "source", false)) {
        if (s->is_string() && s->get_ref<const std::string&>() == "manual") {
            b.source = BindingSource::Manual;
        } else if (s->is_string() && s->get_ref<const std::string&>() == "steam") {
            b.source = BindingSource::Steam;
        } else {
            // An unexpected string is quoted in full here, because describe() would say only "a
            // string" and hide the word that was wrong.
            const std::string found = s->is_string() ? s->dump() : describe(*s);
            r.fault(at.key("source"), "expected \"manual\" or \"steam\", found " + found);
        }
    }
    r.opt_u32(v, at, "steamAppId", b.steamAppId);
    r.string(v, at, "profileId", true, b.profileId);
    r.boolean(v, at, "enabled", true, b.enabled);
}

void read_hotkey(Reader& r, const Json& v, const Where& at, HotkeyBinding& h) {
    if (!r.expect_object(v, at)) return;
    r.string(v, at, "id", true, h.id);
    r.string(v, at, "shortcut", true, h.shortcut);
    r.string(v, at, "profileId", true, h.profileId);
    r.boolean(v, at, "enabled", true, h.enabled);
}

// Only types and presence are judged here. Any 64-bit poll interval and any language string get
// through; bringing them into range is left to normalize_config.
void read_settings(Reader& r, const Json& v, const Where& at, Settings& s) {
    if (!r.expect_object(v, at)) return;
    r.boolean(v, at, "autoSwitchEnabled", true, s.autoSwitchEnabled);
    r.boolean(v, at, "startWithWindows", true, s.startWithWindows);
    r.boolean(v, at, "minimizeToTray", true, s.minimizeToTray);
    r.u64(v, at, "pollIntervalMs", true, s.pollIntervalMs);
    r.string(v, at, "language", false, s.language);
    r.list(v, at, "hotkeys", true, s.hotkeys, read_hotkey);
}

void read_desktop_mode(Reader& r, const Json& v, const Where& at, DesktopMode& m) {
    if (!r.expect_object(v, at)) return;
    r.string(v, at, "displayId", true, m.displayId);
    r.opt_string(v, at, "monitorId", m.monitorId);
    r.u32(v, at, "width", true, m.width);
    r.u32(v, at, "height", true, m.height);
    r.u32(v, at, "refresh", true, m.refresh);
    if (const auto exact = exact_rate(v, m.refresh)) m.refreshMilli.emplace(*exact);
}

// Every top-level key is optional, so an empty object yields a default AppConfig. The sections
// that are present are still read strictly, and one bad record fails the whole document.
void read_config(Reader& r, const Json& v, AppConfig& c) {
    const Where at{};
    if (!v.is_object()) {
        r.fault(at, "the configuration must be a JSON object, found " + describe(v));
        return;
    }
    r.u32(v, at, "version", false, c.version);
    r.list(v, at, "profiles", false, c.profiles, read_profile);
    r.list(v, at, "customModes", false, c.customModes, read_custom_mode);
    r.list(v, at, "bindings", false, c.bindings, read_binding);
    if (const Json* s = r.member(v, at, "settings", false)) read_settings(r, *s, at.key("settings"), c.settings);
    if (const Json* m = r.member(v, at, "desktopModes", false)) {
        // A display key given twice has already been replaced by its later entry.
        const Where here = at.key("desktopModes");
        if (r.expect_object(*m, here)) {
            // Read in the order of the keys, so the first fault reported does
            // not depend on the order of the file.
            std::vector<std::pair<const std::string*, const Json*>> entries;
            // Only pointers into the parsed document are sorted, so no key or record is copied.
            // They hold because the document is not changed while it is read.
            entries.reserve(m->size());
            for (const auto& [key, value] : m->items()) entries.emplace_back(&key, &value);
            std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            for (const auto& [key, value] : entries) {
                DesktopMode mode;
                read_desktop_mode(r, *value, here.key(*key), mode);
                // Leaves before the assignment, so a mode that was read only in part is not stored
                // in the map.
                if (!r.ok()) return;
                c.desktopModes[*key] = std::move(mode);
            }
        }
    }
    r.opt_string(v, at, "defaultProfileId", c.defaultProfileId);
}

// Messages quote parts of the file; keep them to one readable line.
std::string shorten(std::string message) {
    constexpr std::size_t kLimit = 300;
    if (message.size() <= kLimit) return message;
    // The cut moves back while it points at a UTF-8 continuation byte, so no character is split.
    // If a two-byte letter fills bytes 299 and 300, byte 300 is a continuation, the cut becomes
    // 299 and the whole letter goes. The limit counts bytes, and the ellipsis is added on top of
    // it.
    std::size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message.resize(cut);
    return message + "…";
}

}  // namespace

// The value is already parsed, so there is no text in which a repeated key could be seen, and the
// duplicate set stays empty. The result is not normalised: the poll interval and language are
// returned as given.
Result<Settings> settings_from_json(const Json& value) {
    const Duplicates none;
    Reader r(none);
    Settings s;
    read_settings(r, value, Where{}, s);
    if (!r.ok()) return fail(shorten(r.error()));
    return s;
}

// Returns the configuration as written, without repair. Bindings may still name missing profiles
// and texts may exceed their limits until normalize_config has run.
Result<AppConfig> parse_config(std::string_view text) {
    Duplicates duplicates;
    JsonRules rules;
    rules.maxDepth = static_cast<int>(kMaxDepth);
    rules.plainMessages = true;
    // The parser would take a NUL byte for the end of the text and skip a
    // byte-order mark; the file format has neither.
    rules.refuseNul = true;
    rules.refuseByteOrderMark = true;
    // Repetitions have to be collected during parsing, since the finished document no longer shows
    // them. The Reader then decides where they matter.
    rules.duplicates = &duplicates;
    auto document = parse_json_within(text, rules);
    if (!document) return fail(shorten(document.error()));
    // Exceptions from reading the document are turned into an ordinary failure, so load_config can
    // treat them like any other damaged file.
    try {
        Reader r(duplicates);
        AppConfig config;
        read_config(r, document.value(), config);
        if (!r.ok()) return fail(shorten(r.error()));
        return config;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::string serialize_config(const AppConfig& config) { return dump_pretty(to_json(config)); }

// ============================================================ look-ups

const Profile* find_profile(const AppConfig& config, std::string_view id) {
    // Ids are compared exactly, and the first match wins if two profiles share one. The pointer
    // refers into `config.profiles` and goes stale when that vector is changed.
    for (const Profile& p : config.profiles) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

std::uint64_t clamp_poll_interval(std::uint64_t ms) { return std::clamp(ms, kMinPollIntervalMs, kMaxPollIntervalMs); }

// ============================================================ the limits of texts

namespace {

// The limit is in code points, not bytes. A Cyrillic name takes two bytes a letter and can fail
// the quick byte test while still fitting, so the count decides.
bool name_fits(std::string_view name) {
    // No text of fewer bytes can hold more characters.
    return name.size() <= kMaxNameChars || text::code_point_count(name) <= kMaxNameChars;
}

// The platform says which unit its limit is in, and the two can differ: the letter "ж" is one
// UTF-16 unit but two bytes. The messages in path_too_long choose their unit by the same flag.
bool path_fits(std::string_view path) {
    const platform::PathLimit limit = platform::path_limit();
    return (limit.utf16 ? text::utf16_length(path) : path.size()) <= limit.length;
}

Failure name_too_long(std::string_view english, std::string_view russian) {
    const std::string limit = std::to_string(kMaxNameChars);
    return fail(tr(std::string(english) + " is longer than " + limit + " characters",
                   std::string(russian) + " длиннее " + limit + " символов"));
}

Failure path_too_long(std::string_view english, std::string_view russian) {
    const platform::PathLimit limit = platform::path_limit();
    const std::string length = std::to_string(limit.length);
    return fail(limit.utf16
                    ? tr(std::string(english) + " is longer than " + length + " UTF-16 units, the system's limit",
                         std::string(russian) + " длиннее " + length + " знаков UTF-16 — предела системы")
                    : tr(std::string(english) + " is longer than " + length + " bytes, the system's limit",
                         std::string(russian) + " длиннее " + length + " байт — предела системы"));
}

// A name cut to its limit.
void cut_name(std::string& name) {
    if (!name_fits(name)) name = std::string(text::first_code_points(name, kMaxNameChars));
}

}  // namespace

// Reports the first text over its limit and changes nothing. save_config refuses such a
// configuration, so a user's text is not shortened silently, while normalize_config cuts or drops
// the same texts when a file is loaded.
Status check_stored_texts(const AppConfig& config) {
    for (const Profile& p : config.profiles) {
        if (!name_fits(p.name)) return name_too_long("A profile name", "Имя профиля");
    }
    for (const GameBinding& b : config.bindings) {
        if (!name_fits(b.name)) return name_too_long("A game binding's name", "Имя привязки к игре");
        if (!name_fits(b.exeName)) return name_too_long("An executable's name", "Имя исполняемого файла");
        if (b.exePath && !path_fits(*b.exePath)) {
            return path_too_long("An executable's path", "Путь к исполняемому файлу");
        }
    }
    for (const HotkeyBinding& h : config.settings.hotkeys) {
        if (!name_fits(h.shortcut)) return name_too_long("A shortcut", "Сочетание клавиш");
        if (!name_fits(h.id)) return name_too_long("A shortcut's id", "Идентификатор сочетания клавиш");
    }
    return ok_status();
}

// ============================================================ repair

void normalize_config(AppConfig& config) {
    // Whatever version number the file gave is replaced, since reading accepts any unsigned 32-bit
    // value there.
    config.version = 1;

    // Texts beyond their limits (a file written by hand, or before the limits).
    for (Profile& p : config.profiles) cut_name(p.name);
    for (GameBinding& b : config.bindings) {
        cut_name(b.name);
        cut_name(b.exeName);
        // A path is dropped and not cut, because a shortened path would name a different file. The
        // binding itself stays, with its executable name.
        if (b.exePath && !path_fits(*b.exePath)) b.exePath.reset();
    }

    Settings& s = config.settings;
    s.pollIntervalMs = clamp_poll_interval(s.pollIntervalMs);

    // Only "ru" is recognised, ignoring ASCII case and surrounding blanks: " RU " becomes "ru",
    // while "de" or an empty string becomes "en".
    s.language = text::ascii_iequals(text::trim(s.language), "ru") ? "ru" : "en";

    // The set holds views into the profiles' own id strings, so the profiles must not be added to,
    // removed or renamed while it is in use. The steps below touch only hotkeys, bindings and the
    // default id.
    std::unordered_set<std::string_view> profileIds;
    profileIds.reserve(config.profiles.size());
    for (const Profile& p : config.profiles) profileIds.insert(p.id);
    const auto has_profile = [&profileIds](const std::string& id) { return profileIds.contains(id); };
    // A hotkey over the limits is removed, not cut like a name, as a shortened shortcut would no
    // longer be the combination the user chose. Blank ones and those pointing at a missing profile
    // go too, whether enabled or not.
    std::erase_if(s.hotkeys, [&](const HotkeyBinding& h) {
        return text::is_blank(h.shortcut) || text::is_blank(h.profileId) || !has_profile(h.profileId) ||
               !name_fits(h.shortcut) || !name_fits(h.id);
    });
    // Removing what refers to a missing profile, here and for the default id below, means the rest
    // of the program can expect these references to resolve after a load.
    std::erase_if(config.bindings, [&](const GameBinding& b) { return !has_profile(b.profileId); });
    if (config.defaultProfileId && !has_profile(*config.defaultProfileId)) config.defaultProfileId.reset();
}

// ============================================================ the file

namespace {
bool is_separator(char c) { return c == '/' || c == '\\'; }
}  // namespace

// Joins with the separator the folder already uses: '\' for a folder written
// only with backslashes, '/' otherwise.
std::string join_path(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    // A folder that already ends in either kind of separator gets no second one, so the root "/"
    // with "a" gives "/a".
    if (is_separator(folder.back())) return folder + std::string(name);
    // "C:\data" is continued with a backslash, while "/home/u", a mixed "C:\a/b" and a plain
    // "state" with no separator at all are continued with a slash.
    const bool backslashes = folder.find('\\') != std::string::npos && folder.find('/') == std::string::npos;
    return folder + (backslashes ? '\\' : '/') + std::string(name);
}

// The folder part of a path, empty when it has none.
std::string parent_folder(const std::string& path) {
    const auto sep = path.find_last_of("/\\");
    if (sep == std::string::npos) return {};
    // Keeps the separator for a file directly under the root: "/config.json" gives "/", as an
    // empty result would mean that the path has no folder.
    if (sep == 0) return path.substr(0, 1);
    return path.substr(0, sep);
}

// The path with the extension of its file name replaced (or added).
std::string with_extension(const std::string& path, std::string_view extension) {
    const auto sep = path.find_last_of("/\\");
    const std::size_t nameStart = sep == std::string::npos ? 0 : sep + 1;
    const auto dot = path.find_last_of('.');
    // The dot must lie inside the file name and not be its first character. With "bak",
    // "config.json" becomes "config.bak", but "/a.b/config" becomes "/a.b/config.bak" and
    // ".profile" becomes ".profile.bak". The extension is passed without its dot.
    const bool hasExtension = dot != std::string::npos && dot > nameStart;
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    return stem + "." + std::string(extension);
}

// Cleaning up is best effort: a folder that cannot be listed or a file that cannot be removed is
// passed over. Nothing here tells a leftover from a temporary file still being written, so it has
// to run while no save is in progress.
void remove_stale_temporaries(platform::Files& files, const std::string& path) {
    const std::string folder = parent_folder(path);
    const auto sep = path.find_last_of("/\\");
    // For ".../config.json" the prefix is "config.json.tmp", so the configuration itself and other
    // files beside it do not match.
    const std::string prefix = path.substr(sep == std::string::npos ? 0 : sep + 1) + ".tmp";
    platform::SysError error;
    // A path without a folder part is listed as ".", and join_path with the empty folder then
    // gives the bare name, which refers to the same place.
    const auto entries = files.list_directory(folder.empty() ? std::string(".") : folder, 4096, error);
    if (!entries) return;
    for (const auto& entry : *entries) {
        // The rfind from position 0 tests only whether the name starts with the prefix.
        // Directories and links are left alone even when their names match.
        if (entry.kind == platform::FileKind::File && entry.name.rfind(prefix, 0) == 0) {
            (void)files.remove_file(join_path(folder, entry.name));
        }
    }
}

namespace {

// The message language a damaged configuration names, where its text is still JSON
// with one `settings.language` string; normalised as the configuration's own is.
std::optional<std::string> language_of_damaged(std::string_view text) {
    Duplicates duplicates;
    JsonRules rules;
    rules.maxDepth = static_cast<int>(kMaxDepth);
    // A byte-order mark is not refused here, although parse_config refuses it, so a file rejected
    // for that mark alone can still tell its language.
    rules.refuseNul = true;
    rules.duplicates = &duplicates;
    auto document = parse_json_within(text, rules);
    if (!document || !document.value().is_object()) return std::nullopt;
    // With either key repeated there are two candidate answers, and neither is preferred.
    // Repetitions elsewhere in the file do not matter for this question.
    if (duplicates.contains({"", "settings"}) || duplicates.contains({"/settings", "language"})) return std::nullopt;
    const auto settings = document.value().find("settings");
    if (settings == document.value().end() || !settings->is_object()) return std::nullopt;
    const auto language = settings->find("language");
    if (language == settings->end() || !language->is_string()) return std::nullopt;
    return normalize_language(language->get_ref<const std::string&>());
}

}  // namespace

// Both ways of failing are returned to the caller, since without this folder there is nowhere to
// read or save. The folder is created when absent, so a successful result names one that exists.
Result<std::string> config_folder(platform::Platform& platform) {
    platform::SysError folderError;
    const auto roaming = platform.shell->roaming_app_data(folderError);
    if (!roaming) return fail("Не удалось определить папку конфигурации: " + folderError.format());

    std::string folder = join_path(*roaming, kAppIdentifier);
    // A returned value here is the error; an empty result means success.
    if (auto err = platform.files->create_private_directories(folder)) {
        return fail("Не удалось создать папку конфигурации " + folder + ": " + err->format());
    }
    return folder;
}

// Fails only when the folder cannot be determined or created. Any trouble with the file itself
// ends in defaults and a warning, so the program can still start.
Result<LoadedConfig> load_config(platform::Platform& platform) {
    platform::Files& files = *platform.files;
    auto made = config_folder(platform);
    if (!made) return made.failure();
    const std::string& folder = made.value();
    const std::string path = join_path(folder, "config.json");
    remove_stale_temporaries(files, path);

    // Only a regular file of a sane size is read, opened without waiting: a pipe or a
    // device in its place, or a symbolic link (never followed), is refused like a
    // damaged file, never waited on or read without end.
    platform::SysError readError;
    const auto contents = files.read_own_file(path, kMaxConfigBytes, readError);
    std::string fault;
    bool regular = true;
    if (!contents) {
        // The status is asked only after a failed read, to tell a first start from a file that is
        // there but unusable, and to word the reason.
        const platform::FileStatus status = files.file_status(path);
        // No file means a first start: defaults, with no warning and no backup. A link whose
        // target is missing does not count as absent, which is why `link` is tested as well.
        if (!status.exists && !status.link) return LoadedConfig{path, AppConfig{}};
        regular = status.kind == platform::FileKind::File && !status.link;
        if (status.link) {
            fault = "it is a symbolic link, which is never followed";
        } else if (status.kind == platform::FileKind::Other) {
            fault = "it is no regular file but a pipe, a device or a socket";
        } else if (status.kind == platform::FileKind::File && status.size > kMaxConfigBytes) {
            fault = "the file is larger than " + std::to_string(kMaxConfigBytes / (1024 * 1024)) + " MiB";
        } else {
            // What remains is, for example, a regular file the user may not read; the system's own
            // error is then the best explanation.
            fault = readError.format();
        }
    } else if (!text::is_valid_utf8(*contents)) {
        fault = "the file is not valid UTF-8 text";
    } else {
        auto parsed = parse_config(*contents);
        if (parsed) {
            // The order matters: strict reading first rejects wrong types, then repair adjusts
            // values that are well formed but out of range or refer to nothing.
            normalize_config(parsed.value());
            return LoadedConfig{path, std::move(parsed.value())};
        }
        fault = parsed.error();
    }

    // Keep a copy of the file the program cannot use (only a regular file holds
    // anything to keep), then start from defaults. The language is not set yet: the
    // line is in the one the damaged file still names where it can be read, and the
    // program goes on in it; else in the default one.
    AppConfig fresh;
    // Contents exist here only when the bytes were read but then rejected. After a failed read
    // there is nothing to search, and the default language stays.
    if (contents) {
        if (auto language = language_of_damaged(*contents)) fresh.settings.language = std::move(*language);
    }
    // A reference into `fresh`, so it must not be used once `fresh` is moved into the result
    // below.
    const std::string& lang = fresh.settings.language;
    std::string kept;
    if (!regular) {
        kept = tr_in(lang, "No backup copy was made (only a regular file is copied)",
                     "Резервная копия не сделана (копируется только обычный файл)");
    } else if (auto backup =
                   platform::keep_damaged(files, path, platform.clock->unix_seconds(), platform::KeepBy::Copy)) {
        // A failed backup does not stop the start either; its reason is added to the same warning.
        kept = tr_in(lang, "Backup copy: ", "Резервная копия: ") + backup.value();
    } else {
        kept = tr_in(lang, "No backup copy was made (", "Резервная копия не сделана (") + backup.error() + ")";
    }
    log::warning(tr_in(lang, "Modeloom: could not read the configuration (" + fault + "). ",
                       "Modeloom: не удалось прочитать конфиг (" + fault + "). ") +
                 kept);
    // The path is returned with the defaults, so a later save to it replaces the damaged file. The
    // backup made above is then what remains of the old contents.
    return LoadedConfig{path, std::move(fresh)};
}

// The checks run before the write, so a refused or failed save leaves the existing file as it was.
// The configuration passed in is not repaired or changed.
Status save_config(platform::Platform& platform, const std::string& path, const AppConfig& config) {
    platform::Files& files = *platform.files;

    // A bare file name has no folder part, and then there is nothing to create.
    if (const std::string folder = parent_folder(path); !folder.empty()) {
        if (auto err = files.create_directories(folder)) {
            return fail("Не удалось создать " + folder + ": " + err->format());
        }
    }

    // Nothing the next start would refuse is written.
    if (auto texts = check_stored_texts(config); !texts) return texts.failure();
    std::string text;
    // An exception from serialising becomes a failure at this point, before anything is written to
    // disk.
    try {
        text = serialize_config(config);
    } catch (const std::exception& e) {
        return fail(std::string("Не удалось сериализовать конфигурацию: ") + e.what());
    }
    // This is the same bound load_config reads with. A larger file would be written without
    // trouble but rejected at the next start and replaced by defaults. A text of exactly the limit
    // is still accepted.
    if (text.size() > kMaxConfigBytes) {
        const std::string mib = std::to_string(kMaxConfigBytes / (1024 * 1024));
        return fail(
            tr("The change was not saved: the configuration would be larger than " + mib +
                   " MiB, the most the program reads",
               "Изменение не сохранено: конфигурация стала бы больше " + mib + " МиБ — больше, чем программа читает"));
    }

    // The old file stays in place until the new one is complete on disk; the
    // replacement is one atomic step, so a crash leaves either file whole. Every
    // save writes its own uniquely named temporary file, so no two writers ever
    // share one; the owner removes what a killed save left (remove_stale_temporaries).
    AtomicWriteOptions how;
    // Supplies the wording for a failed step, so the user can tell a failure to write the new
    // contents from a failure to put them in place.
    how.message = [](AtomicWriteStep step, const std::string& file, const SysError& error) {
        return (step == AtomicWriteStep::Write ? "Не удалось записать " : "Не удалось сохранить ") + file + ": " +
               error.format();
    };
    return write_file_atomically(files, path, text, how);
}

}  // namespace ml
