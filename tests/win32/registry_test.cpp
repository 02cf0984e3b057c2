// The registry under Wine: values read with buffer growth, written and deleted;
// subkeys created, listed and removed as a tree; the 32-bit view; the EDID Wine
// stored for the helper's monitor; and the monitor override operations of the
// core (EDID_OVERRIDE as a subkey of 128-byte blocks "0", "1", …) on a test key.
#include "app_support.hpp"
#include "edid/edid.hpp"
#include "edid/override.hpp"
#include "platform/win32/handles.hpp"

namespace ml::wintest {
namespace {

namespace pf = platform;

// Exercises the registry wrapper and the monitor override functions against a live registry,
// usually with raw Win32 calls on one side of an exchange and the code under test on the other.
// The first fixture deletes the test keys around its tests. The second builds on it: it takes a
// 128-byte EDID from the session file, or else from the key Wine filled, stores it under a made-up
// monitor and only then creates the application object whose platform the core functions use. The
// key names are fixed and shared by the tests, so two runs at the same time would disturb each
// other.
constexpr const char* kTestMonitorId = "MONITOR\\MLT1234\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";
// Top of the tree that holds the made-up monitor, so deleting here also removes its EDID and
// override. It must stay a prefix of kTestMonitorKey, or the fixture would leave that key behind.
constexpr const wchar_t* kTestMonitorRoot = L"SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\MLT1234";
// The registry path that belongs to kTestMonitorId: MONITOR is dropped, the other three parts
// become nested keys under the DISPLAY key, and Device Parameters is added. A test below holds
// monitor_key_path to exactly this, so the two constants have to change together.
constexpr const wchar_t* kTestMonitorKey =
    L"SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\MLT1234\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001\\Device "
    L"Parameters";
constexpr const wchar_t* kDisplayEnum = L"SYSTEM\\CurrentControlSet\\Enum\\DISPLAY";

// Asks twice: without a buffer for the byte count, then with a buffer of that size. An absent
// value, a failed read and a value of zero bytes all come back as an empty vector, so callers
// can't tell these cases apart.
std::vector<std::uint8_t> read_raw(HKEY root, const std::wstring& path, const std::wstring& name, DWORD* type) {
    DWORD size = 0;
    if (::RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_ANY, type, nullptr, &size) != ERROR_SUCCESS) {
        return {};
    }
    std::vector<std::uint8_t> data(size);
    if (::RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_ANY, type, data.data(), &size) != ERROR_SUCCESS) {
        return {};
    }
    // The second call reports the bytes it really wrote. That can be less than the first answer,
    // which for strings may leave room for an extra terminator.
    data.resize(size);
    return data;
}

// False for every failure to open, so a key without read access counts as absent too.
bool key_exists(HKEY root, const std::wstring& path) {
    win32::UniqueKey key;
    return ::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.out()) == ERROR_SUCCESS;
}

// Where Wine keeps the EDID of its monitor: the first Enum\DISPLAY\<id>\<instance>
// key whose Device Parameters hold an EDID value.
std::optional<std::wstring> wine_monitor_key() {
    win32::UniqueKey display;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDisplayEnum, 0, KEY_READ, display.out()) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    wchar_t model[256];
    // The number of keys isn't asked for: the index rises until the enumeration fails, and that
    // failure is also how the search ends without a result.
    for (DWORD i = 0;; ++i) {
        // The length goes in as the buffer's capacity and comes out as the length of the name, so
        // it has to be set back to 256 for each key.
        DWORD modelLength = 256;
        if (::RegEnumKeyExW(display.get(), i, model, &modelLength, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        // The made-up monitor is skipped by name, so a key of these tests is not taken for one
        // that Wine stored.
        if (std::wstring(model) == L"MLT1234") continue;
        win32::UniqueKey modelKey;
        if (::RegOpenKeyExW(display.get(), model, 0, KEY_READ, modelKey.out()) != ERROR_SUCCESS) continue;
        wchar_t instance[256];
        for (DWORD j = 0;; ++j) {
            DWORD instanceLength = 256;
            if (::RegEnumKeyExW(modelKey.get(), j, instance, &instanceLength, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                // Ends only the inner loop; the search goes on with the next model.
                break;
            }
            // Looks exactly one level below the model. An EDID nested deeper, as in
            // kTestMonitorKey with its two levels, would not be found.
            const std::wstring path =
                std::wstring(kDisplayEnum) + L"\\" + model + L"\\" + instance + L"\\Device Parameters";
            DWORD type = 0;
            if (!read_raw(HKEY_LOCAL_MACHINE, path, L"EDID", &type).empty()) return path;
        }
    }
}

// Empty both when ML_WINE_DIR is not set and when edid.bin can't be read. Callers take empty to
// mean there is no session file: one leaves out a comparison, the other falls back to the
// registry.
std::vector<std::uint8_t> read_session_edid() {
    const auto path = session_file("edid.bin");
    if (!path) return {};
    win32::WinFiles files;
    bool notFound = false;
    pf::SysError error;
    const auto data = files.read_file(*path, notFound, error);
    if (!data) return {};
    return std::vector<std::uint8_t>(data->begin(), data->end());
}

class WinRegistryTest : public ::testing::Test {
protected:
    // Clears what a run that broke off before TearDown may have left. The result is ignored
    // because usually there is nothing to delete.
    void SetUp() override { (void)::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTestMonitorRoot); }
    // The 32-bit key needs its own call with KEY_WOW64_32KEY, as a 64-bit process would otherwise
    // look in the other view. RegDeleteKeyExW removes only a key without subkeys, which is enough
    // here because the test stores just a value in it.
    void TearDown() override {
        (void)::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTestMonitorRoot);
        (void)::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Modeloom-Test");
        (void)::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Modeloom-Test32", KEY_WOW64_32KEY, 0);
    }

    win32::WinRegistry registry_;
};

