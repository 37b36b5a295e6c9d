#include "app/shell/input_order.hpp"

#include <algorithm>
#include <string_view>

namespace pelmora::shell {
namespace {

constexpr const char* kWorld = "pelmora-input";
constexpr const char* kAttached = "pelmora-input-order";
// Runs at the start of every document, before any script of the page, in the window's own world: it
// counts what the page has seen of keys (keydowns, keyups, and everything keys and input methods make:
// compositions and input) and of wheels, and answers the window's call once the page has run past what
// the call asks about: a key's own keydown or keyup, what an input method made of a key, or a wheel
// event of the scrolls handed before the call (a wheel event it sees once the call has come is of one of
// them or of a later scroll). It listens first, in the capture phase on the window, so that no listener
// of the page can hide an event from it; passively, so that it never holds up scrolling. A call it cannot
// answer yet waits for the evidence it names, or for its bound in frames or milliseconds, whichever comes
// first; one without a bound waits for the evidence (the window keeps the bound of a key).
constexpr const char* kTakenScript = R"((() => {
  let downs = 0, ups = 0, all = 0, wheels = 0;
  const waits = new Set();
  const options = {capture: true, passive: true};
  const seen = () => { for (const check of [...waits]) check(); };
  for (const type of ["keydown", "keyup", "compositionstart", "compositionupdate", "compositionend", "beforeinput", "input"]) {
    addEventListener(type, (e) => {
      if (!e.isTrusted) return;
      if (type === "keydown") downs++;
      if (type === "keyup") ups++;
      all++;
      seen();
    }, options);
  }
  addEventListener("wheel", (e) => { if (e.isTrusted) { wheels++; seen(); } }, options);
  addEventListener("resize", seen, options);
  globalThis.pelmoraTaken = (proof, mark, width, height, frames, ms) => {
    const counts = () => ({downs, ups, all});
    const from = wheels;
    const done = proof === "down" ? () => downs > mark
      : proof === "up" ? () => ups > mark
      : proof === "made" ? () => all > mark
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
// The bits IBus's GTK module sets in the state of a key it was given: its engine took the key, or handed
// it back.
constexpr guint kInputMethodTook = 1u << 24;
constexpr guint kInputMethodHandedBack = 1u << 25;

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

// Whether IBus's GTK module answers within a key's delivery when it reads `mode` as IBUS_ENABLE_SYNC_MODE
// (it reads an empty value and "0", "false", "False" and "FALSE" as no).
bool answers_at_once(const char* mode) {
  if (!mode) return false;
  for (std::string_view no : {"", "0", "false", "False", "FALSE"})
    if (no == mode) return false;
  return true;
}

// A call the window made into the page for one event on its way, and which call it was: an answer to an
// older one is stale.
struct Asked {
  InputOrder* order;
  guint64 id;
  guint64 call;
};

double count_of(JSCValue* counts, const char* name) {
  JSCValue* value = jsc_value_object_get_property(counts, name);
  const double n = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
  if (value) g_object_unref(value);
  return n;
}

// Runs `then` once, `ms` from now; with 0, once the delivery under way (a hand-back's) is over. Gives the
// timer's id.
template <typename Then>
guint later(guint ms, Then then) {
  return g_timeout_add_full(
      ms ? G_PRIORITY_DEFAULT : G_PRIORITY_HIGH, ms,
      +[](gpointer p) -> gboolean {
        (*static_cast<Then*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Then(std::move(then)), +[](gpointer p) { delete static_cast<Then*>(p); });
}

}  // namespace

// IBus's GTK module reads this once, when the view's input method first loads it.
void InputOrder::ask_input_methods_to_answer() { g_setenv("IBUS_ENABLE_SYNC_MODE", kAnswering, FALSE); }

void InputOrder::attach(WebKitWebView* view, WebKitUserContentManager* content) {
  view_ = view;
  g_object_set_data(G_OBJECT(view), kAttached, this);
  attached_ = this;
  answers_at_once_ = answers_at_once(g_getenv("IBUS_ENABLE_SYNC_MODE"));
  // The engine's input method for the view is a GtkIMMulticontext: the order learns which one it is when
  // the engine gives it the view's window, and what it answers for a key passes here.
  auto* multicontext = GTK_IM_CONTEXT_CLASS(g_type_class_ref(GTK_TYPE_IM_MULTICONTEXT));
  if (multicontext->filter_keypress != filter_keypress) {
    multicontext_filter_keypress_ = multicontext->filter_keypress;
    multicontext->filter_keypress = filter_keypress;
    multicontext_set_client_window_ = multicontext->set_client_window;
    multicontext->set_client_window = set_client_window;
  }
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
                     order->page_there_ = false;
                     order->window_ = nullptr;  // a resize still waiting goes nowhere
                     order->forget_page();
                     order->view_ = nullptr;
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

// What the view's input method answers for the key in its delivery. GTK's own input method answers within
// the call; IBus's does when it has handed the key back already (what remains is GTK's, behind it) or when
// it answers at once; any other keeps a key it takes to answer later, or never.
gboolean InputOrder::filter_keypress(GtkIMContext* context, GdkEventKey* event) {
  InputOrder* order = attached_;
  const bool made_before = order && order->made_;
  if (order) order->made_ = false;
  const gboolean took = multicontext_filter_keypress_(context, event);
  if (!order) return took;
  const bool made = std::exchange(order->made_, order->made_ || made_before);
  const Entry* key = order->delivering_ ? order->find(order->delivering_) : nullptr;
  if (!key || !(key->handed == handed_of(reinterpret_cast<GdkEvent*>(event)))) return took;
  const std::string_view id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(context));
  const bool at_once = id == "gtk-im-context-simple" ||
                       (id == "ibus" && ((event->state & kInputMethodHandedBack) || order->answers_at_once_));
  order->view_input_method_ = !took                           ? ViewInputMethod::LetThrough
                              : !at_once                       ? ViewInputMethod::Kept
                              : made                           ? ViewInputMethod::TookAndMade
                                                               : ViewInputMethod::TookSilently;
  return took;
}

void InputOrder::set_client_window(GtkIMContext* context, GdkWindow* window) {
  multicontext_set_client_window_(context, window);
  InputOrder* order = attached_;
  if (!order || !order->view_ || !window || window != gtk_widget_get_window(GTK_WIDGET(order->view_)) ||
      context == order->view_input_method_context_)
    return;
  if (order->view_input_method_context_)
    g_object_remove_weak_pointer(G_OBJECT(order->view_input_method_context_),
                                 reinterpret_cast<gpointer*>(&order->view_input_method_context_));
  order->view_input_method_context_ = context;
  g_object_add_weak_pointer(G_OBJECT(context), reinterpret_cast<gpointer*>(&order->view_input_method_context_));
  // What an input method makes of a key within its delivery (IBus's, before the view gets the key, or the
  // view's, while the engine asks it) goes to the engine: then the page has something to take.
  for (const char* made : {"commit", "preedit-start", "preedit-changed", "preedit-end"}) {
    g_signal_connect_swapped(context, made, G_CALLBACK(+[](InputOrder* order) {
                               if (order->delivering_) order->made_ = true;
                             }),
                             order);
  }
}

// Whether the view's input method is IBus's and the field it types into wants a number: IBus's engines
// compose there as anywhere (mozc in hiragana makes full-width digits, which a number field cannot read).
bool InputOrder::typing_a_number() const {
  GtkIMContext* context = view_input_method_context_;
  if (!context || std::string_view(gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(context))) != "ibus")
    return false;
  GtkInputPurpose purpose = GTK_INPUT_PURPOSE_FREE_FORM;
  g_object_get(context, "input-purpose", &purpose, nullptr);
  return purpose == GTK_INPUT_PURPOSE_DIGITS || purpose == GTK_INPUT_PURPOSE_NUMBER;
}

InputOrder::Kind InputOrder::kind_of(GdkEventType type) {
  switch (type) {
    case GDK_KEY_PRESS:
      return Kind::Press;
    case GDK_KEY_RELEASE:
      return Kind::Release;
    case GDK_SCROLL:
      return Kind::Scroll;
    case GDK_CONFIGURE:
      return Kind::Resize;
    default:
      return Kind::Pointer;
  }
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
    const auto held = std::find_if(order_.begin(), order_.end(), [&](const Entry& e) {
      return e.stage == Stage::Held && e.handed == key;
    });
    if (held == order_.end()) {
      gtk_main_do_event(event);  // handed on after its wait ended: it goes where the focus is now
    } else {
      hand_again(event, held->id);
    }
    return true;
  }
  bool repeat = false;
  if (type == GDK_KEY_PRESS) repeat = !keys_down_.insert(key.keycode).second;
  if (type == GDK_KEY_RELEASE) {
    keys_down_.erase(key.keycode);
    drop_repeats(key.keycode);
  }
  if (must_wait(kind_of(type))) {
    wait(event, repeat);
    return true;
  }
  order_.push_back({next_id_++, kind_of(type), Stage::Waiting, gdk_event_copy(event), key, g_get_monotonic_time()});
  hand(order_.back());
  return true;
}

// TRUE: the view does not take the event in this delivery (it has had it already, or it waits).
gboolean InputOrder::on_input(GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE) {
    // Keys enter the order as the display gives them (from_display); what reaches the view here is the
    // one the order delivers now, or one the engine hands back.
    view_got_key_ = view_got_key_ || delivering_ != 0;
    return FALSE;
  }
  if (replaying_ || handed_back(event)) return FALSE;
  if (!is_input(type) || !view_ || !gtk_widget_get_realized(GTK_WIDGET(view_))) return FALSE;
  if (must_wait(kind_of(type))) {
    wait(event, false);
    return TRUE;
  }
  handing_now_ = true;
  if (!is_double_press(type) || press_went_at_once_) {
    order_.push_back({next_id_++, kind_of(type), Stage::Waiting, gdk_event_copy(event), handed_of(event),
                      g_get_monotonic_time()});
    hand(order_.back());
  }
  handing_now_ = false;
  return TRUE;
}

// A configure of the window waits in the order while a page is there to take it; GTK lays the window out
// only once it has it. Before the first page (and after its process ended) there is nothing to order it
// with.
gboolean InputOrder::on_configure(GdkEvent* event) {
  if (replaying_ || !view_ || !page_there_ || gdk_event_get_window(event) != gtk_widget_get_window(window_))
    return FALSE;
  if (must_wait(Kind::Resize)) {
    wait(event, false);
    return TRUE;
  }
  order_.push_back({next_id_++, Kind::Resize, Stage::Waiting, gdk_event_copy(event), handed_of(event),
                    g_get_monotonic_time()});
  hand(order_.back());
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
  if (Entry* run = scroll_run(); run && run->handed == back) {
    later(0, [this, id = run->id, scrolls = run->scrolls] {
      // Unless another scroll went since, or the page has answered for them.
      if (Entry* run = find(id); run && run->scrolls == scrolls) taken(id);
    });
  }
  return true;
}

// Whether an event of `kind` that comes now waits: behind what waits, and behind what the page has not
// taken, unless it may pass that.
bool InputOrder::must_wait(Kind kind) const {
  return std::any_of(order_.begin(), order_.end(),
                     [&](const Entry& e) { return e.stage == Stage::Waiting || !passes(kind, e); });
}

// Keys and scrolls pass scrolls and key releases the page has still to take (once the release's delivery
// is over); nothing else passes anything.
bool InputOrder::passes(Kind kind, const Entry& ahead) const {
  const bool key_or_scroll = kind == Kind::Press || kind == Kind::Release || kind == Kind::Scroll;
  return key_or_scroll && (ahead.kind == Kind::Scroll || (ahead.kind == Kind::Release && ahead.stage == Stage::Asked));
}

InputOrder::Entry* InputOrder::find(guint64 id) {
  const auto it = std::find_if(order_.begin(), order_.end(), [id](const Entry& e) { return e.id == id; });
  return it == order_.end() ? nullptr : &*it;
}

InputOrder::Entry* InputOrder::scroll_run() {
  const auto it = std::find_if(order_.begin(), order_.end(),
                               [](const Entry& e) { return e.kind == Kind::Scroll && e.stage != Stage::Waiting; });
  return it == order_.end() ? nullptr : &*it;
}

// An event that cannot go yet waits in the order; when scrolls are still to be taken, the page is asked for
// them now, so that the wait behind them starts at once.
void InputOrder::wait(GdkEvent* event, bool repeat) {
  const GdkEventType type = gdk_event_get_event_type(event);
  order_.push_back({next_id_++, kind_of(type), Stage::Waiting, gdk_event_copy(event), handed_of(event),
                    g_get_monotonic_time(), repeat});
  ask_for_scrolls();
  waiting_changed();
}

// Hands the entry's event on (it is in the order, in front of everything waiting) and waits for the page to
// take it.
void InputOrder::hand(Entry& entry) {
  longest_wait_us_ = std::max(longest_wait_us_, g_get_monotonic_time() - entry.since);
  const guint64 id = entry.id;
  switch (entry.kind) {
    case Kind::Press:
    case Kind::Release:
      return hand_key(id);
    case Kind::Scroll: {
      GdkEvent* event = std::exchange(entry.event, nullptr);
      order_.erase(std::find_if(order_.begin(), order_.end(), [id](const Entry& e) { return e.id == id; }));
      hand_scroll(event);
      gdk_event_free(event);
      return;
    }
    case Kind::Pointer:
    case Kind::Resize:
      break;
  }
  GdkEvent* event = std::exchange(entry.event, nullptr);
  const Kind kind = entry.kind;
  entry.stage = kind == Kind::Resize ? Stage::LayingOut : Stage::Asked;
  deliver(event);
  gdk_event_free(event);
  Entry* handed = find(id);
  // The view may have gone with the event (a close it set off).
  if (!handed || !view_) return;
  if (kind == Kind::Pointer) return ask(*handed, Proof::Call);
  clock_ = gtk_widget_get_frame_clock(window_);
  if (!clock_) return ask(*handed, Proof::Call);
  g_object_ref(clock_);
  laying_out_ = id;
  // GTK lays the window out at its new size in the next frame; the page is asked after it.
  after_paint_ = g_signal_connect_swapped(clock_, "after-paint", G_CALLBACK(+[](InputOrder* order) {
                                            order->laid_out();
                                          }),
                                          this);
  gdk_frame_clock_request_phase(clock_, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
}

// Hands GTK the key, as the display gave it, and then has it wait for what its delivery says.
void InputOrder::hand_key(guint64 id) {
  Entry* entry = find(id);
  GdkEvent* event = std::exchange(entry->event, nullptr);
  remember(entry->handed);
  const bool for_view = meant_for_view();
  // A key typed into a number field goes past IBus, as a key it has handed back: the field gets the digit
  // the user typed, whatever the engine's mode.
  if (for_view && typing_a_number()) event->key.state |= kInputMethodHandedBack;
  const Answer answer = deliver_key(*entry, event);
  delivered_key(id, for_view, answer, event);
  gdk_event_free(event);
}

// A key an input method held comes again from the display, handed on: it goes to GTK at once, and the
// page's answer to the call out for it, should it come, is stale.
void InputOrder::hand_again(GdkEvent* event, guint64 id) {
  Entry* entry = find(id);
  stop(*entry);
  entry->asked = 0;
  const Answer answer = deliver_key(*entry, event);
  delivered_key(id, true, answer, event);
}

// Delivers the key to GTK. Its input methods have it first: IBus, before any widget, and the view's, when
// the engine asks it; one that answers does so within the delivery, and IBus meanwhile runs the main loop,
// so that what comes then waits behind the key. Gives what they answered: IBus's answer as it marked the
// key (when it answers at once), or the view's input method's.
InputOrder::Answer InputOrder::deliver_key(Entry& entry, GdkEvent* event) {
  entry.stage = Stage::AtInputMethod;
  delivering_ = entry.id;
  view_got_key_ = made_ = false;
  view_input_method_ = ViewInputMethod::NotAsked;
  gtk_main_do_event(event);  // `entry` may be gone after it
  delivering_ = 0;
  Answer answer = Answer::None;
  if (answers_at_once_) {
    GdkModifierType state{};
    gdk_event_get_state(event, &state);
    if (state & kInputMethodTook) answer = Answer::Took;
    if (state & kInputMethodHandedBack) answer = Answer::HandedBack;
  }
  if (!view_got_key_) return answer;
  if (view_input_method_ == ViewInputMethod::TookSilently || view_input_method_ == ViewInputMethod::TookAndMade)
    return Answer::Took;
  if (view_input_method_ == ViewInputMethod::LetThrough) return Answer::HandedBack;
  return answer;
}

// Where the key went decides what it waits for: a key an input method took and made nothing of, and one
// that went elsewhere, for nothing (the page has nothing of it to take); one IBus took before the view and
// made something of, for the call (what it made went to the engine during the delivery); one the view
// got, for its keydown or keyup, which the engine sends with what the view's input method made; one that
// an input method keeps to answer later, for what it makes of it.
void InputOrder::delivered_key(guint64 id, bool for_view, Answer answer, const GdkEvent* event) {
  Entry* entry = find(id);
  if (!entry || !view_) return;  // the page or the view went during the delivery
  const Proof key = entry->kind == Kind::Press ? Proof::KeyDown : Proof::KeyUp;
  // (Made: nothing reached the page, and no input method said what it did; one that answers later holds it.)
  Proof proof = Proof::Made;
  if (!view_got_key_) {
    if (answer == Answer::Took) proof = made_ ? Proof::Call : Proof::None;
    else if (!for_view) proof = Proof::None;
  } else if (view_input_method_ == ViewInputMethod::TookSilently) {
    proof = Proof::None;
  } else if (view_input_method_ != ViewInputMethod::Kept) {
    proof = key;
  }
  if (key_watcher_) {
    const char* waits = proof == Proof::Call      ? "call"
                        : proof == Proof::KeyDown ? "keydown"
                        : proof == Proof::KeyUp   ? "keyup"
                        : proof == Proof::Made    ? "made"
                                                  : "nothing";
    key_watcher_(event, answer, view_got_key_, waits);
  }
  if (proof == Proof::None) return taken(id);
  if (proof == Proof::Made) return hold(*entry, proof);
  ask(*entry, proof);
}

// Whether a key the window gets now goes to the view: it has the window's focus and no grab is elsewhere.
bool InputOrder::meant_for_view() const {
  GtkWidget* grab = gtk_grab_get_current();
  return gtk_window_get_focus(GTK_WINDOW(window_)) == GTK_WIDGET(view_) && (!grab || grab == window_);
}

void InputOrder::remember(const Handed& handed) {
  handed_.push_back(handed);
  if (handed_.size() > kHandedKept) handed_.pop_front();
}

// A scroll goes to the view at once behind scrolls the page has not taken (the engine merges them into as
// few wheel events as it likes): it joins their run. What comes after it, other than keys and scrolls,
// waits until the page has taken the run.
void InputOrder::hand_scroll(GdkEvent* event) {
  remember(handed_of(event));
  deliver(event);
  if (!view_ || !scroll_moves(event)) return;
  Entry* run = scroll_run();
  if (!run) {
    order_.push_front({next_id_++, Kind::Scroll, Stage::Scrolled, nullptr, {}, g_get_monotonic_time()});
    run = &order_.front();
  }
  run->handed = handed_of(event);
  ++run->scrolls;
  // The page is not asked about each step of a flick: every call is work for the page's main thread that
  // the engine's own path does not have, and the key given right after the flick is handled behind it.
  // It is asked once something waits behind the scrolls, or once they pause.
  if (run->stage == Stage::Asked) {
    run->scrolled_since_asked = true;
  } else {
    ask_for_scrolls_later(*run);
  }
}

void InputOrder::ask_for_scrolls_later(Entry& run) {
  if (run.timer) g_source_remove(run.timer);
  run.timer = later(kScrollPauseMs, [this, id = run.id] {
    if (Entry* run = find(id)) {
      run->timer = 0;
      ask_for_scrolls();
    }
  });
}

// Asks the page for the scrolls handed so far, unless a call for them is out already.
void InputOrder::ask_for_scrolls() {
  Entry* run = scroll_run();
  if (!run || run->stage != Stage::Scrolled || !view_) return;
  run->scrolled_since_asked = false;
  ask(*run, Proof::Wheel);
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
  g_signal_handler_disconnect(clock_, std::exchange(after_paint_, 0));
  g_object_unref(std::exchange(clock_, nullptr));
  Entry* entry = find(std::exchange(laying_out_, 0));
  if (!entry || !view_) return;
  ask(*entry, Proof::Size, gtk_widget_get_allocated_width(GTK_WIDGET(view_)),
      gtk_widget_get_allocated_height(GTK_WIDGET(view_)));
}

// What the page must have counted past for the entry's keydown or keyup to be among what it saw: what it
// had seen when it last answered, and one more for each key of the same kind still to be taken before it.
double InputOrder::mark_for(Kind kind) const {
  double ahead = 0;
  for (const Entry& e : order_)
    if (e.stage == Stage::Asked && e.kind == kind && (e.proof == Proof::KeyDown || e.proof == Proof::KeyUp)) ++ahead;
  return (kind == Kind::Press ? seen_.downs : seen_.ups) + ahead;
}

// The call goes out after the event on the same connection and is run after it on the page's main
// thread. Its answer, or its failure, comes back once it has run there and what it waits for has come.
void InputOrder::ask(Entry& entry, Proof proof, int width, int height) {
  entry.mark = proof == Proof::KeyDown || proof == Proof::KeyUp ? mark_for(entry.kind)
               : proof == Proof::Made                           ? seen_.all
                                                                : 0;
  entry.proof = proof;
  // A key's call comes back at once with what the page has seen: the window tells from it whether the
  // page saw the key. Only a held key's call waits in the page for the evidence, within the key's bound.
  const bool held = entry.stage == Stage::Held;
  if (!held) entry.stage = Stage::Asked;
  entry.asked = ++calls_;
  const char* name = proof == Proof::KeyDown && held ? "down"
                     : proof == Proof::KeyUp && held ? "up"
                     : proof == Proof::Made          ? "made"
                     : proof == Proof::Wheel         ? "wheel"
                     : proof == Proof::Size          ? "size"
                                                     : "call";
  const int frames = proof == Proof::Wheel ? kWheelFrames : proof == Proof::Size ? kResizeFrames : 0;
  const int ms = proof == Proof::Wheel ? kWheelMs : proof == Proof::Size ? kResizeMs : 0;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "proof", "s", name);
  g_variant_dict_insert(&dict, "mark", "d", entry.mark);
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
        asked.order->answered(asked.id, asked.call, value);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
      },
      new Asked{this, entry.id, entry.asked});
}

