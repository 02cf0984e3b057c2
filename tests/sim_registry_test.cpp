// The simulated machine: the registry.
#include <gtest/gtest.h>

#include "tests/support/sim_machine_support.hpp"

namespace ml::sim {
namespace {

using namespace simtest;

// ---------------------------------------------------------------- registry

TEST(SimRegistry, QueryGrowsWithMoreDataAndMissingValuesAreError2) {
    // REG_BINARY data is given as hex text, two digits a byte, so 6000 letters "a" become 3000
    // bytes of 0xAA. That is more than the 2048-byte buffer below, which forces the first query to
    // fail.
    const std::string json = R"({"registry": [{"key": "HKLM\\SOFTWARE\\Test", "values": [
        {"name": "Big", "type": "REG_BINARY", "data": ")" +
                             std::string(6000, 'a') + R"("},
        {"name": "Empty", "type": "REG_BINARY", "data": ""}]}]})";
    auto m = machine(json);
    // Starts at a value open does not return here, so the 0 checked below proves that a successful
    // open writes the status too.
    std::uint32_t status = 99;
    auto key = open(*m, pf::Hive::LocalMachine, "software\\TEST", pf::kKeyRead, false, status);
    ASSERT_TRUE(key);
    EXPECT_EQ(status, 0u);
    std::vector<std::uint8_t> buffer(2048);
    // A buffer that is too small yields ERROR_MORE_DATA together with the size needed and the
    // type. The caller grows the buffer to answer.size and asks again, and the second call
    // succeeds. Value names match in any letter case, as key paths do.
    auto answer = key->query_value("big", buffer);
    EXPECT_EQ(answer.status, pf::kErrorMoreData);
    EXPECT_EQ(answer.size, 3000u);
    EXPECT_EQ(answer.type, pf::kRegBinary);
    buffer.resize(answer.size);
    answer = key->query_value("Big", buffer);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.size, 3000u);
    EXPECT_EQ(buffer[2999], 0xAA);
    // An empty value succeeds even with a buffer of no bytes. Status 0 with size 0 therefore means
    // "present but empty", while an absent value answers ERROR_FILE_NOT_FOUND.
    std::vector<std::uint8_t> none;
    answer = key->query_value("Empty", none);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.size, 0u);
    EXPECT_EQ(key->query_value("Missing", buffer).status, pf::kErrorFileNotFound);
    EXPECT_FALSE(open(*m, pf::Hive::LocalMachine, "SOFTWARE\\Nothing", pf::kKeyRead, false, status));
    EXPECT_EQ(status, pf::kErrorFileNotFound);
    // After C++ escaping this path holds two backslashes in a row. The empty part between them is
    // not skipped, so the path names no key although SOFTWARE\Test exists.
    EXPECT_FALSE(open(*m, pf::Hive::LocalMachine, "SOFTWARE\\\\Test", pf::kKeyRead, false, status));
    EXPECT_EQ(status, pf::kErrorFileNotFound);
}

