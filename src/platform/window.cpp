/*
 * Shows web pages in GTK windows and runs one loop for all of them. A created window joins a
 * mutex-guarded global list; run_loop realizes the waiting ones and blocks in gtk_main until the
 * last open window is destroyed. Other threads reach GTK through invoke_main, or through wait_main
 * when they need a result, which a promise carries back. Calls from page scripts arrive on the
 * loop thread, run on worker threads and are answered on the loop thread again. The signal
 * handlers hold plain Impl pointers, so they are disconnected before a window leaves the list.
 */
#include "platform/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/spawn.h"
#include "support/json_depth.h"
#include "support/log.h"
#include "support/process.h"

namespace platform {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const support::log::Logger logger("platform.window");

constexpr const char* HANDLER_NAME = "norvelka";

// State shared by all windows. The mutex guards the list, and run_loop also sets loop_running
// under it so that close sees both in step. The web context is made once and kept for later loops,
// while the icon is set anew by each run_loop.
struct Global {
  std::mutex mutex;
  std::vector<std::shared_ptr<Window>> windows;  // waiting for the loop or open
  std::atomic<bool> loop_running{false};
  std::atomic<bool> gui_ready{false};
  std::thread::id gui_thread;
  WebKitWebContext* context = nullptr;
  std::string icon;
};

Global& global() {
  static Global g;
  return g;
}

// gui_ready is tested first because gui_thread has no meaning until init_gui has stored it.
bool on_gui_thread() {
  return global().gui_ready && std::this_thread::get_id() == global().gui_thread;
}

// Runs fn on the loop's thread (at once when called there).
void invoke_main(std::function<void()> fn) {
  // GLib carries one plain pointer, so the function moves to the heap; the destroy function
  // deletes it after the call.
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Runs start(promise) on the loop's thread and waits for the promise from another thread.
template <class T, class F>
T wait_main(F start) {
  // The promise is fulfilled on the loop's thread, so waiting there would block the very loop that
  // has to deliver the result.
  if (on_gui_thread()) throw WindowError("Dieser Aufruf ist im Fenster-Thread nicht möglich.");
  if (!global().loop_running) throw WindowError("Das Programmfenster ist nicht geöffnet.");
  // Shared ownership lets start keep the promise for an asynchronous callback that runs after this
  // lambda has ended.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  invoke_main([promise, start]() mutable {
    try {
      start(promise);
    } catch (...) {
      // set_exception throws if the promise already has a result; that exception must not travel
      // into GLib's C code.
      try {
        promise->set_exception(std::current_exception());
      } catch (...) {
      }
    }
  });
  // Blocks without a time limit and rethrows on the calling thread whatever exception was stored
  // in the promise.
  return future.get();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

// The state behind a Window. uri has its own mutex because the loop thread writes it while other
// threads read it. self is weak, since an owning pointer to the Window that owns this Impl would
// keep both alive for good.
struct Window::Impl {
  WindowOptions options;
  std::vector<std::function<void()>> shown_handlers;  // filled before the loop starts
  bool shown_fired = false;
  mutable std::mutex mutex;
  std::optional<std::string> uri;
  GtkWidget* window = nullptr;  // loop thread only
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::atomic<bool> open{false};
  std::atomic<bool> closed{false};  // once destroyed
  std::weak_ptr<Window> self;

  void realize();
  void destroyed();
};

// ---- free functions ---------------------------------------------------------

void init_gui() {
  Global& g = global();
  // A repeated call leaves gui_thread alone, so the first successful caller stays the GTK thread.
  if (g.gui_ready) return;
  if (!gtk_init_check(nullptr, nullptr)) throw WindowError("Keine grafische Oberfläche verfügbar (kein Display).");
  g.gui_thread = std::this_thread::get_id();
  // Set after gui_thread, so a thread that sees true here also reads a valid thread id.
  g.gui_ready = true;
}

void set_application_id(const std::string& id) {
  g_set_prgname(id.c_str());
  g_set_application_name(id.c_str());
}

// Calls init_gui, so a first call from here binds GTK to the calling thread.
std::vector<Screen> screens() {
  init_gui();
  std::vector<Screen> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&](GdkMonitor* m) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    out.push_back({r.width, r.height});
  };
  // Some displays name no primary monitor; the list then simply follows the index order. Otherwise
  // the primary goes first and the loop below skips it, so it is not listed twice.
  if (primary) add(primary);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (m && m != primary) add(m);
  }
  return out;
}