void InputOrder::answered(guint64 id, guint64 call, JSCValue* value) {
  Entry* entry = find(id);
  if (!entry || entry->asked != call || !view_) return;
  if (entry->proof == Proof::Wheel) {
    // Scrolls handed while the page answered: it is asked again for them, at once when something waits
    // behind them.
    if (!std::exchange(entry->scrolled_since_asked, false)) return taken(id);
    entry->stage = Stage::Scrolled;
    if (std::any_of(order_.begin(), order_.end(), [](const Entry& e) { return e.stage == Stage::Waiting; }))
      return ask_for_scrolls();
    return ask_for_scrolls_later(*entry);
  }
  if (!value || !jsc_value_is_object(value)) return taken(id);  // no script in this document: nothing to see
  const KeysSeen now{count_of(value, "downs"), count_of(value, "ups"), count_of(value, "all")};
  const bool unseen = (entry->proof == Proof::KeyDown && now.downs <= entry->mark) ||
                      (entry->proof == Proof::KeyUp && now.ups <= entry->mark);
  seen_ = {std::max(seen_.downs, now.downs), std::max(seen_.ups, now.ups), std::max(seen_.all, now.all)};
  // The page has run past the call and has not seen the key: the engine's queue of keys or an input
  // method still holds it.
  if (unseen) return hold(*entry, entry->proof);
  taken(id);
}

