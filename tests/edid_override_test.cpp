// The monitor's override in the registry and the adapter restart, against the
// simulated machine (and a few small stand-ins for failures it cannot produce).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/lang.hpp"
#include "edid/edid.hpp"
#include "edid/override.hpp"
#include "fixtures/edid/edid_decode_oracle.hpp"
#include "fixtures/edid/edid_fixtures.hpp"
#include "platform/errors.hpp"
#include "platform/graphics_devices.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/shell.hpp"
#include "platform/sim/fake_clock.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/sim/test_controls.hpp"

namespace ml {
namespace {

namespace pf = platform;
namespace fx = testing::edid;
using fx::Bytes;
using namespace std::chrono_literals;

// Device id of the demo machine's QHD monitor. kQhdKey is the registry key derived from it: the
// leading MONITOR is dropped, the rest goes below Enum\DISPLAY, and Device Parameters is appended.
// The two constants have to change together, and FlakyRegistry opens no path but kQhdKey.
constexpr const char* kQhdMonitor = "MONITOR\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";
constexpr const char* kQhdKey =
    "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\MLM2701\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001\\Device "
    "Parameters";
constexpr const char* kAdapter = "PCI\\VEN_10DE&DEV_2786&SUBSYS_51411458&REV_A1";

// Takes the monitor's registry key path, such as kQhdKey, and not a monitor id such as
// kQhdMonitor.
std::string override_key(const std::string& monitorKey) { return monitorKey + "\\EDID_OVERRIDE"; }

// A machine from the demo description with `edit` applied to its JSON.
template <typename Edit>
std::unique_ptr<sim::ControlledMachine> machine_with(Edit edit, sim::FakeClock* clock = nullptr) {
    // The description is parsed afresh on each call, so an edit made for one machine can't leak
    // into the next.
    Json d = Json::parse(sim::demo_description());
    edit(d);
    sim::MachineOptions options;
    options.persistState = false;
    options.clock = clock;
    auto m = sim::controlled(sim::machine_from_description(d.dump(), "test machine", options));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so can't be
    // used in a function that returns one.
    EXPECT_TRUE(m.ok()) << m.error();
    return std::move(m.value());
}

std::unique_ptr<sim::ControlledMachine> demo(sim::FakeClock* clock = nullptr) {
    return machine_with([](Json&) {}, clock);
}

// Builds one entry for the description's "registry" array. The path comes without its hive, as
// HKLM is put in front here, and the values are stored as REG_BINARY. A case that needs another
// type has to write its JSON by hand, as ReadBaseEdidOfEveryShape does.
Json registry_key(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& values,
                  bool readOnly = false) {
    Json k = Json::object();
    k["key"] = "HKLM\\" + path;
    Json list = Json::array();
    for (const auto& [name, data] : values) {
        list.push_back(Json{{"name", name}, {"type", "REG_BINARY"}, {"hex", sim::hex_text(data)}});
    }
    k["values"] = list;
    if (readOnly) k["readOnly"] = true;
    return k;
}

// The blocks of the override subkey "0", "1", … joined, as the driver reads them.
Bytes override_image(sim::ControlledMachine& m, const std::string& monitorKey) {
    Bytes image;
    // Counts up until a number is missing, so a gap ends the image: with "0" and "2" present but
    // no "1", just block "0" is returned. With no subkey at all the result is empty. A 384-byte
    // image is read back from "0", "1" and "2".
    for (int i = 0;; ++i) {
        auto v = m.registry_value(pf::Hive::LocalMachine, override_key(monitorKey), std::to_string(i));
        if (!v) break;
        EXPECT_EQ(v->type, pf::kRegBinary);
        EXPECT_EQ(v->data.size(), 128u);
        image.insert(image.end(), v->data.begin(), v->data.end());
    }
    return image;
}

// The message language is state shared by the whole process. It is reset on both sides of a test,
// so that a test that ends in Russian doesn't change the messages another one compares.
class EdidOverrideTest : public ::testing::Test {
protected:
    void SetUp() override { reset_language_for_tests(); }
    void TearDown() override { reset_language_for_tests(); }
};

// ---------------------------------------------------------------- the key

TEST_F(EdidOverrideTest, KeyPathFromMonitorId) {
    struct Case {
        std::string id;
        std::string path;  // empty: refused
    };
    const std::string prefix = "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\";
    // The rule behind the table: the first part must be MONITOR in any letter case, a second part
    // that isn't blank must follow, and a backslash must come after it. What follows is copied as
    // it stands. "MONITOR\ABC\" therefore gives "ABC\" plus "\Device Parameters", which is why two
    // backslashes meet in that expected path.
    const std::vector<Case> cases = {
        {"MONITOR\\ABC1234\\X\\0001", prefix + "ABC1234\\X\\0001\\Device Parameters"},
        {"monitor\\ABC1234\\X", prefix + "ABC1234\\X\\Device Parameters"},
        {"MoNiToR\\ABC1234\\{guid}\\0001", prefix + "ABC1234\\{guid}\\0001\\Device Parameters"},
        {"MONITOR\\ ABC \\X", prefix + " ABC \\X\\Device Parameters"},  // not trimmed
        {"MONITOR\\ABC\\", prefix + "ABC\\\\Device Parameters"},        // the rest may be empty
        {"MONITOR\\ABC\\a\\b\\c", prefix + "ABC\\a\\b\\c\\Device Parameters"},
        {"DISPLAY\\ABC1234\\X", ""},
        {"MONITOR\\ABC1234", ""},
        {"MONITOR\\ \\X", ""},
        {"MONITOR\\\t \\X", ""},
        {"MONITOR\\\u3000\\X", ""},  // ideographic space is white space too
        {"MONITOR\\\\X", ""},
        {"MONITOR", ""},
        {"MONITOR\\", ""},
        {"", ""},
        {" MONITOR\\ABC\\X", ""},
        {"MONITORS\\ABC\\X", ""},
        {"MONITOR/ABC/X", ""},
    };
    for (const auto& c : cases) {
        // Set again on each round, because a refused id leaves the language on Russian and the
        // next case compares English text.
        set_language("en");
        auto p = monitor_key_path(c.id);
        if (c.path.empty()) {
            ASSERT_FALSE(p.ok()) << c.id;
            EXPECT_EQ(p.error(), "Could not determine the monitor registry key") << c.id;
            set_language("ru");
            EXPECT_EQ(monitor_key_path(c.id).error(), "Не удалось определить ключ реестра монитора");
        } else {
            ASSERT_TRUE(p.ok()) << c.id;
            EXPECT_EQ(*p, c.path);
        }
    }
}

TEST_F(EdidOverrideTest, OpenMonitorKeyFailures) {
    auto m = demo();
    set_language("en");
    auto missing = open_monitor_key(m->platform(), "MONITOR\\NOPE\\X\\0001");
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 can match at the very start only, so a result of 0 means "starts
    // with". The text after the prefix comes from the system, so it is checked just for its error
    // number; 2 is Windows' "file not found".
    EXPECT_EQ(missing.error().rfind("Cannot access monitor parameters in the registry: ", 0), 0u) << missing.error();
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
    set_language("ru");
    auto ru = open_monitor_key(m->platform(), "MONITOR\\NOPE\\X\\0001");
    EXPECT_EQ(ru.error().rfind("Нет доступа к параметрам монитора в реестре: ", 0), 0u);
    EXPECT_FALSE(open_monitor_key(m->platform(), "DISPLAY\\NOPE\\X").ok());
    auto ok = open_monitor_key(m->platform(), kQhdMonitor);
    EXPECT_TRUE(ok.ok());
    // A key the program may not write is refused when opened.
    auto locked = machine_with([](Json& d) { d["registry"] = Json::array({registry_key(kQhdKey, {}, true)}); });
    set_language("en");
    auto refused = open_monitor_key(locked->platform(), kQhdMonitor);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("(os error 5)"), std::string::npos) << refused.error();
}

// ---------------------------------------------------------------- base EDID

TEST_F(EdidOverrideTest, ReadBaseEdid) {
    auto m = demo();
    auto base = read_base_edid(m->platform(), kQhdMonitor);
    ASSERT_TRUE(base.ok()) << base.error();
    // Compared with the raw registry value, so the read must hand back the bytes unchanged,
    // extension block included: 256 bytes are two blocks of 128.
    EXPECT_EQ(*base, m->registry_value(pf::Hive::LocalMachine, kQhdKey, "EDID")->data);
    EXPECT_EQ(base->size(), 256u);
}

TEST_F(EdidOverrideTest, ReadBaseEdidOfEveryShape) {
    Bytes big = fx::office_1080p60();
    // Growing the valid first block with zeros keeps its signature intact. 40 blocks of 128 bytes
    // make a value that needs a second, larger read, and the whole of it must come back, not just
    // the part that fitted at first.
    big.resize(128 * 40, 0);  // 5,120 bytes: beyond the first read buffer
    // The same valid bytes are stored under several registry types. A type that Windows defines is
    // accepted even if it isn't binary, such as 1 (REG_SZ) or 11 (REG_QWORD); 12 lies beyond those
    // and is reported like a missing value.
    Bytes typed = fx::office_1080p60();
    struct Case {
        const char* name;
        Json value;            // the EDID value's JSON form, or null for none
        std::string expected;  // message prefix; empty = success
        Bytes bytes;
    };
    // The 100 zero bytes lack the signature as well, so the message expected for them also fixes
    // the order of the checks: length first, then signature. The 128 bytes of 1 are long enough
    // and get as far as the signature.
    const std::vector<Case> cases = {
        {"100 bytes",
         Json{{"name", "EDID"}, {"type", "REG_BINARY"}, {"hex", sim::hex_text(Bytes(100, 0))}},
         "EDID is shorter than 128 bytes",
         {}},
        {"bad header",
         Json{{"name", "EDID"}, {"type", "REG_BINARY"}, {"hex", sim::hex_text(Bytes(128, 1))}},
         "Invalid EDID signature",
         {}},
        {"missing", Json(nullptr), "Base monitor EDID not found in the registry: ", {}},
        {"5120 bytes", Json{{"name", "EDID"}, {"type", "REG_BINARY"}, {"hex", sim::hex_text(big)}}, "", big},
        {"type 11", Json{{"name", "EDID"}, {"type", 11}, {"hex", sim::hex_text(typed)}}, "", typed},
        {"type 1", Json{{"name", "EDID"}, {"type", 1}, {"hex", sim::hex_text(typed)}}, "", typed},
        {"type 12",
         Json{{"name", "EDID"}, {"type", 12}, {"hex", sim::hex_text(typed)}},
         "Base monitor EDID not found in the registry: ",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = machine_with([&](Json& d) {
            // The second monitor's key holds only what the case says.
            d["adapters"][0]["outputs"][1]["monitor"].erase("edid");
            Json key = Json{{"key", std::string("HKLM\\SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\MLM2401\\{4d36e96e-"
                                                "e325-11ce-bfc1-08002be10318}\\0002\\Device Parameters")},
                            {"values", Json::array()}};
            // The key itself is listed even when the value is left out, so the "missing" case
            // tests an absent value and not an absent key, which has a different message.
            if (!c.value.is_null()) key["values"].push_back(c.value);
            d["registry"] = Json::array({key});
        });
        set_language("en");
        auto r = read_base_edid(m->platform(), "MONITOR\\MLM2401\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002");
        if (c.expected.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, c.bytes);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
        }
    }
}

TEST_F(EdidOverrideTest, ReadBaseEdidMessagesInRussian) {
    // Just the EDID is taken out. The monitor key can still be opened, so the message speaks of
    // the missing EDID and not of a key that can't be accessed.
    auto m = machine_with([](Json& d) { d["adapters"][0]["outputs"][1]["monitor"].erase("edid"); });
    set_language("ru");
    auto r = read_base_edid(m->platform(), "MONITOR\\MLM2401\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("В реестре не найден базовый EDID монитора: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("(os error 2)"), std::string::npos);
}

// ---------------------------------------------------------------- writing

TEST_F(EdidOverrideTest, WriteStoresOneValuePerBlockInTheSubkey) {
    auto m = demo();
    const Bytes base = m->registry_value(pf::Hive::LocalMachine, kQhdKey, "EDID")->data;
    // Seven modes are more than the existing extension block can take. The base has 256 bytes, and
    // the result needs a third block, 3 * 128 = 384, which the later shorter write can then leave
    // behind if it doesn't clean up.
    auto image = add_modes_to_edid(base, {{2560, 1080, 75},
                                          {1920, 1080, 165},
                                          {1280, 720, 100},
                                          {1600, 900, 90},
                                          {3440, 1440, 60},
                                          {2560, 1440, 165},
                                          {1920, 1200, 60}});
    ASSERT_TRUE(image.ok());
    ASSERT_EQ(image->size(), 384u);
    ASSERT_TRUE(write_edid_override(m->platform(), kQhdMonitor, *image).ok());
    EXPECT_EQ(override_image(*m, kQhdKey), *image);
    // The name EDID_OVERRIDE can stand for two things below the monitor key: a subkey with
    // numbered blocks, or a single flat value. Writing uses the subkey form, and deleting has to
    // handle both.
    EXPECT_FALSE(m->registry_value(pf::Hive::LocalMachine, kQhdKey, "EDID_OVERRIDE"));  // no flat value
    EXPECT_EQ(m->registry_value(pf::Hive::LocalMachine, kQhdKey, "EDID")->data, base);  // own EDID untouched

    // A shorter image leaves no stale block behind, nor anything else in the subkey.
    m->set_registry_value(pf::Hive::LocalMachine, override_key(kQhdKey), "stray",
                          pf::RegValue{pf::kRegDword, {1, 0, 0, 0}});
    // One mode fits into the extension block that is already there, so the image stays at 256
    // bytes and has no block "2".
    auto shorter = add_modes_to_edid(base, {{2560, 1080, 75}});
    ASSERT_TRUE(shorter.ok());
    ASSERT_EQ(shorter->size(), 256u);
    ASSERT_TRUE(write_edid_override(m->platform(), kQhdMonitor, *shorter).ok());
    EXPECT_EQ(override_image(*m, kQhdKey), *shorter);
    EXPECT_FALSE(m->registry_value(pf::Hive::LocalMachine, override_key(kQhdKey), "2"));
    EXPECT_FALSE(m->registry_value(pf::Hive::LocalMachine, override_key(kQhdKey), "stray"));

    // The simulated driver takes the timings after a restart.
    ASSERT_TRUE(restart_graphics_device(m->platform(), kAdapter).ok());
    const auto offered = m->offered_modes("\\\\.\\DISPLAY1");
    EXPECT_NE(std::find(offered.begin(), offered.end(), sim::Mode{2560, 1080, 75, 32}), offered.end());
}

TEST_F(EdidOverrideTest, WriteValidatesBeforeTheRegistryIsTouched) {
    auto m = demo();
    set_language("en");
    // A bad monitor id is not reported: the image is refused first.
    auto r = write_edid_override(m->platform(), "DISPLAY\\X\\Y", Bytes(100, 0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "EDID is shorter than 128 bytes");
    Bytes declaresMore = fx::office_1080p60();
    // Byte 126 of the base block is the number of extension blocks that follow. A count of 3
    // promises four blocks, or 512 bytes, but the fixture holds a single one of 128. The checksum
    // in byte 127 is left as it was; the message expected is the one about the block count.
    declaresMore[126] = 3;
    EXPECT_EQ(write_edid_override(m->platform(), kQhdMonitor, declaresMore).error(),
              "EDID declares more blocks than it contains");
    // A refused image must not even leave an empty subkey behind.
    EXPECT_FALSE(m->registry_key_exists(pf::Hive::LocalMachine, override_key(kQhdKey)));
    // Then the key rules apply.
    EXPECT_EQ(write_edid_override(m->platform(), "DISPLAY\\X\\Y", fx::office_1080p60()).error(),
              "Could not determine the monitor registry key");
}

TEST_F(EdidOverrideTest, RefusedWriteLeavesTheEarlierOverride) {
    const Bytes earlier = fx::office_1080p60();
    auto m = machine_with([&](Json& d) {
        // Just the subkey is read-only. The monitor key above it can still be opened for writing,
        // so the call gets past open_monitor_key and fails in the writing step, with that step's
        // own message.
        d["registry"] = Json::array({registry_key(override_key(kQhdKey), {{"0", earlier}}, true)});
    });
    set_language("en");
    auto r = write_edid_override(m->platform(), kQhdMonitor, fx::full_slots_1080p());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to write EDID_OVERRIDE: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("(os error 5)"), std::string::npos);
    // The write must not have removed the old blocks before it found out that it can't store new
    // ones.
    EXPECT_EQ(override_image(*m, kQhdKey), earlier);
    set_language("ru");
    EXPECT_EQ(write_edid_override(m->platform(), kQhdMonitor, fx::full_slots_1080p())
                  .error()
                  .rfind("Не удалось записать EDID_OVERRIDE: ", 0),
              0u);
}

// A registry whose writes start failing after a number of successful ones.
class FlakyRegistry final : public pf::Registry {
public:
    // One key of the in-memory tree. Values sit in a vector in the order they were added, so a
    // rollback may bring them back in another order and tests sort before they compare. Children
    // are shared pointers: handles to the same subkey see each other's writes, and an open handle
    // outlives the removal of its node from the tree.
    struct Node {
        std::vector<std::pair<std::string, pf::RegValue>> values;
        std::map<std::string, std::shared_ptr<Node>> children;
    };

