// pelmora-bench-minimal-window: the reference for the window's start-up and memory figures. A GTK
// window of the program's size with a plain WebKitGTK view that loads a one-line page; once loaded it
// prints its first painted frame with content exactly as the program's probe reports it
// ({"probe": "painted", "at": epoch ms}), then stays open until its input ends.
// With `--page FILE` it shows that page instead and prints what the page posts to the message handler
// "bench" (bench/reference_charts.html: the reference of the charting figures).
// A benchmark only: nothing here is part of the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string_view>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=\"ja\"><body><div id=\"root\"><p>Pelmora</p></div></body></html>";
// The first painted frame with content, as the page itself records it (paint timing), in milliseconds
// since the epoch: the same report as the program's probe gives (bench/window_probe.js).
constexpr const char* kReport =
    "new PerformanceObserver((list, observer) => {"
    "  const fcp = list.getEntries().find((e) => e.name === 'first-contentful-paint');"
    "  if (!fcp) return;"
    "  observer.disconnect();"
    "  window.webkit.messageHandlers.bench.postMessage(JSON.stringify("
    "      {probe: 'painted', at: performance.timeOrigin + fcp.startTime, origin: performance.timeOrigin}));"
    "}).observe({type: 'paint', buffered: true});";

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar buf[256];
  gsize n = 0;
  GIOStatus st = g_io_channel_read_chars(channel, buf, sizeof buf, &n, nullptr);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gchar* page = nullptr;
  if (argc == 3 && std::string_view(argv[1]) == "--page" && !g_file_get_contents(argv[2], &page, nullptr, nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  // The page's language, as the program sets it: under the C locale the engine would report "C".
  const gchar* languages[] = {"ja-JP", nullptr};
  webkit_web_context_set_preferred_languages(webkit_web_context_get_default(), languages);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     std::printf("%s\n", text);
                     std::fflush(stdout);
                     g_free(text);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  if (!page)
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED)
                       webkit_web_view_evaluate_javascript(v, kReport, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
                   }),
                   nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 780);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, page ? page : kPage, "about:blank");
  g_free(page);
  gtk_widget_show_all(window);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_main();
  return 0;
}
