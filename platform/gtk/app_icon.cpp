/*
 * Decodes the embedded favicon.ico once into a pixbuf that later calls share, and saves that same
 * pixbuf as a PNG file for services that want an icon on disk.
 */
#include "platform/gtk/app_icon.hpp"

#include <glib/gstdio.h>

#include "platform/gtk/glib_support.hpp"
#include "platform/page_set.hpp"

namespace ml::gtk {

GdkPixbuf* application_icon() {
    static const ObjectPtr<GdkPixbuf> icon = [] {
        const assets::Asset* set = assets::find("favicon.ico");
        if (set == nullptr) return ObjectPtr<GdkPixbuf>();
        ObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("ico", nullptr));
        if (!loader) return ObjectPtr<GdkPixbuf>();
        const auto* bytes = reinterpret_cast<const guchar*>(set->bytes.data());
        const bool read = gdk_pixbuf_loader_write(loader.get(), bytes, set->bytes.size(), nullptr) != FALSE;
        const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr) != FALSE;
        // The loader keeps ownership of the image it returns, so the extra reference taken below
        // is what lets the image outlive the loader.
        GdkPixbuf* image = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
        if (image == nullptr) return ObjectPtr<GdkPixbuf>();
        return ObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(image)));
    }();
    return icon.get();
}

bool write_application_icon(const std::string& folder) {
    GdkPixbuf* icon = application_icon();
    // Mode 0700 keeps a newly made folder to this user; a folder that exists already counts as
    // success and keeps its mode.
    if (icon == nullptr || g_mkdir_with_parents(folder.c_str(), 0700) != 0) return false;
    const std::string path = folder + "/" + kIconName + ".png";
    return gdk_pixbuf_save(icon, path.c_str(), "png", nullptr, nullptr) != FALSE;
}

}  // namespace ml::gtk
