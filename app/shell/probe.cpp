#include "app/shell/probe.hpp"

#include "app/shell/view_hook.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "app/core/app.hpp"
#include "app/core/json.hpp"

namespace pelmora::shell {

namespace {

// Settles the script's postMessage promise.
void answer_null(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  JSCValue* null = jsc_value_new_null(ctx);
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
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
// the script can await the picture before it closes the window.
gboolean on_probe_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view) {
  gchar* text = jsc_value_to_json(value, 0);
  json j = json::parse(text ? text : "null", nullptr, false);
  g_free(text);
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

void run_probe(WebKitWebView* view, const std::string& path) {
  std::ifstream in(path);
  std::stringstream script;
  script << in.rdbuf();
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-with-reply-received::pelmoraProbe", G_CALLBACK(on_probe_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pelmoraProbe", nullptr);
  webkit_web_view_evaluate_javascript(view, script.str().c_str(), -1, nullptr, "pelmora-probe.js", nullptr, nullptr,
                                      nullptr);
}

}  // namespace

void attach_probe(WebKitWebView* view) {
  const char* path = std::getenv("PELMORA_PROBE_SCRIPT");
  if (!path) return;
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer p) {
                          static bool started = false;
                          if (event != WEBKIT_LOAD_FINISHED || started) return;
                          started = true;
                          run_probe(v, static_cast<const char*>(p));
                        }),
                        g_strdup(path), +[](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
}

void attach_view_hook(WebKitWebView* view) { attach_probe(view); }

// PELMORA_PROBE_PORTS: paths separated by ":", each listed like a motor on USB.
void adjust_app_options(AppOptions& options) {
  const char* ports = std::getenv("PELMORA_PROBE_PORTS");
  if (!ports) return;
  std::stringstream list(ports);
  for (std::string path; std::getline(list, path, ':');)
    if (!path.empty()) options.extra_ports.push_back(path);
}

}  // namespace pelmora::shell