std::string origin_of(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return "";
  std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return "";
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.empty() || authority.find('@') != std::string::npos) return "";
  return scheme + "://" + lower(authority);
}

bool bridge_allows(const std::string& allowed_origin, const std::string& page_url) {
  if (allowed_origin.empty()) return false;
  std::string origin = origin_of(page_url);
  return !origin.empty() && origin == lower(allowed_origin);
}

std::string bridge_script(const Bridge& bridge) {
  json names = json::array();
  for (const auto& [name, method] : bridge.methods)
    if (!name.empty() && name[0] != '_') names.push_back(name);
  // In the page, each offered name becomes a function that posts its method name and arguments as
  // JSON text and parses the text that comes back; a refused call rejects with an Error. The
  // script does nothing on another origin or when window.norvelka already exists.
  std::string script = R"JS((function () {
  var ORIGIN = @ORIGIN@, NAMES = @NAMES@;
  if (window.norvelka || location.origin !== ORIGIN) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  if (!handler) return;
  function call(name, args) {
    return handler.postMessage(JSON.stringify({method: name, args: args})).then(
      function (text) { return JSON.parse(text); },
      function (e) { throw new Error(typeof e === "string" ? e : (e && e.message) || String(e)); });
  }
  var api = {};
  NAMES.forEach(function (name) {
    api[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  });
  Object.defineProperty(window, "norvelka", {value: Object.freeze({api: Object.freeze(api)}), writable: false});
})();)JS";
  // Replaces the first occurrence only, which is enough because each placeholder stands once in
  // the template. A key missing from the template would make replace throw.
  auto replace = [&](const std::string& key, const std::string& value) {
    script.replace(script.find(key), key.size(), value);
  };
  // dump supplies the quotes and escapes, so origin and names land as JavaScript literals; the
  // handler name goes in bare because it is a property name. The origin is lowered to match
  // location.origin.
  replace("@ORIGIN@", dump(lower(bridge.allowed_origin)));
  replace("@NAMES@", dump(names));
  replace("@HANDLER@", HANDLER_NAME);
  return script;
}