TEST(SimRegistry, ThirtyTwoBitViewSeesWow6432Node) {
    // The native key and the steam section give different install paths, so the text that comes
    // back tells which registry view was read.
    const std::string json =
        R"({"steam": {"installPath": "/games/steam", "steamPath": "/home/u/.steam", "linuxRoots": false},
        "registry": [{"key": "HKLM\\SOFTWARE\\Valve\\Steam", "values": [{"name": "InstallPath", "type": "REG_SZ", "data": "/native64"}]}]})";
    auto m = machine(json);
    std::uint32_t status = 0;
    std::vector<std::uint8_t> buffer(512);
    // Failures come back as text with their status, so a failed comparison shows the code. The
    // buffer is shared by all reads and is cut to a.size before decoding; otherwise the tail of a
    // longer earlier value would end up in the result.
    auto read = [&](pf::Hive hive, const std::string& path, bool wow64, const std::string& name) -> std::string {
        auto key = open(*m, hive, path, pf::kKeyRead, wow64, status);
        if (!key) return "<no key " + std::to_string(status) + ">";
        const auto a = key->query_value(name, buffer);
        if (a.status != 0) return "<error " + std::to_string(a.status) + ">";
        return utf16_value(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + a.size));
    };
    // With the 32-bit flag SOFTWARE\Valve\Steam is redirected below WOW6432Node. A path that
    // already names WOW6432Node is not redirected a second time, and it reaches the same key
    // without the flag.
    EXPECT_EQ(read(pf::Hive::LocalMachine, "SOFTWARE\\Valve\\Steam", true, "InstallPath"), "/games/steam");
    EXPECT_EQ(read(pf::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", true, "InstallPath"), "/games/steam");
    EXPECT_EQ(read(pf::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", false, "InstallPath"),
              "/games/steam");
    EXPECT_EQ(read(pf::Hive::LocalMachine, "SOFTWARE\\Valve\\Steam", false, "InstallPath"), "/native64");
    // The current user's Software key is not split into two views, so the flag makes no difference
    // here.
    EXPECT_EQ(read(pf::Hive::CurrentUser, "Software\\Valve\\Steam", true, "SteamPath"), "/home/u/.steam");
    EXPECT_EQ(read(pf::Hive::CurrentUser, "Software\\Valve\\Steam", false, "SteamPath"), "/home/u/.steam");

    // The Steam roots the program tries: registry values first, then the description's.
    const auto roots = m->platform().steamRootCandidates();
    // The user's SteamPath leads, then the 32-bit InstallPath, then the 64-bit one. With
    // linuxRoots off no path below the home folder is added, which keeps the expected list exact.
    EXPECT_EQ(roots, (std::vector<std::string>{"/home/u/.steam", "/games/steam", "/native64"}));
}

TEST(SimRegistry, SteamRootsIncludeTheLinuxOnesByDefault) {
    auto m = machine(R"({"steam": {"roots": ["/mnt/lib"]}})");
    const auto roots = m->platform().steamRootCandidates();
    const char* home = std::getenv("HOME");
    // Building a std::string from a null pointer is undefined, so the test has to stop here when
    // HOME is not set.
    ASSERT_TRUE(home);
    EXPECT_EQ(roots, (std::vector<std::string>{
                         "/mnt/lib", std::string(home) + "/.local/share/Steam", std::string(home) + "/.steam/steam",
                         std::string(home) + "/.var/app/com.valvesoftware.Steam/.local/share/Steam"}));
}

TEST(SimRegistry, WritesCreatesAndDeletes) {
    auto m = machine("{}");
    std::uint32_t status = 0;
    // Software exists for the current user even though the description is empty.
    auto software = open(*m, pf::Hive::CurrentUser, "Software", pf::kKeyReadWrite, false, status);
    ASSERT_TRUE(software);
    // One call creates the whole path, the intermediate key Vendor included; the tree deletion
    // further down relies on that key.
    auto app = software->create_subkey("Vendor\\App", status);
    ASSERT_TRUE(app);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(app->set_value("B", pf::kRegBinary, {1, 2}), 0u);
    EXPECT_EQ(app->set_value("a", pf::kRegDword, {1, 0, 0, 0}), 0u);
    EXPECT_EQ(app->set_value("b", pf::kRegBinary, {3}), 0u);  // same value, other letter case
    // Writing "b" replaced the data of "B" but kept its first spelling and its place in the list,
    // so there are two names and not three.
    EXPECT_EQ(app->value_names(), (std::vector<std::string>{"B", "a"}));
    EXPECT_EQ(m->registry_value(pf::Hive::CurrentUser, "software\\vendor\\app", "B")->data,
              (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(app->delete_value("A"), 0u);
    EXPECT_EQ(app->delete_value("A"), pf::kErrorFileNotFound);

    auto sub = app->create_subkey("Sub", status);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->set_value("x", pf::kRegSz, {0x41, 0, 0, 0}), 0u);
    // Access belongs to the handle, not to the key: again and sub refer to the same key, yet only
    // sub may write.
    auto again = app->open_subkey("SUB", pf::kKeyRead, status);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->set_value("y", pf::kRegSz, {}), pf::kErrorAccessDenied);  // opened for reading only
    EXPECT_FALSE(app->open_subkey("Nope", pf::kKeyRead, status));
    EXPECT_EQ(status, pf::kErrorFileNotFound);

    // The handles app and sub are still open at this point. Deleting the tree succeeds regardless
    // and leaves them pointing at deleted keys.
    EXPECT_EQ(software->delete_subkey_tree("Vendor"), 0u);
    EXPECT_FALSE(m->registry_key_exists(pf::Hive::CurrentUser, "Software\\Vendor\\App\\Sub"));
    EXPECT_EQ(software->delete_subkey_tree("Vendor"), pf::kErrorFileNotFound);
    // Handles of deleted keys answer ERROR_KEY_DELETED.
    std::vector<std::uint8_t> buffer(16);
    EXPECT_EQ(sub->query_value("x", buffer).status, ERROR_KEY_DELETED_CODE);
    EXPECT_EQ(sub->set_value("x", pf::kRegSz, {}), ERROR_KEY_DELETED_CODE);
    EXPECT_FALSE(sub->create_subkey("z", status));
    EXPECT_EQ(status, ERROR_KEY_DELETED_CODE);
    // value_names has no status to return, so a deleted key shows up as an empty list.
    EXPECT_TRUE(sub->value_names().empty());
}

TEST(SimRegistry, AccessIsDeniedWithoutAdminAndOnReadOnlyKeys) {
    // Two separate reasons for refusal are set up: no admin rights, which closes HKLM for writing,
    // and readOnly, which closes one key in the otherwise writable HKCU.
    auto m = machine(R"({"admin": false, "registry": [
        {"key": "HKLM\\SOFTWARE\\Machine", "values": [{"name": "v", "type": "REG_DWORD", "data": 1}]},
        {"key": "HKCU\\Software\\Locked", "readOnly": true}]})");
    std::uint32_t status = 0;
    EXPECT_FALSE(open(*m, pf::Hive::LocalMachine, "SOFTWARE\\Machine", pf::kKeyReadWrite, false, status));
    EXPECT_EQ(status, pf::kErrorAccessDenied);
    auto readable = open(*m, pf::Hive::LocalMachine, "SOFTWARE\\Machine", pf::kKeyRead, false, status);
    ASSERT_TRUE(readable);
    EXPECT_EQ(readable->set_value("v", pf::kRegDword, {2, 0, 0, 0}), pf::kErrorAccessDenied);

    auto user = open(*m, pf::Hive::CurrentUser, "Software", pf::kKeyReadWrite, false, status);
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->create_subkey("Mine", status));
    EXPECT_FALSE(open(*m, pf::Hive::CurrentUser, "Software\\Locked", pf::kKeyWrite, false, status));
    EXPECT_EQ(status, pf::kErrorAccessDenied);
    // The readOnly mark also covers what lies below the key: nothing can be created under it, and
    // its tree cannot be deleted through the writable parent.
    EXPECT_FALSE(user->create_subkey("Locked\\Below", status));
    EXPECT_EQ(status, pf::kErrorAccessDenied);
    EXPECT_EQ(user->delete_subkey_tree("Locked"), pf::kErrorAccessDenied);

    // Rights are looked up when a key is opened, so the same call that was refused at the start of
    // the test now succeeds.
    m->set_admin(true);
    EXPECT_TRUE(open(*m, pf::Hive::LocalMachine, "SOFTWARE\\Machine", pf::kKeyReadWrite, false, status));
}