TEST_F(WinRegistryTest, ReadsWinesMonitorEdidWithBufferGrowth) {
    const auto keyPath = wine_monitor_key();
    ASSERT_TRUE(keyPath) << "Wine stored no EDID for its monitor";
    // Starts at a value that is not success, so the check for 0 shows that open_key really set it.
    std::uint32_t status = 99;
    auto key = registry_.open_key(pf::Hive::LocalMachine, win32::narrow(*keyPath), pf::kKeyRead, false, status);
    ASSERT_EQ(status, 0u);
    ASSERT_TRUE(key);

    // 16 bytes can't hold an EDID of 128 or more, so the answer has to carry the type and the full
    // size along with the more-data status. The caller sizes its next buffer from that.
    std::vector<std::uint8_t> tiny(16);
    const pf::RegQueryAnswer first = key->query_value("EDID", tiny);
    EXPECT_EQ(first.status, pf::kErrorMoreData);
    EXPECT_EQ(first.type, pf::kRegBinary);
    ASSERT_GE(first.size, 128u);

    // An empty buffer must be told apart from a size query: RegQueryValueExW reports success when
    // its data pointer is null, and an empty vector may well hand it one.
    std::vector<std::uint8_t> none;
    EXPECT_EQ(key->query_value("EDID", none).status, pf::kErrorMoreData);

    std::vector<std::uint8_t> fitting(first.size);
    const pf::RegQueryAnswer second = key->query_value("EDID", fitting);
    EXPECT_EQ(second.status, 0u);
    EXPECT_EQ(second.size, first.size);
    EXPECT_TRUE(validate_edid(fitting));

    // The EDID the RandR helper set on the output is the one Wine stored.
    const std::vector<std::uint8_t> helperEdid = read_session_edid();
    // Without a session file there is nothing to compare with, so the check is left out instead of
    // failing.
    if (!helperEdid.empty()) {
        EXPECT_EQ(fitting, helperEdid);
    }

    EXPECT_EQ(key->query_value("NoSuchValue", fitting).status, pf::kErrorFileNotFound);
}