    // A handle to a node. It refers back to the registry for the write counter, which handles on
    // different keys share, so the registry has to outlive its keys.
    class Key final : public pf::RegKey {
    public:
        Key(FlakyRegistry& r, std::shared_ptr<Node> n) : r_(r), n_(std::move(n)) {}
        pf::RegQueryAnswer query_value(const std::string& name, std::vector<std::uint8_t>& buffer) override {
            for (auto& [k, v] : n_->values) {
                if (k != name) continue;
                // A buffer that is too small is left alone and the needed size is returned, so the
                // caller can grow it and ask again: a 128-byte value with room for 100 answers
                // "more data" and 128. On success the buffer isn't shrunk, so the returned size
                // tells how much of it counts.
                if (buffer.size() < v.data.size()) {
                    return {pf::kErrorMoreData, v.type, static_cast<std::uint32_t>(v.data.size())};
                }
                std::copy(v.data.begin(), v.data.end(), buffer.begin());
                return {0, v.type, static_cast<std::uint32_t>(v.data.size())};
            }
            return {pf::kErrorFileNotFound, 0, 0};
        }
        std::uint32_t set_value(const std::string& name, std::uint32_t type,
                                const std::vector<std::uint8_t>& data) override {
            // The counter moves on before the check, so a failing write is counted too and the
            // failure happens once. With failAt at 1, write 0 succeeds, write 1 fails, and writes
            // from 2 on succeed again. That lets code that puts the earlier values back do its
            // work after the failure.
            const std::size_t n = r_.writes++;
            if (r_.failAt && n == *r_.failAt) return 1021;  // ERROR_CANTWRITE
            for (auto& [k, v] : n_->values) {
                if (k == name) {
                    v = pf::RegValue{type, data};
                    return 0;
                }
            }
            n_->values.emplace_back(name, pf::RegValue{type, data});
            return 0;
        }
        std::uint32_t delete_value(const std::string& name) override {
            const auto before = n_->values.size();
            std::erase_if(n_->values, [&](const auto& kv) { return kv.first == name; });
            // Unchanged size means that no value had the name, which is reported as "not found"
            // like in the real registry.
            return n_->values.size() == before ? pf::kErrorFileNotFound : 0;
        }
        std::unique_ptr<pf::RegKey> create_subkey(const std::string& name, std::uint32_t& status) override {
            // An existing child is opened with its values kept; a new one is made only if the name
            // was free. Old blocks thus stay visible unless the caller deletes them.
            auto& child = n_->children[name];
            if (!child) child = std::make_shared<Node>();
            status = 0;
            return std::make_unique<Key>(r_, child);
        }
        std::unique_ptr<pf::RegKey> open_subkey(const std::string& name, std::uint32_t,
                                                std::uint32_t& status) override {
            const auto it = n_->children.find(name);
            if (it == n_->children.end()) {
                status = pf::kErrorFileNotFound;
                return nullptr;
            }
            status = 0;
            return std::make_unique<Key>(r_, it->second);
        }
        std::uint32_t delete_subkey_tree(const std::string& name) override {
            return n_->children.erase(name) ? 0 : pf::kErrorFileNotFound;
        }
        std::vector<std::string> value_names() override {
            std::vector<std::string> names;
            for (const auto& kv : n_->values) names.push_back(kv.first);
            return names;
        }

