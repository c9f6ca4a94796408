#include "desktop/shell/gtk/gtk_webview.hpp"

#include <EGL/egl.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "desktop/common/env.hpp"
#include "desktop/shell/gtk/gtk_input_method.hpp"

// The embedded pages (desktop/ui/, compiled at build time).
extern "C" void zorvane_ui_register_resource(void);

namespace zorvane::desktop::shell {
namespace {

constexpr const char* kAppScheme = "zorvane-app";
constexpr const char* kBundlePrefix = "/com/vantero/zorvane/ui";
constexpr const char* kLabelKey = "zorvane-window-label";
constexpr const char* kHandlerName = "zorvane";
// A web process above a third of this purges what it can spare, above half of it all it can.
constexpr guint kWebProcessMemoryLimitMb = 256;
// The network process serves none of our pages (they come through the app's schemes) and holds
// some 11 MB of its own: above a third of this it purges its caches.
constexpr guint kNetworkProcessMemoryLimitMb = 64;
// A window off the screen this long, with none shown since, lets this process's allocator give
// back what the show freed: once per hide, after its fade and the work that follows the hide.
constexpr guint kSettleAfterHideMs = 1500;
// A page sends nothing near this; a bigger message is refused unread.
constexpr std::size_t kMaxMessageBytes = 2u << 20;

bool on_app_origin_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kAppOrigin);
}

std::string view_label(WebKitWebView* view) {
  if (view == nullptr) return {};
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
  return label != nullptr ? label : "";
}

std::string json_string(std::string_view text) {
  return json::to_json(json::Value(std::string(text))).value_or("\"\"");
}