// A key the page has not seen and that no input method answered for: held until the page sees it (`proof`:
// its keydown or keyup once the engine's queue of keys hands it on, or what an input method made of it),
// the input method hands it on, or kInputMethodMs.
void InputOrder::hold(Entry& entry, Proof proof) {
  stop(entry);
  entry.stage = Stage::Held;
  ask(entry, proof);
  entry.timer = later(kInputMethodMs, [this, id = entry.id] {
    if (Entry* held = find(id)) {
      held->timer = 0;
      taken(id);
    }
  });
}

void InputOrder::taken(guint64 id) {
  const auto it = std::find_if(order_.begin(), order_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == order_.end()) return;
  stop(*it);
  if (it->event) gdk_event_free(it->event);
  order_.erase(it);
  hand_waiting();
}

void InputOrder::stop(Entry& entry) {
  if (entry.timer) g_source_remove(std::exchange(entry.timer, 0));
  if (laying_out_ == entry.id && after_paint_) {
    g_signal_handler_disconnect(clock_, std::exchange(after_paint_, 0));
    g_object_unref(std::exchange(clock_, nullptr));
    laying_out_ = 0;
  }
}

// Hands on the events that wait, in order, as far as they may go: each waits for the page to take what
// went before it (unless it may pass that); motions right behind each other go as the last, and resizes
// right behind each other go together.
void InputOrder::hand_waiting() {
  while (view_ && !delivering_) {
    const auto first = std::find_if(order_.begin(), order_.end(), [](const Entry& e) { return e.stage == Stage::Waiting; });
    if (first == order_.end()) break;
    const Kind kind = first->kind;
    if (std::any_of(order_.begin(), first, [&](const Entry& e) { return !passes(kind, e); })) {
      ask_for_scrolls();
      break;
    }
    const GdkEventType type = gdk_event_get_event_type(first->event);
    const auto next = std::next(first);
    const bool merged = type == GDK_MOTION_NOTIFY && next != order_.end() && next->stage == Stage::Waiting &&
                        gdk_event_get_event_type(next->event) == GDK_MOTION_NOTIFY;
    const bool dropped = is_double_press(type) && !press_went_at_once_;
    if (merged || dropped || (type != GDK_CONFIGURE && !gtk_widget_get_realized(GTK_WIDGET(view_)))) {
      gdk_event_free(first->event);
      order_.erase(first);
      continue;
    }
    if (type == GDK_CONFIGURE && next != order_.end() && next->stage == Stage::Waiting && next->kind == Kind::Resize) {
      deliver(first->event);  // the window takes it now; the last of the resizes right behind it waits
      gdk_event_free(first->event);
      order_.erase(first);
      continue;
    }
    hand(*first);
  }
  waiting_changed();
}