    private:
        FlakyRegistry& r_;
        std::shared_ptr<Node> n_;
    };

    std::unique_ptr<pf::RegKey> open_key(pf::Hive, const std::string& path, std::uint32_t, bool,
                                         std::uint32_t& status) override {
        // Stands in for a registry that holds the monitor key alone. The path is compared exactly,
        // letter case included.
        if (path != kQhdKey) {
            status = pf::kErrorFileNotFound;
            return nullptr;
        }
        status = 0;
        return std::make_unique<Key>(*this, root);
    }
    std::string error_text(std::uint32_t code) override {
        return code == 1021 ? "The system cannot write to the specified device." : "Other.";
    }

    // This node is the monitor key itself and not the top of a hive, so the override subkey is a
    // direct child of it.
    std::shared_ptr<Node> root = std::make_shared<Node>();
    // Runs on across calls. A test that sets failAt for a later call has to put this back to 0
    // first.
    std::size_t writes = 0;
    std::optional<std::size_t> failAt;  // the index of the one write that fails
};

TEST_F(EdidOverrideTest, WriteFailingPartWayPutsTheEarlierOverrideBack) {
    FlakyRegistry registry;
    // Nothing but the registry is filled in, so writing an override must get by without the other
    // platform services.
    pf::Platform platform;
    platform.registry = &registry;
    set_language("en");
    // The seven equal modes are not merged into one: they still push the image to three blocks.
    const Bytes first = *add_modes_to_edid(fx::full_slots_1080p(), std::vector<ModeSpec>(7, ModeSpec{1920, 1080, 75}));
    ASSERT_EQ(first.size(), 384u);
    // No override before: a failure on the second block removes the half-written subkey.
    registry.failAt = 1;
    auto r = write_edid_override(platform, kQhdMonitor, first);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Failed to write EDID_OVERRIDE: The system cannot write to the specified device. (os error 1021)");
    // With nothing there before, "as it was" means no subkey at all, not an empty one.
    EXPECT_TRUE(registry.root->children.empty());
    // With an earlier override: after a failure part way it is back as it was.
    registry.failAt.reset();
    ASSERT_TRUE(write_edid_override(platform, kQhdMonitor, first).ok());
    // Returns a copy, so the state taken before the failing write isn't touched by it. If the
    // subkey were gone, at() would throw and the test would fail there.
    auto sorted = [&] {
        auto v = registry.root->children.at("EDID_OVERRIDE")->values;
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return v;
    };
    const auto before = sorted();
    ASSERT_EQ(before.size(), 3u);
    const Bytes second = *add_modes_to_edid(fx::full_slots_1080p(), {{1600, 900, 60}});
    ASSERT_EQ(second.size(), 256u);
    // The earlier calls have already raised the counter past 1. Without the reset the chosen index
    // would never come up and the write would simply succeed.
    registry.writes = 0;
    registry.failAt = 1;  // block "0" is replaced, block "1" fails
    EXPECT_FALSE(write_edid_override(platform, kQhdMonitor, second).ok());
    const auto after = sorted();
    // The image being written has two blocks and the earlier one three, so block "2" has to come
    // back as well, although the new image has no value of that name.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].first, before[i].first);
        EXPECT_EQ(after[i].second.data, before[i].second.data);
        EXPECT_EQ(after[i].second.type, before[i].second.type);
    }
    // A whole write of the shorter image replaces everything.
    registry.failAt.reset();
    ASSERT_TRUE(write_edid_override(platform, kQhdMonitor, second).ok());
    const auto replaced = sorted();
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(replaced[0].second.data, Bytes(second.begin(), second.begin() + 128));
    EXPECT_EQ(replaced[1].second.data, Bytes(second.begin() + 128, second.end()));
}

