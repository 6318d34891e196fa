// The shell on GTK 3 + WebKitGTK: one window per configured window, the embedded page under the
// "app" URL scheme, the command bridge as a script message handler with reply.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/bridge.h"
#include "platform/opener.h"
#include "platform/origin.h"
#include "platform/shell.h"

namespace platform {
namespace {

// The scheme and the origin belong together: OnSchemeRequest serves assets only to addresses whose
// origin equals kOrigin, and Run puts that origin first in the bridge's list.
constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost";
// The message in ReadClipboardText that says "within 2 s" states the same limit and has to change
// with it.
constexpr guint kClipboardWaitMs = 2000;

// Set once the event loop has ended: nothing may reach the web view after that.
std::atomic<bool> g_loop_ended{false};

// Delivers an envelope on the main loop, whichever thread answers. An answer given after the
// loop ended is dropped, and its WebKit objects are left alone: releasing them would touch WebKit
// from a worker thread.
class GtkReplySink : public ReplySink {
 public:
  // Takes its own references, because the answer may come long after the signal handler that
  // received the message has returned.
  GtkReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Finds something to release only when Send was never called, since Send hands both references
  // on.
  ~GtkReplySink() override {
    if (reply_) Release(reply_, context_);
  }

  void Send(std::string envelope) override {
    // The thread that iterates the default context owns it, so this is true inside the loop's
    // callbacks and false on a worker thread.
    const bool on_loop = g_main_context_is_owner(g_main_context_default());
    if (!on_loop && g_loop_ended.load()) {
      reply_ = nullptr;  // dropped; the reply and its context stay referenced until exit
      context_ = nullptr;
      return;
    }
    auto* job = new Job{reply_, context_, std::move(envelope)};
    // The job now owns both references; clearing the members keeps the destructor from releasing
    // them a second time.
    reply_ = nullptr;
    context_ = nullptr;
    if (on_loop) {
      Deliver(job);
    } else {
      // Queued, never run here: g_main_context_invoke would run it on this thread whenever no
      // thread owns the loop's context.
      g_idle_add(Deliver, job);
    }
  }

