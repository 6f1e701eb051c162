#include "gui/shell.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/debug.h"
#include "gui/commands.h"
#include "gui/desktop_notice.h"
#include "gui/lanes.h"
#include "gui/main_thread.h"
#include "gui/notifier.h"
#include "gui/page_csp.h"
#include "gui/page_queue.h"
#include "gui/view_tuning.h"
#include "gui/window_placement.h"

namespace quillon {

namespace {

constexpr const char* kScheme = "quillon";
constexpr const char* kStartUri = "quillon://app/index.html";
constexpr const char* kResourcePrefix = "/com/brimlow/quillon/page";
constexpr const char* kHandlerName = "quillon";
constexpr int kWidth = 1000, kHeight = 620, kMinWidth = 900, kMinHeight = 500;
// The application id is the desktop entry's name: notification services find the
// program's name and icon through it.
constexpr const char* kAppId = "org.quillon.Quillon";
// A resized or moved window is saved once it has been still this long.
constexpr guint kGeometrySettleMs = 1000;
// How often expiring locate quotes are looked at.
constexpr guint kNoticeTickMs = 500;
// How long exit waits for page commands still running.
constexpr std::chrono::milliseconds kCommandsStopBound{3000};

// Injected before any page script: window.quillon and the event dispatcher.
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.quillon) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.quillon;
  const listeners = new Map();
  function invoke(command, args) {
    let text;
    try {
      text = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    if (!channel) return Promise.reject('bridge unavailable');
    return channel.postMessage(text).then(
      (answer) => {
        const m = JSON.parse(answer);
        if (m.ok) return m.value;
        throw m.error;
      },
      (e) => { throw String(e && e.message ? e.message : e); });
  }
  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(handler);
    return () => {
      const list = listeners.get(name) || [];
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  }
  function dispatch(event, payload) {
    for (const handler of (listeners.get(event) || []).slice()) {
      try { handler(payload); } catch (e) { console.error('[bridge] ' + event + ' handler failed:', e); }
    }
  }
  Object.defineProperty(window, 'quillon', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__quillonDispatch', { value: dispatch });
})();)JS";

bool is_our_uri(const char* uri) {
  if (!uri) return false;
  size_t n = std::strlen(kScheme);
  return std::strncmp(uri, kScheme, n) == 0 && uri[n] == ':';
}

// Events to the page: queued from any thread, delivered on the main thread.
class PageSink : public EventSink, public std::enable_shared_from_this<PageSink> {
 public:
  // Sees every event as it goes to the page, on the thread that sends or reads
  // it. Set once, before the first event.
  using Observer = std::function<void(const std::string& event, const Json& payload)>;
  void observe_with(Observer observer) { observer_ = std::move(observer); }

  void attach(WebKitWebView* view) { view_.store(view); }
  void detach() { view_.store(nullptr); }

  void emit(const std::string& event, Json payload) override {
    if (observer_) observer_(event, payload);
    if (queue_.push(event, std::move(payload))) schedule();
  }
  void emit_feed(FeedReader read) override {
    if (observer_) {
      read = [read = std::move(read), observer = observer_]() -> std::optional<FeedMessage> {
        auto m = read();
        if (m) observer(m->event, m->payload);
        return m;
      };
    }
    if (queue_.push_feed(std::move(read))) schedule();
  }

