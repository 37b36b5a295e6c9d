#include "app/shell/probe.hpp"

#include "app/shell/input_order.hpp"
#include "app/shell/view_hook.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/core/json.hpp"

namespace pelmora::shell {

namespace {

// Settles the script's postMessage promise.
void answer_null(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  JSCValue* null = jsc_value_new_null(ctx);
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
}

void answer_bool(WebKitScriptMessageReply* reply, JSCContext* ctx, bool b) {
  JSCValue* value = jsc_value_new_boolean(ctx, b);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The addresses the window was asked to navigate to, in order. The hook sees each request before the
// window's own handler decides it, within the same emission.
std::vector<std::string>& navigations_asked() {
  static std::vector<std::string> asked;
  return asked;
}

gboolean on_policy_asked(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri) navigations_asked().emplace_back(uri);
  return TRUE;  // stay hooked
}

// Whether a file below `folder` holds `text` as UTF-8 or as UTF-16 (little-endian).
bool folder_holds(const std::filesystem::path& folder, const std::string& text) {
  std::string wide;
  for (char c : text) wide += {c, '\0'};
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

// A screenshot on its way: the script's message is answered once the PNG is written.
struct PendingShot {
  std::string target;
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  ~PendingShot() {
    answer_null(reply, ctx);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }
};

// Prints what the script posted and answers it; {"screenshot": path} saves the view as PNG first, so
// the script can await the picture before it closes the window; {"resize": [width, height]} asks for
// the window at that size (the script waits for the page to see it).
gboolean on_probe_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view) {
  gchar* text = jsc_value_to_json(value, 0);
  json j = json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  JSCContext* ctx = jsc_value_get_context(value);
  if (j.is_object() && j.contains("resize")) {
    const json& size = j["resize"];
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (size.is_array() && size.size() == 2 && size[0].is_number_integer() && size[1].is_number_integer() &&
        GTK_IS_WINDOW(window))
      gtk_window_resize(GTK_WINDOW(window), size[0].get<int>(), size[1].get<int>());
    std::cout << j.dump() << std::endl;
    answer_null(reply, ctx);
    return TRUE;
  }
  if (j.is_object() && j.contains("inputWaits")) {
    InputOrder* order = InputOrder::of(WEBKIT_WEB_VIEW(view));
    std::cout << ojson{{"probe", "inputWaits"}, {"longestMs", order ? static_cast<double>(order->take_longest_wait_us()) / 1000.0 : -1.0}}.dump()
              << std::endl;
    answer_null(reply, ctx);
    return TRUE;
  }
  if (j.is_object() && j.contains("navigationAsked") && j["navigationAsked"].is_string()) {
    const auto& asked = navigations_asked();
    answer_bool(reply, ctx, std::find(asked.begin(), asked.end(), j["navigationAsked"].get<std::string>()) != asked.end());
    return TRUE;
  }
  if (j.is_object() && j.contains("storageHolds") && j["storageHolds"].is_string() && j.contains("under") &&
      j["under"].is_string()) {
    answer_bool(reply, ctx, folder_holds(j["under"].get<std::string>(), j["storageHolds"].get<std::string>()));
    return TRUE;
  }
  if (!j.is_object() || !j.contains("screenshot") || !j["screenshot"].is_string()) {
    std::cout << j.dump() << std::endl;
    answer_null(reply, jsc_value_get_context(value));
    return TRUE;
  }
  auto* shot = new PendingShot{j["screenshot"].get<std::string>(), webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<PendingShot> shot(static_cast<PendingShot*>(p));
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (s) {
          cairo_surface_write_to_png(s, shot->target.c_str());
          cairo_surface_destroy(s);
        }
        std::cout << ojson{{"probe", "screenshot"}, {"path", shot->target}, {"saved", s != nullptr}}.dump()
                  << std::endl;
      },
      shot);
  return TRUE;
}

// Every key press and release as it comes from the display, before any widget sees it, with the wall
// clock's time in milliseconds (the page's performance.timeOrigin + performance.now() is on the same
// clock): a test tells from it what the page took after the user let go of a key.
void print_key(GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE) {
    guint keyval = 0;
    gdk_event_get_keyval(event, &keyval);
    const char* name = gdk_keyval_name(keyval);
    std::cout << ojson{{"arrived", type == GDK_KEY_PRESS ? "press" : "release"},
                       {"key", name ? name : ""},
                       {"at", static_cast<double>(g_get_real_time()) / 1000.0}}
                     .dump()
              << std::endl;
  }
}

