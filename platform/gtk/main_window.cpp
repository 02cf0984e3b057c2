/*
 * Puts the program's page into a GTK window with a WebKit view and carries traffic both ways.
 * Pages are served from memory over a private scheme; the page's calls arrive as script messages,
 * go through the page session and are answered by a reply, while the client's events are queued on
 * any thread and pushed into the page as script. Work on the widgets belongs to the main thread,
 * so posted tasks reach the window there through a weak pointer. start() builds the window, run()
 * drives the main queue inside a GLib loop, and stop() or the destructor takes the window down.
 */
#include "platform/gtk/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "base/executors.hpp"
#include "base/json.hpp"
#include "base/lang.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "platform/bridge_object.hpp"
#include "platform/gtk/app_icon.hpp"
#include "platform/gtk/glib_support.hpp"
#include "platform/page_session.hpp"
#include "platform/page_set.hpp"

namespace ml::gtk {

namespace {

// How close to the window's edge a press starts a resize (logical pixels).
constexpr double kResizeBorder = 6.0;
// The script below and the signal detail in build() spell this name out again, so all three have
// to change together.
constexpr const char* kHandlerName = "modeloom";

// Each call is posted as JSON text with an id, and the reply's text settles the promise: `value`
// when `ok` is set, otherwise `error` is thrown. deliverEvent and bridgeObject are not defined in
// this body, so the text that bridge_script_around puts around it has to supply them. Without the
// message handler the body returns before it defines anything on the window.
constexpr std::string_view kBridgeBody =
    R"JS(  // The window's bridge: calls go through the program's message handler, whose reply
  // answers them; events arrive through window.__MODELOOM_EVENT__.
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.modeloom;
  if (!port) return;
  var nextId = 1;
  var listeners = new Map();
  function post(message) {
    var sent;
    message.id = nextId++;
    try { sent = port.postMessage(JSON.stringify(message)); } catch (err) { return Promise.reject(String(err)); }
    return Promise.resolve(sent).then(function (text) {
      var m = JSON.parse(text);
      if (m.ok) return m.value;
      throw m.error;
    });
  }
  Object.defineProperty(window, '__MODELOOM_EVENT__', { value: function (name, payload) { deliverEvent(listeners, name, payload); } });
  window.__MODELOOM_BRIDGE__ = bridgeObject(post, listeners, 'window');
  try { window.dispatchEvent(new CustomEvent('modeloom-connection', { detail: { state: 'open' } })); } catch (err) { }
)JS";

// The edge of the window a point lies on, if any.
bool edge_at(double x, double y, int width, int height, GdkWindowEdge* edge) {
    // In a view 800 wide and 600 high, the point (3, 2) is the north-west corner, and x = 794
    // already counts as the right border because 800 - 6 = 794. Corners are tested before sides;
    // otherwise a press in a corner would resize in one direction only.
    const bool left = x < kResizeBorder;
    const bool right = x >= width - kResizeBorder;
    const bool top = y < kResizeBorder;
    const bool bottom = y >= height - kResizeBorder;
    if (top && left) {
        *edge = GDK_WINDOW_EDGE_NORTH_WEST;
    } else if (top && right) {
        *edge = GDK_WINDOW_EDGE_NORTH_EAST;
    } else if (bottom && left) {
        *edge = GDK_WINDOW_EDGE_SOUTH_WEST;
    } else if (bottom && right) {
        *edge = GDK_WINDOW_EDGE_SOUTH_EAST;
    } else if (top) {
        *edge = GDK_WINDOW_EDGE_NORTH;
    } else if (bottom) {
        *edge = GDK_WINDOW_EDGE_SOUTH;
    } else if (left) {
        *edge = GDK_WINDOW_EDGE_WEST;
    } else if (right) {
        *edge = GDK_WINDOW_EDGE_EAST;
    } else {
        return false;
    }
    return true;
}

// Gives the CSS cursor names that gdk_cursor_new_from_name understands.
const char* cursor_for(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST:
            return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST:
            return "ne-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST:
            return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST:
            return "se-resize";
        case GDK_WINDOW_EDGE_NORTH:
            return "n-resize";
        case GDK_WINDOW_EDGE_SOUTH:
            return "s-resize";
        case GDK_WINDOW_EDGE_WEST:
            return "w-resize";
        case GDK_WINDOW_EDGE_EAST:
            return "e-resize";
    }
    return "default";
}

}  // namespace