bool open_in_default_browser(const std::string& url) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : lower(url.substr(0, colon));
  // The scheme decides which program the desktop starts, and the address can come from a page
  // through on_create. Text without a colon has an empty scheme and is refused as well.
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    logger.warning("Adresse nicht im Browser geoeffnet (Schema nicht erlaubt): " + url);
    return false;
  }
  // A missing xdg-open, or one that fails to start, falls through to GLib's launcher. true means
  // that a program was started, not that the page has opened.
  if (auto xdg = find_in_path("xdg-open")) {
    try {
      support::process::start_detached({xdg->string(), url});
      return true;
    } catch (const std::exception& e) {
      logger.warning(std::string("xdg-open nicht startbar: ") + e.what());
    }
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    logger.warning(std::string("Browser nicht startbar: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

// Returns a copy, so callers can walk the list without holding the mutex, which close and
// destroyed lock themselves.
std::vector<std::shared_ptr<Window>> windows() {
  std::lock_guard lock(global().mutex);
  return global().windows;
}

void close_all_windows() {
  for (auto& w : windows()) {
    // close throws for a window that is not open; catching it per window lets the remaining ones
    // still be closed.
    try {
      w->close();
    } catch (const std::exception& e) {
      logger.warning(std::string("Fenster nicht geschlossen: ") + e.what());
    }
  }
}

// ---- signal handlers (loop thread) ------------------------------------------

namespace {

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // Runs on the loop thread, while current_url may be reading the text on another one. The view
  // owns the C string, so it is copied.
  std::lock_guard lock(impl->mutex);
  if (uri)
    impl->uri = uri;
  else
    impl->uri.reset();
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // A page asked for a new window: its address goes to the default browser.
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr) open_in_default_browser(uri);
  // Returning no view tells WebKit not to open a window of its own.
  return nullptr;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // A window can be mapped more than once, but its handlers run for the first time only.
  if (impl->shown_fired) return FALSE;
  impl->shown_fired = true;
  auto handlers = impl->shown_handlers;
  if (!handlers.empty()) {
    // A separate thread lets handlers use blocking calls such as evaluate_js, which wait_main
    // refuses on the loop thread. The handlers are copied, so the thread does not depend on the
    // Impl.
    std::thread([handlers] {
      for (const auto& h : handlers) {
        try {
          h();
        } catch (const std::exception& e) {
          logger.error(std::string("Fehler im Anzeige-Handler: ") + e.what());
        }
      }
    }).detach();
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  static_cast<Window::Impl*>(data)->destroyed();
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  const auto& bridge = impl->options.bridge;
  const char* page = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  // Checked for each call and not just in the injected script, because the message handler is
  // registered for whatever page the view shows, including one reached by navigation.
  if (!bridge || !bridge_allows(bridge->allowed_origin, page ? page : "")) {
    logger.warning(std::string("Bruecken-Aufruf einer fremden Seite abgewiesen: ") + (page ? page : "-"));
    webkit_script_message_reply_return_error_message(reply, "Zugriff verweigert.");
    // TRUE tells WebKit that the reply has been taken care of, for refusals as well as for
    // answers.
    return TRUE;
  }
  json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = support::json::parse_or_discarded<json>(text ? text : "");
    g_free(text);
  }
  // A message that was not a string is still null here and fails the object test.
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "Ungültiger Aufruf.");
    return TRUE;
  }
  std::string name = message["method"];
  auto it = bridge->methods.find(name);
  // Names with "_" are refused here too, since a page can post to the handler directly without the
  // functions from bridge_script. The test for an empty name must come before name[0].
  if (name.empty() || name[0] == '_' || it == bridge->methods.end()) {
    webkit_script_message_reply_return_error_message(reply, ("Unbekannte Methode: " + name).c_str());
    return TRUE;
  }
  json args = message.contains("args") && message["args"].is_array() ? message["args"] : json::array();
  // The worker gets its own copies of method and arguments, so it can outlive the window. Calls
  // may overlap, so a method that touches shared data needs its own locking.
  BridgeMethod method = it->second;
  JSCContext* context = jsc_value_get_context(value);
  // Context and reply must survive until the worker has finished; the matching releases are at the
  // end of the function passed to invoke_main.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // Each call on a thread of its own: a long call leaves the window responsive.
  std::thread([method, args, context, reply] {
    bool ok = true;
    std::string text;
    try {
      // Both catches matter: an exception leaving a detached thread would end the process, and the
      // page would get no answer.
      text = dump(method(args));
    } catch (const std::exception& e) {
      ok = false;
      text = e.what();
    } catch (...) {
      ok = false;
      text = "Unbekannter Fehler.";
    }
    // WebKit and JSC objects are used on the loop thread again. The result travels as a string of
    // JSON text, which the page script parses.
    invoke_main([ok, text, context, reply] {
      if (ok) {
        JSCValue* result = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }).detach();
  return TRUE;
}

}  // namespace

// Makes the GTK and WebKit objects on the loop thread. The content manager gets its script and
// style before the view exists, and loading starts after the signals are connected, so the first
// page already has the bridge and its address change is noticed.
void Window::Impl::realize() {
  Global& g = global();
  content = webkit_user_content_manager_new();
  if (options.bridge) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER_NAME, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + HANDLER_NAME).c_str(),
                     G_CALLBACK(on_bridge_message), this);
    // Injected at document start, so the page's own scripts already find the API, and into the top
    // frame only.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(*options.bridge).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (!options.text_select) {
    // Input fields and editable elements are exempted, as users could not select the text they
    // type there otherwise.
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "*{-webkit-user-select:none;user-select:none} "
        "input,textarea,[contenteditable]{-webkit-user-select:text;user-select:text}",
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  // The shared web context gives all windows the same cookies and storage.
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g.context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Scripts may open windows only in response to the user; such requests then reach on_create.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  if (!g.icon.empty()) gtk_window_set_icon_from_file(GTK_WINDOW(window), g.icon.c_str(), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

  // url wins over html. Inline pages load without a base address, so origin_of finds no origin for
  // them and the bridge refuses their calls.
  if (!options.url.empty())
    webkit_web_view_load_uri(view, options.url.c_str());
  else
    webkit_web_view_load_html(view, options.html.c_str(), nullptr);
  gtk_widget_show_all(window);
  open = true;
}

// Runs from the "destroy" signal, whether close or the user ended the window. It cuts all ties to
// GTK first, then leaves the list, and ends the loop if no other window is open.
void Window::Impl::destroyed() {
  open = false;
  closed = true;
  // The handlers carry a raw pointer to this Impl, which may be freed soon after, so no signal may
  // reach them any more.
  if (view) g_signal_handlers_disconnect_by_data(view, this);
  if (content) g_signal_handlers_disconnect_by_data(content, this);
  if (window) g_signal_handlers_disconnect_by_data(window, this);
  window = nullptr;
  view = nullptr;
  // Gives back the reference from realize; window and view are merely forgotten because GTK is
  // already destroying them.
  g_clear_object(&content);
  Global& g = global();
  // The list may hold the last owning pointer. Without keep, erasing it would delete this Impl in
  // the middle of its own method.
  std::shared_ptr<Window> keep = self.lock();  // ends after the list has let go
  bool last = false;
  {
    std::lock_guard lock(g.mutex);
    auto& list = g.windows;
    list.erase(std::remove(list.begin(), list.end(), keep), list.end());
    // Windows that are listed but not open do not keep the loop running.
    last = std::none_of(list.begin(), list.end(), [](const auto& w) { return w->impl_->open.load(); });
  }
  if (last && g.loop_running) gtk_main_quit();
}

// ---- Window -----------------------------------------------------------------

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because deleting Impl needs its full type, which the header only declares.
Window::~Window() = default;

std::shared_ptr<Window> Window::create(WindowOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl* raw = impl.get();
  // The constructor is private, so make_shared cannot be used. raw stays valid after the move,
  // since only the ownership changes.
  std::shared_ptr<Window> window(new Window(std::move(impl)));
  raw->self = window;
  {
    std::lock_guard lock(global().mutex);
    global().windows.push_back(window);
  }
  if (global().loop_running) {
    // On the loop thread the window is made directly, as wait_main would refuse; other threads
    // block until it exists and get any error from realize.
    if (on_gui_thread())
      raw->realize();
    else
      wait_main<bool>([raw](auto p) {
        raw->realize();
        p->set_value(true);
      });
  }
  return window;
}

// Call this before the window is shown: on_map copies the list once, at the first map event.
void Window::on_shown(std::function<void()> handler) {
  impl_->shown_handlers.push_back(std::move(handler));
}

const std::string& Window::title() const {
  return impl_->options.title;
}

std::optional<std::string> Window::current_url() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->uri;
}