// Each key the window's input order delivered, once its delivery is over, with what the input method
// answered, whether the view got it, what the key waits for, and how IBus marked it, if it did (its
// handled and ignored bits): {"delivered": "press" or "release", "key", "answer": "took", "handedBack" or
// "none", "view": bool, "waits", "ibus": "took", "handedBack" or null, "at"}.
void print_delivered(const GdkEvent* event, InputOrder::Answer answer, bool view_got_it, const char* waits) {
  guint keyval = 0;
  gdk_event_get_keyval(event, &keyval);
  const char* name = gdk_keyval_name(keyval);
  GdkModifierType state{};
  gdk_event_get_state(event, &state);
  const ojson ibus = state & (1u << 25) ? ojson("handedBack") : state & (1u << 24) ? ojson("took") : ojson(nullptr);
  std::cout << ojson{{"delivered", gdk_event_get_event_type(event) == GDK_KEY_PRESS ? "press" : "release"},
                     {"key", name ? name : ""},
                     {"answer", answer == InputOrder::Answer::Took         ? "took"
                                : answer == InputOrder::Answer::HandedBack ? "handedBack"
                                                                           : "none"},
                     {"view", view_got_it},
                     {"waits", waits},
                     {"ibus", ibus},
                     {"at", static_cast<double>(g_get_real_time()) / 1000.0}}
                   .dump()
            << std::endl;
}

// Whether the window shows that input waits, each time that changes: {"inputWaitShown": bool, "at"}.
void print_shown_waiting(bool shown) {
  std::cout << ojson{{"inputWaitShown", shown}, {"at", static_cast<double>(g_get_real_time()) / 1000.0}}.dump()
            << std::endl;
}

// A list of the page's (a <select>) opening: {"optionMenu": "shown", "at"}. The engine shows it once this
// handler has run.
gboolean print_option_menu(WebKitWebView*, WebKitOptionMenu*, GdkEvent*, GdkRectangle*, gpointer) {
  std::cout << ojson{{"optionMenu", "shown"}, {"at", static_cast<double>(g_get_real_time()) / 1000.0}}.dump()
            << std::endl;
  return FALSE;
}

void on_display_event(GdkEvent* event, gpointer) {
  print_key(event);
  gtk_main_do_event(event);
}

// Runs the script in the page just loaded; it is read again for each page.
void run_probe(WebKitWebView* view, const std::string& path, int load) {
  std::ifstream in(path);
  std::stringstream script;
  script << "window.pelmoraProbeLoad = " << load << ";\n" << in.rdbuf();
  webkit_web_view_evaluate_javascript(view, script.str().c_str(), -1, nullptr, "pelmora-probe.js", nullptr, nullptr,
                                      nullptr);
}

}  // namespace

void attach_probe(WebKitWebView* view) {
  const char* path = std::getenv("PELMORA_PROBE_SCRIPT");
  if (!path) return;
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  // The window's input order handles the display's events first when it is on; it shows them to the
  // probe as they come.
  if (InputOrder::of(view)) {
    InputOrder::watch_display(print_key);
    InputOrder::watch_keys(print_delivered);
    InputOrder::watch_shown_waiting(print_shown_waiting);
  } else {
    gdk_event_handler_set(on_display_event, nullptr, nullptr);
  }
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, on_policy_asked, nullptr,
                             nullptr);
  g_signal_connect(view, "show-option-menu", G_CALLBACK(print_option_menu), nullptr);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-with-reply-received::pelmoraProbe", G_CALLBACK(on_probe_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pelmoraProbe", nullptr);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer p) {
                          static int loads = 0;
                          if (event != WEBKIT_LOAD_FINISHED) return;
                          run_probe(v, static_cast<const char*>(p), ++loads);
                        }),
                        g_strdup(path), +[](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
}

void attach_view_hook(WebKitWebView* view) { attach_probe(view); }

bool input_order_wanted() {
  const char* order = std::getenv("PELMORA_PROBE_INPUT_ORDER");
  return !order || std::string_view(order) != "off";
}

// PELMORA_PROBE_PORTS: paths separated by ":", each listed like a motor on USB.
void adjust_app_options(AppOptions& options) {
  const char* ports = std::getenv("PELMORA_PROBE_PORTS");
  if (!ports) return;
  std::stringstream list(ports);
  for (std::string path; std::getline(list, path, ':');)
    if (!path.empty()) options.extra_ports.push_back(path);
}

}  // namespace pelmora::shell