bool is_own_page(std::string_view uri) {
    constexpr std::string_view prefix = "modeloom://app/";
    return uri.substr(0, prefix.size()) == prefix;
}

// Built at the first call and kept until the program ends, so the returned view stays valid for
// the stream that on_uri_scheme_request lays over it.
std::string_view window_bridge_script() {
    static const std::string script = platform::bridge_script_around(kBridgeBody);
    return script;
}

// The state and work of one window. Signal handlers get a raw pointer to it; posted tasks use the
// weak form, because they can outlast it.
class MainWindow::Impl {
public:
    Impl(platform::ShellClient& c, platform::WindowDescription d, WindowOptions o)
        : client(c),
          description(std::move(d)),
          options(std::move(o)),
          wantVisible(description.visible),
          page(std::make_unique<platform::PageSession>(
              c, [this](platform::WindowOp op) { return window_operation(op); },
              platform::PageLimits{.maxCallsInFlight = options.maxCallsInFlight})) {}

    // Not owned, and used again by destroy() to unsubscribe, so the client has to outlive the
    // window.
    platform::ShellClient& client;
    platform::WindowDescription description;
    WindowOptions options;
    ObjectPtr<WebKitWebContext> context;
    ObjectPtr<WebKitUserContentManager> content;
    GtkWidget* window = nullptr;  // owned by GTK's list of toplevels until destroyed
    // Held by the window as its child, so it is set to null together with `window` and not
    // released separately.
    WebKitWebView* view = nullptr;
    GMainLoop* loop = nullptr;
    // True from the end of build() until destroy(). It is atomic because the public methods test
    // it on the caller's thread; the GTK pointers are tested again on the main thread.
    std::atomic<bool> alive{false};
    // Until run() sets this, show() only records the wish in wantVisible, and run() acts on it.
    bool loopStarted = false;
    bool wantVisible;
    MainQueue* queue = nullptr;  // while run() drives it
    // Set while a drain task waits in the main loop, so a burst of posts costs a single task.
    std::atomic<bool> drainPosted{false};
    // The page's calls and window operations.
    std::unique_ptr<platform::PageSession> page;
    // Zero means not subscribed, which is how destroy() knows there is nothing to undo.
    std::uint64_t subscription = 0;
    // Tasks posted to the main loop hold this weakly, so a task that runs after the
    // window went does nothing.
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

    // The last button press on the page: a drag starts from it.
    struct Press {
        // Zero until the first press, and StartDragging then starts no drag.
        guint button = 0;
        gint rootX = 0;
        gint rootY = 0;
        guint32 time = 0;
    } lastPress;

    // Guards the three fields below: events may be queued on any thread and are flushed on the
    // main one.
    std::mutex eventsMutex;
    std::deque<std::string> events;  // compact texts of { name, payload } records
    bool flushPosted = false;
    // Remembers an overflow until the next flush, so one warning covers all events lost since the
    // last.
    bool eventsDropped = false;

    Status build();
    void destroy();
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    bool window_operation(platform::WindowOp op);
    void queue_event(const std::string& name, const Json& payload);
    void flush_events();

    std::weak_ptr<Impl*> weak() const { return self; }
    // Runs `task` on the window's thread while the window lives.
    void on_main(std::function<void(Impl&)> task) {
        // On the main thread the effect is in place when the caller returns. From another thread
        // the task is only posted, and the caller does not wait for it.
        if (on_main_thread()) {
            task(*this);
            return;
        }
        post_to_main([w = weak(), task = std::move(task)] {
            // The lock keeps the shared cell alive, not the Impl it points to, so the window has
            // to be destroyed on the main thread, where no such task can be halfway through.
            if (auto s = w.lock()) task(**s);
        });
    }
};

