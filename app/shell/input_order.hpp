#pragma once
// One order for all the input the window hands the page: keys, clicks, pointer motion, scrolling, and
// the window's resizes.
//
// WebKitGTK takes keys, pointer events and scrolls on ways of their own, each keeping its own order
// and none waiting for the others: when the page is busy (charting a motor on a loaded machine) a click
// reached it before the keys typed just before it, and a key (Esc) before the click given before it,
// so the motor got a number or a command the user did not give. An input method that holds a key and
// hands it on later (IBus does so for every key) let a click overtake the digits typed before it.
//
// The contract: the window hands the view one input event at a time. A key press or release, a button
// press or release, a pointer motion or crossing, a touch, a scroll or a resize of the window goes on to
// the view only once the page has taken the event handed before it; until then it waits in the window,
// in the order it came, and everything that comes after it waits behind it, whatever its kind. Only
// scrolls are passed by keys and by scrolls: a scroll that comes (or waits at the front) while only
// scrolls are still to be taken goes to the view at once, and so does such a key, since where the page
// is scrolled changes nothing a key does (it goes to the focused element) and the engine merges scrolls
// into as few wheel events as it likes; everything else waits for the scrolls to be taken. Keys enter
// the order as the display gives them to the window, before GTK sees them (an input method such as IBus
// takes keys from GTK before any widget does); the other events as the view gets them. Each wait ends on
// the page's own evidence that it has run past the event, never only on the one signal hoped for:
// - Every event the view takes: a call the window makes into the page's main thread right after handing
//   it has come back (the engine runs it after the event, on the same thread, in a script world of the
//   window's own that the page's code neither sees nor depends on). For a pointer event, a touch or a
//   crossing that is all. This call has no bound in time: a slow page makes the window wait, never lets
//   a later event go first. It lasts only while the page's main thread does not run at all, when no
//   input could reach the page anyway.
// - A key: the page has also seen what the key made, a keydown or keyup, or what an input method made of
//   it (a composition or an input event). A key the view did not get in its delivery, though it had the
//   window's focus, is held by an input method: the wait goes on until the input method hands the key on
//   (it comes again from the display and goes to GTK at once, ahead of everything waiting, and waits as a
//   key again), or until the page sees what the input method made of it, or for kInputMethodMs after the
//   call came back, for an input method that keeps a key and makes nothing of it. A key that goes
//   elsewhere (a menu's or a dialog's grab) is nothing the page can take: it does not wait.
// - Scrolls: the page has seen a wheel event since the window's call for them came (the call goes after
//   the scrolls it asks for, so the wheel is one of theirs or a later one), or the engine has handed the
//   last back (the page did not handle it), or the page has drawn two frames (kWheelFrames) since the call
//   came, or kWheelMs have passed on the page's clock since then (a page that draws no frames, hidden): the
//   engine runs scrolls on a thread of its own and makes no wheel event of some (one that reaches the view
//   while a list's menu is open, during a composition, coalesced), and a frame drawn after the call is
//   later work of the page. The call goes as soon as an event waits behind the scrolls, and otherwise once
//   no scroll has come for kScrollPauseMs: never one for each step of a flick, since each call is work for
//   the page's main thread that the engine's own path does not have, and a key given right after the
//   flick would be handled behind it. One call is out for the scrolls at a time; scrolls handed while it
//   is out are asked for again once it has come back.
// - A resize (a configure of the window): the window has laid the view out at the new size, and the call
//   comes back once the page has that size (innerWidth and innerHeight), or after kResizeFrames frames or
//   kResizeMs on the page's clock. So a click is aimed at the layout the user saw when giving it: a resize
//   given after the click reaches the page after it, and an event given after the resize reaches the
//   page once it has the new size.
// A wait ends at once as well when the page's process ends or a page is loaded anew: the input still
// waiting then was meant for the page that went and is dropped (a resize still waiting goes to the
// window, which must know its size). No wait therefore lasts longer than the page's main thread takes to
// get to the window's call, plus the longest of the bounds above.
//
// What waits is merged as the engine merges it: motions that wait one right behind the other are merged
// into the last; resizes right behind each other go together. Auto-repeated presses of a held key that
// still wait when the key is let go are dropped, so that a field stops changing when the user lets go (or
// the view loses the focus). A double or triple press that GDK adds right behind a press is handed on
// only when that press went to the view as it came (the engine then leaves the press to it); behind a
// press that waited it is dropped, since the engine counts the clicks itself.
//
// Never do: hold an event the engine hands back to GTK itself (a key or a scroll the page did not handle
// goes back to the window as the same event; holding it would send the next one astray), nor a key an
// input method hands on (it is the one the order waits for), nor drop a resize (GTK counts the window's
// configures; one it never sees leaves the window frozen).
#include <deque>
#include <gtk/gtk.h>
#include <set>
#include <utility>
#include <webkit2/webkit2.h>

namespace pelmora::shell {

class InputOrder {
 public:
  InputOrder() = default;
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;