const char* content_type_of(std::string_view path) {
  struct Type {
    std::string_view ext;
    const char* type;
  };
  static constexpr std::array<Type, 9> kTypes{{{".html", "text/html"},
                                               {".js", "text/javascript"},
                                               {".mjs", "text/javascript"},
                                               {".css", "text/css"},
                                               {".json", "application/json"},
                                               {".svg", "image/svg+xml"},
                                               {".png", "image/png"},
                                               {".woff2", "font/woff2"},
                                               {".ico", "image/x-icon"}}};
  for (const auto& t : kTypes)
    if (path.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

void finish(WebKitURISchemeRequest* request, const SchemeResponse& r, bool page) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (base::iequals_ascii(name, "Content-Type")) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (page) {
    soup_message_headers_replace(headers, "Content-Security-Policy", std::string(kPageContentSecurityPolicy).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The embedded pages. Only GET of a bundled file on host "localhost".
void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  SchemeResponse r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (method != nullptr && std::strcmp(method, "GET") == 0 && on_app_origin_uri(uri) && path != nullptr &&
      path[0] == '/' && std::strlen(path) < 256 && std::strstr(path, "..") == nullptr) {
    const std::string name = std::string(kBundlePrefix) + path;
    if (GBytes* data = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
      gsize size = 0;
      const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
      r.status = 200;
      r.body.assign(p, p + size);
      r.headers = {{"Content-Type", content_type_of(path)}, {"x-content-type-options", "nosniff"},
                   {"Cache-Control", "no-store"}};
      g_bytes_unref(data);
    }
  }
  finish(request, r, true);
}

// The references held for answers still to come (a scheme request; a call's reply and its script
// context), by answer; main thread only. An answer takes its references back when it is handed to
// WebKit. Those of an answer that never comes, or comes once the loop has ended and can no longer
// be posted, are released by release_page_answers() after the loop.
class PendingAnswers {
 public:
  std::uint64_t hold(std::function<void()> release) {
    const std::uint64_t id = ++last_id_;
    held_.emplace(id, std::move(release));
    return id;
  }
  // Whether the answer `id` still holds its references; they are the caller's from now on.
  bool take(std::uint64_t id) { return held_.erase(id) > 0; }
  void release_all() {
    std::map<std::uint64_t, std::function<void()>> left;
    left.swap(held_);
    for (auto& [id, release] : left) release();
  }

 private:
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> held_;
};

// One for the process, as GTK's main loop that hands the answers over is.
PendingAnswers& pending_answers() {
  static PendingAnswers answers;
  return answers;
}

// One of the app's own schemes: the handler answers once, from any thread; the answer is handed
// to WebKit on the main thread.
struct SchemeSlot {
  std::weak_ptr<App> app;
  SchemeHandlerFn handler;
};

void on_custom_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  auto app = slot->app.lock();
  if (!app) return finish(request, SchemeResponse{}, false);
  SchemeRequest req;
  req.window = view_label(webkit_uri_scheme_request_get_web_view(request));
  // A page of another origin (there should be none) is treated as no window of ours.
  if (!on_app_origin_uri(webkit_web_view_get_uri(webkit_uri_scheme_request_get_web_view(request)))) req.window.clear();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.method = method != nullptr ? method : "";
  req.path = path != nullptr ? path : "";
  g_object_ref(request);
  const std::uint64_t held = pending_answers().hold([request] { g_object_unref(request); });
  std::weak_ptr<App> weak = app;
  auto answered = std::make_shared<std::once_flag>();
  slot->handler(app, std::move(req), [weak, request, held, answered](SchemeResponse response) {
    std::call_once(*answered, [&] {
      auto target = weak.lock();
      auto hand_over = [request, held, response = std::move(response)] {
        if (!pending_answers().take(held)) return;  // released with the loop's end
        finish(request, response, false);
        g_object_unref(request);
      };
      if (target && target->is_main_thread()) return hand_over();
      // Not posted (the loop has ended), or posted and dropped unrun: the reference is released
      // after the loop.
      if (target) (void)target->run_on_main_thread(std::move(hand_over));
    });
  });
}

// Whether a GPU can render the pages: a DRM render node exists. Without one the web engine's GL is a
// software rasteriser, through which compositing even a still page costs far more than drawing it
// on the processor.
bool gpu_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) found = found || g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

// ZORVANE_WEBVIEW_ACCELERATION "always" or "never" decides; otherwise the pages are drawn without
// GL compositing where only software GL exists, and as the engine chooses where a GPU exists.
std::optional<WebKitHardwareAccelerationPolicy> acceleration_policy() {
  const char* v = g_getenv("ZORVANE_WEBVIEW_ACCELERATION");
  if (g_strcmp0(v, "always") == 0) return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (g_strcmp0(v, "never") == 0) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  if (gpu_render_node()) return std::nullopt;
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

const std::optional<WebKitHardwareAccelerationPolicy>& chosen_acceleration_policy() {
  static const auto policy = acceleration_policy();
  return policy;
}

WebKitMemoryPressureSettings* memory_pressure(guint limit_mb) {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, limit_mb);
  return pressure;
}

// Once our windows have gone off the screen (hidden, or closed) and stayed so for a moment, this
// process's allocator gives back to the system what the show's work freed (query results, event
// payloads, a closed window's view). A window mapped in between calls it off; main thread only.
class SettleAfterHide {
 public:
  void window_gone() {
    cancel();
    source_ = g_timeout_add_full(G_PRIORITY_LOW, kSettleAfterHideMs, on_settle, this, nullptr);
  }
  void window_shown() { cancel(); }

 private:
  void cancel() {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }
  static gboolean on_settle(gpointer p) {
    auto* self = static_cast<SettleAfterHide*>(p);
    self->source_ = 0;
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }
  guint source_ = 0;
};

// One for the process, as the allocator it trims and the main loop it runs on are.
SettleAfterHide& settle_after_hide() {
  static SettleAfterHide settle;
  return settle;
}

// One web context for every window, made at the first page with the app's storage folders (or
// keeping nothing on disk without them); the schemes are registered on it before any page loads.
// Its pages are documents of our own: no page cache, and web processes that give back their
// caches early.
WebKitWebContext* shared_context(const std::shared_ptr<App>& app) {
  static WebKitWebContext* context = nullptr;
  if (context != nullptr) return context;
  zorvane_ui_register_resource();
  const auto storage = app->page_storage();
  // The network process takes its settings as it starts, with the first data manager.
  WebKitMemoryPressureSettings* network = memory_pressure(kNetworkProcessMemoryLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  WebKitWebsiteDataManager* data =
      storage && !storage->data_dir.empty() && !storage->cache_dir.empty()
          ? webkit_website_data_manager_new("base-data-directory", storage->data_dir.c_str(), "base-cache-directory",
                                            storage->cache_dir.c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral();
  WebKitMemoryPressureSettings* pressure = memory_pressure(kWebProcessMemoryLimitMb);
  context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                            "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  for (const auto& scheme : app->uri_schemes()) {
    auto* slot = new SchemeSlot{app, scheme.handler};
    webkit_web_context_register_uri_scheme(
        context, scheme.name.c_str(), on_custom_request, slot,
        [](gpointer p) { delete static_cast<SchemeSlot*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
  }
  return context;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (on_app_origin_uri(webkit_uri_request_get_uri(request))) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

struct CallSlot {
  std::weak_ptr<App> app;
  WebKitWebView* view;  // not owned: the view owns its content manager, which owns this slot
};

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& json) {
  const std::string envelope = std::string(ok ? "{\"ok\":" : "{\"err\":") + json + "}";
  JSCValue* value = jsc_value_new_from_json(context, envelope.c_str());
  if (value == nullptr) value = jsc_value_new_from_json(context, "{\"err\":\"the reply could not be read\"}");
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* slot = static_cast<CallSlot*>(data);
  JSCContext* context = jsc_value_get_context(message);
  auto app = slot->app.lock();
  // Calls are accepted only from a page of the app origin.
  if (!app || !on_app_origin_uri(webkit_web_view_get_uri(slot->view)) || !jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(message);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  if (text.size() > kMaxMessageBytes) {
    send_reply(reply, context, false, json_string("the call is too large"));
    return TRUE;
  }
  auto parsed = json::parse(text);
  const json::Value* kind_value = parsed ? parsed->find("kind") : nullptr;
  const std::string* kind = kind_value ? kind_value->as_string() : nullptr;
  if (kind == nullptr) {
    send_reply(reply, context, false, json_string("the call could not be read"));
    return TRUE;
  }
  const std::string label = view_label(slot->view);
  if (*kind == "window_exists") {
    const json::Value* asked = parsed->find("label");
    const std::string* asked_label = asked ? asked->as_string() : nullptr;
    const bool exists = asked_label != nullptr && app->window_exists(*asked_label);
    send_reply(reply, context, true, exists ? "true" : "false");
    return TRUE;
  }
  const json::Value* name_value = parsed->find("name");
  const std::string* name = name_value ? name_value->as_string() : nullptr;
  if (*kind != "invoke" || name == nullptr || !app->command_handler()) {
    send_reply(reply, context, false, json_string("the call could not be read"));
    return TRUE;
  }
  const json::Value* args = parsed->find("args");
  PageCall call;
  call.window = label;
  call.name = *name;
  call.args_json = args ? json::to_json(*args).value_or("{}") : "{}";
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  const std::uint64_t held = pending_answers().hold([reply, context] {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  std::weak_ptr<App> weak = app;
  auto answered = std::make_shared<std::once_flag>();
  call.reply = [weak, reply, context, held, answered](bool ok, std::string json) {
    std::call_once(*answered, [&] {
      auto hand_over = [reply, context, held, ok, json = std::move(json)] {
        if (!pending_answers().take(held)) return;  // released with the loop's end
        send_reply(reply, context, ok, json);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      };
      auto target = weak.lock();
      if (target && target->is_main_thread()) return hand_over();
      if (target) (void)target->run_on_main_thread(std::move(hand_over));
    });
  };
  app->command_handler()(app, std::move(call));
  return TRUE;
}

// Sets `name` to `value` for the length of `run`, then puts back what was there.
template <class Run>
void with_environment(const char* name, const char* value, Run run) {
  const char* held = std::getenv(name);
  const std::optional<std::string> before = held != nullptr ? std::optional<std::string>(held) : std::nullopt;
  setenv(name, value, 1);
  run();
  if (before) {
    setenv(name, before->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

void prepare_web_engine_environment() {
  set_for_web_engine("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  set_for_web_engine("JSC_useJIT", "false");
  set_for_web_engine("JSC_numberOfGCMarkers", "1");
}

void keep_gl_driver_out_of_this_process() {
  if (chosen_acceleration_policy() != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) return;
  // The EGL loader reads its list of drivers once, at the first EGL call, and keeps it for the
  // process's life: here it reads an empty one.
  with_environment("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null", [] { (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS); });
  // GDK looks for GL visuals as it opens the display (through GLX, which loads the driver), unless
  // another GTK program on the display has already left its findings there. It reads whether GL
  // is allowed when it parses its options, and GTK's own start later keeps what was read. No
  // argument is given: the program's name comes from its command line, as it would anyway.
  with_environment("GDK_GL", "disable", [] {
    int argc = 0;
    char* none[] = {nullptr};
    char** argv = none;
    gdk_parse_args(&argc, &argv);
  });
}

void release_page_answers() { pending_answers().release_all(); }

PageView::PageView(GtkWidget* window, const WindowConfig& config, std::weak_ptr<App> app)
    : label_(config.label), app_(std::move(app)) {
  auto shared = app_.lock();
  WebKitWebContext* context = shared ? shared_context(shared) : webkit_web_context_get_default();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"zorvane-app://localhost/*", nullptr};
  std::string scripts = "Object.defineProperty(window, '__ZORVANE_WINDOW__', {value: " + json_string(label_) +
                        ", writable: false, configurable: false});\n";
  if (shared) scripts += shared->init_script();
  WebKitUserScript* script = webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // A view's web process takes the toolkit's scrollbar kind as it starts, and keeps it. Overlay
  // scrollbars keep a page whose content scrolls redrawing while nothing happens (some 5 % of a
  // processor drawn on the processor, a third of one through software GL): the settings and
  // onboarding windows, whose pages scroll while the user reads them, get plain ones, which draw
  // once. The panel keeps the desktop's choice: its list gives no width to a scrollbar.
  static const gboolean desktop_overlay = [] {
    gboolean on = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-overlay-scrolling", &on, nullptr);
    return on;
  }();
  g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", config.decorated ? FALSE : desktop_overlay, nullptr);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_ref_sink(view_);
  g_object_unref(content);
  g_object_set_data_full(G_OBJECT(view_), kLabelKey, g_strdup(label_.c_str()), g_free);

  auto* slot = new CallSlot{app_, view_};
  g_object_set_data_full(G_OBJECT(content), "zorvane-call-slot", slot, [](gpointer p) { delete static_cast<CallSlot*>(p); });
  g_signal_connect(content, "script-message-with-reply-received::zorvane", G_CALLBACK(on_message), slot);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  // Before the view is realized: WebKit's own context would run the input method on the view's
  // GDK window (see gtk_input_method.hpp).
  WebKitInputMethodContext* input_method = make_window_input_method(window);
  webkit_web_view_set_input_method_context(view_, input_method);
  g_object_unref(input_method);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // A page's window.close() closes its window as the title bar's close button does.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer toplevel) { gtk_window_close(GTK_WINDOW(toplevel)); }),
                   window);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("ZORVANE_PAGE_CONSOLE") != nullptr);
  if (const auto& policy = chosen_acceleration_policy()) webkit_settings_set_hardware_acceleration_policy(settings, *policy);

  // The window's X window maps and unmaps on every show and hide (GTK holds it mapped), and goes
  // with the window when it closes.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     settle_after_hide().window_shown();
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     settle_after_hide().window_gone();
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { settle_after_hide().window_gone(); }), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  if (!config.page.empty()) {
    const std::string uri = std::string(kAppOrigin) + config.page;
    webkit_web_view_load_uri(view_, uri.c_str());
  }
}

PageView::~PageView() {
  if (view_ != nullptr) g_object_unref(view_);
}

bool PageView::on_app_origin() const { return on_app_origin_uri(webkit_web_view_get_uri(view_)); }

void PageView::deliver_event(std::string_view event, std::string_view payload) {
  if (!on_app_origin()) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "name", g_variant_new_take_string(g_strndup(event.data(), event.size())));
  g_variant_dict_insert_value(&dict, "payload", g_variant_new_take_string(g_strndup(payload.data(), payload.size())));
  webkit_web_view_call_async_javascript_function(
      view_, "if (typeof window.__zorvaneShellDeliver === 'function') window.__zorvaneShellDeliver(name, payload);",
      -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PageView::run_script(std::string_view script) {
  if (!on_app_origin()) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace zorvane::desktop::shell