 private:
  // One drain is pending at a time, and drains are at least a display frame apart:
  // every change of a frame goes to the page as one "state-delta" holding the
  // newest value of each item, so a busy quote stream costs the window thread and
  // the page one small delivery per frame, and a quote waits at most a frame.
  void schedule() {
    auto since = std::chrono::steady_clock::now().time_since_epoch() -
                 std::chrono::nanoseconds(last_drain_ns_.load());
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMinDeliveryInterval - since);
    post_to_main([self = shared_from_this()] { self->drain(); },
                 std::max(wait, std::chrono::milliseconds(0)));
  }

  void drain() {
    last_drain_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
    auto ready = queue_.take_all();
    WebKitWebView* view = view_.load();
    if (!view) return;
    for (const auto& r : ready) {
      // One function body for every event, the event and its JSON text as arguments:
      // the page compiles the body once and parses the payload with JSON.parse, where
      // a script per event would be a new source text to compile (and keep) each time.
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(r.event.c_str()));
      g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(r.payload.c_str()));
      // WebKit reads the arguments without taking them: a floating value handed over
      // would never be freed, and with it every payload the page was sent (about 16 MB
      // a minute at 2,000 quotes/s). The reference is ours to drop.
      GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
      webkit_web_view_call_async_javascript_function(view, kDispatchBody, -1, arguments, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
      g_variant_unref(arguments);
    }
  }

  static constexpr const char* kDispatchBody = "window.__quillonDispatch(e, JSON.parse(p));";

  static constexpr std::chrono::milliseconds kMinDeliveryInterval{16};
  Observer observer_;
  PageEventQueue queue_;
  std::atomic<WebKitWebView*> view_{nullptr};
  std::atomic<int64_t> last_drain_ns_{0};
};

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Desktop notifications: the Notifier decides from the page's events (any
// thread); what it tells is sent from the window's thread.
class DesktopAlerts : public std::enable_shared_from_this<DesktopAlerts> {
 public:
  DesktopAlerts(std::shared_ptr<GuiState> gs, GApplication* app)
      : gs_(std::move(gs)), app_(G_APPLICATION(g_object_ref(app))), notifier_(wall_clock_ms()) {}
  ~DesktopAlerts() { g_object_unref(app_); }
  DesktopAlerts(const DesktopAlerts&) = delete;
  DesktopAlerts& operator=(const DesktopAlerts&) = delete;

  // Window thread: whether the window has the focus (nothing is shown while it has).
  void set_focused(bool focused) { focused_.store(focused); }

  // Any thread.
  void observe(const std::string& event, const Json& payload) {
    std::vector<Notice> told;
    {
      NoticeContext ctx = context();
      std::lock_guard lk(mu_);
      told = notifier_.observe(event, payload, ctx);
    }
    send(std::move(told));
  }

  // Window thread, on a timer: locate quotes coming to their end.
  void tick() {
    std::vector<Notice> told;
    {
      std::lock_guard lk(mu_);
      if (!notifier_.locates_pending()) return;
    }
    NoticeContext ctx = context();
    {
      std::lock_guard lk(mu_);
      told = notifier_.tick(ctx);
    }
    send(std::move(told));
  }

 private:
  NoticeContext context() {
    NoticeContext ctx;
    ctx.focused = focused_.load();
    ctx.switches = gs_->config.with(
        [](std::optional<Config>& c) { return c ? c->notifications : NotificationConfig{}; });
    ctx.now_ms = wall_clock_ms();
    return ctx;
  }

  void send(std::vector<Notice> told) {
    if (told.empty()) return;
    post_to_main([self = shared_from_this(), told = std::move(told)] {
      for (const auto& n : told) {
        if (!send_notice(self->app_, n))
          log_line("[shell] no session bus: desktop notification dropped");
      }
    });
  }

  std::shared_ptr<GuiState> gs_;
  GApplication* app_;
  std::atomic<bool> focused_{false};
  std::mutex mu_;
  Notifier notifier_;
};

struct Shell {
  std::shared_ptr<GuiState> gs;
  std::shared_ptr<PageSink> sink = std::make_shared<PageSink>();
  ShellOptions options;
  ViewTuning tuning;
  std::shared_ptr<DesktopAlerts> alerts;
  CommandLanes* lanes = nullptr;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The window's geometry as last seen, and the pending save of it.
  WindowGeometry geometry;
  guint geometry_save = 0;
};

// ---- assets --------------------------------------------------------------------

