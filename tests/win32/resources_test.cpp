// The resources of modeloom.exe, read the way Windows reads them: the icon group
// with six images (also the first icon Explorer shows), the manifest asking for
// administrator rights with common controls 6 and the Windows 10/11 id, and the
// version 0.1.0 named "Modeloom".
#include "support.hpp"

#include <string_view>

#include "platform/win32/handles.hpp"

namespace ml::wintest {
namespace {

// RT_GROUP_ICON and RT_MANIFEST, as wide resource names.
const LPCWSTR kGroupIcon = MAKEINTRESOURCEW(14);
const LPCWSTR kManifest = MAKEINTRESOURCEW(24);

// module_folder ends with a backslash, so the relative part can follow directly. The program is
// expected two folders above the tests.
std::wstring program_path() { return module_folder() + L"..\\..\\modeloom.exe"; }

// A module loaded as resources only (nothing of it runs), freed on the way out.
class ResourceModule {
public:
    // A failed load leaves the handle null instead of throwing, so tests check get() before they
    // ask for bytes.
    explicit ResourceModule(const std::wstring& path)
        : module_(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~ResourceModule() {
        if (module_ != nullptr) ::FreeLibrary(module_);
    }
    ResourceModule(const ResourceModule&) = delete;
    ResourceModule& operator=(const ResourceModule&) = delete;
    [[nodiscard]] HMODULE get() const { return module_; }

    // The view points into the mapped module and is not a copy, so it must not outlive this
    // object. A resource that isn't there gives an empty view, which is how the manifest test
    // shows that there is no second one.
    std::string_view bytes(LPCWSTR type, LPCWSTR name) const {
        // The name comes before the type here, the reverse of this method's own order.
        HRSRC found = ::FindResourceW(module_, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = ::LoadResource(module_, found);
        const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
        if (data == nullptr) return {};
        return {static_cast<const char*>(data), ::SizeofResource(module_, found)};
    }

private:
    HMODULE module_;
};

TEST(WinResources, TheIconGroupHoldsSixImages) {
    ResourceModule program(program_path());
    ASSERT_NE(program.get(), nullptr) << win32::last_error().format();
    const std::string_view group = program.bytes(kGroupIcon, MAKEINTRESOURCEW(1));
    // word reads up to byte 5 without a check of its own, so the 6-byte header has to be there
    // first.
    ASSERT_GE(group.size(), 6u);
    // GRPICONDIR: reserved, type 1 (icon), count.
    const auto word = [&](std::size_t at) {
        // Joins two bytes with the low one first: 06 00 gives 6. Going through unsigned char keeps
        // a byte of 0x80 or more from becoming negative and filling the upper bits.
        return static_cast<unsigned>(static_cast<unsigned char>(group[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(group[at + 1])) << 8;
    };
    EXPECT_EQ(word(2), 1u);
    EXPECT_EQ(word(4), 6u);
    // The header and six entries of 14 bytes each: 6 + 84 = 90 bytes, with nothing behind them.
    EXPECT_EQ(group.size(), 6u + 6u * 14u);

    win32::WinIcons icons;
    EXPECT_TRUE(icons.extract_first_icon(win32::narrow(program_path())));
}

TEST(WinResources, TheManifestAsksForAdministratorRights) {
    ResourceModule program(program_path());
    ASSERT_NE(program.get(), nullptr);
    const std::string manifest(program.bytes(kManifest, MAKEINTRESOURCEW(1)));
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
    EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
    // Exactly one manifest.
    EXPECT_TRUE(program.bytes(kManifest, MAKEINTRESOURCEW(2)).empty());
}

TEST(WinResources, TheVersionIsZeroOneZeroNamedModeloom) {
    const std::wstring path = program_path();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The result points into info, as the strings below do, so the buffer has to stay alive and
    // unchanged while they are read.
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The major number is in the upper 16 bits and the minor in the lower, so 1.0 would be
    // 0x00010000.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);  // 0.1
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
    // The 040904B0 part selects the string table, so the right names filed under another language
    // or code page would still fail.
    for (const wchar_t* field :
         {L"\\StringFileInfo\\040904B0\\ProductName", L"\\StringFileInfo\\040904B0\\FileDescription"}) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(::VerQueryValueW(info.data(), field, reinterpret_cast<void**>(&text), &length)) << field;
        EXPECT_EQ(std::wstring(text), L"Modeloom");
    }
    wchar_t* version = nullptr;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                                 reinterpret_cast<void**>(&version), &length));
    EXPECT_EQ(std::wstring(version), L"0.1.0");
}

}  // namespace
}  // namespace ml::wintest
