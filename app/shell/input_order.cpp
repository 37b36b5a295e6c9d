#include "app/shell/input_order.hpp"

#include <algorithm>

namespace pelmora::shell {
namespace {

constexpr const char* kWorld = "pelmora-input";
constexpr const char* kAttached = "pelmora-input-order";
// Runs at the start of every document, before any script of the page, in the window's own world: it
// counts what the page has seen of keys (keydowns and keyups, and what input methods made of keys:
// compositions and input) and of wheels, and answers the window's call once the page has run past the
// event handed last, or past the scrolls handed before the call (a wheel event it sees once the call has
// come is of one of them or of a later scroll). It listens first, in the capture phase on the window, so
// that no listener of the page can hide an event from it; passively, so that it never holds up scrolling.
// A call it cannot answer yet waits for the evidence it names, or for its bound in frames or
// milliseconds, whichever comes first; one without a bound ("key": the window keeps the bound of an input
// method) waits for the evidence.
constexpr const char* kTakenScript = R"((() => {
  let keys = 0, wheels = 0;
  const waits = new Set();
  const options = {capture: true, passive: true};
  const seen = () => { for (const check of [...waits]) check(); };
  for (const type of ["keydown", "keyup", "compositionstart", "compositionupdate", "compositionend", "beforeinput", "input"]) {
    addEventListener(type, (e) => { if (e.isTrusted) { keys++; seen(); } }, options);
  }
  addEventListener("wheel", (e) => { if (e.isTrusted) { wheels++; seen(); } }, options);
  addEventListener("resize", seen, options);
  globalThis.pelmoraTaken = (proof, mark, width, height, frames, ms) => {
    const counts = () => ({keys});
    const from = wheels;
    const done = proof === "key" ? () => keys > mark
      : proof === "wheel" ? () => wheels > from
      : proof === "size" ? () => innerWidth === width && innerHeight === height
      : () => true;
    if (done()) return counts();
    return new Promise((resolve) => {
      const end = () => { if (waits.delete(check)) { clearTimeout(timer); resolve(counts()); } };
      const check = () => { if (done()) end(); };
      waits.add(check);
      const timer = ms > 0 ? setTimeout(end, ms) : 0;
      const frame = (left) => requestAnimationFrame(() => left > 1 ? frame(left - 1) : end());
      if (frames > 0) frame(frames);
    });
  };
})();)";
// The call made right after an event is handed; its answer is what the page has seen (or null in a
// document the window's script has not run in, which has taken everything).
constexpr const char* kTakenCall =
    "return typeof pelmoraTaken === 'function' ? pelmoraTaken(proof, mark, width, height, frames, ms) : null;";
// The last keys handed, which an input method may still hand on, and scrolls, which the engine may still
// hand back to GTK: either does so soon, and the window hands one event at a time (or one run of scrolls).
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

// A call the window made into the page, and which one it was: an answer to an earlier one is stale.
struct Asked {
  InputOrder* order;
  guint64 asked;
  bool wheel;  // the wait for scrolls
};

double count_of(JSCValue* counts, const char* name) {
  JSCValue* value = jsc_value_object_get_property(counts, name);
  const double n = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
  if (value) g_object_unref(value);
  return n;
}

// Runs `then` on the order once the delivery under way (a hand-back's) is over, with what the order had
// asked the page by then.
template <typename Then>
void after_this_delivery(InputOrder* order, guint64 asked, Then then) {
  struct Later {
    InputOrder* order;
    guint64 asked;
    Then then;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer p) -> gboolean {
        auto* later = static_cast<Later*>(p);
        later->then(later->order, later->asked);
        return G_SOURCE_REMOVE;
      },
      new Later{order, asked, then}, +[](gpointer p) { delete static_cast<Later*>(p); });
}

}  // namespace

void InputOrder::attach(WebKitWebView* view, WebKitUserContentManager* content) {
  view_ = view;
  g_object_set_data(G_OBJECT(view), kAttached, this);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kTakenScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* order = static_cast<InputOrder*>(self);
                     order->forget_page();
                     order->page_there_ = true;
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                     auto* order = static_cast<InputOrder*>(self);
                     order->page_there_ = false;
                     order->forget_page();
                   }),
                   this);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* order = static_cast<InputOrder*>(self);
                     order->stop_waits();
                     if (order->scroll_timer_) g_source_remove(std::exchange(order->scroll_timer_, 0));
                     order->drop_waiting();
                     order->view_ = nullptr;
                     order->window_ = nullptr;
                   }),
                   this);
}