void* Window::native_handle() const {
  return impl_->window;
}

// Starts the script on the loop thread and blocks until WebKit's callback fulfils the promise. A
// closed window and a script error both arrive as WindowError.
json Window::evaluate_js(const std::string& script) {
  Impl* impl = impl_.get();
  return wait_main<json>([impl, script](std::shared_ptr<std::promise<json>> p) {
    if (!impl->view) throw WindowError("Das Fenster ist geschlossen.");
    // The C callback takes one plain pointer, so a shared_ptr on the heap keeps the promise alive;
    // hold takes it over and frees it on each path.
    auto* holder = new std::shared_ptr<std::promise<json>>(p);
    webkit_web_view_evaluate_javascript(
        impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<json>>> hold(
              static_cast<std::shared_ptr<std::promise<json>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "Skriptfehler";
            if (error) g_error_free(error);
            (*hold)->set_exception(std::make_exception_ptr(WindowError(message)));
            return;
          }
          json out = nullptr;
          // undefined and null skip the conversion and leave out as JSON null.
          if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
            char* text = jsc_value_to_json(value, 0);
            out = support::json::parse_or_discarded<json>(text ? text : "null");
            g_free(text);
          }
          g_object_unref(value);
          (*hold)->set_value(std::move(out));
        },
        holder);
  });
}

namespace {

// Common part of both dialogs: shows one on the loop thread and blocks the caller until its
// "response" signal. The loop keeps running meanwhile, so the window still repaints.
std::optional<fs::path> run_file_dialog(Window::Impl* impl, GtkFileChooserAction action, const char* title,
                                        const char* accept, const fs::path& folder, const std::string& name) {
  using Result = std::optional<fs::path>;
  return wait_main<Result>([=](std::shared_ptr<std::promise<Result>> p) {
    if (!impl->window) throw WindowError("Das Fenster ist geschlossen.");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title, GTK_WINDOW(impl->window), action, accept, "_Abbrechen");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    // A proposed name and the overwrite question make sense for saving alone, so name is ignored
    // for folders.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    auto* holder = new std::shared_ptr<std::promise<Result>>(p);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::shared_ptr<std::promise<Result>>> hold(
                           static_cast<std::shared_ptr<std::promise<Result>>*>(data));
                       Result result;
                       // Cancelling or closing the dialog leaves the result empty, as does a
                       // choice without a local path.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           result = fs::path(file);
                           g_free(file);
                         }
                       }
                       (*hold)->set_value(std::move(result));
                       // Drops the reference from creation; the dialog had to live until the user
                       // answered.
                       g_object_unref(d);
                     }),
                     holder);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace

