#include "app/shell/input_order.hpp"

namespace pelmora::shell {
namespace {

constexpr const char* kWorld = "pelmora-input";
constexpr const char* kChannel = "pelmoraInput";
// Runs at the start of every document, before any script of the page, in the window's own world, and
// counts the keydowns from there: trusted ones only, so that none the page dispatches itself is
// counted. It listens first, in the capture phase on the window, so that no listener of the page can
// hide a key from it.
constexpr const char* kCountingScript = R"((() => {
  const channel = window.webkit.messageHandlers.pelmoraInput;
  let taken = 0;
  addEventListener("keydown", (e) => {
    if (e.isTrusted) channel.postMessage(++taken);
  }, true);
})();)";

// The longest an input waits while the page takes no key: far longer than a busy page needs (with two
// busy loops on every core it went up to about a third of a second without taking one), short enough
// that a key the page never reports costs the user no more than a moment.
constexpr guint kBoundMs = 2000;
// Keys and scrolls the engine may still hand back to GTK: it does so once the page has answered, and
// the page is never this many events behind.
constexpr size_t kHandedKept = 64;

bool is_pointer(GdkEventType type) {
  switch (type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
      return true;
    default:
      return false;
  }
}

}  // namespace

void InputOrder::attach(WebKitWebView* view, WebKitUserContentManager* content) {
  view_ = view;
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kCountingScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::pelmoraInput",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<InputOrder*>(self)->on_report(value);
                     JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
                     webkit_script_message_reply_return_value(reply, none);
                     g_object_unref(none);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, kWorld);

  // Connected before the engine's own handlers, which run last: each event is seen before the view
  // takes it.
  for (const char* signal : {"key-press-event", "key-release-event", "button-press-event", "button-release-event",
                             "motion-notify-event", "scroll-event", "touch-event", "enter-notify-event",
                             "leave-notify-event"}) {
    g_signal_connect(view, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer self) -> gboolean {
                       return static_cast<InputOrder*>(self)->on_input(event);
                     }),
                     this);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<InputOrder*>(self)->forget_page();
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                     static_cast<InputOrder*>(self)->forget_page();
                   }),
                   this);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* order = static_cast<InputOrder*>(self);
                     order->stop_bound();
                     for (GdkEvent* e : order->held_) gdk_event_free(e);
                     order->held_.clear();
                     order->view_ = nullptr;
                   }),
                   this);
}

// TRUE keeps the event from the view for now.
gboolean InputOrder::on_input(GdkEvent* event) {
  if (handed_back(event)) return FALSE;
  if (!replaying_ && (!held_.empty() || must_wait(event))) {
    hold(event);
    return TRUE;
  }
  count(event);
  return FALSE;
}

bool InputOrder::must_wait(const GdkEvent* event) const {
  return is_pointer(gdk_event_get_event_type(event)) && keys_taken_ < keys_given_;
}

// A key or a scroll the page did not handle goes back through GTK as the same event, for the window's
// own bindings; the engine expects to see it once more and pass it on. It is let through as it is.
bool InputOrder::handed_back(const GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_KEY_PRESS && type != GDK_KEY_RELEASE && type != GDK_SCROLL) return false;
  guint16 keycode = 0;
  gdk_event_get_keycode(event, &keycode);
  const guint32 time = gdk_event_get_time(event);
  for (auto it = handed_.begin(); it != handed_.end(); ++it) {
    if (it->type == type && it->time == time && it->keycode == keycode) {
      handed_.erase(it);
      return true;
    }
  }
  return false;
}

// The event goes on to the view now.
void InputOrder::count(const GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_KEY_PRESS) ++keys_given_;
  if (type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE || type == GDK_SCROLL) {
    guint16 keycode = 0;
    gdk_event_get_keycode(event, &keycode);
    handed_.push_back({type, gdk_event_get_time(event), keycode});
    if (handed_.size() > kHandedKept) handed_.pop_front();
  }
}

void InputOrder::hold(GdkEvent* event) {
  held_.push_back(gdk_event_copy(event));
  if (!bound_source_) start_bound();
}

void InputOrder::start_bound() {
  bound_source_ = g_timeout_add(kBoundMs, +[](gpointer self) -> gboolean {
    auto* order = static_cast<InputOrder*>(self);
    order->bound_source_ = 0;
    order->release(true);
    return G_SOURCE_REMOVE;
  }, this);
}

// Hands the view every held event that need not wait any more, in order. At the bound, what the page
// has not reported by then is no longer waited for.
void InputOrder::release(bool bound_reached) {
  if (replaying_) return;
  if (bound_reached) keys_given_ = keys_taken_;
  stop_bound();
  while (!held_.empty() && !must_wait(held_.front())) {
    GdkEvent* event = held_.front();
    held_.pop_front();
    if (view_ && gtk_widget_get_realized(GTK_WIDGET(view_))) {
      replaying_ = true;
      gtk_widget_event(GTK_WIDGET(view_), event);
      replaying_ = false;
    }
    gdk_event_free(event);
  }
  // What still waits is given the bound again from here: the page has just taken a key, or owes none.
  if (!held_.empty()) start_bound();
}

void InputOrder::on_report(JSCValue* value) {
  if (!jsc_value_is_number(value)) return;
  keys_taken_ = static_cast<guint64>(jsc_value_to_double(value));
  // The page took more than it was given here: some came before the window began counting for this
  // page. Nothing is owed for them.
  if (keys_given_ < keys_taken_) keys_given_ = keys_taken_;
  release(false);
}

void InputOrder::forget_page() {
  keys_given_ = keys_taken_ = 0;
  release(false);
}

void InputOrder::stop_bound() {
  if (bound_source_) g_source_remove(bound_source_);
  bound_source_ = 0;
}

}  // namespace pelmora::shell