// ---------------------------------------------------------------- deleting

TEST_F(EdidOverrideTest, DeleteRemovesSubkeyAndFlatValue) {
    // Sets up both forms of an override at once, the flat value and the numbered subkey, since one
    // delete must remove the two. Block "1" is all zeros, which is no obstacle: deleting doesn't
    // need a valid image.
    auto m = machine_with([&](Json& d) {
        Json monitorKey = registry_key(kQhdKey, {{"EDID_OVERRIDE", fx::office_1080p60()}});
        Json blocks = registry_key(override_key(kQhdKey), {{"0", fx::office_1080p60()}, {"1", Bytes(128, 0)}});
        d["registry"] = Json::array({monitorKey, blocks});
    });
    ASSERT_TRUE(m->registry_value(pf::Hive::LocalMachine, kQhdKey, "EDID_OVERRIDE"));
    ASSERT_TRUE(delete_edid_override(m->platform(), kQhdMonitor).ok());
    EXPECT_FALSE(m->registry_key_exists(pf::Hive::LocalMachine, override_key(kQhdKey)));
    EXPECT_FALSE(m->registry_value(pf::Hive::LocalMachine, kQhdKey, "EDID_OVERRIDE"));
    // The monitor's own EDID sits beside the flat override in the same key and must survive.
    EXPECT_TRUE(m->registry_value(pf::Hive::LocalMachine, kQhdKey, "EDID"));
    // Nothing left: still success.
    EXPECT_TRUE(delete_edid_override(m->platform(), kQhdMonitor).ok());
}