const char* content_type_for(const std::string& path) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  return "application/octet-stream";
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request)
                         ? webkit_uri_scheme_request_get_path(request)
                         : "/";
  if (path.empty() || path == "/") path = "/index.html";
  GError* error = nullptr;
  bool known = path == "/index.html" || path == "/main.js" || path == "/styles.css";
  GBytes* bytes = known ? g_resources_lookup_data((std::string(kResourcePrefix) + path).c_str(),
                                                  G_RESOURCE_LOOKUP_FLAGS_NONE, &error)
                        : nullptr;
  if (!bytes) {
    if (error) g_error_free(error);
    GError* nf = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, nf);
    g_error_free(nf);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, content_type_for(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPageCsp);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- commands from the page ----------------------------------------------------

std::string answer_text(const Reply& r) {
  Json m = Json::object();
  m["ok"] = r.ok;
  if (r.ok)
    m["value"] = r.value;
  else
    m["error"] = r.error;
  return compact_json(m);
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The page's promise for one command, held until it is answered on the main thread.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  void send(const std::string& text) { send_reply(reply_, context_, text); }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The command and its arguments from a page message {"cmd": "...", "args": {...}}.
bool parse_command_message(JSCValue* value, std::string& command, Json& args) {
  if (!jsc_value_is_string(value)) return false;
  gchar* text = jsc_value_to_string(value);
  auto j = parse_json(text ? text : "");
  g_free(text);
  if (!j.ok() || !j->is_object() || !j->contains("cmd") || !(*j)["cmd"].is_string()) return false;
  command = (*j)["cmd"].get<std::string>();
  if (j->contains("args")) args = (*j)["args"];
  return true;
}

// Closes the main window on its own thread, if it is still there by then. (Posts
// end before the shell does: the job never outlives it.)
std::optional<std::string> close_main_window(Shell* shell, bool open) {
  if (!open || !post_to_main([shell] {
        if (shell->window) gtk_window_close(GTK_WINDOW(shell->window));
      }))
    return std::string("the main window is gone");
  return std::nullopt;
}

// Runs a command on its lane; its answer goes back to the page from the main thread.
void post_command(Shell* shell, Lane lane, CommandContext ctx, std::string command, Json args,
                  WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PageReply>(reply, context);
  const bool queued = shell->lanes->post(lane, [ctx = std::move(ctx), command = std::move(command),
                                                args = std::move(args), pending]() mutable {
    std::string text = answer_text(invoke_command(ctx, command, args));
    post_to_main([pending = std::move(pending), text = std::move(text)] { pending->send(text); });
  });
  if (queued) return;
  // No worker took it (none could be started, or the app is closing): answer now.
  pending->send(answer_text(Reply::failure("the command could not be run: no worker")));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  JSCContext* context = jsc_value_get_context(value);
  if (!shell->view || !is_our_uri(webkit_web_view_get_uri(shell->view))) {
    webkit_script_message_reply_return_error_message(
        reply, "messages are accepted only from the app's own page");
    return TRUE;
  }
  std::string command;
  Json args = Json::object();
  if (!parse_command_message(value, command, args)) {
    send_reply(reply, context, answer_text(Reply::failure("malformed command message")));
    return TRUE;
  }

  const CommandSpec* spec = find_command(command);
  CommandContext ctx{shell->gs, shell->sink, nullptr, nullptr};
  if (!spec || spec->lane == Lane::Inline) {
    send_reply(reply, context, answer_text(invoke_command(ctx, command, args)));
    return TRUE;
  }
  ctx.close_window = [shell, open = shell->window != nullptr] {
    return close_main_window(shell, open);
  };
  CommandLanes* lanes = shell->lanes;
  ctx.background = [lanes](std::function<void()> job) {
    if (!lanes->post(Lane::General, std::move(job)))
      log_line("[shell] a background job was dropped: no worker");
  };
  post_command(shell, spec->lane, std::move(ctx), std::move(command), std::move(args), reply,
               context);
  return TRUE;
}

// ---- navigation ----------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_our_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    log_line(fmt::format("[shell] navigation refused: {}", uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// ---- automation ----------------------------------------------------------------

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quillon");
  webkit_application_info_set_version(info, 0, 9, 310);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

// ---- window geometry -----------------------------------------------------------

// Only X11 lets a program know and choose where its window is. (Asked by type
// name: the X11 header's macros would clash with our names.)
bool positions_allowed(GtkWidget* window) {
  return std::strcmp(G_OBJECT_TYPE_NAME(gtk_widget_get_display(window)), "GdkX11Display") == 0;
}

// The monitors' work areas, the primary one first.
std::vector<ScreenRect> monitor_work_areas(GtkWidget* window) {
  std::vector<ScreenRect> out;
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    ScreenRect rect{r.x, r.y, r.width, r.height};
    if (m == primary)
      out.insert(out.begin(), rect);
    else
      out.push_back(rect);
  }
  return out;
}