 private:
  struct Job {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string envelope;
  };
  // Called straight from Send or as an idle source. G_SOURCE_REMOVE makes the idle source run
  // once; the direct call ignores the result.
  static gboolean Deliver(gpointer data) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    // Frees the job itself but keeps its WebKit references, just as Send does after the loop has
    // ended.
    if (g_loop_ended.load()) return G_SOURCE_REMOVE;
    JSCValue* value = jsc_value_new_string(job->context, job->envelope.c_str());
    webkit_script_message_reply_return_value(job->reply, value);
    g_object_unref(value);
    Release(job->reply, job->context);
    return G_SOURCE_REMOVE;
  }
  static void Release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Returns nullopt on success and the error's text on failure, the same convention as OpenUrl,
// whose result the opener plug-in passes on as a rejection.
std::optional<std::string> LaunchWithGio(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Looks at the first line only and cuts trailing blanks, so "abc " gives "abc". A missing file and
// a blank first line both give nullopt, which lets MachineId go on to its second path.
std::optional<std::string> ReadTrimmed(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  auto end = line.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return std::nullopt;
  return line.substr(0, end + 1);
}

// Serves both as the builder whose Run blocks in the event loop and as the shell handed to the
// bridge and the hooks. The static callbacks get this object's address as their data pointer, so
// it has to stay alive and in place while the loop runs.
class GtkShell : public Builder, public Shell {
 public:
  GtkShell() : opener_(LaunchWithGio) {}

  // Creates the parts before anything can call back into them: OnScriptMessage and OnDecidePolicy
  // use bridge_ without a check, so it must exist before the page is loaded. Returns 0 once the
  // loop has ended; a display that cannot be opened throws RunError.
  int Run(Context context) override {
    context_ = std::move(context);
    if (!gtk_init_check(nullptr, nullptr)) throw RunError("cannot open the display");
    const WindowConfig& wc = context_.config.window;

    std::vector<std::string> origins{kOrigin};
    std::string start_uri = std::string(kOrigin) + "/" + wc.url;
    // With a development address the page starts there, and its origin joins the embedded one in
    // the list. Otherwise a window url of "index.html" starts at kOrigin followed by
    // "/index.html".
    if (context_.config.dev_url) {
      origins.push_back(OriginOf(*context_.config.dev_url).value_or(""));
      start_uri = *context_.config.dev_url;
    }
    std::vector<Plugin*> plugins;
    // The bridge gets plain pointers while plugins_ keeps the ownership, so plugins_ must not lose
    // an entry as long as the bridge is in use.
    for (auto& p : plugins_) plugins.push_back(p.get());
    bridge_ = std::make_unique<Bridge>(origins, context_.permissions, wc.label, plugins,
                                       invoke_handler_);

    WebKitWebContext* web_context = NewWebContext(wc.incognito);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The part after the double colon is the handler's name and has to match the name registered
    // below. Connecting first means that no message can arrive without a receiver.
    g_signal_connect(content, "script-message-with-reply-received::ipc",
                     G_CALLBACK(OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc",
                                                                            nullptr);
    for (auto* p : plugins) {
      std::string script(p->init_script());
      // The opener returns an empty script when link handling is off, so there is nothing to
      // inject for it.
      if (script.empty()) continue;
      // Injection at document start puts the script in place before the page's own scripts run, in
      // sub-frames too.
      WebKitUserScript* user_script = webkit_user_script_new(
          script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user_script);
      webkit_user_script_unref(user_script);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, !wc.javascript_disabled);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The developer tools follow dev_url, so they are off when the embedded page is shown.
    webkit_settings_set_enable_developer_extras(settings, context_.config.dev_url.has_value());

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    ApplyWindowConfig(wc);
    // The web context and the content manager can be given to a view only while it is constructed,
    // so they are passed as properties here instead of being set afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content, "settings", settings,
                                         nullptr));
    // The view holds its own references to the settings and the content manager, so the ones from
    // their creation are dropped.
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    // OnResourceLoadStarted calls the hook without testing it, so the signal is connected only
    // when a hook exists.
    if (resource_load_hook_) {
      g_signal_connect(view_, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), this);
    }
    g_signal_connect(view_, "drag-motion", G_CALLBACK(OnDragMotion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(OnDragLeave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(OnDragDrop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragDataReceived), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(OnFocus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(OnFocus), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);

    // GLib calls OnExitSignal from the main loop and not from inside the signal handler, so it may
    // run ordinary code such as the clean-up.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, OnExitSignal, this);

    webkit_web_view_load_uri(view_, start_uri.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    if (wc.visible) gtk_widget_show(GTK_WIDGET(window_));
    gtk_main();
    g_loop_ended = true;
    return 0;
  }

  // Must run on the GTK thread. It waits in a nested main loop, so other callbacks of this shell
  // can run while the caller is still inside this function.
  ClipboardRead ReadClipboardText() override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return {ClipboardRead::Status::kUnavailable, {}, "the display has no clipboard"};
    // A request and a nested loop with a time-out: an owner that never answers would hold the
    // main loop for half a minute per text target. The request's state outlives an abandoned
    // wait, so a late answer, whoever owns the clipboard by then, only frees it.
    struct Pending {
      bool answered = false;
      // Records only that the timer source has removed itself. Success is decided by answered
      // alone, so an answer that arrives in the same round as the time-out still counts.
      bool timed_out = false;
      bool abandoned = false;
      std::optional<std::string> text;
      GMainLoop* loop = nullptr;
    };
    auto pending = std::make_shared<Pending>();
    pending->loop = g_main_loop_new(nullptr, FALSE);
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          // The request owns one heap-allocated shared_ptr; taking it into box frees it on every
          // path, the abandoned one included.
          std::unique_ptr<std::shared_ptr<Pending>> box(static_cast<std::shared_ptr<Pending>*>(data));
          Pending& p = **box;
          if (p.abandoned) return;
          p.answered = true;
          if (text != nullptr) p.text = text;
          g_main_loop_quit(p.loop);
        },
        new std::shared_ptr<Pending>(pending));
    guint timer = 0;
    // GTK can answer within the request call itself. The quit would then come before the run and
    // be lost, so the wait is skipped.
    if (!pending->answered) {
      timer = g_timeout_add(
          kClipboardWaitMs,
          [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            p->timed_out = true;
            g_main_loop_quit(p->loop);
            return G_SOURCE_REMOVE;
          },
          pending.get());
      g_main_loop_run(pending->loop);
    }
    // A timer that fired has already removed its source, and GLib warns when an unknown source is
    // removed.
    if (timer != 0 && !pending->timed_out) g_source_remove(timer);
    g_main_loop_unref(pending->loop);
    pending->loop = nullptr;
    if (!pending->answered) {
      // The request cannot be cancelled, so its callback may still come; this flag keeps it away
      // from the loop released above.
      pending->abandoned = true;
      return {ClipboardRead::Status::kNoText, {}, "the clipboard's owner did not answer within 2 s"};
    }
    if (!pending->text) return {ClipboardRead::Status::kNoText, {}, "the clipboard holds no text"};
    return {ClipboardRead::Status::kText, std::move(*pending->text), {}};
  }

  // Gives the directory of the running executable, wherever it was started from; the current
  // directory is used only when the link cannot be read.
  std::filesystem::path ResourceDir() const override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
  }