  // Puts the window's script into `content`, the view's content manager, and watches the view's input
  // and its pages. Before the view loads its first page.
  void attach(WebKitWebView* view, WebKitUserContentManager* content);
  // Orders the keys the display gives `window`, the view's toplevel, and its resizes, with the view's
  // input. Once the view is in it. The order then handles every event of the display first (GDK's one
  // event handler) and hands GTK the rest as they come.
  void attach_window(GtkWidget* window);
  // Another's look at every event of the display as it comes, before the order's (the tests' probe).
  static void watch_display(void (*watcher)(GdkEvent*)) { display_watcher_ = watcher; }

  // The order attached to `view`, if any.
  static InputOrder* of(WebKitWebView* view);
  // The longest an event has waited in the window since the last call, in microseconds.
  gint64 take_longest_wait_us() { return std::exchange(longest_wait_us_, 0); }

  // The bounds of the waits (see the contract): how long an input method may keep a key it makes nothing
  // of (the window's clock); how many frames and milliseconds a scroll and a resize may wait on the
  // page's clock once the window's call has come to the page.
  static constexpr guint kInputMethodMs = 2000;
  // The pause after which scrolls that nothing waits behind are asked for: longer than the gap between the
  // steps of a flick or of a smooth scroll, short enough that the pointer moved after scrolling seldom
  // finds them still to be taken.
  static constexpr guint kScrollPauseMs = 50;
  static constexpr int kWheelFrames = 2;
  static constexpr int kWheelMs = 100;
  static constexpr int kResizeFrames = 10;
  static constexpr int kResizeMs = 500;

 private:
  // What the window handed the view: enough of each event to know it again when the engine (or an input
  // method) hands it back to GTK.
  struct Handed {
    GdkEventType type;
    guint32 time;
    guint16 keycode;
    bool operator==(const Handed&) const = default;
  };
  struct Waiting {
    GdkEvent* event;  // an owned copy
    gint64 since;     // when it came (monotonic µs)
    bool repeat;      // an auto-repeated press of a key held down
  };
  // What ends the wait for the event handed last, or for the scrolls (see the contract).
  enum class Proof { Call, Key, InputMethod, Wheel, Size };

  static Handed handed_of(const GdkEvent* event);
  static void on_display_event(GdkEvent* event, gpointer self);
  bool from_display(GdkEvent* event);
  bool must_wait(GdkEventType type) const;
  void remember(const Handed& handed);
  void hand_key(GdkEvent* event);
  void hand_scroll(GdkEvent* event);
  void ask_for_scrolls_later();
  void ask_for_scrolls();
  void scrolls_taken();
  void wheel_answered(guint64 asked);
  void wait(GdkEvent* event, bool repeat);
  bool meant_for_view() const;
  gboolean on_input(GdkEvent* event);
  gboolean on_configure(GdkEvent* event);
  bool handed_back(const GdkEvent* event);
  void hand(GdkEvent* event);
  void deliver(GdkEvent* event);
  void hand_waiting();
  void ask(Proof proof, double mark, int width = 0, int height = 0);
  void answered(guint64 asked, JSCValue* value);
  void taken();
  void key_held();
  void laid_out();
  void drop_repeats(guint16 keycode);
  void forget_page();
  void drop_waiting();
  void stop_waits();

  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::deque<Waiting> waiting_;
  std::deque<Handed> handed_;  // the last keys and scrolls handed over, newest last
  // Keys pressed and not yet released, as they came from the display: a press of one of them is an
  // auto-repeat.
  std::set<guint16> keys_down_;
  bool page_there_ = false;  // a page is committed in the view, and its process runs
  bool taking_ = false;      // an event is handed that the page has not taken yet
  Proof proof_ = Proof::Call;
  Handed key_{};          // the key handed last, while an input method may hold it
  bool scrolling_ = false;  // scrolls are handed that the page has not taken yet
  Handed last_scroll_{};    // ... the last of them
  guint64 scrolls_handed_ = 0;  // goes up with each scroll handed
  guint64 wheel_asked_ = 0;  // as asked_, for the wait for scrolls
  bool wheel_asking_ = false;         // a call for the scrolls is out
  bool scrolled_since_asked_ = false;  // ... and scrolls were handed after it went
  guint scroll_timer_ = 0;  // the call for scrolls once they pause
  guint64 asked_ = 0;     // goes up with each call into the page and each page; older answers are stale
  // The keys (and what input methods made of them) the page had seen when it last answered.
  double keys_seen_ = 0;
  guint key_timer_ = 0;         // the bound of a key an input method holds
  gulong after_paint_ = 0;      // a resize waits for the window's next frame
  GdkFrameClock* clock_ = nullptr;
  bool delivering_key_ = false;  // the order hands GTK a key now
  bool view_took_key_ = false;   // ... and the view took it in that delivery
  bool press_went_at_once_ = false;  // whether the last button press went to the view as it came
  bool handing_now_ = false;         // in the middle of the event's own delivery
  bool replaying_ = false;
  gint64 longest_wait_us_ = 0;
  static inline void (*display_watcher_)(GdkEvent*) = nullptr;
};

}  // namespace pelmora::shell
