#pragma once
// One order for all the input the window hands the page: keys, clicks, pointer motion and scrolling.
//
// WebKitGTK takes keys, pointer events and scrolls on ways of their own, each keeping its own order
// and none waiting for the others: when the page is busy (charting a motor on a loaded machine) a click
// reached it before the keys typed just before it, and a key (Esc) before the click given before it,
// so the motor got a number or a command the user did not give.
//
// The contract: the window hands the view one input event at a time. A key press or release, a button
// press or release, a pointer motion or crossing, a touch or a scroll goes on to the view only once the
// page has taken the event handed before it; until then it waits in the window, in the order it came,
// and everything that comes after it waits behind it, whatever its kind. The page has taken an event
// once a call the window makes into the page's main thread right after handing it has come back (the
// engine runs the call after the event, on the same thread; it runs in a script world of the window's
// own, which the page's code neither sees nor depends on), and, for a scroll that moves, once the page
// has seen the scroll's wheel event too (the engine hands scrolls to another thread first). No wait has a
// bound: a slow page makes the window wait, never lets a later event go first. A wait ends only when the
// page takes the event, when the page's process ends, or when a page is loaded anew; the events still
// waiting then were meant for the page that went, and are dropped. Motions that wait one right behind the
// other are merged into the last (the engine merges them too), and auto-repeated presses of a held key
// that still wait when the key is let go are dropped, so that a field stops changing when the user lets
// go (or the view loses the focus). A double or triple press that GDK adds right behind a press is handed
// on only when that press went to the view as it came (the engine then leaves the press to it); behind a
// press that waited it is dropped, since the engine counts the clicks itself.
//
// Never do: hold an event the engine hands back to GTK itself (a key or a scroll the page did not
// handle goes back to the window as the same event; holding it would send the next one astray).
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

  // The order attached to `view`, if any.
  static InputOrder* of(WebKitWebView* view);
  // The longest an event has waited in the window since the last call, in microseconds.
  gint64 take_longest_wait_us() { return std::exchange(longest_wait_us_, 0); }

 private:
  // What the window handed the view: enough of each event to know it again when the engine hands it
  // back to GTK.
  struct Handed {
    GdkEventType type;
    guint32 time;
    guint16 keycode;
  };
  struct Waiting {
    GdkEvent* event;  // an owned copy
    gint64 since;     // when it came (monotonic µs)
    bool repeat;      // an auto-repeated press of a key held down
  };

  gboolean on_input(GdkEvent* event);
  bool handed_back(const GdkEvent* event);
  void hand(GdkEvent* event);
  void hand_waiting();
  void ask_taken(double wheels);
  void taken(guint64 page);
  void drop_repeats(guint16 keycode);
  void forget_page();
  void drop_waiting();

  WebKitWebView* view_ = nullptr;
  std::deque<Waiting> waiting_;
  std::deque<Handed> handed_;  // the last keys and scrolls handed over, newest last
  // Keys pressed and not yet released, as they came from the display: a press of one of them is an
  // auto-repeat.
  std::set<guint16> keys_down_;
  bool taking_ = false;        // an event is handed that the page has not taken yet
  guint64 page_ = 0;           // goes up with each page; what an earlier one answers is stale
  double wheels_ = 0;          // the scrolls that move handed to this page
  bool press_went_at_once_ = false;  // whether the last button press went to the view as it came
  bool handing_now_ = false;         // in the middle of the event's own delivery
  bool replaying_ = false;
  gint64 longest_wait_us_ = 0;
};

}  // namespace pelmora::shell