  std::optional<std::string> OpenUrl(std::string_view url) override { return opener_.Open(url); }

  std::optional<std::string> MachineId() const override {
    if (auto id = ReadTrimmed("/etc/machine-id")) return id;
    return ReadTrimmed("/var/lib/dbus/machine-id");
  }

  // WebKit runs the text as the body of an async function, so it needs a return statement to yield
  // a value, and a returned promise is awaited. The result reaches done later as JSON, as
  // "undefined" when it has no JSON form, or as "error: " plus the message when the script fails.
  void EvaluateScript(std::string body, std::function<void(std::string)> done) override {
    // Lives on the heap because the script finishes after this function has returned; the
    // completion callback takes it back and frees it.
    auto* cb = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> done(
              static_cast<std::function<void(std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            (*done)(std::string("error: ") + (error ? error->message : "unknown"));
            g_clear_error(&error);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          (*done)(json ? json : "undefined");
          g_free(json);
          g_object_unref(value);
        },
        cb);
  }

 private:
  WebKitWebContext* NewWebContext(bool incognito) {
    WebKitWebsiteDataManager* data;
    // An incognito window keeps its site data in memory only. Otherwise the data and cache
    // directories are named after the identifier, so changing the identifier makes the page start
    // with empty storage.
    if (incognito) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      const std::string& id = context_.config.identifier;
      std::string data_dir = std::string(g_get_user_data_dir()) + "/" + id;
      std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + id;
      data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                             "base-cache-directory", cache_dir.c_str(), nullptr);
    }
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(web_context, kScheme, OnSchemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // The secure mark keeps the embedded page from being treated as insecure content, and the CORS
    // mark makes cross-origin requests to the scheme possible.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    g_signal_connect(web_context, "download-started", G_CALLBACK(OnDownload), nullptr);
    return web_context;
  }