void InputOrder::attach_window(GtkWidget* window) {
  window_ = window;
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer self) -> gboolean {
                     return static_cast<InputOrder*>(self)->on_configure(event);
                   }),
                   this);
  gdk_event_handler_set(on_display_event, this, nullptr);
}

void InputOrder::on_display_event(GdkEvent* event, gpointer self) {
  if (display_watcher_) display_watcher_(event);
  if (!static_cast<InputOrder*>(self)->from_display(event)) gtk_main_do_event(event);
}

InputOrder* InputOrder::of(WebKitWebView* view) {
  return static_cast<InputOrder*>(g_object_get_data(G_OBJECT(view), kAttached));
}

// TRUE: the view does not take the event in this delivery (it has had it already, or it waits).
gboolean InputOrder::on_input(GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE) {
    // Keys enter the order as the display gives them (from_display); what reaches the view here is one
    // the order hands on now, or one the engine hands back.
    view_took_key_ = view_took_key_ || delivering_key_;
    return FALSE;
  }
  if (replaying_ || handed_back(event)) return FALSE;
  if (!is_input(type) || !view_ || !gtk_widget_get_realized(GTK_WIDGET(view_))) return FALSE;
  if (must_wait(type)) {
    wait(event, false);
    return TRUE;
  }
  handing_now_ = true;
  if (!is_double_press(type) || press_went_at_once_) hand(event);
  handing_now_ = false;
  return TRUE;
}

// Whether an event of `type` that comes now waits: behind what waits, behind an event the page has not
// taken, and (unless it is a key or a scroll itself) behind scrolls whose wheel the page has not seen.
bool InputOrder::must_wait(GdkEventType type) const {
  const bool past_scrolls = type == GDK_SCROLL || type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE;
  return taking_ || !waiting_.empty() || (scrolling_ && !past_scrolls);
}

// A key of the window's comes from the display: it waits in the order, or is handed to GTK now (TRUE),
// or it is none of the order's (FALSE: GTK takes it as it comes). A key GTK already had once comes back
// when an input method that held it hands it on: it goes to GTK at once, as the key whose turn it is.
bool InputOrder::from_display(GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_KEY_PRESS && type != GDK_KEY_RELEASE) return false;
  GdkWindow* target = gdk_event_get_window(event);
  if (!view_ || !window_ || !page_there_ || !gtk_widget_get_realized(GTK_WIDGET(view_)) || !target ||
      gdk_window_get_toplevel(target) != gtk_widget_get_window(window_))
    return false;
  const Handed key = handed_of(event);
  if (const auto it = std::find(handed_.begin(), handed_.end(), key); it != handed_.end()) {
    handed_.erase(it);
    const bool held = taking_ && proof_ == Proof::InputMethod && key == key_;
    if (held) stop_waits();
    gtk_main_do_event(event);
    // The key the input method held has gone on to the view: the wait goes on as for any key.
    if (held && taking_ && view_) ask(Proof::Key, 0);
    return true;
  }
  bool repeat = false;
  if (type == GDK_KEY_PRESS) repeat = !keys_down_.insert(key.keycode).second;
  if (type == GDK_KEY_RELEASE) {
    keys_down_.erase(key.keycode);
    drop_repeats(key.keycode);
  }
  if (must_wait(type)) {
    wait(event, repeat);
    return true;
  }
  hand_key(event);
  return true;
}

// Hands GTK the key, as the display gave it, and waits for the page to take it: the view took it in
// this delivery, or an input method (IBus takes keys before any widget sees them) holds it, or it went
// elsewhere (a menu's grab, another widget), where the page has nothing to take.
void InputOrder::hand_key(GdkEvent* event) {
  const Handed key = handed_of(event);
  remember(key);
  const bool for_view = meant_for_view();
  view_took_key_ = false;
  delivering_key_ = true;
  gtk_main_do_event(event);
  delivering_key_ = false;
  if (!view_) return;
  if (!view_took_key_ && !for_view) return;
  taking_ = true;
  key_ = key;
  if (view_took_key_) return ask(Proof::Key, 0);
  // Nothing reached the view: an input method holds the key.
  proof_ = Proof::Key;
  key_held();
}

