// pelmora: the desktop window. GTK 3 and WebKitGTK live only here; the back end knows the window
// only as a ShellPort.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "app/core/args.hpp"
#include "app/shell/embedded.hpp"
#include "app/shell/input_order.hpp"
#include "app/shell/services.hpp"
#include "app/shell/view_hook.hpp"

namespace {

using pelmora::json;
using pelmora::ojson;

constexpr const char* kScheme = "pelmora";
constexpr const char* kStartUri = "pelmora://app/index.html";
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc:; font-src 'self' data:; img-src 'self' data: blob:; "
    "media-src 'self' data:; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Runs fn on the GTK main thread.
void on_main_thread(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Text that is not UTF-8 (a byte from a file or a motor) is written with replacement characters
// instead of losing the answer.
std::string envelope(bool ok, const ojson& value) {
  ojson j = ojson::object();
  j[ok ? "ok" : "err"] = value;
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

class Window final : public pelmora::ShellPort {
 public:
  Window() = default;

  // --- ShellPort ---
  // Events go to the page at once, but measurements wait until kMeasuresEvery has passed since the
  // last ones went: each motor's event pump sends a batch every 50 ms at a moment of its own, so
  // without the wait every motor's batch would be a call into the page of its own. Any other event
  // takes the measurements waiting along.
  void emit(const std::string& name, const ojson& payload) override {
    std::string text = payload.dump(-1, ' ', false, ojson::error_handler_t::replace);
    const bool measure = name == pelmora::kMeasureEvent;
    const auto now = std::chrono::steady_clock::now();
    bool at_once = false;
    std::optional<std::chrono::steady_clock::duration> later;
    {
      std::lock_guard l(events_m_);
      if (!page_loaded && !keep_until_page_is_shown(name)) return;
      events_.emplace_back(name, std::move(text));
      const auto due = last_measures_ + kMeasuresEvery;
      if (!delivery_scheduled_ && (!measure || now >= due)) {
        at_once = delivery_scheduled_ = true;
      } else if (!delivery_scheduled_ && !measures_timer_) {
        measures_timer_ = true;
        later = due - now;
      }
    }
    if (at_once) on_main_thread([this] { deliver_events(); });
    if (later) {
      GSource* timer = g_timeout_source_new(
          static_cast<guint>(std::chrono::ceil<std::chrono::milliseconds>(*later).count()));
      g_source_set_callback(
          timer,
          [](gpointer self) -> gboolean {
            auto* w = static_cast<Window*>(self);
            {
              std::lock_guard l(w->events_m_);
              w->measures_timer_ = false;
            }
            w->deliver_events();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(timer, nullptr);  // the main loop's context: thread-safe
      g_source_unref(timer);
    }
  }
  std::optional<std::filesystem::path> data_dir() const override { return pelmora::default_data_dir(); }
  std::string version() const override { return pelmora::kVersion; }
  std::optional<std::string> open_url(const std::string& url) override { return pelmora::open_url_with_desktop(url); }

  void build(pelmora::App* app);
  // Closes the window without asking the page (a signal, or the page's own shell.close): every dialog
  // the page still waits on ends first as cancelled. A modal dialog holds the window's input, so the
  // window would not take the close request while one is open, and the exit sequence would not run.
  void close_now();
  // The page's process ended, and not because the window closes: see its definition.
  void page_process_ended();

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_loaded = false;
  bool closing = false;

 private:
  void deliver_events();
  void call_page(const char* body, GVariant* args);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void serve_message(JSCValue* value, const std::function<void(bool, const ojson&)>& answer);
  void shell_command(const pelmora::Invocation& inv);
  void end_open_dialogs();
  bool keep_until_page_is_shown(const std::string& name);
  void show_page_again();

  pelmora::App* app_ = nullptr;
  // The dialogs the page opened and has no answer for yet (main thread only).
  std::vector<GtkDialog*> open_messages_;
  std::vector<GtkNativeDialog*> open_file_dialogs_;
  pelmora::shell::InputOrder input_order_;
  std::mutex events_m_;
  std::deque<std::pair<std::string, std::string>> events_;
  bool delivery_scheduled_ = false;
  // When the page's process last ended (monotonic µs, 0: never), and the pending delayed showing of
  // the page, if any (main thread only).
  gint64 page_ended_at_ = 0;
  guint show_again_source_ = 0;
  // How often measurements go to the page: as often as one motor's pump sends them.
  static constexpr std::chrono::milliseconds kMeasuresEvery{50};
  std::chrono::steady_clock::time_point last_measures_;  // when measurements last went
  bool measures_timer_ = false;                          // a delivery of measurements is timed
};

// The engine only reads the arguments during the call and takes no reference of its own, so a floating
// one (as g_variant_dict_end makes) would never be freed: every event delivered would stay in memory.
// The call's reference is claimed here and released once the engine has read it.
void Window::call_page(const char* body, GVariant* args) {
  g_autoptr(GVariant) held = args ? g_variant_ref_sink(args) : nullptr;
  webkit_web_view_call_async_javascript_function(view, body, -1, held, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Events reach the page by calling one fixed function with the events as an argument: nothing the
// motor sends ever becomes script text. Every event waiting goes in the same call, as one JSON array
// of [name, payload] pairs, which the call hands one by one to the page's event function: a call
// into the page costs both processes far more than the text it carries, and with several motors
// streaming their batches come together. One event that the page's function throws on does not keep
// the others from it. The engine says a page has loaded while the page's module scripts may still be
// on their way: events that find no event function yet are left in the page
// (window.__pelmoraEventsBeforeScript), which takes them when its bridge starts.
void Window::deliver_events() {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard l(events_m_);
    if (!page_loaded || !view) {
      delivery_scheduled_ = false;
      return;  // kept until the page is there
    }
    batch.swap(events_);
    delivery_scheduled_ = false;
    for (const auto& event : batch)
      if (event.first == pelmora::kMeasureEvent) last_measures_ = std::chrono::steady_clock::now();
  }
  if (batch.empty()) return;
  size_t size = 2;
  for (const auto& [name, payload] : batch) size += name.size() + payload.size() + 6;
  std::string events;
  events.reserve(size);
  events += '[';
  for (const auto& [name, payload] : batch) {
    if (events.size() > 1) events += ',';
    // The payload is JSON already.
    events += '[';
    events += ojson(name).dump(-1, ' ', false, ojson::error_handler_t::replace);
    events += ',';
    events += payload;
    events += ']';
  }
  events += ']';
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "events", "s", events.c_str());
  call_page(
      "const deliver = window.__pelmoraEvent;"
      "const list = JSON.parse(events);"
      "if (typeof deliver !== 'function') {"
      "  window.__pelmoraEventsBeforeScript = (window.__pelmoraEventsBeforeScript || []).concat(list);"
      "  return;"
      "}"
      "for (const [name, payload] of list) {"
      "  try { deliver(name, payload); } catch (e) { console.error(name, e); }"
      "}",
      g_variant_dict_end(&dict));
}

void Window::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply may come from any thread, later; it is returned on the main thread.
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  // Answered exactly once, whichever path answers first: the reply is released with the answer.
  pelmora::Resolver once([reply, ctx](bool ok, const ojson& v) {
    std::string text = envelope(ok, v);
    on_main_thread([reply, ctx, text] {
      JSCValue* s = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, s);
      g_object_unref(s);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
  auto answer = [once](bool ok, const ojson& v) { ok ? once.resolve(v) : once.reject(v); };

  // Whatever goes wrong in serving a message is answered as an error: nothing the page sends ends
  // the window.
  try {
    serve_message(value, answer);
  } catch (const pelmora::InvalidArgs& e) {
    answer(false, e.text);
  } catch (const std::exception& e) {
    answer(false, std::string("the command ended abnormally: ") + e.what());
  }
}

void Window::serve_message(JSCValue* value, const std::function<void(bool, const ojson&)>& answer) {
  json message;
  if (jsc_value_is_object(value)) {
    gchar* text = jsc_value_to_json(value, 0);
    if (text) message = json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
    return answer(false, "invalid message: expected {cmd, args}");
  std::string cmd = message["cmd"].get<std::string>();
  if (auto given = message.find("args"); given != message.end())
    if (auto refusal = pelmora::argument_nesting_refusal(cmd, *given)) return answer(false, *refusal);
  // Moved out of the message, never copied: a copy recurses once per level of nesting.
  json args = json::object();
  if (auto given = message.find("args"); given != message.end()) args = std::move(*given);
  if (cmd.rfind("shell.", 0) == 0) return shell_command({cmd, std::move(args), pelmora::Resolver(answer)});
  pelmora::Invocation inv{cmd, std::move(args), pelmora::Resolver(answer)};
  // The back end answers whatever its commands do, failures included; only a name it does not know
  // comes back here.
  if (!app_->dispatch(std::move(inv))) answer(false, "unknown command: " + cmd);
}

GtkFileFilter* make_filter(const pelmora::shell::FileDialogRequest& request) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, request.filter_name.c_str());
  for (const auto& e : request.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
  return filter;
}

// The arguments are read whole before any dialog opens; a record of the wrong shape throws
// InvalidArgs, which handle_message answers.
void Window::shell_command(const pelmora::Invocation& inv) {
  const std::string& cmd = inv.cmd;
  std::function<void(bool, const ojson&)> answer = [resolver = inv.resolver](bool ok, const ojson& v) {
    ok ? resolver.resolve(v) : resolver.reject(v);
  };
  if (cmd == "shell.version") return answer(true, version());
  if (cmd == "shell.close") {
    answer(true, nullptr);
    close_now();
    return;
  }
  if (cmd == "shell.open_file" || cmd == "shell.save_file") {
    const bool save = cmd == "shell.save_file";
    const pelmora::shell::FileDialogRequest request = pelmora::shell::read_file_dialog_request(inv);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), GTK_WINDOW(window), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_add_filter(chooser, make_filter(request));
    const std::string first_ext = request.extensions.empty() ? std::string() : request.extensions.front();
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.default_name.empty()) gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    }
    struct Pending {
      std::function<void(bool, const ojson&)> answer;
      bool save;
      std::string ext;
      Window* window;
    };
    auto* pending = new Pending{std::move(answer), save, first_ext, this};
    open_file_dialogs_.push_back(GTK_NATIVE_DIALOG(dialog));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
                       std::erase(pending->window->open_file_dialogs_, d);
                       ojson result = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (file) {
                           std::string path = file;
                           g_free(file);
                           result = pending->save ? pelmora::shell::with_filter_extension(path, pending->ext) : path;
                         }
                       }
                       pending->answer(true, result);
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return;
  }
  if (cmd == "shell.message") {
    const pelmora::shell::MessageRequest request = pelmora::shell::read_message_request(inv);
    const std::string& kind = request.kind;
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    auto* labels = new std::vector<std::string>(request.buttons);
    if (labels->empty()) labels->push_back("OK");
    for (size_t i = 0; i < labels->size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), (*labels)[i].c_str(), static_cast<gint>(i));
    struct Pending {
      std::function<void(bool, const ojson&)> answer;
      std::unique_ptr<std::vector<std::string>> labels;
      Window* window;
    };
    auto* pending = new Pending{std::move(answer), std::unique_ptr<std::vector<std::string>>(labels), this};
    open_messages_.push_back(GTK_DIALOG(dialog));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                       std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
                       std::erase(pending->window->open_messages_, d);
                       ojson result = nullptr;
                       if (response >= 0 && static_cast<size_t>(response) < pending->labels->size())
                         result = (*pending->labels)[static_cast<size_t>(response)];
                       pending->answer(true, result);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show_all(dialog);
    return;
  }
  answer(false, "unknown command: " + cmd);
}

void Window::close_now() {
  closing = true;
  end_open_dialogs();
  if (window) gtk_window_close(GTK_WINDOW(window));  // gone already for a signal in the loop's last turn
}

// Each dialog the page waits on answers as a dismissed dialog does (null) and goes, and its hold on
// input with it.
void Window::end_open_dialogs() {
  for (GtkDialog* d : std::vector<GtkDialog*>(open_messages_)) gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT);
  for (GtkNativeDialog* d : std::vector<GtkNativeDialog*>(open_file_dialogs_)) {
    gtk_native_dialog_hide(d);  // emits no response of its own
    g_signal_emit_by_name(d, "response", GTK_RESPONSE_CANCEL);
  }
}

namespace {
constexpr const char* kMeasureEvent = "zt://measure";
// Events kept for a page that is not there (yet, or again), oldest dropped first: a page that cannot
// be shown must not make the window grow for good.
constexpr size_t kMostEventsKeptWithoutPage = 1000;
// A page whose process ends again this soon after it last ended is shown again after a pause, so that
// one that keeps ending does not keep the window and the machine busy.
constexpr gint64 kEndsInARowUs = 10 * G_USEC_PER_SEC;
constexpr guint kShowAgainPauseMs = 1000;
}  // namespace

// Called under events_m_ while no page is shown. Measurements are for the page of the moment; the next
// one draws those that come once it is there. Every other event waits for it, up to a bound.
bool Window::keep_until_page_is_shown(const std::string& name) {
  if (name == kMeasureEvent) return false;
  if (events_.size() >= kMostEventsKeptWithoutPage) events_.pop_front();
  return true;
}

// The page's process can end while the window stays: killed, crashed, out of memory. A motion that
// only the page would have ended (a trial run's stop comes from the page) would go on with nobody to
// end it, so every connected motor is stopped, off this thread as command bodies are; the dialogs the
// page waited on end, and the page is shown again so that the user has control back. Replies still
// owed to the page that ended are answered all the same and go nowhere. The window's own end takes the
// page's process with it: then the exit sequence does the stopping.
void Window::page_process_ended() {
  if (closing || !view) return;
  {
    std::lock_guard l(events_m_);
    page_loaded = false;
    std::erase_if(events_, [](const auto& e) { return e.first == kMeasureEvent; });
  }
  end_open_dialogs();
  app_->pool.submit([app = app_] { app->on_page_lost(); });
  const gint64 now = g_get_monotonic_time();
  const bool again = page_ended_at_ != 0 && now - page_ended_at_ < kEndsInARowUs;
  page_ended_at_ = now;
  if (show_again_source_) return;  // already on its way
  if (!again) return show_page_again();
  show_again_source_ = g_timeout_add(kShowAgainPauseMs, +[](gpointer self) -> gboolean {
    auto* w = static_cast<Window*>(self);
    w->show_again_source_ = 0;
    w->show_page_again();
    return G_SOURCE_REMOVE;
  }, this);
}

void Window::show_page_again() {
  if (!closing && view) webkit_web_view_load_uri(view, kStartUri);
}

void serve_file(WebKitURISchemeRequest* request, gpointer) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  std::string_view p = path && *path ? path : "/";
  if (p == "/") p = "/index.html";
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const pelmora::shell::EmbeddedFile* file =
      g_str_has_prefix(uri, "pelmora://app/") ? pelmora::shell::find_embedded(p) : nullptr;
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
  webkit_uri_scheme_response_set_content_type(response, pelmora::shell::mime_type(file->path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace the response's own, so the type goes in here too.
  soup_message_headers_set_content_type(headers, pelmora::shell::mime_type(file->path), nullptr);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Only the embedded page may be shown: every navigation elsewhere and every new window is refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, "pelmora://app/")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void Window::build(pelmora::App* app) {
  app_ = app;
  std::string data = data_dir().value_or(std::filesystem::temp_directory_path() / "pelmora").string();
  // Local storage lives on under the data folder.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data + "/webview").c_str(), "base-cache-directory", (data + "/webview-cache").c_str(),
      nullptr);
  // The page never needs the network: any attempt goes to a proxy that is not there.
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One local page that never navigates: no back-forward cache, and the smallest resource caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page is Japanese whatever the process locale; under the C locale the engine would otherwise
  // report "C" as the page's language, which is no language at all.
  const gchar* languages[] = {"ja-JP", nullptr};
  webkit_web_context_set_preferred_languages(context, languages);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::pelmora",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<Window*>(self)->handle_message(value, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pelmora", nullptr);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      nullptr));
  g_object_unref(context);
  const bool ordered = pelmora::shell::input_order_wanted();
  if (ordered) input_order_.attach(view, content);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                         WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* w = static_cast<Window*>(self);
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     {
                       std::lock_guard l(w->events_m_);
                       w->page_loaded = true;
                     }
                     w->deliver_events();
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                     static_cast<Window*>(self)->page_process_ended();
                   }),
                   this);
  pelmora::shell::attach_view_hook(view);  // the tests' window only; the shipped one's does nothing

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), "Pelmora");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 780);
  GdkGeometry geometry{};
  geometry.min_width = 720;
  geometry.min_height = 560;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (ordered) input_order_.attach_window(window);
  // A close request goes to the page first: it may have reasons to keep the window (unsaved work,
  // an update in progress) and closes it itself through shell.close.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<Window*>(self);
                     if (w->closing || !w->page_loaded) return FALSE;
                     webkit_web_view_call_async_javascript_function(
                         w->view,
                         "if (typeof window.__pelmoraCloseRequested !== 'function') return false;"
                         "window.__pelmoraCloseRequested(); return true;",
                         -1, nullptr, nullptr, nullptr, nullptr,
                         +[](GObject* src, GAsyncResult* res, gpointer self) {
                           auto* w = static_cast<Window*>(self);
                           GError* err = nullptr;
                           JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
                           bool handled = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
                           if (v) g_object_unref(v);
                           if (err) g_error_free(err);
                           if (!handled && w->window) {
                             w->closing = true;
                             gtk_window_close(GTK_WINDOW(w->window));
                           }
                         },
                         w);
                     return TRUE;
                   }),
                   this);
  // The window and its view go with it: a signal or an event delivery still queued for the loop's
  // last turn must find them gone instead of using them.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<Window*>(self);
                     w->window = nullptr;
                     w->view = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  // The setup step: the title carries the version.
  gtk_window_set_title(GTK_WINDOW(window), ("Pelmora " + version()).c_str());
  webkit_web_view_load_uri(view, kStartUri);
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  // The page's scripts run briefly, and its busiest work, the charts, draws arrays of a few hundred
  // points. JavaScriptCore's optimising tiers (DFG and FTL) would compile that code again at a cost of
  // about 12 MB of the web process's memory and CPU of their own, and make the page no faster here
  // (bench/live_path.py: the web process's CPU with 4 motors at 1 kHz is no higher without them). The
  // web process inherits this environment; the baseline JIT stays, and a setting already in the
  // environment is left as it is.
  g_setenv("JSC_useDFGJIT", "false", FALSE);
  // JavaScriptCore's generational collector keeps whatever is alive at each of its young collections
  // (with motors streaming, always some events and chart data in flight) until a full collection,
  // which it starts by the size of its own heap. What those objects hold outside that heap went
  // unnoticed: with three motors at 1 kHz the web process grew by about 90 MB before its first full
  // collection, an hour in. Collecting in full every time keeps it flat, for a page whose live heap is
  // a few MB at no cost in CPU or pauses (bench/live_path.py's soak).
  g_setenv("JSC_useGenerationalGC", "false", FALSE);
  // The window's input order hears each key's answer from IBus within the key's delivery
  // (input_order.hpp).
  if (pelmora::shell::input_order_wanted()) pelmora::shell::InputOrder::ask_input_methods_to_answer();
  // gtk_init would end the program with no more than GTK's own warning about the display.
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "pelmora: no display can be opened: Pelmora needs a graphical session (DISPLAY or WAYLAND_DISPLAY)\n";
    return 1;
  }
  Window window;
  pelmora::AppOptions options;
  pelmora::shell::adjust_app_options(options);
  pelmora::App app(window, std::move(options));
  // An interrupt, termination or a hang-up closes the window like the user would, bypassing the page's
  // questions and ending any dialog the page has open; then the exit sequence stops the motors. The
  // handlers stay in place while the sequence runs after the loop: a later signal is caught and changes
  // nothing, so it cannot cut the sequence short, which ends within its own limits. They are in place
  // before the window shows: a signal as it appears must close it, not end the process unstopped; GLib
  // dispatches them only once the loop runs, with the window built.
  auto close_now = +[](gpointer self) -> gboolean {
    static_cast<Window*>(self)->close_now();
    return G_SOURCE_CONTINUE;
  };
  for (int sig : pelmora::ending_signals()) g_unix_signal_add(sig, close_now, &window);
  window.build(&app);
  gtk_main();
  app.on_exit_event();
  std::cout.flush();
  // Command bodies may still run on the pool; every connection is closed, so leave at once.
  std::_Exit(0);
}