// Keeps the geometry in the configuration, the rest of the file unchanged (no
// configuration: nothing is kept).
void save_geometry(GuiState& gs, const WindowGeometry& geometry) {
  Status written =
      gs.rewrite_config([&](const std::optional<Config>& held) -> std::optional<Config> {
        if (!held || held->window == geometry) return std::nullopt;
        Config next = *held;
        next.window = geometry;
        return next;
      });
  if (!written.ok())
    log_line(fmt::format("[shell] window size not saved: {}", written.error().display()));
}

// Reads the window's geometry; a maximised, tiled or full-screen window keeps the
// size and place it had before, to come back to.
WindowGeometry read_geometry(Shell* shell) {
  WindowGeometry g = shell->geometry;
  GtkWindow* window = GTK_WINDOW(shell->window);
  GdkWindow* gdk = gtk_widget_get_window(shell->window);
  int state = gdk ? gdk_window_get_state(gdk) : 0;
  g.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
               GDK_WINDOW_STATE_ICONIFIED))
    return g;
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  g.width = std::clamp(w, WindowGeometry::kMinSide, WindowGeometry::kMaxSide);
  g.height = std::clamp(h, WindowGeometry::kMinSide, WindowGeometry::kMaxSide);
  if (positions_allowed(shell->window)) {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    g.x = x;
    g.y = y;
  }
  return g;
}

// Notes a resize, move or state change; the save waits until the window settles.
void note_geometry(Shell* shell) {
  if (!shell->window) return;
  WindowGeometry g = read_geometry(shell);
  if (g == shell->geometry) return;
  shell->geometry = g;
  if (shell->geometry_save) g_source_remove(shell->geometry_save);
  shell->geometry_save = g_timeout_add(
      kGeometrySettleMs,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Shell*>(data);
        s->geometry_save = 0;
        // Written on a worker: the window never waits for the disk.
        if (!s->lanes->post(Lane::General,
                            [gs = s->gs, g = s->geometry] { save_geometry(*gs, g); }))
          save_geometry(*s->gs, s->geometry);  // no worker: save here rather than lose it
        return G_SOURCE_REMOVE;
      },
      shell);
}

// Opens the window where it was left, fitted to the monitors there are now.
void place_main_window(Shell* shell, const WindowGeometry& saved) {
  GtkWindow* window = GTK_WINDOW(shell->window);
  WindowPlacement p = place_window(saved, monitor_work_areas(shell->window),
                                   WindowLimits{kWidth, kHeight, kMinWidth, kMinHeight});
  gtk_window_set_default_size(window, p.width, p.height);
  if (p.x && p.y && positions_allowed(shell->window)) gtk_window_move(window, *p.x, *p.y);
  if (p.maximized) gtk_window_maximize(window);
  shell->geometry = saved;
}

// ---- window --------------------------------------------------------------------