namespace {

void on_uri_scheme_request(WebKitURISchemeRequest* request, gpointer /*data*/) {
    const gchar* rawPath = webkit_uri_scheme_request_get_path(request);
    std::string_view path = rawPath == nullptr ? std::string_view() : std::string_view(rawPath);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_own_page(uri)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not a page of Modeloom");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    std::string_view body;
    std::string_view mime;
    // The bridge is generated, not stored, so its name is tested before the page set is searched.
    if (path == "bridge.js") {
        body = window_bridge_script();
        mime = "text/javascript; charset=utf-8";
    } else if (const assets::Asset* asset = assets::find(path)) {
        body = asset->bytes;
        mime = asset->mime;
    } else {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The page set lives as long as the program: the stream reads it in place.
    ObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
    ObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    // `mime` is a view and need not end in a zero byte, which the C functions below require, so it
    // is copied into a string.
    const std::string type(mime);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // With headers of its own the response shows only these to the page's fetch().
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer /*data*/) {
    // Navigation is limited to the program's own pages, and requests for new windows are ignored.
    // TRUE tells WebKit that the decision was made here; for responses FALSE leaves it to WebKit's
    // default.
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr && is_own_page(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                log::warning(tr("Modeloom: the window refused to open ", "Modeloom: окно не стало открывать ") +
                             std::string(uri == nullptr ? "" : uri));
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            break;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/, gpointer /*data*/) {
    return nullptr;  // no other windows
}

gboolean on_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* /*menu*/, GdkEvent* /*event*/,
                         WebKitHitTestResult* /*hit*/, gpointer /*data*/) {
    return TRUE;  // the page has no browser menu
}

// TRUE tells WebKit that the message is handled and its reply will come through the reply object,
// possibly after this handler has returned.
gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    static_cast<MainWindow::Impl*>(data)->on_message(value, reply);
    return TRUE;
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* s = static_cast<MainWindow::Impl*>(data);
    // GDK reports double and triple clicks as additional events of their own, which are passed
    // over here.
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    // Recorded before the edge tests, because the page asks for StartDragging later and the window
    // manager then needs this press's button, screen position and time.
    s->lastPress = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
    const GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(s->window));
    if (event->button != GDK_BUTTON_PRIMARY || (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
        return FALSE;
    }
    GdkWindowEdge edge{};
    if (!edge_at(event->x, event->y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                 &edge)) {
        return FALSE;
    }
    // The window manager takes over the resize from here. Returning TRUE keeps the press from the
    // page, which would otherwise treat it as a click.
    gtk_window_begin_resize_drag(GTK_WINDOW(s->window), edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* s = static_cast<MainWindow::Impl*>(data);
    GdkWindow* target = gtk_widget_get_window(widget);
    const GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(s->window));
    GdkWindowEdge edge{};
    if ((state & GDK_WINDOW_STATE_MAXIMIZED) == 0 && edge_at(event->x, event->y, gtk_widget_get_allocated_width(widget),
                                                             gtk_widget_get_allocated_height(widget), &edge)) {
        // A cursor theme may lack the name; the cursor is then null and GDK uses the parent
        // window's cursor.
        ObjectPtr<GdkCursor> cursor(gdk_cursor_new_from_name(gdk_window_get_display(target), cursor_for(edge)));
        gdk_window_set_cursor(target, cursor.get());
        // Stops the motion here, so that the page does not put its own cursor over the resize
        // cursor. Away from the border, FALSE lets the view handle the motion as usual.
        return TRUE;
    }
    return FALSE;
}

gboolean on_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/, gchar* uri, GError* error,
                        gpointer /*data*/) {
    log::warning(tr("Modeloom: the window could not load ", "Modeloom: окно не смогло загрузить ") +
                 std::string(uri == nullptr ? "" : uri) + ": " + (error != nullptr ? error->message : ""));
    // FALSE leaves WebKit to show its own error page; only the log line is added here.
    return FALSE;
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer /*data*/) {
    log::warning(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                     ? tr("Modeloom: the page ran out of memory; it is loaded again",
                          "Modeloom: странице не хватило памяти; она загружается снова")
                     : tr("Modeloom: the page's process ended; it is loaded again",
                          "Modeloom: процесс страницы завершился; она загружается снова"));
    // The view still knows its address after its process has ended, so the same page comes back.
    // An address that is missing or not the program's own leads to the start page instead.
    const gchar* uri = webkit_web_view_get_uri(view);
    webkit_web_view_load_uri(view, uri != nullptr && is_own_page(uri) ? uri : kStartAddress);
}