TEST(SimRegistry, EveryMonitorHasItsDeviceParametersKey) {
    auto m = machine(kTwoOutputs);
    const auto edid = m->registry_value(pf::Hive::LocalMachine,
                                        "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\AAA0001\\"
                                        "{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001\\Device Parameters",
                                        "EDID");
    ASSERT_TRUE(edid);
    EXPECT_EQ(edid->type, pf::kRegBinary);
    EXPECT_EQ(edid->data, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    // A monitor without EDID bytes has the key but no EDID value.
    const std::string second =
        "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\BBB0002\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002\\Device "
        "Parameters";
    EXPECT_TRUE(m->registry_key_exists(pf::Hive::LocalMachine, second));
    EXPECT_FALSE(m->registry_value(pf::Hive::LocalMachine, second, "EDID"));

    // The leading MONITOR, in any letter case, becomes DISPLAY, the remaining parts are kept, and
    // "Device Parameters" is appended. At least two parts must follow the prefix and a blank part
    // is refused; such ids give no path instead of a wrong one.
    const std::vector<std::pair<std::string, std::optional<std::string>>> ids = {
        {"MONITOR\\ABC1234\\X\\0001", "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\ABC1234\\X\\0001\\Device Parameters"},
        {"monitor\\ABC1234\\X", "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\ABC1234\\X\\Device Parameters"},
        {"DISPLAY\\ABC1234\\X", std::nullopt},
        {"MONITOR\\ABC1234", std::nullopt},
        {"MONITOR\\ \\X", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, path] : ids) EXPECT_EQ(monitor_key_path(id), path) << id;
}

}  // namespace
}  // namespace ml::sim