TEST_F(EdidOverrideTest, DeleteFailures) {
    set_language("en");
    auto m = demo();
    auto noKey = delete_edid_override(m->platform(), "MONITOR\\NOPE\\X\\0001");
    ASSERT_FALSE(noKey.ok());
    EXPECT_EQ(noKey.error().rfind("Cannot access monitor parameters in the registry: ", 0), 0u);
    EXPECT_EQ(delete_edid_override(m->platform(), "MONITOR\\X").error(),
              "Could not determine the monitor registry key");
    auto locked = machine_with([&](Json& d) {
        // The lock is on the subkey, so the monitor key opens and the refusal comes from the
        // deletion itself.
        d["registry"] = Json::array({registry_key(override_key(kQhdKey), {{"0", fx::office_1080p60()}}, true)});
    });
    auto refused = delete_edid_override(locked->platform(), kQhdMonitor);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("Failed to delete EDID_OVERRIDE: ", 0), 0u) << refused.error();
    EXPECT_NE(refused.error().find("(os error 5)"), std::string::npos);
    EXPECT_TRUE(locked->registry_value(pf::Hive::LocalMachine, override_key(kQhdKey), "0"));
    set_language("ru");
    EXPECT_EQ(
        delete_edid_override(locked->platform(), kQhdMonitor).error().rfind("Не удалось удалить EDID_OVERRIDE: ", 0),
        0u);
}