TEST_F(WinRegistryTest, WritesReadsListsAndDeletesValuesAndSubkeys) {
    // Made with the raw API because open_key doesn't create keys: the missing key at the end of
    // this test gives file-not-found.
    win32::UniqueKey raw;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Modeloom-Test", 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                nullptr, raw.out(), nullptr),
              ERROR_SUCCESS);
    std::uint32_t status = 99;
    auto key = registry_.open_key(pf::Hive::CurrentUser, "Software\\Modeloom-Test", pf::kKeyReadWrite, false, status);
    ASSERT_TRUE(key);
    ASSERT_EQ(status, 0u);

    // 5000 bytes don't fit in the 2048-byte buffer below, so the first read answers more-data with
    // size 5000, and the read after the resize succeeds.
    const std::vector<std::uint8_t> big(5000, 0xAB);
    // The Cyrillic name has to survive the way to UTF-16 and back, since value_names is searched
    // for it later.
    EXPECT_EQ(key->set_value("Блок", pf::kRegBinary, big), 0u);
    EXPECT_EQ(key->set_value("empty", pf::kRegBinary, {}), 0u);
    std::vector<std::uint8_t> buffer(2048);
    pf::RegQueryAnswer answer = key->query_value("Блок", buffer);
    EXPECT_EQ(answer.status, pf::kErrorMoreData);
    EXPECT_EQ(answer.size, 5000u);
    buffer.resize(answer.size);
    answer = key->query_value("Блок", buffer);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(buffer, big);
    // Zero bytes fit in a zero-byte buffer, so this is a success, unlike the empty buffer offered
    // for the EDID above.
    std::vector<std::uint8_t> nothing;
    answer = key->query_value("empty", nothing);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.size, 0u);

    const auto names = key->value_names();
    EXPECT_EQ(names.size(), 2u);
    // Searched for rather than expected at an index, as the registry promises no order of value
    // names.
    EXPECT_NE(std::find(names.begin(), names.end(), "Блок"), names.end());

    EXPECT_EQ(key->delete_value("Блок"), 0u);
    EXPECT_EQ(key->delete_value("Блок"), pf::kErrorFileNotFound);
    EXPECT_EQ(key->query_value("Блок", buffer).status, pf::kErrorFileNotFound);

    auto sub = key->create_subkey("Child", status);
    ASSERT_TRUE(sub);
    EXPECT_EQ(status, 0u);
    std::uint32_t childStatus = 99;
    auto grandchild = sub->create_subkey("Grandchild", childStatus);
    ASSERT_TRUE(grandchild);
    // The four bytes are the DWORD 1 with its lowest byte first.
    EXPECT_EQ(grandchild->set_value("x", pf::kRegDword, {1, 0, 0, 0}), 0u);
    // Dropping both objects before reopening by path shows that the keys last without them, and
    // leaves neither one held when the tree is deleted.
    grandchild.reset();
    sub.reset();
    auto reopened = key->open_subkey("Child\\Grandchild", pf::kKeyRead, status);
    ASSERT_TRUE(reopened);
    reopened.reset();

    // Child still contains Grandchild, so a delete that handles only a single key would fail here.
    EXPECT_EQ(key->delete_subkey_tree("Child"), 0u);
    EXPECT_FALSE(key->open_subkey("Child", pf::kKeyRead, status));
    EXPECT_EQ(status, pf::kErrorFileNotFound);
    EXPECT_EQ(key->delete_subkey_tree("Child"), pf::kErrorFileNotFound);

    EXPECT_FALSE(registry_.open_key(pf::Hive::CurrentUser, "Software\\Modeloom-Missing", pf::kKeyRead, false, status));
    EXPECT_EQ(status, pf::kErrorFileNotFound);
    EXPECT_FALSE(registry_.error_text(status).empty());
}

