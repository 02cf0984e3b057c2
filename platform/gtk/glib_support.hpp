// What the desktop services share: owning pointers for GLib objects and work
// handed to the GTK main loop from any thread.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <functional>
#include <memory>
#include <string>

namespace ml::gtk {

struct ObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
// A reference to a GObject, given up when the pointer goes.
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

// Runs `task` on the thread that runs the GTK main loop, at its next turn
// (also when called from that thread). Tasks that arrive after the loop ended
// are dropped with it.
void post_to_main(std::function<void()> task);

// Whether the calling thread is the one that set up GTK.
bool on_main_thread();

// Records the calling thread as the main thread (at GTK's set-up).
void mark_main_thread();

// The user's folder for the program's data: $XDG_DATA_HOME (else ~/.local/share) joined
// with the application's identifier; empty when neither is known.
std::string user_data_folder(const std::string& applicationId, const std::string& xdgDataHome, const std::string& home);

}  // namespace ml::gtk
