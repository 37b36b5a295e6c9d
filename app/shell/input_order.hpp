#pragma once
// Keeps a click, a tap or a scroll from reaching the page before the keys typed before it.
//
// WebKitGTK takes the two on separate ways: it hands the page one key event at a time, each once the
// page has taken the last, and pointer events on a way of their own that waits on pointer events
// only. When the page is busy (charting a motor on a loaded machine) the keys queue up and a click
// overtakes them: typing 110 into an angle and clicking its move button moved the motor to 11°.
//
// So the window counts the key presses it hands the view, and the page says how many keydowns it has
// taken: a script of the window's own, in a script world of its own (the page's code neither sees nor
// depends on it), counts the page's trusted keydowns and posts the count to the window. While the
// page has not yet taken every key it was given, pointer events (presses, releases, motion,
// scrolling, touch, crossings) wait in the window, and whatever comes after them, keys included,
// waits behind them; they go on to the view in the order they came once the page has caught up, or
// after a bound at the latest, so that a key the page never reports holds nothing for good. A new
// page, or the end of the page's process, owes nothing. Enter is a key: it keeps its place among the
// keys by itself.
//
// Never do: hold an event the engine hands back to GTK itself (a key or a scroll the page did not
// handle goes back to the window as the same event; holding it would send the next one astray), or
// keep anything longer than the bound.
#include <deque>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace pelmora::shell {

class InputOrder {
 public:
  InputOrder() = default;
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;

  // Puts the page's counting script and its message handler into `content`, the view's content
  // manager, and watches the view's input and its pages. Before the view loads its first page.
  void attach(WebKitWebView* view, WebKitUserContentManager* content);

 private:
  // What the window handed the view: enough of each event to know it again when the engine hands it
  // back to GTK.
  struct Handed {
    GdkEventType type;
    guint32 time;
    guint16 keycode;
  };

  gboolean on_input(GdkEvent* event);
  void on_report(JSCValue* value);
  bool must_wait(const GdkEvent* event) const;
  bool handed_back(const GdkEvent* event);
  void count(const GdkEvent* event);
  void hold(GdkEvent* event);
  void release(bool bound_reached);
  void forget_page();
  void start_bound();
  void stop_bound();

  WebKitWebView* view_ = nullptr;
  // Key presses counted since the page's document began: handed to the view, and taken as the page
  // reported.
  guint64 keys_given_ = 0, keys_taken_ = 0;
  std::deque<GdkEvent*> held_;  // owned copies, in the order they came
  std::deque<Handed> handed_;   // the last keys and scrolls handed over, newest last
  guint bound_source_ = 0;
  bool replaying_ = false;
};

}  // namespace pelmora::shell