TEST_F(WinRegistryTest, TheThirtyTwoBitViewIsUsedWhenAsked) {
    win32::UniqueKey raw;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Modeloom-Test32", 0, nullptr, 0,
                                KEY_READ | KEY_WRITE | KEY_WOW64_32KEY, nullptr, raw.out(), nullptr),
              ERROR_SUCCESS);
    const std::wstring text = L"C:\\Games\\Steam";
    // The size is in bytes and includes the terminating null: 14 characters plus one, at two bytes
    // each, make 30.
    ASSERT_EQ(::RegSetValueExW(raw.get(), L"InstallPath", 0, pf::kRegSz, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    raw.reset();

    std::uint32_t status = 99;
    // The path is the same as in the failing call further down; only the fourth argument, true
    // here, decides which view is searched.
    auto view32 = registry_.open_key(pf::Hive::LocalMachine, "Software\\Modeloom-Test32", pf::kKeyRead, true, status);
    ASSERT_TRUE(view32);
    std::vector<std::uint8_t> buffer(256);
    EXPECT_EQ(view32->query_value("InstallPath", buffer).status, 0u);
    // In the 64-bit view the key lives under Wow6432Node only.
    EXPECT_FALSE(registry_.open_key(pf::Hive::LocalMachine, "Software\\Modeloom-Test32", pf::kKeyRead, false, status));
    EXPECT_TRUE(registry_.open_key(pf::Hive::LocalMachine, "Software\\Wow6432Node\\Modeloom-Test32", pf::kKeyRead,
                                   false, status));
}

class WinMonitorOverride : public WinRegistryTest {
protected:
    // The base class comes first because it deletes the tree that is built here. A failed
    // assertion in SetUp keeps the test body from running, so the tests can rely on base_ and
    // wine_.
    void SetUp() override {
        WinRegistryTest::SetUp();
        base_ = read_session_edid();
        if (base_.empty()) {
            if (const auto path = wine_monitor_key()) {
                DWORD type = 0;
                base_ = read_raw(HKEY_LOCAL_MACHINE, *path, L"EDID", &type);
            }
        }
        // two_blocks writes to byte 126, and the tests expect the second block to start at 128, so
        // no other length will do.
        ASSERT_EQ(base_.size(), 128u);
        win32::UniqueKey key;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestMonitorKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                                    key.out(), nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(
            ::RegSetValueExW(key.get(), L"EDID", 0, pf::kRegBinary, base_.data(), static_cast<DWORD>(base_.size())),
            ERROR_SUCCESS);
        // Comes last, so the monitor key and its EDID already exist when the application object is
        // created.
        wine_ = std::make_unique<AppOnWine>();
    }

    pf::Platform& platform() { return wine_->app().platform; }

    // Builds a 256-byte image from the base EDID. Byte 126 of an EDID counts the extension blocks
    // that follow, so it has to become 1 when a block is appended.
    std::vector<std::uint8_t> two_blocks() const {
        std::vector<std::uint8_t> image = base_;
        image[126] = 1;
        std::vector<std::uint8_t> cta(128, 0);
        // A minimal CTA extension header: tag 2, revision 3, and 4 as the offset of the detailed
        // timings. That offset lies directly behind the header, so there are no data blocks.
        cta[0] = 0x02;
        cta[1] = 0x03;
        cta[2] = 0x04;
        image.insert(image.end(), cta.begin(), cta.end());
        // Must follow the last edit: the bytes of each 128-byte block have to add up to 0 modulo
        // 256, and the new count in the first block and the header in the second change those
        // sums.
        recompute_checksums(image);
        return image;
    }

    std::wstring override_key() const { return std::wstring(kTestMonitorKey) + L"\\EDID_OVERRIDE"; }

    std::vector<std::uint8_t> base_;
    std::unique_ptr<AppOnWine> wine_;
};

TEST_F(WinMonitorOverride, TheCoreReadsTheBaseEdid) {
    EXPECT_EQ(monitor_key_path(kTestMonitorId).value(), win32::narrow(kTestMonitorKey));
    auto base = read_base_edid(platform(), kTestMonitorId);
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(*base, base_);
}

TEST_F(WinMonitorOverride, WritesTheOverrideAsBlocksAndDeletesIt) {
    const std::vector<std::uint8_t> image = two_blocks();
    ASSERT_TRUE(write_edid_override(platform(), kTestMonitorId, image));
    DWORD type = 0;
    // Read with the raw API instead of the core, so a mistake shared by the core's writing and
    // reading would still show.
    const auto block0 = read_raw(HKEY_LOCAL_MACHINE, override_key(), L"0", &type);
    EXPECT_EQ(type, static_cast<DWORD>(pf::kRegBinary));
    EXPECT_EQ(block0, std::vector<std::uint8_t>(image.begin(), image.begin() + 128));
    const auto block1 = read_raw(HKEY_LOCAL_MACHINE, override_key(), L"1", &type);
    EXPECT_EQ(block1, std::vector<std::uint8_t>(image.begin() + 128, image.end()));

    // A shorter override leaves no block of the longer one behind.
    ASSERT_TRUE(write_edid_override(platform(), kTestMonitorId, base_));
    EXPECT_EQ(read_raw(HKEY_LOCAL_MACHINE, override_key(), L"0", &type), base_);
    EXPECT_TRUE(read_raw(HKEY_LOCAL_MACHINE, override_key(), L"1", &type).empty());

    // The monitor's own EDID is untouched.
    EXPECT_EQ(read_raw(HKEY_LOCAL_MACHINE, kTestMonitorKey, L"EDID", &type), base_);

    ASSERT_TRUE(delete_edid_override(platform(), kTestMonitorId));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, override_key()));
    // Deleting again: a monitor without an override is already reset.
    EXPECT_TRUE(delete_edid_override(platform(), kTestMonitorId));
}

TEST_F(WinMonitorOverride, AMissingMonitorKeyGivesTheRegistryMessage) {
    // Nothing creates this monitor, so opening its key fails with Windows error 2, file not found,
    // and the message has to end with that code.
    auto base = read_base_edid(platform(), "MONITOR\\NOSUCH1\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0009");
    ASSERT_FALSE(base);
    EXPECT_TRUE(base.error().starts_with("Cannot access monitor parameters in the registry: ")) << base.error();
    EXPECT_TRUE(base.error().ends_with("(os error 2)")) << base.error();
}

}  // namespace
}  // namespace ml::wintest