// How the web view draws, chosen by measurement with bench/window/bench_window.py under
// Xvfb on 2 cores with no GPU (15 s per run, two of each alternated, load 1-2):
//
// Tiles are painted on the CPU where the machine has no GPU render node. WebKit paints
// through OpenGL by default, which without a GPU is Mesa's software rasteriser (about
// 40% of the app's CPU samples were its threads):
//                           OpenGL painting (WebKit's)     CPU painting (chosen)
//   200 quotes/s, 50 syms   screen p50/p99 35-38/64-71 ms  35/52-53 ms, 1.31-1.34 cores
//                           1.39-1.48 cores, PSS 301 MB    PSS 269 MB
//   2,000/s, 500 syms       40-52/68-80 ms, 0.68-0.72      34-37/51-53 ms, 0.60-0.62
//   books 200/s, prints     79-87/121-139 ms, 1.20-1.33    55-63/95-96 ms, 1.53
//   100/s, one symbol
// A machine with a GPU keeps WebKit's choice; WEBKIT_SKIA_ENABLE_CPU_RENDERING set in
// the environment is left as it is.
//
// Without a GPU the compositor also redraws only the damaged areas of the window
// (WebKit's UseDamagingInformationForCompositing, off by default): its OpenGL is the
// same software rasteriser, and compositing in it was a third to a half of the app's
// CPU samples (a quarter with damaged areas only). 20 s runs, three of each alternated, load 1-3:
//                           whole window every frame       damaged areas (chosen)
//   200 quotes/s, 50 syms   1.24-1.42 cores (web 1.11-1.28) 1.15-1.26 (web 1.02-1.12)
//                           screen p99 50-65 ms            51 ms
//   2,000/s, 500 syms       0.58-0.62 (web 0.41-0.43)      0.52-0.58 (web 0.34-0.39)
//                           screen p99 49-57 ms            53-58 ms
//   books and prints        1.57-1.59, p99 81-102 ms       1.50-1.54, p99 70-104 ms
// After each run the window's pixels were the same as after a full repaint (the
// window benchmark's --screen-check): nothing was left stale.
//
// Compositing stays on. Turned off (hardware acceleration NEVER; measured earlier, 20 s
// runs at load 13) it saved a third of the CPU and 80 MB at 200 quotes/s but cost
// latency when every shown row moves (screen p50 91-139 ms against 50-57 ms), and a
// snapshot of the view at rest (WebDriver's screenshot) never completes.
// QUILLON_COMPOSITING=off turns it off, for measuring.
//
// Left at WebKit's defaults, measured without a difference beyond the runs' spread:
// the memory-pressure settings (a 400 MB limit polled every 5 s), the document-viewer
// cache model, smooth scrolling and the back-forward cache off (the page never
// navigates, so the cache holds nothing).
ViewTuning tune_web_view() {
  ViewTuning tuning = choose_view_tuning("/dev/dri", g_getenv("QUILLON_COMPOSITING"));
  if (tuning.without_gpu) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  return tuning;
}

// Turns on one of WebKit's optional features by its identifier; a WebKit without it
// is left as it is.
void enable_feature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), identifier) == 0)
      webkit_settings_set_feature_enabled(settings, f, TRUE);
  }
  webkit_feature_list_unref(all);
}

