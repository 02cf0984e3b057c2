/*
 * Shows GTK's native file chooser for a caller on another thread and blocks that caller until the
 * user answers. open_file posts the making of the dialog to the main loop and waits on a future,
 * and on_response fulfils the matching promise. The Asked record carries that promise: the posted
 * task holds it first, then the signal handler owns it.
 */
#include "platform/gtk/gtk_file_dialog.hpp"

#include <gtk/gtk.h>

#include <future>

#include "base/lang.hpp"
#include "platform/gtk/glib_support.hpp"

namespace ml::gtk {

namespace {

struct Asked {
    std::promise<std::optional<std::string>> answer;
    GtkFileChooserNative* dialog = nullptr;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
    std::optional<std::string> chosen;
    // Cancelling, closing the dialog and choosing a file without a local path all leave the result
    // empty, so the caller cannot tell them apart.
    if (response == GTK_RESPONSE_ACCEPT) {
        GText file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (file) chosen = std::string(file.get());
    }
    asked->answer.set_value(std::move(chosen));
    // A native dialog is not a widget that GTK's list of toplevels owns, so its creator's
    // reference is given up here.
    g_object_unref(dialog);
}

class GtkFileDialog final : public platform::FileDialog {
public:
    explicit GtkFileDialog(std::function<void*()> parent) : parent_(std::move(parent)) {}

    std::optional<std::string> open_file(const std::string& title, const std::string& filterName,
                                         const std::string& pattern) override {
        if (on_main_thread()) return std::nullopt;  // the loop that shows the dialog is this thread
        auto asked = std::make_unique<Asked>();
        auto answer = asked->answer.get_future();
        // std::function needs a copyable callable, so the move-only request is wrapped in a
        // shared_ptr for the trip.
        post_to_main([asked = std::shared_ptr<Asked>(std::move(asked)), title, filterName, pattern, this]() mutable {
            auto* parent = static_cast<GtkWindow*>(parent_ ? parent_() : nullptr);
            GtkFileChooserNative* dialog =
                gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
            // A new filter has a floating reference that the dialog takes over when it is added,
            // so nothing here frees it.
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, filterName.c_str());
            gtk_file_filter_add_pattern(filter, pattern.c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
            GtkFileFilter* all = gtk_file_filter_new();
            gtk_file_filter_set_name(all, tr("All files", "Все файлы").c_str());
            gtk_file_filter_add_pattern(all, "*");
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), all);
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
            // The response owns the request from here.
            auto owned = std::make_unique<Asked>();
            owned->answer = std::move(asked->answer);
            g_signal_connect(dialog, "response", G_CALLBACK(on_response), owned.release());
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        });
        return answer.get();
    }

private:
    // Called on the main thread, inside the posted task. It may be empty or return null; the
    // dialog then has no parent.
    std::function<void*()> parent_;
};

}  // namespace

std::unique_ptr<platform::FileDialog> make_gtk_file_dialog(std::function<void*()> parent) {
    return std::make_unique<GtkFileDialog>(std::move(parent));
}

}  // namespace ml::gtk