// Every "not found" answer counts as success.
TEST_F(EdidOverrideTest, DeleteNotFoundAnswersAreSuccess) {
    // The first five are Windows codes for something that isn't there: file, path, drive, network
    // path and network name. 5 (access denied) and 1021 (can't write) are the counterparts that
    // must still be reported.
    for (const std::uint32_t code : {2u, 3u, 15u, 53u, 67u, 5u, 1021u}) {
        // Gives the same code for whatever is asked of it, so the removal of the subkey and that
        // of the flat value both meet it. The call can succeed only if the code is tolerated in
        // both places.
        struct Answering final : pf::RegKey {
            std::uint32_t code;
            explicit Answering(std::uint32_t c) : code(c) {}
            pf::RegQueryAnswer query_value(const std::string&, std::vector<std::uint8_t>&) override {
                return {code, 0, 0};
            }
            std::uint32_t set_value(const std::string&, std::uint32_t, const std::vector<std::uint8_t>&) override {
                return code;
            }
            std::uint32_t delete_value(const std::string&) override { return code; }
            std::unique_ptr<pf::RegKey> create_subkey(const std::string&, std::uint32_t& s) override {
                s = code;
                return nullptr;
            }
            std::unique_ptr<pf::RegKey> open_subkey(const std::string&, std::uint32_t, std::uint32_t& s) override {
                s = code;
                return nullptr;
            }
            std::uint32_t delete_subkey_tree(const std::string&) override { return code; }
            std::vector<std::string> value_names() override { return {}; }
        };
        // Opening succeeds for any path, so the code under test can't come from opening the
        // monitor key, which would lead to a different message.
        struct OneKey final : pf::Registry {
            std::uint32_t code;
            explicit OneKey(std::uint32_t c) : code(c) {}
            std::unique_ptr<pf::RegKey> open_key(pf::Hive, const std::string&, std::uint32_t, bool,
                                                 std::uint32_t& s) override {
                s = 0;
                return std::make_unique<Answering>(code);
            }
            std::string error_text(std::uint32_t) override { return "Text."; }
        } answering(code);
        pf::Platform platform;
        platform.registry = &answering;
        set_language("en");
        auto r = delete_edid_override(platform, kQhdMonitor);
        const bool notFound = code == 2 || code == 3 || code == 15 || code == 53 || code == 67;
        EXPECT_EQ(r.ok(), notFound) << code;
        if (!notFound) {
            EXPECT_EQ(r.error(), "Failed to delete EDID_OVERRIDE: Text. (os error " + std::to_string(code) + ")");
        }
    }
}