// The web view showing the app's own page, with the bridge script and message handler.
WebKitWebView* create_web_view(Shell* shell) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  if (shell->options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::quillon",
                   G_CALLBACK(on_script_message), shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
  const gchar* allow[] = {"quillon://*/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
      "is-controlled-by-automation", shell->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  if (!shell->tuning.compositing)
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (shell->tuning.without_gpu)
    enable_feature(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                   "UseDamagingInformationForCompositing");
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  return WEBKIT_WEB_VIEW(view);
}

// Geometry remembered as it changes and saved at close; focus for the notices; the
// view let go when the window is destroyed.
void connect_window_signals(Shell* shell, GtkWidget* window) {
  auto noted = +[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
    note_geometry(static_cast<Shell*>(d));
    return FALSE;
  };
  g_signal_connect(window, "configure-event", G_CALLBACK(noted), shell);
  g_signal_connect(window, "window-state-event", G_CALLBACK(noted), shell);
  // Closing saves at once: a pending save would never run.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     auto* s = static_cast<Shell*>(d);
                     note_geometry(s);
                     if (s->geometry_save) {
                       g_source_remove(s->geometry_save);
                       s->geometry_save = 0;
                     }
                     save_geometry(*s->gs, s->geometry);
                     return FALSE;
                   }),
                   shell);
  g_signal_connect(
      window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer d) {
        static_cast<Shell*>(d)->alerts->set_focused(gtk_window_is_active(GTK_WINDOW(w)));
      }),
      shell);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* s = static_cast<Shell*>(d);
                     s->sink->detach();
                     s->view = nullptr;
                     s->window = nullptr;
                   }),
                   shell);
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window) {
    gtk_window_present(GTK_WINDOW(shell->window));
    return;
  }
  shell->view = create_web_view(shell);
  shell->sink->attach(shell->view);

  GtkWidget* window = gtk_application_window_new(app);
  shell->window = window;
  gtk_window_set_title(GTK_WINDOW(window), "quillon");
  place_main_window(shell, shell->gs->config.with([](std::optional<Config>& c) {
    return c ? c->window : WindowGeometry{};
  }));
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell->view));
  connect_window_signals(shell, window);
  g_timeout_add(
      kNoticeTickMs,
      [](gpointer d) -> gboolean {
        static_cast<Shell*>(d)->alerts->tick();
        return G_SOURCE_CONTINUE;
      },
      shell);

  // Start-up is done: show the full title.
  gtk_window_set_title(GTK_WINDOW(window), fmt::format("quillon v{}", version_text()).c_str());
  webkit_web_view_load_uri(shell->view, kStartUri);
  gtk_widget_show_all(window);
}

}  // namespace

int run_shell(std::shared_ptr<GuiState> gs, const ShellOptions& options) {
  Shell shell;
  shell.gs = std::move(gs);
  shell.options = options;
  // Before any thread starts (the environment is not safe to change beside them), and
  // before the web process is made, which reads it.
  shell.tuning = tune_web_view();
  shell.lanes = new CommandLanes();
  // The held exits' broker calls run beside the orders, never on the event pump.
  shell.gs->post_exit_job = [lanes = shell.lanes](std::function<void()> job) {
    if (!lanes->post(Lane::Orders, std::move(job)))
      log_line("[shell] a held exits' job was dropped: no worker");
  };

  g_set_application_name("Quillon");
  choose_notification_backend();
  // Each start is its own instance (a second one may watch another account).
  shell.app = gtk_application_new(kAppId, G_APPLICATION_NON_UNIQUE);
  if (!shell.app) {
    log_line("[shell] fatal: could not build the application");
    return 1;
  }
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
  // A click on one of our notifications raises the window.
  GSimpleAction* raise = g_simple_action_new(kRaiseAction, nullptr);
  g_signal_connect(raise, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                     auto* s = static_cast<Shell*>(d);
                     if (s->window) gtk_window_present(GTK_WINDOW(s->window));
                   }),
                   &shell);
  g_action_map_add_action(G_ACTION_MAP(shell.app), G_ACTION(raise));
  g_object_unref(raise);
  shell.alerts = std::make_shared<DesktopAlerts>(shell.gs, G_APPLICATION(shell.app));
  shell.sink->observe_with([alerts = shell.alerts](const std::string& event, const Json& payload) {
    alerts->observe(event, payload);
  });
  int status = g_application_run(G_APPLICATION(shell.app), 0, nullptr);
  g_object_unref(shell.app);

  shutdown_at_exit(*shell.gs);
  // A command still inside a broker call past the bound (the call has a time-out of
  // its own, up to 30 s) must not hold the process open: its workers are left to end
  // with the process, the only threads ever left unjoined.
  if (shell.lanes->stop_and_join(kCommandsStopBound)) {
    delete shell.lanes;
  } else {
    log_line("[shell] a command was still running at exit; leaving it to end with the process");
  }
  // The loop is over: what still waits for it (replies, deliveries) goes now, on this
  // thread, and a command that ends later has its answer dropped.
  main_posts().close();
  return status;
}

}  // namespace quillon
