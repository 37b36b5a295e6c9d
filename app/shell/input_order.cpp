#include "app/shell/input_order.hpp"

#include <algorithm>

namespace pelmora::shell {
namespace {

constexpr const char* kWorld = "pelmora-input";
constexpr const char* kAttached = "pelmora-input-order";
// Runs at the start of every document, before any script of the page, in the window's own world, and
// counts the page's trusted wheel events from there. It listens first, in the capture phase on the
// window, so that no listener of the page can hide one from it; passive, so that it never holds up
// scrolling.
constexpr const char* kWheelScript = R"((() => {
  let taken = 0;
  const waiting = [];
  addEventListener("wheel", (e) => {
    if (!e.isTrusted) return;
    taken++;
    while (waiting.length > 0 && waiting[0].n <= taken) waiting.shift().resolve(true);
  }, {capture: true, passive: true});
  globalThis.pelmoraWheelsTaken = (n) => n <= taken ? true : new Promise((resolve) => waiting.push({n, resolve}));
})();)";
// The call made right after an event is handed: it comes back once the page's main thread has got to it,
// which is after the event; for the n-th scroll that moves, once the page has seen n wheel events too.
// A document the window's script has not run in has taken every scroll the window knows of.
constexpr const char* kTakenCall =
    "return typeof pelmoraWheelsTaken === 'function' ? pelmoraWheelsTaken(wheels) : true;";
// Keys and scrolls the engine may still hand back to GTK: it does so once the page has taken them, and
// the window hands one event at a time.
constexpr size_t kHandedKept = 64;

bool is_input(GdkEventType type) {
  switch (type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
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

guint16 keycode_of(const GdkEvent* event) {
  guint16 keycode = 0;
  gdk_event_get_keycode(event, &keycode);
  return keycode;
}

// Whether the page sees a wheel event for this scroll: a scroll that stops a smooth scroll, or one that
// moves by nothing, makes none.
bool scroll_moves(const GdkEvent* event) {
  GdkScrollDirection direction;
  if (gdk_event_get_scroll_direction(event, &direction)) return true;  // a step up, down, left or right
  if (gdk_event_is_scroll_stop_event(event)) return false;
  gdouble dx = 0, dy = 0;
  return gdk_event_get_scroll_deltas(event, &dx, &dy) && (dx != 0 || dy != 0);
}

bool is_double_press(GdkEventType type) { return type == GDK_2BUTTON_PRESS || type == GDK_3BUTTON_PRESS; }

// A call the window made into a page, and which page it was.
struct Asked {
  InputOrder* order;
  guint64 page;
};

}  // namespace

void InputOrder::attach(WebKitWebView* view, WebKitUserContentManager* content) {
  view_ = view;
  g_object_set_data(G_OBJECT(view), kAttached, this);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kWheelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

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
  // A key let go after the view lost the focus sends its release elsewhere: for the view it is let go
  // now (its repeats that wait are dropped), and a press once the focus is back is no repeat.
  g_signal_connect(view, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* order = static_cast<InputOrder*>(self);
                     for (guint16 keycode : order->keys_down_) order->drop_repeats(keycode);
                     order->keys_down_.clear();
                     return FALSE;
                   }),
                   this);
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
                     order->drop_waiting();
                     order->view_ = nullptr;
                   }),
                   this);
}

InputOrder* InputOrder::of(WebKitWebView* view) {
  return static_cast<InputOrder*>(g_object_get_data(G_OBJECT(view), kAttached));
}

// TRUE: the view does not take the event in this delivery (it has had it already, or it waits).
gboolean InputOrder::on_input(GdkEvent* event) {
  if (replaying_ || handed_back(event)) return FALSE;
  const GdkEventType type = gdk_event_get_event_type(event);
  if (!is_input(type) || !view_ || !gtk_widget_get_realized(GTK_WIDGET(view_))) return FALSE;
  bool repeat = false;
  if (type == GDK_KEY_PRESS) repeat = !keys_down_.insert(keycode_of(event)).second;
  if (type == GDK_KEY_RELEASE) {
    keys_down_.erase(keycode_of(event));
    drop_repeats(keycode_of(event));
  }
  if (taking_ || !waiting_.empty()) {
    waiting_.push_back({gdk_event_copy(event), g_get_monotonic_time(), repeat});
    return TRUE;
  }
  handing_now_ = true;
  if (!is_double_press(type) || press_went_at_once_) hand(event);
  handing_now_ = false;
  return TRUE;
}