// Whether a key the window gets now goes to the view: it has the window's focus and no grab is elsewhere.
bool InputOrder::meant_for_view() const {
  GtkWidget* grab = gtk_grab_get_current();
  return gtk_window_get_focus(GTK_WINDOW(window_)) == GTK_WIDGET(view_) && (!grab || grab == window_);
}

// A configure of the window waits in the order while a page is there to take it; GTK lays the window out
// only once it has it. Before the first page (and after its process ended) there is nothing to order it
// with.
gboolean InputOrder::on_configure(GdkEvent* event) {
  if (replaying_ || !view_ || !page_there_ || gdk_event_get_window(event) != gtk_widget_get_window(window_))
    return FALSE;
  if (must_wait(GDK_CONFIGURE)) {
    wait(event, false);
    return TRUE;
  }
  hand(event);
  return TRUE;
}

// A scroll the page did not handle goes back through GTK as the same event, for the window's own
// bindings; the engine expects to see it once more and pass it on. It is let through as it is, and when
// it is the last scroll handed, the engine is done with the scrolls: what waits for them goes once this
// delivery is over. (Keys the engine hands back never reach the order: it takes keys from the display.)
bool InputOrder::handed_back(const GdkEvent* event) {
  if (gdk_event_get_event_type(event) != GDK_SCROLL) return false;
  const Handed back = handed_of(event);
  const auto it = std::find(handed_.begin(), handed_.end(), back);
  if (it == handed_.end()) return false;
  handed_.erase(it);
  if (scrolling_ && back == last_scroll_) {
    after_this_delivery(this, scrolls_handed_, [](InputOrder* order, guint64 handed) {
      // Unless another scroll went since, or the page has answered for them.
      if (order->scrolling_ && order->scrolls_handed_ == handed) order->scrolls_taken();
    });
  }
  return true;
}

void InputOrder::remember(const Handed& handed) {
  handed_.push_back(handed);
  if (handed_.size() > kHandedKept) handed_.pop_front();
}

// Hands the view the event now (or the window its configure), and waits for the page to take it.
void InputOrder::hand(GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE) return hand_key(event);
  if (type == GDK_SCROLL) return hand_scroll(event);
  deliver(event);
  // The view may have gone with the event (a close it set off).
  if (!view_) return;
  taking_ = true;
  if (type == GDK_CONFIGURE) {
    proof_ = Proof::Size;
    clock_ = gtk_widget_get_frame_clock(window_);
    if (!clock_) return ask(Proof::Call, 0);
    g_object_ref(clock_);
    // GTK lays the window out at its new size in the next frame; the page is asked after it.
    after_paint_ = g_signal_connect_swapped(clock_, "after-paint", G_CALLBACK(+[](InputOrder* order) {
                                              order->laid_out();
                                            }),
                                            this);
    gdk_frame_clock_request_phase(clock_, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
  } else {
    ask(Proof::Call, 0);
  }
}

// A scroll goes to the view at once behind scrolls the page has not taken (the engine merges them into as
// few wheel events as it likes), and what comes after it, other than keys and scrolls, waits until the
// page has taken the last.
void InputOrder::hand_scroll(GdkEvent* event) {
  remember(handed_of(event));
  deliver(event);
  if (!view_ || !scroll_moves(event)) return;
  last_scroll_ = handed_of(event);
  ++scrolls_handed_;
  scrolling_ = true;
  // The page is not asked about each step of a flick: every call is work for the page's main thread that
  // the engine's own path does not have, and the key given right after the flick is handled behind it.
  // It is asked once something waits behind the scrolls, or once they pause.
  if (wheel_asking_) {
    scrolled_since_asked_ = true;
  } else {
    ask_for_scrolls_later();
  }
}

