// Owning wrappers for the Win32 handle kinds the Windows services use. Each one
// closes its handle with the matching call when it goes; none can be copied.
#pragma once

#include "platform/win32/win_api.hpp"

#include <utility>

namespace ml::win32 {

// A handle owned by one object; Traits says what "none" is and how to close.
template <typename Traits>
class Owned {
public:
    using Value = typename Traits::Value;

    Owned() noexcept = default;
    explicit Owned(Value value) noexcept : value_(value) {}
    ~Owned() { reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : value_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    [[nodiscard]] Value get() const noexcept { return value_; }
    [[nodiscard]] bool valid() const noexcept { return Traits::valid(value_); }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    Value release() noexcept { return std::exchange(value_, Traits::none()); }
    void reset(Value value = Traits::none()) noexcept {
        const Value old = std::exchange(value_, value);
        if (Traits::valid(old)) Traits::close(old);
    }
    // For calls that return a handle through a pointer: closes the current one first.
    Value* out() noexcept {
        reset();
        return &value_;
    }

private:
    Value value_ = Traits::none();
};

// Kernel objects: processes, threads, pipes, files, snapshots.
struct KernelHandleTraits {
    using Value = HANDLE;
    static Value none() noexcept { return nullptr; }
    static bool valid(Value h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(Value h) noexcept { ::CloseHandle(h); }
};
using UniqueHandle = Owned<KernelHandleTraits>;

// Folder searches of FindFirstFileExW.
struct FindTraits {
    using Value = HANDLE;
    static Value none() noexcept { return INVALID_HANDLE_VALUE; }
    static bool valid(Value h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(Value h) noexcept { ::FindClose(h); }
};
using UniqueFind = Owned<FindTraits>;

struct KeyTraits {
    using Value = HKEY;
    static Value none() noexcept { return nullptr; }
    static bool valid(Value h) noexcept { return h != nullptr; }
    static void close(Value h) noexcept { ::RegCloseKey(h); }
};
using UniqueKey = Owned<KeyTraits>;

// A memory device context (CreateCompatibleDC).
struct MemoryDcTraits {
    using Value = HDC;
    static Value none() noexcept { return nullptr; }
    static bool valid(Value h) noexcept { return h != nullptr; }
    static void close(Value h) noexcept { ::DeleteDC(h); }
};
using UniqueMemoryDc = Owned<MemoryDcTraits>;

// GDI objects: bitmaps (and any other object DeleteObject frees).
struct GdiObjectTraits {
    using Value = HGDIOBJ;
    static Value none() noexcept { return nullptr; }
    static bool valid(Value h) noexcept { return h != nullptr; }
    static void close(Value h) noexcept { ::DeleteObject(h); }
};

class UniqueBitmap {
public:
    UniqueBitmap() noexcept = default;
    explicit UniqueBitmap(HBITMAP bitmap) noexcept : object_(bitmap) {}
    [[nodiscard]] HBITMAP get() const noexcept { return static_cast<HBITMAP>(object_.get()); }
    explicit operator bool() const noexcept { return object_.valid(); }
    void reset(HBITMAP bitmap = nullptr) noexcept { object_.reset(bitmap); }

private:
    Owned<GdiObjectTraits> object_;
};

struct IconTraits {
    using Value = HICON;
    static Value none() noexcept { return nullptr; }
    static bool valid(Value h) noexcept { return h != nullptr; }
    static void close(Value h) noexcept { ::DestroyIcon(h); }
};
using UniqueIcon = Owned<IconTraits>;

// A menu not (yet) attached to a parent menu or a window.
struct MenuTraits {
    using Value = HMENU;
    static Value none() noexcept { return nullptr; }
    static bool valid(Value h) noexcept { return h != nullptr; }
    static void close(Value h) noexcept { ::DestroyMenu(h); }
};
using UniqueMenu = Owned<MenuTraits>;

// A window this program created; destroyed by the thread that owns it.
struct WindowTraits {
    using Value = HWND;
    static Value none() noexcept { return nullptr; }
    static bool valid(Value h) noexcept { return h != nullptr; }
    static void close(Value h) noexcept { ::DestroyWindow(h); }
};
using UniqueWindow = Owned<WindowTraits>;

// Memory from LocalAlloc (FormatMessageW buffers, CommandLineToArgvW results).
struct LocalMemoryTraits {
    using Value = HLOCAL;
    static Value none() noexcept { return nullptr; }
    static bool valid(Value h) noexcept { return h != nullptr; }
    static void close(Value h) noexcept { ::LocalFree(h); }
};
using UniqueLocalMemory = Owned<LocalMemoryTraits>;

// Memory from CoTaskMemAlloc (SHGetKnownFolderPath results).
struct CoTaskTextTraits {
    using Value = PWSTR;
    static Value none() noexcept { return nullptr; }
    static bool valid(Value h) noexcept { return h != nullptr; }
    static void close(Value h) noexcept { ::CoTaskMemFree(h); }
};
using UniqueCoTaskText = Owned<CoTaskTextTraits>;

// The screen's device context (GetDC(nullptr)), released on the way out.
class ScreenDc {
public:
    ScreenDc() noexcept : dc_(::GetDC(nullptr)) {}
    ~ScreenDc() {
        if (dc_ != nullptr) ::ReleaseDC(nullptr, dc_);
    }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    [[nodiscard]] HDC get() const noexcept { return dc_; }
    explicit operator bool() const noexcept { return dc_ != nullptr; }

private:
    HDC dc_;
};

// Selects an object into a device context and puts the previous one back.
class SelectionGuard {
public:
    SelectionGuard(HDC dc, HGDIOBJ object) noexcept : dc_(dc), previous_(::SelectObject(dc, object)) {}
    ~SelectionGuard() {
        if (ok()) ::SelectObject(dc_, previous_);
    }
    SelectionGuard(const SelectionGuard&) = delete;
    SelectionGuard& operator=(const SelectionGuard&) = delete;
    // SelectObject answers NULL or HGDI_ERROR (all bits set) when it fails.
    [[nodiscard]] bool ok() const noexcept {
        return previous_ != nullptr && reinterpret_cast<LONG_PTR>(previous_) != static_cast<LONG_PTR>(-1);
    }

private:
    HDC dc_;
    HGDIOBJ previous_;
};

}  // namespace ml::win32