// The key is let go: its repeats that the page has not been given yet never will be.
void InputOrder::drop_repeats(guint16 keycode) {
  std::erase_if(order_, [keycode](const Entry& e) {
    if (e.stage != Stage::Waiting || !e.repeat || e.handed.keycode != keycode) return false;
    gdk_event_free(e.event);
    return true;
  });
}

// The page went (its process ended, or a page was loaded anew): nothing more will be taken by it. A
// configure that waits goes to the window now.
void InputOrder::forget_page() {
  ++calls_;
  seen_ = {};
  std::deque<Entry> order;
  order.swap(order_);
  for (Entry& e : order) {
    stop(e);
    if (!e.event) continue;
    if (e.kind == Kind::Resize && window_) deliver(e.event);
    gdk_event_free(e.event);
  }
  waiting_changed();
}

// Shows that input waits once it has waited kShowWaitingMs, and no longer once nothing waits.
void InputOrder::waiting_changed() {
  const bool waiting =
      view_ && std::any_of(order_.begin(), order_.end(), [](const Entry& e) { return e.stage == Stage::Waiting; });
  if (!waiting) {
    if (show_timer_) g_source_remove(std::exchange(show_timer_, 0));
    return show_waiting(false);
  }
  if (show_timer_ || shown_cursor_) return;
  show_timer_ = later(kShowWaitingMs, [this] {
    show_timer_ = 0;
    show_waiting(true);
  });
}