void InputOrder::ask_for_scrolls_later() {
  if (scroll_timer_) g_source_remove(scroll_timer_);
  scroll_timer_ = g_timeout_add(kScrollPauseMs, +[](gpointer self) -> gboolean {
    auto* order = static_cast<InputOrder*>(self);
    order->scroll_timer_ = 0;
    order->ask_for_scrolls();
    return G_SOURCE_REMOVE;
  }, this);
}

// Asks the page for the scrolls handed so far, unless a call for them is out already.
void InputOrder::ask_for_scrolls() {
  if (scroll_timer_) g_source_remove(std::exchange(scroll_timer_, 0));
  if (!scrolling_ || wheel_asking_ || !view_) return;
  wheel_asking_ = true;
  scrolled_since_asked_ = false;
  ask(Proof::Wheel, 0);
}

void InputOrder::scrolls_taken() {
  ++wheel_asked_;
  if (scroll_timer_) g_source_remove(std::exchange(scroll_timer_, 0));
  scrolling_ = wheel_asking_ = scrolled_since_asked_ = false;
  if (!taking_) hand_waiting();
}

// An event that cannot go yet waits in the order; when scrolls are still to be taken, the page is asked for
// them now, so that the wait behind them starts at once.
void InputOrder::wait(GdkEvent* event, bool repeat) {
  waiting_.push_back({gdk_event_copy(event), g_get_monotonic_time(), repeat});
  if (scrolling_) ask_for_scrolls();
}

void InputOrder::deliver(GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS) {
    // The engine leaves a press to the double or triple press that GDK queued right behind it; it can
    // only be so while the press is delivered as it came.
    GdkEvent* next = handing_now_ ? gdk_event_peek() : nullptr;
    press_went_at_once_ = next && is_double_press(gdk_event_get_event_type(next));
    if (next) gdk_event_free(next);
  }
  replaying_ = true;
  gtk_widget_event(type == GDK_CONFIGURE ? window_ : GTK_WIDGET(view_), event);
  replaying_ = false;
}

void InputOrder::laid_out() {
  g_signal_handler_disconnect(clock_, after_paint_);
  g_object_unref(clock_);
  after_paint_ = 0;
  clock_ = nullptr;
  if (!view_) return;
  ask(Proof::Size, 0, gtk_widget_get_allocated_width(GTK_WIDGET(view_)),
      gtk_widget_get_allocated_height(GTK_WIDGET(view_)));
}

// The call goes out after the event on the same connection and is run after it on the page's main
// thread. Its answer, or its failure, comes back once it has run there and what it waits for has come.
// The wait for scrolls runs beside the wait for the event handed last, each with answers of its own.
void InputOrder::ask(Proof proof, double mark, int width, int height) {
  const bool wheel = proof == Proof::Wheel;
  if (!wheel) proof_ = proof;
  const char* name = proof == Proof::InputMethod ? "key"
                     : wheel                     ? "wheel"
                     : proof == Proof::Size      ? "size"
                                                 : "call";
  const int frames = wheel ? kWheelFrames : proof == Proof::Size ? kResizeFrames : 0;
  const int ms = wheel ? kWheelMs : proof == Proof::Size ? kResizeMs : 0;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "proof", "s", name);
  g_variant_dict_insert(&dict, "mark", "d", mark);
  g_variant_dict_insert(&dict, "width", "d", static_cast<double>(width));
  g_variant_dict_insert(&dict, "height", "d", static_cast<double>(height));
  g_variant_dict_insert(&dict, "frames", "d", static_cast<double>(frames));
  g_variant_dict_insert(&dict, "ms", "d", static_cast<double>(ms));
  // The engine takes no reference of its own to the arguments (see Window::call_page).
  g_autoptr(GVariant) args = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(
      view_, kTakenCall, -1, args, kWorld, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        const Asked asked = *static_cast<Asked*>(data);
        delete static_cast<Asked*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (asked.wheel) {
          asked.order->wheel_answered(asked.asked);
        } else {
          asked.order->answered(asked.asked, value);
        }
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
      },
      new Asked{this, wheel ? ++wheel_asked_ : ++asked_, wheel});
}