// ---------------------------------------------------------------- restart

TEST_F(EdidOverrideTest, RestartRunsPnputilByItsFullPath) {
    auto m = demo();
    auto r = restart_graphics_device(m->platform(), kAdapter);
    ASSERT_TRUE(r.ok()) << r.error();
    // Position 0 shows that white space in front of the tool's text is gone, and the full stop at
    // the back that the line end after it is gone too.
    EXPECT_EQ(r->find("Microsoft PnP Utility"), 0u);
    EXPECT_EQ(r->back(), '.');  // trimmed
    const auto starts = m->program_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].program, m->platform().shell->system_directory() + "\\pnputil.exe");
    // The device id is one argument of its own. It contains "&", which a command shell would take
    // as a separator if the parts were joined into a command line for it.
    EXPECT_EQ(starts[0].args, (std::vector<std::string>{"/restart-device", kAdapter}));
    // The run can't be detached, because its output and exit code make up the result.
    EXPECT_FALSE(starts[0].detached);
}

TEST_F(EdidOverrideTest, RestartMessages) {
    struct Case {
        const char* name;
        std::int32_t exitCode;
        std::string out, err;
        std::string english, russian;  // expected results
    };
    const std::string en = "Failed to restart the display driver. Run the application as administrator. ";
    const std::string ru = "Не удалось перезапустить видеодрайвер. Запустите приложение от имени администратора. ";
    // How the text is chosen: on failure the trimmed stderr, if that is blank the trimmed stdout,
    // and if both are blank the exit code. "stderr wins" has both, so "err text" is shown. On exit
    // code 0 the result is the trimmed stdout, even if empty, and stderr is ignored. Bytes that
    // aren't valid UTF-8, such as FF, become the replacement character EF BF BD.
    const std::vector<Case> cases = {
        {"code only", 1, "", "", en + "code 1", ru + "код 1"},
        {"blank streams", 2, " \r\n", "\t", en + "code 2", ru + "код 2"},
        {"negative", -536870389, "", "", en + "code -536870389", ru + "код -536870389"},
        {"stdout", 5, "  Access is denied.\r\n", "", en + "Access is denied.", ru + "Access is denied."},
        {"stderr wins", 5, "out text", "\r\nerr text \r\n", en + "err text", ru + "err text"},
        {"bad utf-8", 3, "", "bad \xff byte", en + "bad \xEF\xBF\xBD byte", ru + "bad \xEF\xBF\xBD byte"},
        {"success", 0, "\r\n Done.\r\n", "ignored", "Done.", "Done."},
        {"success, empty", 0, "", "", "", ""},
    };
    auto m = demo();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m->set_pnputil_answer(sim::PnputilAnswer{c.exitCode, c.out, c.err});
        // The answer set above stays in force for both rounds. The sentence around it changes with
        // the language, while the tool's own text is passed on untranslated.
        for (const bool russian : {false, true}) {
            set_language(russian ? "ru" : "en");
            auto r = restart_graphics_device(m->platform(), kAdapter);
            const std::string& expected = russian ? c.russian : c.english;
            if (c.exitCode == 0) {
                ASSERT_TRUE(r.ok());
                EXPECT_EQ(*r, expected);
            } else {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error(), expected);
            }
        }
    }
}

TEST_F(EdidOverrideTest, RestartRefusals) {
    auto m = demo();
    set_language("en");
    // The last entry is the ideographic space, so blank means Unicode white space here, as it does
    // for monitor ids.
    for (const std::string blank : {"", " ", "\t\r\n", "\u3000"}) {
        EXPECT_EQ(restart_graphics_device(m->platform(), blank).error(),
                  "Could not determine the graphics device to restart");
    }
    set_language("ru");
    EXPECT_EQ(restart_graphics_device(m->platform(), " ").error(),
              "Не удалось определить устройство видеокарты для перезапуска");
    // A blank id has to be refused before the tool is started, in either language.
    EXPECT_TRUE(m->program_starts().empty());
    // The id goes to the tool unchanged (not trimmed), whatever it holds.
    set_language("en");
    const std::string odd = " PCI\\VEN_1 \"quoted\" & more ";
    (void)restart_graphics_device(m->platform(), odd);
    ASSERT_EQ(m->program_starts().size(), 1u);
    // Element 0 is the /restart-device switch, so the id is element 1. Its quotes, "&" and outer
    // spaces must arrive as they are.
    EXPECT_EQ(m->program_starts()[0].args[1], odd);
    // Without administrator rights the tool answers with its own text.
    m->set_admin(false);
    auto denied = restart_graphics_device(m->platform(), kAdapter);
    ASSERT_FALSE(denied.ok());
    EXPECT_NE(denied.error().find("Access is denied."), std::string::npos) << denied.error();
}