  void ApplyWindowConfig(const WindowConfig& wc) {
    gtk_window_set_title(window_, wc.title.c_str());
    gtk_window_set_default_size(window_, wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    hints.max_width = wc.max_width;
    hints.max_height = wc.max_height;
    // The mask names the fields that GTK reads; the other fields of hints stay zero and are
    // ignored.
    gtk_window_set_geometry_hints(window_, nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_resizable(window_, wc.resizable);
    gtk_window_set_decorated(window_, wc.decorations);
    gtk_window_set_deletable(window_, wc.closable);
    gtk_window_set_keep_above(window_, wc.always_on_top);
    gtk_window_set_keep_below(window_, wc.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window_, wc.skip_taskbar);
    gtk_window_set_focus_on_map(window_, wc.focus);
    if (wc.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (wc.visible_on_all_workspaces) gtk_window_stick(window_);
    if (wc.maximized) gtk_window_maximize(window_);
    if (wc.fullscreen) gtk_window_fullscreen(window_);
    const Icon& icon = context_.icon;
    // The pixbuf reads four bytes per pixel, so a 32 by 32 icon needs exactly 4096 bytes. An icon
    // whose buffer has another size is skipped, because the pixbuf would read past its end or show
    // shifted rows.
    if (icon.width > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                    icon.width, icon.height, icon.width * 4);
      gtk_window_set_icon(window_, pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
  }

  // Calls the handler on the spot, so the close or exit that follows an event waits until the
  // handler has returned. Without a handler the event is dropped.
  void Emit(WindowEvent event) {
    if (window_event_handler_) {
      window_event_handler_(*this, context_.config.window.label, event);
    }
  }

  // Serves the embedded page and its files. Another host under the scheme, a missing asset table
  // and an unknown path all end in the same not-found error.
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<assets::Asset> asset;
    if (OriginOf(uri) == kOrigin && self->context_.assets != nullptr) {
      asset = assets::Load(*self->context_.assets, webkit_uri_scheme_request_get_path(request));
    }
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // WebKit reads the stream after this function has returned, so the bytes move to the heap; the
    // free function deletes them when the last reference to the GBytes goes.
    auto* bytes_owner = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(),
        [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    std::string type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // The MIME type above is for the view; the page's own fetch() sees only header fields.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Returning TRUE marks the message as handled, while the answer itself may follow much later
  // through the sink.
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Made before the type check so that a message that is not a string also gets an answer.
    Responder responder(
        std::make_unique<GtkReplySink>(reply, jsc_value_get_context(value)));
    if (!jsc_value_is_string(value)) {
      responder.Reject(kBadMessage);
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    // The address is taken from the view and not from the message, so the origin that the bridge
    // checks is not the page's own claim. A view without an address counts as an empty one.
    const char* uri = webkit_web_view_get_uri(self->view_);
    self->bridge_->Receive(text, uri ? uri : "", std::move(responder), self);
    g_free(text);
    return TRUE;
  }

  // The window stays on the application's origin: navigations elsewhere and new windows are
  // refused; a user's click on an openable link goes to the default application instead.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Content that the view cannot display is dropped; returning FALSE leaves every other
      // response to WebKit's default decision.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    // The two remaining decision types, navigation and new window, both carry a navigation
    // decision, so the cast holds for either.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The type test matters: a new window is refused even when its address has an allowed origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        HasAllowedOrigin(uri, self->bridge_->allowed_origins())) {
      return FALSE;
    }
    // All three conditions must hold, so a navigation that a script starts by itself is refused
    // without opening anything.
    if (webkit_navigation_action_get_navigation_type(action) ==
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action) && IsOpenableUrl(uri)) {
      if (auto error = self->OpenUrl(uri)) std::fprintf(stderr, "open %s: %s\n", uri.c_str(), error->c_str());
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // WebKit reports this state after a failed load as well, so the hook cannot take it as a sign
    // of success.
    if (event != WEBKIT_LOAD_FINISHED || !self->page_load_hook_) return;
    const char* uri = webkit_web_view_get_uri(view);
    self->page_load_hook_(*self, uri ? uri : "");
  }

  static void OnResourceLoadStarted(WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request,
                                    gpointer data) {
    const char* uri = webkit_uri_request_get_uri(request);
    static_cast<GtkShell*>(data)->resource_load_hook_(uri ? uri : "");
  }

  // Drags from outside the window (files from a file manager) never reach the web view, which
  // would load the dropped file; they are reported as window events instead.
  static bool IsOutsideDrag(GdkDragContext* drag) {
    return gtk_drag_get_source_widget(drag) == nullptr;
  }
  static gboolean OnDragMotion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time,
                               gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!IsOutsideDrag(drag)) return FALSE;
    // Tells the drag's source that a drop would copy, or that no drop is possible. TRUE is
    // returned in both cases, so the web view does not offer to take the files itself.
    gdk_drag_status(drag, self->context_.config.window.drag_drop_enabled ? GDK_ACTION_COPY
                                                                         : GdkDragAction(0),
                    time);
    return TRUE;
  }
  static void OnDragLeave(GtkWidget* widget, GdkDragContext* drag, guint, gpointer) {
    // This signal has no return value that could mark it as handled, so its emission is stopped by
    // name.
    if (IsOutsideDrag(drag)) g_signal_stop_emission_by_name(widget, "drag-leave");
  }
  static gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time,
                             gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!IsOutsideDrag(drag)) return FALSE;
    if (self->context_.config.window.drag_drop_enabled) {
      // Asks the source for its list of files; the reply arrives in OnDragDataReceived, which
      // finishes the drag. With drops disabled, the drag is finished here as failed, since the
      // source waits for an end either way.
      gtk_drag_get_data(widget, drag, gdk_atom_intern_static_string("text/uri-list"), time);
    } else {
      gtk_drag_finish(drag, FALSE, FALSE, time);
    }
    return TRUE;
  }
  static void OnDragDataReceived(GtkWidget* widget, GdkDragContext* drag, gint, gint,
                                 GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!IsOutsideDrag(drag)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    WindowEvent event{WindowEvent::Kind::kFileDrop, {}};
    // Without a URI list in the selection the event still goes out, with no paths. The entries are
    // URIs as the source sent them, so a file named "a b" normally arrives with a%20b at its end.
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u; ++u) event.paths.emplace_back(*u);
      g_strfreev(uris);
    }
    gtk_drag_finish(drag, TRUE, FALSE, time);
    self->Emit(std::move(event));
  }

  // The handler finishes first; FALSE then lets GTK destroy the window, which leads to OnDestroy
  // and the end of the loop.
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShell*>(data)->Emit({WindowEvent::Kind::kCloseRequested, {}});
    return FALSE;  // never vetoed
  }
  static void OnDestroy(GtkWidget*, gpointer data) {
    static_cast<GtkShell*>(data)->Emit({WindowEvent::Kind::kDestroyed, {}});
    gtk_main_quit();
  }
  // Serves both focus signals and tells them apart by event->in. FALSE lets GTK go on with its own
  // focus handling.
  static gboolean OnFocus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    static_cast<GtkShell*>(data)->Emit(
        {event->in ? WindowEvent::Kind::kFocused : WindowEvent::Kind::kUnfocused, {}});
    return FALSE;
  }
  // GTK sends this signal for moves as well as for size changes, so a kResized event does not
  // prove that the size is different.
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    static_cast<GtkShell*>(data)->Emit({WindowEvent::Kind::kResized, {}});
    return FALSE;
  }
  // The handler's clean-up runs once; the loop then ends and the application exits with 0.
  static gboolean OnExitSignal(gpointer data) {
    static_cast<GtkShell*>(data)->Emit({WindowEvent::Kind::kExitSignal, {}});
    gtk_main_quit();
    // Keeps the source installed: removing it would restore the default action, and a further
    // signal during the shutdown would then kill the process.
    return G_SOURCE_CONTINUE;
  }
  // Connected to the whole web context, so it ends each download as it starts, whichever way the
  // page began it.
  static void OnDownload(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  Context context_;
  Opener opener_;
  std::unique_ptr<Bridge> bridge_;
  GtkWindow* window_ = nullptr;
  // Null until Run creates the view; EvaluateScript uses it without a check and so needs a running
  // shell.
  WebKitWebView* view_ = nullptr;
};

}  // namespace

std::unique_ptr<Builder> DefaultBuilder() { return std::make_unique<GtkShell>(); }

}  // namespace platform