void InputOrder::answered(guint64 asked, JSCValue* value) {
  if (asked != asked_ || !taking_ || !view_) return;
  if (!value || !jsc_value_is_object(value)) return taken();  // no script in this document: nothing to see
  const double keys = count_of(value, "keys");
  if (proof_ == Proof::Key && keys <= keys_seen_) return key_held();
  keys_seen_ = std::max(keys_seen_, keys);
  taken();
}

void InputOrder::wheel_answered(guint64 asked) {
  if (asked != wheel_asked_ || !scrolling_ || !view_) return;
  wheel_asking_ = false;
  // Scrolls handed while the page answered: it is asked again for them, at once when something waits
  // behind them.
  if (!std::exchange(scrolled_since_asked_, false)) return scrolls_taken();
  if (waiting_.empty()) return ask_for_scrolls_later();
  ask_for_scrolls();
}

// The page has run past the key and seen nothing of it: an input method holds it.
void InputOrder::key_held() {
  stop_waits();
  ask(Proof::InputMethod, keys_seen_);
  key_timer_ = g_timeout_add(kInputMethodMs, +[](gpointer self) -> gboolean {
    auto* order = static_cast<InputOrder*>(self);
    order->key_timer_ = 0;
    ++order->asked_;  // the page's answer, should it come, is stale
    if (order->taking_) order->taken();
    return G_SOURCE_REMOVE;
  }, this);
}

void InputOrder::taken() {
  stop_waits();
  taking_ = false;
  proof_ = Proof::Call;
  hand_waiting();
}

void InputOrder::stop_waits() {
  if (key_timer_) g_source_remove(std::exchange(key_timer_, 0));
  if (after_paint_) {
    g_signal_handler_disconnect(clock_, std::exchange(after_paint_, 0));
    g_object_unref(std::exchange(clock_, nullptr));
  }
}

// Hands on the events that wait, in order, as far as they may go: each waits for the page to take the
// one before it (a scroll only for what is not a key or a scroll); motions right behind each other go as
// the last, and resizes right behind each other go together.
void InputOrder::hand_waiting() {
  while (!taking_ && !waiting_.empty() && view_) {
    const GdkEventType type = gdk_event_get_event_type(waiting_.front().event);
    const bool past_scrolls = type == GDK_SCROLL || type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE;
    if (scrolling_ && !past_scrolls) return ask_for_scrolls();
    Waiting first = waiting_.front();
    waiting_.pop_front();
    const bool merged = type == GDK_MOTION_NOTIFY && !waiting_.empty() &&
                        gdk_event_get_event_type(waiting_.front().event) == GDK_MOTION_NOTIFY;
    const bool dropped = is_double_press(type) && !press_went_at_once_;
    if (merged || dropped || (type != GDK_CONFIGURE && !gtk_widget_get_realized(GTK_WIDGET(view_)))) {
      gdk_event_free(first.event);
      continue;
    }
    longest_wait_us_ = std::max(longest_wait_us_, g_get_monotonic_time() - first.since);
    while (type == GDK_CONFIGURE && !waiting_.empty() && gdk_event_get_event_type(waiting_.front().event) == type) {
      deliver(first.event);
      gdk_event_free(first.event);
      first = waiting_.front();
      waiting_.pop_front();
    }
    hand(first.event);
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

// The page went (its process ended, or a page was loaded anew): nothing more will be taken by it. A
// configure that waits goes to the window now.
void InputOrder::forget_page() {
  ++asked_;
  ++wheel_asked_;
  stop_waits();
  if (scroll_timer_) g_source_remove(std::exchange(scroll_timer_, 0));
  taking_ = scrolling_ = wheel_asking_ = scrolled_since_asked_ = false;
  proof_ = Proof::Call;
  keys_seen_ = 0;
  std::deque<Waiting> waiting;
  waiting.swap(waiting_);
  for (const Waiting& w : waiting) {
    if (gdk_event_get_event_type(w.event) == GDK_CONFIGURE && window_) deliver(w.event);
    gdk_event_free(w.event);
  }
}

void InputOrder::drop_waiting() {
  for (const Waiting& w : waiting_) gdk_event_free(w.event);
  waiting_.clear();
}

InputOrder::Handed InputOrder::handed_of(const GdkEvent* event) {
  return {gdk_event_get_event_type(event), gdk_event_get_time(event), keycode_of(event)};
}

}  // namespace pelmora::shell