TEST_F(EdidOverrideTest, RestartLaunchFailure) {
    // An empty result means that the tool could not be started at all, and the reason is in the
    // error argument. That is a different case from a tool that ran and returned a failing exit
    // code, and it has its own message.
    struct Missing final : pf::GraphicsDevices {
        std::optional<pf::CapturedRun> restart_adapter(const std::string& adapterDeviceId,
                                                       pf::SysError& error) override {
            seen = adapterDeviceId;
            error = pf::SysError{2, "The system cannot find the file specified."};
            return std::nullopt;
        }
        // This name appears in the launch message, so the text isn't tied to one tool.
        [[nodiscard]] std::string restart_tool() const override { return "pnputil"; }
        std::string seen;
    } devices;
    auto m = demo();
    // A copy of the machine's platform in which one service is replaced. The other pointers still
    // lead into the machine, so it must stay alive as long as the copy is used.
    pf::Platform platform = m->platform();
    platform.devices = &devices;
    set_language("en");
    EXPECT_EQ(restart_graphics_device(platform, kAdapter).error(),
              "Failed to launch pnputil: The system cannot find the file specified. (os error 2)");
    EXPECT_EQ(devices.seen, kAdapter);
    set_language("ru");
    EXPECT_EQ(restart_graphics_device(platform, kAdapter).error(),
              "Не удалось запустить pnputil: The system cannot find the file specified. (os error 2)");
}

TEST_F(EdidOverrideTest, RestartTaskPausesOnlyAfterSuccess) {
    // Declared before the machine, which gets a pointer to it, so that it is destroyed after it.
    sim::FakeClock clock;
    auto m = demo(&clock);
    // The task blocks until the fake clock is moved, so it needs its own thread while this one
    // moves the clock.
    auto done = std::async(std::launch::async, [&] { return restart_task(m->platform(), kAdapter); });
    // Waits until the task is really asleep. Advancing earlier could let the time pass before the
    // pause has begun.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
    // One millisecond short of the pause: 2499 must leave the task asleep, and the 1 added below
    // makes the full 2500 that releases it.
    clock.advance(2499ms);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
    clock.advance(1ms);
    auto r = done.get();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(clock.elapsed_ms(), 2500);
    // A failed restart reports at once, without sleeping.
    m->set_pnputil_answer(sim::PnputilAnswer{1, "", ""});
    // Runs on this thread, where nobody would advance the clock. If a failure led to the pause as
    // well, this call would not return.
    auto failed = restart_task(m->platform(), kAdapter);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(clock.sleeper_count(), 0u);
    EXPECT_FALSE(restart_task(m->platform(), " ").ok());
}

// ---------------------------------------------------------------- the oracle on what is stored

TEST_F(EdidOverrideTest, StoredOverrideIsAcceptedByEdidDecode) {
    // A missing decoder fails the test and doesn't skip it, so stored images can't go unchecked
    // without notice.
    ASSERT_TRUE(fx::edid_decode_available());
    auto m = demo();
    const Bytes base = *read_base_edid(m->platform(), kQhdMonitor);
    const std::vector<ModeSpec> modes = {{2560, 1080, 75}, {1920, 1080, 165}, {2560, 1440, 110}};
    ASSERT_TRUE(write_edid_override(m->platform(), kQhdMonitor, *add_modes_to_edid(base, modes)).ok());
    // The blocks are read back from the registry and not taken from the image passed in, so the
    // splitting into values is checked too.
    const Bytes stored = override_image(*m, kQhdKey);
    const auto decoded = fx::run_edid_decode(stored, true);
    ASSERT_TRUE(decoded.ran);
    EXPECT_FALSE(decoded.checksumComplaint) << decoded.output;
    EXPECT_FALSE(decoded.rangeComplaint) << decoded.output;
    for (const auto& mode : modes) {
        const auto t = *custom_timing(mode);
        // A mode counts as found if one detailed timing in block 1, the first extension, has its
        // size, clock, vertical sync width and horizontal front porch. Pixel clocks are kept in
        // units of 10 kHz, so 14850 divided by 100 is 148.5 MHz; the small tolerance is for
        // floating-point rounding.
        const auto found = std::count_if(decoded.dtds.begin(), decoded.dtds.end(), [&](const fx::DecodedDtd& d) {
            return d.block == 1 && d.width == t.width && d.height == t.height &&
                   std::abs(d.clockMhz - t.pixelClock / 100.0) < 1e-6 && d.vSync == t.vSyncWidth &&
                   d.hFront == t.hFrontPorch;
        });
        // Exactly one match: 0 would mean that the mode was lost, and 2 that it was stored twice.
        EXPECT_EQ(found, 1) << mode.width << "x" << mode.height << "@" << mode.refresh << "\n" << decoded.output;
    }
}

}  // namespace
}  // namespace ml