std::optional<fs::path> Window::choose_folder(const fs::path& start) {
  return run_file_dialog(impl_.get(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Ordner wählen", "_Auswählen", start, "");
}

std::optional<fs::path> Window::save_dialog(const std::string& proposed_name) {
  return run_file_dialog(impl_.get(), GTK_FILE_CHOOSER_ACTION_SAVE, "Speichern unter", "_Speichern", fs::path(),
                         proposed_name);
}

bool Window::snapshot_png(const fs::path& target) {
  Impl* impl = impl_.get();
  std::string file = target.string();
  return wait_main<bool>([impl, file](std::shared_ptr<std::promise<bool>> p) {
    if (!impl->view) throw WindowError("Das Fenster ist geschlossen.");
    // Carries promise and target path into the C callback, where job takes ownership again.
    struct Job {
      std::shared_ptr<std::promise<bool>> promise;
      std::string file;
    };
    webkit_web_view_get_snapshot(
        impl->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error) g_error_free(error);
          // A failed snapshot has no surface, so it answers false without writing. Failures here
          // give false, whereas a closed window throws.
          bool ok = surface && cairo_surface_write_to_png(surface, job->file.c_str()) == CAIRO_STATUS_SUCCESS;
          if (surface) cairo_surface_destroy(surface);
          job->promise->set_value(ok);
        },
        new Job{p, file});
  });
}

void Window::close() {
  Global& g = global();
  {
    // Under the lock run_loop takes over the waiting windows: a window is either
    // dropped here before the loop saw it or closed through the loop.
    std::lock_guard lock(g.mutex);
    if (!g.loop_running || impl_->closed) {
      auto& list = g.windows;
      list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& w) { return w.get() == this; }),
                 list.end());
      throw WindowError("Das Fenster ist nicht geöffnet.");
    }
  }
  // The mutex is free again at this point and has to be: on the loop thread invoke_main destroys
  // the window at once, and destroyed locks the same mutex.
  Impl* impl = impl_.get();
  // Keeps the window alive until the loop thread gets to the request, which may be after close has
  // returned.
  auto keep = impl->self.lock();
  invoke_main([impl, keep] {
    // Of two queued requests, the second finds window already null and does nothing.
    if (impl->window) gtk_widget_destroy(impl->window);
  });
}

bool Window::is_open() const {
  return impl_->open;
}

// ---- loop -------------------------------------------------------------------

void run_loop(const LoopOptions& options) {
  init_gui();
  Global& g = global();
  // init_gui accepts a later call from another thread without complaint, so the thread has to be
  // compared here.
  if (std::this_thread::get_id() != g.gui_thread) throw WindowError("Die Fensterschleife muss im Hauptthread laufen.");
  if (g.loop_running) throw WindowError("Die Fensterschleife läuft bereits.");
  // Built by the first call only; a later run_loop keeps this context, whatever storage or
  // private_mode it is given.
  if (!g.context) {
    WebKitWebsiteDataManager* manager = nullptr;
    // Without a storage folder the data stays in memory, just as in private mode.
    if (options.private_mode || options.storage.empty()) {
      manager = webkit_website_data_manager_new_ephemeral();
    } else {
      std::error_code ec;
      fs::create_directories(options.storage, ec);
      const std::string data = (options.storage / "data").string();
      const std::string cache = (options.storage / "cache").string();
      manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                cache.c_str(), nullptr);
    }
    g.context = webkit_web_context_new_with_website_data_manager(manager);
    if (!options.private_mode && !options.storage.empty()) {
      const std::string cookies = (options.storage / "cookies.sqlite").string();
      webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(g.context), cookies.c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    // The context holds its own reference to the manager.
    g_object_unref(manager);
  }
  std::error_code ec;
  g.icon = !options.icon.empty() && fs::is_regular_file(options.icon, ec) ? options.icon.string() : "";

  std::vector<std::shared_ptr<Window>> waiting;
  {
    std::lock_guard lock(g.mutex);
    // Copying the list and raising the flag in one locked step leaves no gap for close. An empty
    // list throws before the flag is set, so a later call can still start the loop.
    waiting = g.windows;
    if (waiting.empty()) throw WindowError("Kein Fenster zum Anzeigen.");
    g.loop_running = true;
  }
  // Walks the copy without the mutex, since realize runs GTK code whose handlers may need it.
  for (auto& w : waiting)
    if (!w->impl_->open) w->impl_->realize();
  gtk_main();
  // From here on wait_main and close refuse again, and a later run_loop may start.
  g.loop_running = false;
}

}  // namespace platform