gboolean on_delete(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer data) {
    // A close asked by the desktop (its keys, its window list) is the page's close request.
    auto* s = static_cast<MainWindow::Impl*>(data);
    // TRUE stops GTK's default handling, which would destroy the window at once. The request goes
    // to the client instead, and the empty callback means nothing here waits for its outcome.
    s->client.request_close([] {});
    return TRUE;
}

void on_view_close(WebKitWebView* /*view*/, gpointer data) {
    // The page (or WebDriver, ending its session) closed the view: the program ends.
    auto* s = static_cast<MainWindow::Impl*>(data);
    s->client.request_close([] {});
}

// WebDriver asks for a view to drive and gets the existing one, so automation works on the
// program's real window. WebKit accepts it because build() creates the view as controlled by
// automation.
WebKitWebView* on_automation_view(WebKitAutomationSession* /*session*/, gpointer data) {
    return static_cast<MainWindow::Impl*>(data)->view;
}

// Runs when an automation session begins. The name and version set here are what the session
// reports about the browser it drives.
void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Modeloom");
    webkit_application_info_set_version(info, static_cast<guint64>(kVersionMajor), static_cast<guint64>(kVersionMinor),
                                        static_cast<guint64>(kVersionPatch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

}  // namespace

// Works from the inside out: the context and the content manager first, then the view that needs
// both, then the window around it. The window ends up realized but hidden until run() or show()
// shows it.
Status MainWindow::Impl::build() {
    // A data folder "/d" gives "/d/webkit" and "/d/webkit-cache". Without a folder both stay empty
    // and the ephemeral store below keeps the page's data in memory only.
    const std::string dataDir = options.dataFolder.empty() ? std::string() : options.dataFolder + "/webkit";
    const std::string cacheDir = options.dataFolder.empty() ? std::string() : options.dataFolder + "/webkit-cache";
    ObjectPtr<WebKitWebsiteDataManager> data(
        dataDir.empty() ? webkit_website_data_manager_new_ephemeral()
                        : webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                          "base-cache-directory", cacheDir.c_str(), nullptr));
    context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    if (!context) return fail(tr("Cannot start the web view", "Не удалось запустить веб-просмотр"));
    webkit_web_context_register_uri_scheme(context.get(), kScheme, on_uri_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    // Makes pages of this scheme count as a secure context, which some web features demand.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
        g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content.reset(webkit_user_content_manager_new());
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens.
    g_signal_connect(content.get(), "script-message-with-reply-received::modeloom", G_CALLBACK(on_script_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandlerName, nullptr);

    // These three properties can be set only while the view is being constructed, which is why it
    // is made with g_object_new.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                        content.get(), "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                        nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    GdkRGBA background{0.039, 0.039, 0.039, 1.0};  // the page's own background, until it paints
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);
    if (!options.automation) g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    // Asks GDK for presses and for motion without a button held; the two handlers below need both
    // for resizing from the edge.
    gtk_widget_add_events(GTK_WIDGET(view), GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, description.title.c_str());
    // The file dialog looks for the role "main" to find its parent, so the label has to be "main"
    // for dialogs to belong to this window.
    gtk_window_set_role(w, description.label.c_str());
    gtk_window_set_decorated(w, description.systemFrame ? TRUE : FALSE);
    gtk_window_set_resizable(w, description.resizable ? TRUE : FALSE);
    gtk_window_set_default_size(w, description.width, description.height);
    GdkGeometry minimum{};
    minimum.min_width = description.minWidth;
    minimum.min_height = description.minHeight;
    gtk_window_set_geometry_hints(w, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    if (description.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    // Without a readable icon the window keeps the desktop's default one, and building goes on.
    if (GdkPixbuf* icon = application_icon()) {
        gtk_window_set_default_icon(icon);
        gtk_window_set_icon(w, icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    gtk_widget_show(GTK_WIDGET(view));
    // Creates the native window while it is still hidden; the pointer handlers ask that native
    // window for its state.
    gtk_widget_realize(window);

    // The callback only queues, so it may run on any thread, and once the window is gone the weak
    // pointer turns it into nothing.
    subscription = client.subscribe([w = weak()](const std::string& name, const Json& payload) {
        if (auto s = w.lock()) (*s)->queue_event(name, payload);
    });
    alive = true;
    // The address has to pass is_own_page, or on_decide_policy would refuse the window's own first
    // page.
    const std::string start = std::string(kScheme) + "://app/" + description.content;
    webkit_web_view_load_uri(view, start.c_str());
    return ok_status();
}

// Runs from stop() and again from the destructor; the cleared fields make the second run harmless.
// It unsubscribes first so that no more events are queued for a closing window, and `alive` turns
// false before the widgets go, so that new calls are turned away.
void MainWindow::Impl::destroy() {
    if (subscription != 0) {
        client.unsubscribe(subscription);
        subscription = 0;
    }
    alive = false;
    if (window != nullptr) {
        // Destroying the toplevel takes the view inside it along, hence both pointers are cleared.
        gtk_widget_destroy(window);
        window = nullptr;
        view = nullptr;
    }
}

// Every path has to call `send` exactly once. The lambda captures raw pointers with one reference
// each, and delivering gives both up: a second call would use released objects, while no call
// would leak them and leave the page's promise open.
void MainWindow::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The reply is answered on this thread, whichever thread finished the call.
    auto send = [reply = webkit_script_message_reply_ref(reply),
                 jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))](std::string answer) {
        auto text = std::make_shared<std::string>(std::move(answer));
        auto deliver = [reply, jsc, text] {
            ObjectPtr<JSCValue> out(text->empty() ? jsc_value_new_null(jsc) : jsc_value_new_string(jsc, text->c_str()));
            webkit_script_message_reply_return_value(reply, out.get());
            webkit_script_message_reply_unref(reply);
            g_object_unref(jsc);
        };
        if (on_main_thread()) {
            deliver();
        } else {
            post_to_main(std::move(deliver));
        }
    };
    // The address is tested on each call, because the handler is attached to the view and not to a
    // particular page.
    const gchar* uri = view == nullptr ? nullptr : webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_own_page(uri)) {
        log::warning(tr("Modeloom: a call from a page that is not Modeloom's was refused: ",
                        "Modeloom: вызов со страницы, которая не принадлежит Modeloom, отклонён: ") +
                     std::string(uri == nullptr ? "" : uri));
        send(platform::page_answer_text(
            nullptr, fail(tr("This page may not call Modeloom", "Этой странице нельзя обращаться к Modeloom"))));
        return;
    }
    if (!jsc_value_is_string(value)) {
        send(platform::page_answer_text(nullptr, fail(tr("The call could not be read: it is not text",
                                                         "Вызов не удалось прочитать: это не текст"))));
        return;
    }
    // An accepted call is answered through `send` when it finishes. The null reply for a dropped
    // message parses to null in the bridge, where reading `ok` fails, so the page's promise
    // rejects instead of waiting.
    GText raw(jsc_value_to_string(value));
    // A message the session drops (it is no call of the bridge) still gets its reply: null.
    if (!page->receive(std::string_view(raw.get()), send)) send(std::string());
}

// False tells the session that nothing was done here: the window is gone, or the operation is
// Close, which this switch does not carry out.
bool MainWindow::Impl::window_operation(platform::WindowOp op) {
    if (window == nullptr) return false;
    GtkWindow* w = GTK_WINDOW(window);
    switch (op) {
        case platform::WindowOp::Minimize:
            gtk_window_iconify(w);
            return true;
        case platform::WindowOp::ToggleMaximize:
            if (gtk_window_is_maximized(w)) {
                gtk_window_unmaximize(w);
            } else {
                gtk_window_maximize(w);
            }
            return true;
        case platform::WindowOp::StartDragging:
            // The window manager moves the window on the strength of the recorded press. Before
            // any press there is nothing to drag, yet the operation still counts as handled.
            if (lastPress.button != 0) {
                gtk_window_begin_move_drag(w, static_cast<gint>(lastPress.button), lastPress.rootX, lastPress.rootY,
                                           lastPress.time);
            }
            return true;
        case platform::WindowOp::Close:
            break;
    }
    return false;
}

void MainWindow::Impl::queue_event(const std::string& name, const Json& payload) {
    Json record = Json::object();
    record["name"] = name;
    record["payload"] = payload;
    // Turned into text before the lock is taken, so other threads wait only for the short queue
    // work.
    std::string text = dump_compact(record);
    bool post = false;
    {
        const std::lock_guard lock(eventsMutex);
        events.push_back(std::move(text));
        // The oldest events go first: with a limit of 3, queuing events 1 to 4 drops 1 and keeps
        // 2, 3 and 4.
        while (events.size() > options.maxQueuedEvents) {
            events.pop_front();
            eventsDropped = true;
        }
        // Only the event that finds no flush waiting posts one, after the lock is released; the
        // events that follow join the same batch.
        post = !flushPosted;
        flushPosted = true;
    }
    if (post) {
        post_to_main([w = weak()] {
            if (auto s = w.lock()) (*s)->flush_events();
        });
    }
}

void MainWindow::Impl::flush_events() {
    std::deque<std::string> batch;
    bool dropped = false;
    {
        const std::lock_guard lock(eventsMutex);
        // Emptying the queue and clearing flushPosted under one lock means that an event arriving
        // afterwards posts a new flush and is not left behind.
        batch.swap(events);
        flushPosted = false;
        dropped = std::exchange(eventsDropped, false);
    }
    if (dropped) {
        log::warning(tr("Modeloom: the page fell behind; its oldest events were dropped",
                        "Modeloom: страница не успевала; её самые старые события отброшены"));
    }
    if (view == nullptr || batch.empty()) return;
    // One script delivers the whole batch in order. Each record is JSON pasted in as an object
    // literal, so {"name":"a","payload":1} ends in the call d("a",1). While the page has not
    // defined its event function, the script returns at once and the batch is lost.
    std::string script = "(function(d){if(typeof d!=='function')return;";
    for (const std::string& record : batch) script += "(function(r){d(r.name,r.payload);})(" + record + ");";
    script += "})(window.__MODELOOM_EVENT__);";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

MainWindow::MainWindow(platform::ShellClient& client, platform::WindowDescription window, WindowOptions options)
    : impl_(std::make_unique<Impl>(client, std::move(window), std::move(options))) {
    // Claims the constructing thread as the main thread, so the window has to be made on the
    // thread that runs GTK.
    mark_main_thread();
}

MainWindow::~MainWindow() {
    impl_->destroy();
    if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

// A repeated call while the window exists succeeds without building a second one. After stop() the
// pointer is null again, so a call builds a new window.
Status MainWindow::start() {
    if (impl_->window != nullptr) return ok_status();
    return impl_->build();
}

namespace {

// Runs what the main queue holds; ends the loop once the queue is stopped.
void drain(MainWindow::Impl& s) {
    // Cleared before the queue runs, so that work posted during the run can ask for another turn.
    // Cleared afterwards, that request would be swallowed and the work would sit until the next
    // post.
    s.drainPosted = false;
    // A drain task that was still waiting when run() ended finds no queue and returns.
    if (s.queue == nullptr) return;
    s.queue->run_pending();
    if (s.queue->stopped() && s.loop != nullptr) g_main_loop_quit(s.loop);
}

gboolean look_at_stop(gpointer data) {
    // A stop asked by a signal wakes nobody: the loop looks for it now and then.
    auto* s = static_cast<MainWindow::Impl*>(data);
    if (s->queue != nullptr && s->queue->stopped() && s->loop != nullptr) g_main_loop_quit(s->loop);
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Blocks the main thread until the queue is stopped, taking turns between GTK's events and the
// queue's tasks. The queue belongs to the caller and is used only until this returns.
void MainWindow::run(MainQueue& queue) {
    Impl& s = *impl_;
    if (s.window != nullptr && s.wantVisible) gtk_widget_show(s.window);
    s.loopStarted = true;
    s.queue = &queue;
    s.loop = g_main_loop_new(nullptr, FALSE);
    queue.set_waker([&s, w = s.weak()] {
        if (s.drainPosted.exchange(true)) return;  // one turn drains everything posted before it
        post_to_main([w] {
            if (auto alive = w.lock()) drain(**alive);
        });
    });
    // Looks ten times a second, so a stop that wakes nobody ends the loop within about 100
    // milliseconds, as long as the main thread is free.
    const guint stopWatch = g_timeout_add(100, look_at_stop, &s);
    queue.run_pending();  // what was posted before the waker
    // g_main_loop_run starts the loop even after an earlier quit, so a stop that came during the
    // pass above is tested here.
    if (!queue.stopped()) g_main_loop_run(s.loop);
    g_source_remove(stopWatch);
    // The waker refers to this window, so it is taken away before run() returns and later posts
    // schedule no more drains.
    queue.set_waker({});
    // What the queue still holds runs before the window goes.
    queue.run_pending();
    s.queue = nullptr;
}

// Destroys the widgets directly, without a hop to the main thread, so it has to be called there.
void MainWindow::stop() { impl_->destroy(); }

// Only passes the wish on: true means the window existed and the request was handed over, not that
// anything has closed. The client decides what follows.
bool MainWindow::close() {
    if (!exists()) return false;
    impl_->on_main([](Impl& s) { s.client.request_close([] {}); });
    return true;
}

bool MainWindow::exists() { return impl_->alive.load(); }

// True says that the window existed when asked; from another thread the showing itself comes
// later. Before run() only the wish is stored.
bool MainWindow::show() {
    if (!exists()) return false;
    impl_->on_main([](Impl& s) {
        s.wantVisible = true;
        if (s.loopStarted && s.window != nullptr) gtk_widget_show(s.window);
    });
    return true;
}

// Clearing the wish also keeps run() from showing a window that was hidden before the loop
// started.
bool MainWindow::hide() {
    if (!exists()) return false;
    impl_->on_main([](Impl& s) {
        s.wantVisible = false;
        if (s.window != nullptr) gtk_widget_hide(s.window);
    });
    return true;
}

bool MainWindow::unminimize() {
    if (!exists()) return false;
    impl_->on_main([](Impl& s) {
        // The window may be stopped between the exists() test and the posted task, so the task
        // tests the pointer again.
        if (s.window != nullptr) gtk_window_deiconify(GTK_WINDOW(s.window));
    });
    return true;
}

bool MainWindow::focus() {
    if (!exists()) return false;
    impl_->on_main([](Impl& s) {
        // gtk_window_present also shows a hidden window, so before run() the task does nothing and
        // the window does not appear early.
        if (s.window != nullptr && s.loopStarted) gtk_window_present(GTK_WINDOW(s.window));
    });
    return true;
}

bool MainWindow::minimize() {
    if (!exists()) return false;
    impl_->on_main([](Impl& s) {
        if (s.window != nullptr) gtk_window_iconify(GTK_WINDOW(s.window));
    });
    return true;
}

bool MainWindow::toggle_maximize() {
    if (!exists()) return false;
    impl_->on_main([](Impl& s) {
        if (s.window == nullptr) return;
        GtkWindow* w = GTK_WINDOW(s.window);
        // Asked when the task runs on the main thread, so the choice follows GTK's state at that
        // moment and not at the time of the call.
        if (gtk_window_is_maximized(w)) {
            gtk_window_unmaximize(w);
        } else {
            gtk_window_maximize(w);
        }
    });
    return true;
}

}  // namespace ml::gtk
