/*
 * Hands work from any thread to the GTK main loop and tells callers whether they are on that
 * loop's thread. A posted task moves to the heap, is run once by an idle source and is freed with
 * it.
 */
#include "platform/gtk/glib_support.hpp"

#include <atomic>
#include <thread>

namespace ml::gtk {

namespace {

// The default id matches no running thread, so on_main_thread() is false everywhere until
// mark_main_thread() is called.
std::atomic<std::thread::id> g_mainThread{};

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
    std::unique_ptr<std::function<void()>> gone(static_cast<std::function<void()>*>(data));
}

}  // namespace

void post_to_main(std::function<void()> task) {
    // The source owns the task from here; GLib frees it through drop_task.
    auto owned = std::make_unique<std::function<void()>>(std::move(task));
    // Default priority ranks above GTK's redraws, so posted work does not wait behind painting.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, owned.release(), drop_task);
}

bool on_main_thread() { return g_mainThread.load() == std::this_thread::get_id(); }

void mark_main_thread() { g_mainThread.store(std::this_thread::get_id()); }

std::string user_data_folder(const std::string& applicationId, const std::string& xdgDataHome,
                             const std::string& home) {
    std::string base;
    // A relative path is ignored. With home "/home/u" and the identifier "a.b" the result is then
    // "/home/u/.local/share/a.b".
    if (!xdgDataHome.empty() && xdgDataHome.front() == '/') {
        base = xdgDataHome;
    } else if (!home.empty()) {
        base = home + "/.local/share";
    } else {
        return {};
    }
    return base + "/" + applicationId;
}

}  // namespace ml::gtk