// A busy pointer over the view while input waits; the pointer the engine set before comes back after,
// unless the engine has set another meanwhile.
void InputOrder::show_waiting(bool shown) {
  if (shown == (shown_cursor_ != nullptr)) return;
  GdkWindow* window = view_ && gtk_widget_get_realized(GTK_WIDGET(view_)) ? gtk_widget_get_window(GTK_WIDGET(view_)) : nullptr;
  if (shown) {
    if (!window) return;
    shown_cursor_ = gdk_cursor_new_from_name(gdk_window_get_display(window), "progress");
    if (!shown_cursor_) shown_cursor_ = gdk_cursor_new_for_display(gdk_window_get_display(window), GDK_WATCH);
    if (GdkCursor* replaced = gdk_window_get_cursor(window)) replaced_cursor_ = GDK_CURSOR(g_object_ref(replaced));
    gdk_window_set_cursor(window, shown_cursor_);
  } else {
    if (window && gdk_window_get_cursor(window) == shown_cursor_) gdk_window_set_cursor(window, replaced_cursor_);
    g_object_unref(std::exchange(shown_cursor_, nullptr));
    if (replaced_cursor_) g_object_unref(std::exchange(replaced_cursor_, nullptr));
  }
  if (shown_waiting_watcher_) shown_waiting_watcher_(shown);
}

InputOrder::Handed InputOrder::handed_of(const GdkEvent* event) {
  return {gdk_event_get_event_type(event), gdk_event_get_time(event), keycode_of(event)};
}

}  // namespace pelmora::shell