// A key or a scroll the page did not handle goes back through GTK as the same event, for the window's
// own bindings; the engine expects to see it once more and pass it on. It is let through as it is.
bool InputOrder::handed_back(const GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_KEY_PRESS && type != GDK_KEY_RELEASE && type != GDK_SCROLL) return false;
  const guint16 keycode = keycode_of(event);
  const guint32 time = gdk_event_get_time(event);
  for (auto it = handed_.begin(); it != handed_.end(); ++it) {
    if (it->type == type && it->time == time && it->keycode == keycode) {
      handed_.erase(it);
      return true;
    }
  }
  return false;
}

// The view takes the event now, and the window asks when the page has taken it.
void InputOrder::hand(GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE || type == GDK_SCROLL) {
    handed_.push_back({type, gdk_event_get_time(event), keycode_of(event)});
    if (handed_.size() > kHandedKept) handed_.pop_front();
  }
  if (type == GDK_BUTTON_PRESS) {
    // The engine leaves a press to the double or triple press that GDK queued right behind it; it can
    // only be so while the press is delivered as it came.
    GdkEvent* next = handing_now_ ? gdk_event_peek() : nullptr;
    press_went_at_once_ = next && is_double_press(gdk_event_get_event_type(next));
    if (next) gdk_event_free(next);
  }
  const bool wheel = type == GDK_SCROLL && scroll_moves(event);
  if (wheel) ++wheels_;
  replaying_ = true;
  gtk_widget_event(GTK_WIDGET(view_), event);
  replaying_ = false;
  // The view may have gone with the event (a close it set off).
  if (!view_) return;
  taking_ = true;
  ask_taken(wheel ? wheels_ : 0);
}

// The call goes out after the event on the same connection and is run after it on the page's main
// thread. Its answer, or its failure, comes back once it has run there.
void InputOrder::ask_taken(double wheels) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "wheels", "d", wheels);
  // The engine takes no reference of its own to the arguments (see Window::call_page).
  g_autoptr(GVariant) args = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(
      view_, kTakenCall, -1, args, kWorld, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        const Asked asked = *static_cast<Asked*>(data);
        delete static_cast<Asked*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        asked.order->taken(asked.page);
      },
      new Asked{this, page_});
}

void InputOrder::taken(guint64 page) {
  if (page != page_ || !view_) return;
  taking_ = false;
  hand_waiting();
}

// Hands the view the first event that waits, if it still goes.
void InputOrder::hand_waiting() {
  while (!taking_ && !waiting_.empty() && view_) {
    Waiting first = waiting_.front();
    waiting_.pop_front();
    const GdkEventType type = gdk_event_get_event_type(first.event);
    const bool merged = type == GDK_MOTION_NOTIFY && !waiting_.empty() &&
                        gdk_event_get_event_type(waiting_.front().event) == GDK_MOTION_NOTIFY;
    const bool dropped = is_double_press(type) && !press_went_at_once_;
    if (!merged && !dropped && gtk_widget_get_realized(GTK_WIDGET(view_))) {
      longest_wait_us_ = std::max(longest_wait_us_, g_get_monotonic_time() - first.since);
      hand(first.event);
    }
    gdk_event_free(first.event);
  }
}

// The key is let go: its repeats that the page has not been given yet never will be.
void InputOrder::drop_repeats(guint16 keycode) {
  std::erase_if(waiting_, [keycode](const Waiting& w) {
    if (!w.repeat || keycode_of(w.event) != keycode) return false;
    gdk_event_free(w.event);
    return true;
  });
}

// The page went (its process ended, or a page was loaded anew): nothing more will be taken by it.
void InputOrder::forget_page() {
  ++page_;
  taking_ = false;
  wheels_ = 0;
  drop_waiting();
}

void InputOrder::drop_waiting() {
  for (const Waiting& w : waiting_) gdk_event_free(w.event);
  waiting_.clear();
}

}  // namespace pelmora::shell
