// Owning handles for what the GNOME backend holds of GLib: variants, errors and
// objects each released by their own function when the handle goes, on every path.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace ml::platform::gnome {

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v != nullptr) g_variant_unref(v);
    }
};
struct ErrorFree {
    void operator()(GError* e) const {
        if (e != nullptr) g_error_free(e);
    }
};
struct ObjectUnref {
    void operator()(void* o) const {
        if (o != nullptr) g_object_unref(o);
    }
};
struct GFreer {
    void operator()(void* p) const { g_free(p); }
};

using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using CharsPtr = std::unique_ptr<gchar, GFreer>;

// Takes a new or floating reference: a floating one is sunk, so the handle owns it.
inline VariantPtr own(GVariant* v) { return VariantPtr(v != nullptr ? g_variant_ref_sink(v) : nullptr); }

// Fills an error handle through a `GError**` out-parameter.
class ErrorOut {
public:
    explicit ErrorOut(ErrorPtr& target) : target_(target) {}
    ~ErrorOut() { target_.reset(raw_); }
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;
    operator GError**() { return &raw_; }  // NOLINT(google-explicit-constructor)

private:
    ErrorPtr& target_;
    GError* raw_ = nullptr;
};

}  // namespace ml::platform::gnome
